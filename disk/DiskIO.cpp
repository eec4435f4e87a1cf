// The synchronous disk I/O entry point: one contiguous transfer on one
// disk.  The request is built in two daemon mailboxes of the shared segment,
// held back while this node has no disk lease, handed to the disk's
// scheduler, and waited for.
#include <new>

#include "bufmgr/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskLeaseWait.h"
#include "disk/DiskSched.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "stripe/SGLockCalls.h"
#include "tasking/Mailbox.h"

// Builds a parent request that describes the data and a child request that names the disk and
// queue, links them to each other, and sleeps until the child completes. Both mailboxes stay
// allocated until then, and the exits after allocation free whatever was obtained. The sizes must
// agree because fillParent constructs a RepDiskAddr directly inside the parent's inlineDiskAddr
// bytes.
static_assert(sizeof(RepDiskAddr) == sizeof(MBIOParms::inlineDiskAddr));

namespace {

void fillParent(MBIOParms* ioP, DiskOperation op, int sector, int nSectors, int nBytes,
                Buffer* bufP, char* dataP, cxiXmem_t* xmemP)
{
  ioP->msgType = op == diskWrite ? MBDaemonWrite : MBDaemonRead;
  ioP->nDiskAddrs = 1;
  RepDiskAddr* rep = new (ioP->inlineDiskAddr) RepDiskAddr();
  // Only the sector is filled in; the disk itself travels in the child's dP.
  DiskAddr48 da;   // the invalid disk number
  da.setSector(uint32_t(sector));
  rep->append(da);
  ioP->diskAddrP = rep;
  ioP->nDoio = 1;
  ioP->nSectors = nSectors;
  ioP->nBytes = nBytes;
  ioP->bufP = bufP;
  // A Buffer supplies its own address and type and must hold at least nBytes. Without one, the
  // caller's dataP is used, and xmem takes the descriptor's first word or, lacking a descriptor,
  // the address itself.
  if (bufP != nullptr) {
    ASSERT(bufP->getDataLen() >= ioP->nBytes);
    ioP->dataP = bufP->getDataAddr();
    ioP->xmem = 0;
    ioP->bufType = bufP->getType();
  } else {
    ioP->dataP = dataP;
    ioP->xmem = xmemP ? xmemP->word0 : uintptr_t(dataP);
    ioP->bufType = btData;
  }
  ioP->dataBlock = 0;
  ioP->dataFile = -1;
  ioP->waiting = 0;
  ioP->completedHead = ioP->completedTail = nullptr;
  ioP->nCompleted = 0;
}

}  // namespace

Errno Disk::doIO(DiskOperation op, int sector, int nSectors, Buffer* bufP, char* dataP,
                 cxiXmem_t* xmemP, int ioBufOffset, int queueNum, unsigned int fsRequest)
{
  ASSERT(queueNum >= 0 && queueNum < N_DISK_QUEUES_PSEUDO);
  // Tested before a mailbox is taken, so nothing needs freeing here. A panicked file system is
  // reported as such rather than as a closed disk.
  if (!isOpen)
    return sgP != nullptr && sgIsPanicked(sgP) ? E_PANIC : E_DISK_NOT_OPEN;
  // Error recovery draws both mailboxes from classes of its own, apart from those of ordinary
  // requests.
  bool recovery = queueNum == ERR_RECOVERY_QUEUE;
  DaemonMailbox* a = nullptr;
  Errno rc = DaemonMailbox::getFree(recovery ? MBDaemonErrIO : MBDaemonIO, &a);
  if (rc != E_OK)
    return rc;
  MBIOParms* ioP = static_cast<MBIOParms*>(a);
  // A sector size of -1 is not yet set and counts as 512, so 8 sectors make 4096 bytes.
  int ss = sectorSize == -1 ? DEFAULT_SECTOR_SIZE : sectorSize;
  fillParent(ioP, op, sector, nSectors, nSectors * ss, bufP, dataP, xmemP);

  DaemonMailbox* b = nullptr;
  if ((rc = DaemonMailbox::getFree(recovery ? MBDaemonErrDiskIO : MBDaemonDiskIO, &b)) != E_OK) {
    a->dFree();
    return rc;
  }
  MBDoDiskIOParms* doioP = static_cast<MBDoDiskIOParms*>(b);
  doioP->msgType = MBDoDiskIO;
  doioP->parentP = ioP;
  doioP->nextDoioP = nullptr;
  ioP->doioListP = doioP;
  doioP->op = op;
  doioP->queueNum = queueNum;
  doioP->fsRequest = int32_t(fsRequest);
  doioP->daIndex = doioP->copyIndex = 0;
  doioP->dP = this;
  doioP->diskNameP = name;
  doioP->devNumLow = devId;
  doioP->devNumHigh = devIdHigh;
  doioP->alignSectors = 0;
  doioP->ioBufOffset = ioBufOffset;

  // The lease check must precede schedule: until then no scheduler knows the request, so a refusal
  // can simply free both mailboxes.
  if (useDiskLease == 1 && (rc = diskLeaseCheckIO(this)) != E_OK) {
    b->dFree();
    a->dFree();
    return rc;
  }
  schedP->schedule(doioP);
  MBDoDiskIOParms* completeDoioP = nullptr;
  DiskSched::awaitIOCompletion(ioP, &completeDoioP);
  // The parent has a single child, so no other request can be the one completed.
  ASSERT(completeDoioP == doioP);
  // The result lies in the child's mailbox and must be copied out before dFree gives it back.
  rc = completeDoioP->err;
  b->dFree();
  a->dFree();
  return rc;
}
