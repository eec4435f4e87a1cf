// Replicated block I/O of a file system: a block is read from the first
// copy that reads and validates, and written to every copy one after
// another; the outcome over the copies decides whether the write counts as
// done and which disks are declared failed.  Also single-copy I/O, direct
// I/O of user memory and the suspension of block I/O.
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskLeaseWait.h"
#include "disk/DiskFS.h"
#include "disk/DiskSched.h"
#include "fs/ll/BlockValidate.h"
#include "fs/ll/FSError.h"
#include "karvd/ConfigSettings.h"
#include "log/LogFileCalls.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

namespace {

constexpr int ShortTransferSectors = 16;   // 8K of 512-byte sectors
// Sits beside the two priority bits in the write flags: flags 5 is a flagged write of priority 1.
constexpr int FlaggedWriteFlag = 4;
constexpr int PriorityMask = 3;
// All ones, so in judgeWrite a copy on a DiskOK disk ranks at least as high as any failure
// version.
constexpr uint32_t DiskOKVersion = 0xFFFFFFFF;

// Fault injection: short data transfers.
TriggerPoint* shortDataReadsTP = nullptr;
TriggerPoint* shortDataWritesTP = nullptr;

// Cuts a transfer of file data to 16 sectors when the trigger point of its direction fires: 512
// sectors become 16, while 8 stay 8. While the trigger points don't exist the length is left
// alone.
int shortenForFault(bool isRead, const Buffer& buf, int nSectors)
{
  TriggerPoint* tp = isRead ? shortDataReadsTP : shortDataWritesTP;
  if (tp != nullptr && tp->fires() && buf.getType() == btData && nSectors > ShortTransferSectors)
    return ShortTransferSectors;
  return nSectors;
}

// The kind of block of a validator, for the error record: 1 inode, 2
// indirect block, 5 directory block, 0 any other (the allocation maps'
// validators, kinds 3 and 4, come with the maps).
int validatorKind(BlockValidator validate)
{
  if (validate == validateInode)
    return 1;
  if (validate == ValidateIndirectBlock)
    return 2;
  if (validate == ValidateDirBlock)
    return 5;
  return 0;
}

// A null disk gives a request with a null dP, which writeCopies takes as a copy not to be sent.
// The alignment needs both the disk and its descriptor item, otherwise it is 0.
void fillDisk(MBDoDiskIOParms* doioP, Disk* d, const SGDiskData* item)
{
  doioP->dP = d;
  doioP->diskNameP = d != nullptr ? d->name : nullptr;
  doioP->devNumLow = d != nullptr ? d->devId : DEV_ID_NONE;
  doioP->devNumHigh = d != nullptr ? d->devIdHigh : 0;
  doioP->alignSectors = item != nullptr && d != nullptr ? item->alignSectors : 0;
}

// Schedules one physical request and waits for it; its code.
Errno transfer(MBIOParms* ioP, MBDoDiskIOParms* doioP)
{
  if (useDiskLease == 1 && !doioP->dP->haveDiskLease())
    waitForDiskLease(doioP->dP);
  doioP->dP->schedP->schedule(doioP);
  MBDoDiskIOParms* doneP = nullptr;
  DiskSched::awaitIOCompletion(ioP, &doneP);
  // Copies go out one at a time, so the one request that can complete on this parent is the one
  // just scheduled.
  ASSERT(doneP == doioP);
  return doioP->err;
}

}  // namespace

void sgReplicatedIOInit()
{
  // Both trigger points are made together, so testing one pointer is enough and a second call does
  // nothing.
  if (shortDataReadsTP == nullptr) {
    shortDataReadsTP = new TriggerPoint("shortDataReads", "Truncate data reads to 8K");
    shortDataWritesTP = new TriggerPoint("shortDataWrites", "Truncate data writes to 8K");
  }
}

void sgReplicatedIOTerm()
{
  delete shortDataReadsTP;
  delete shortDataWritesTP;
  shortDataReadsTP = shortDataWritesTP = nullptr;
}

void StripeGroup::badCopyRecord(const DiskAddr48& da, int bufType)
{
  LogFSError(FSErrBadDiskNum, nameP, "d 2", &da, bufType);
}

// Fills a free mailbox as the parent that the per-copy requests point back to. On E_OK the caller
// owns it and must dFree it; on failure *ioPP is left as it was.
Errno StripeGroup::startRepRequest(MBIOParms** ioPP, int msgType, int nSectors, Buffer* bufP,
                                   const RepDiskAddr& rda, int dataFile, long long dataBlock)
{
  DaemonMailbox* mbP = nullptr;
  Errno rc = DaemonMailbox::getFree(MBDaemonIO, &mbP);
  if (rc != E_OK)
    return rc;
  MBIOParms* ioP = static_cast<MBIOParms*>(mbP);
  ioP->msgType = msgType;
  ioP->nDiskAddrs = 1;
  static_assert(sizeof(RepDiskAddr) == sizeof(MBIOParms::inlineDiskAddr));
  // Copied into the mailbox's own inline space, so the request doesn't depend on how long the
  // caller's rda lives.
  ioP->diskAddrP = new (ioP->inlineDiskAddr) RepDiskAddr(rda);
  ioP->doioListP = nullptr;
  ioP->nDoio = 0;
  ioP->nSectors = nSectors;
  ioP->nBytes = nSectors * getSectorSize();
  ioP->bufP = bufP;
  if (bufP != nullptr) {
    ASSERT(bufP->getDataLen() >= ioP->nBytes);
    ioP->dataP = bufP->getDataAddr();
    ioP->bufType = bufP->getType();
  } else {
    ioP->bufType = btData;
  }
  ioP->xmem = 0;
  ioP->dataBlock = dataBlock;
  ioP->dataFile = dataFile;
  ioP->waiting = 0;
  ioP->completedHead = ioP->completedTail = nullptr;
  ioP->nCompleted = 0;
  *ioPP = ioP;
  return E_OK;
}

Errno StripeGroup::readRepDA(const RepDiskAddr& rda, int nSectors, Buffer& buf, int pri,
                             Errno (*validate)(const char*, void*), void* arg)
{
  return readRepDAExt(rda, nSectors, buf, pri, 0, -1, 0, validate, arg);
}

Errno StripeGroup::readRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer& buf, int pri,
                                int ioBufOffset, int dataFile, long long dataBlock,
                                Errno (*validate)(const char*, void*), void* arg)
{
  // Shortened before the request is built, so that nBytes and the buffer check use the cut length
  // too.
  nSectors = shortenForFault(true, buf, nSectors);
  MBIOParms* ioP = nullptr;
  Errno rc = startRepRequest(&ioP, MBDaemonRead, nSectors, &buf, rda, dataFile, dataBlock);
  if (rc != E_OK)
    return rc;
  rc = doReplicatedRead(ioP, pri, validate, arg, ioBufOffset);
  ioP->dFree();
  return rc;
}

Errno StripeGroup::writeRepDA(const RepDiskAddr& rda, int nSectors, Buffer& buf, int flags)
{
  return writeRepDAExt(rda, nSectors, buf, flags, 0, -1, 0);
}

Errno StripeGroup::writeRepDAExt(const RepDiskAddr& rda, int nSectors, Buffer& buf, int flags,
                                 int ioBufOffset, int dataFile, long long dataBlock)
{
  nSectors = shortenForFault(false, buf, nSectors);
  int type = (flags & FlaggedWriteFlag) ? MBDaemonFlaggedWrite : MBDaemonWrite;
  MBIOParms* ioP = nullptr;
  Errno rc = startRepRequest(&ioP, type, nSectors, &buf, rda, dataFile, dataBlock);
  if (rc != E_OK)
    return rc;
  rc = doReplicatedWrite(ioP, flags, ioBufOffset);
  ioP->dFree();
  return rc;
}

Errno StripeGroup::readFSDA(const fsDiskAddr& fsda, Buffer& buf, int pri,
                            Errno (*validate)(const char*, void*), void* arg)
{
  ASSERT(sgDesc.sectorsPerSubblock > 0);
  // The length comes from the address itself: 32 subblocks of 16 sectors each make a read of 512
  // sectors.
  return readRepDA(fsda, fsda.getNSubblocks() * sgDesc.sectorsPerSubblock, buf, pri, validate, arg);
}

Errno StripeGroup::writeFSDA(const fsDiskAddr& fsda, Buffer& buf, int flags)
{
  ASSERT(sgDesc.sectorsPerSubblock > 0);
  return writeRepDA(fsda, fsda.getNSubblocks() * sgDesc.sectorsPerSubblock, buf, flags);
}

Errno StripeGroup::directioFSDA(const RepDiskAddr& rda, int nSectors, unsigned int isRead, int pri,
                                char* dataP, cxiXmem_t* xmemP, int dataFile, long long dataBlock)
{
  MBIOParms* ioP = nullptr;
  Errno rc = startRepRequest(&ioP, MBDaemonDirectIO, nSectors, nullptr, rda, dataFile, dataBlock);
  if (rc != E_OK)
    return rc;
  ioP->dataP = dataP;
  ioP->xmem = xmemP != nullptr ? xmemP->word0 : uintptr_t(dataP);
  // User memory has no validator, so a copy that transfers counts as good. For a write, pri goes
  // in as the flags, from which doReplicatedWrite masks the priority.
  rc = isRead ? doReplicatedRead(ioP, pri, nullptr, nullptr, 0) : doReplicatedWrite(ioP, pri, 0);
  ioP->dFree();
  return rc;
}

// The disk is held for the transfer and let go whatever it returns: a
// transfer can fail with the codes of a disk never held (an NSD whose
// servers were dropped answers E_NODEV), and a hold left behind keeps the
// file system's disks from ever being closed.
Errno StripeGroup::singleCopy(int op, DiskAddr48 da, int nSectors, Buffer& buf, int pri)
{
  // Disk numbers start at 1 and indexes at 0, so number 3 is index 2. Zero and negative numbers
  // both become -1 and are refused below.
  int index = da.getDiskNum() < 0 ? -1 : da.getDiskNum() - 1;
  if (index < 0 || index >= getNDisks()) {
    LogFSError(FSErrBadDiskNum, nameP, "d 2", &da, buf.getType());
    return E_BAD_DISK_INDEX;
  }
  Disk* d = holdDisk(index);
  if (d == nullptr)
    return E_NODEV;
  Errno rc = d->doIO(DiskOperation(op), int(da.getSector()), nSectors, &buf, nullptr, nullptr, 0,
                     pri, 1);
  releaseDisk();
  return rc;
}

Errno StripeGroup::readDA(DiskAddr48 da, int nSectors, Buffer& buf, int pri)
{
  return singleCopy(diskRead, da, nSectors, buf, pri);
}

Errno StripeGroup::writeDA(DiskAddr48 da, int nSectors, Buffer& buf, int pri)
{
  return singleCopy(diskWrite, da, nSectors, buf, pri);
}

// Tells a reader which copies are current. 0 means that a copy lies on a DiskOK disk; otherwise
// the result is the highest failure version among the copies, so versions 7 and 9 give 9.
// Addresses without a disk item are passed over, and if none has one the result is 0 as well.
uint32_t StripeGroup::getLatestFailureConfigVersion(const RepDiskAddr& rda)
{
  uint32_t latest = 0;
  sgMutex.acquire();
  for (int i = 0; i < rda.nValidDiskAddrs; i++) {
    const SGDiskData* item = diskItem(rda.extract(i).getDiskNum() - 1);
    if (item == nullptr)
      continue;
    if (item->availability == DiskOK) {
      latest = 0;
      break;
    }
    if (uint32_t(item->failureConfigVersion) > latest)
      latest = uint32_t(item->failureConfigVersion);
  }
  sgMutex.release();
  return latest;
}

// One copy of a read: whether it is usable, the transfer and validation.
Errno StripeGroup::readOneCopy(MBDoDiskIOParms* doioP, MBIOParms* ioP, int index)
{
  Disk* d = holdDisk(index);
  if (d == nullptr)
    return E_DISK_NOT_OPEN;   // the disk objects are being removed
  fillDisk(doioP, d, diskItem(index));
  Errno rc = transfer(ioP, doioP);
  releaseDisk();
  // Turned into the code that makes doReplicatedRead test for a broken address once the copies are
  // used up.
  return rc == E_SOME_COPIES_FAILED ? E_NO_USABLE_REPLICA : rc;
}

// Tries the copies in address order until one transfers and validates. One per-copy request is
// taken here, reused for each copy and freed at the end; ioP stays the caller's.
Errno StripeGroup::doReplicatedRead(MBIOParms* ioP, int pri, Errno (*validate)(const char*, void*),
                                    void* arg, int ioBufOffset)
{
  const RepDiskAddr rda = *ioP->diskAddrP;
  if (rda.isBroken() || rda.isDITTO())
    return E_BROKEN_OR_DITTO;
  DaemonMailbox* mbP = nullptr;
  Errno rc = DaemonMailbox::getFree(MBDaemonDiskIO, &mbP);
  // Left before sgIOBegin, so the count of running I/O needs no undoing.
  if (rc != E_OK)
    return rc;
  sgIOBegin();
  MBDoDiskIOParms* doioP = static_cast<MBDoDiskIOParms*>(mbP);
  ASSERT(rda.nValidDiskAddrs <= 2);
  ASSERT(pri >= 0 && pri < 2);
  ASSERT(((unsigned int)ioBufOffset & (512 - 1)) == 0);
  doioP->msgType = MBDoDiskIO;
  doioP->parentP = ioP;
  doioP->nextDoioP = nullptr;
  ioP->doioListP = doioP;
  ioP->nDoio = 1;
  doioP->op = diskRead;
  doioP->queueNum = pri;
  doioP->fsRequest = 1;
  doioP->daIndex = 0;
  doioP->copyIndex = 0;
  doioP->ioBufOffset = ioBufOffset;

  uint32_t latest = getLatestFailureConfigVersion(rda);
  rc = E_NO_USABLE_REPLICA;
  for (int left = rda.nValidDiskAddrs, copy = 0; left > 0; left--, copy = (copy + 1) % rda.nValidDiskAddrs) {
    DiskAddr48 da = rda.extract(copy);
    int index = da.getDiskNum() - 1;
    const SGDiskData* item = diskItem(index);
    if (item == nullptr) {
      // An address that names no disk ends the read at once, without trying the copies after it.
      badCopyRecord(da, ioP->bufType);
      rc = E_BAD_DISK_INDEX;
      break;
    }
    // With a DiskOK copy present, copies on other disks are skipped. Without one, a recovering
    // disk must carry the latest failure version: of two at 7 and 9 the one at 9 is read, and the
    // one at 7 is passed over even if that read fails.
    bool usable = latest == 0 ? item->availability == DiskOK
                              : item->availability == DiskRecovering &&
                                    uint32_t(item->failureConfigVersion) == latest;
    if (!usable) {
      TRACE_X(TRACE_IO, 2, HookSGIO, "doReplicatedRead: copy %d skipped\n", copy);
      continue;
    }
    if (isPanicked()) {
      rc = E_PANIC;
      break;
    }
    doioP->copyIndex = copy;
    rc = readOneCopy(doioP, ioP, index);
    if (rc == E_OK && validate != nullptr) {
      char* dataP = ioP->dataP + ioBufOffset;
      Errno v = validate(dataP, arg);
      if (v != E_OK) {
        LogFSError(FSErrValidate, nameP, "2 d2 r v", validatorKind(validate), &da, ioP->nSectors,
                   &rda, dataP, ioP->bufP ? ioP->bufP->getDataLen() : 0);
        // The validator's code replaces E_OK, so the loop moves on to the next copy. If no later
        // copy is usable, the caller gets this code.
        rc = v;
      }
    }
    if (rc == E_OK)
      break;
  }
  if (rc == E_NO_USABLE_REPLICA && rda.chkBroken(this))
    rc = E_BROKEN_OR_DITTO;
  sgIOEnd();
  doioP->dFree();
  return rc;
}

// Step 5 of a write: the copies one after another (disks held by the caller).
Errno StripeGroup::writeCopies(MBIOParms* ioP, MBDoDiskIOParms** reqs, int nCopies)
{
  for (int i = 0; i < nCopies; i++) {
    MBDoDiskIOParms* r = reqs[i];
    // Tested before each copy: a panic in the middle of a write keeps the remaining copies from
    // being sent.
    if (isPanicked()) {
      r->err = E_PANIC;
      continue;
    }
    // These copies keep the err that doReplicatedWrite gave them when it looked up their disks.
    if (r->err == E_SOME_COPIES_FAILED || r->dP == nullptr)
      continue;
    r->err = transfer(ioP, r);
  }
  return E_OK;
}

// Steps 6 and 7: the outcome over all copies.
Errno StripeGroup::judgeWrite(MBIOParms* ioP, MBDoDiskIOParms** reqs, int nCopies)
{
  const RepDiskAddr* rdaP = ioP->diskAddrP;
  uint32_t maxVer = 0, maxVerWritten = 0;
  int nWritten = 0, nTried = 0, nUnavailable = 0;
  Errno rc = E_OK;
  for (int i = 0; i < nCopies; i++) {
    Errno e = reqs[i]->err;
    const SGDiskData* item = diskItem(rdaP->extract(i).getDiskNum() - 1);
    if (item != nullptr) {
      uint32_t ver = item->availability == DiskOK ? DiskOKVersion : uint32_t(item->failureConfigVersion);
      if (ver > maxVer)
        maxVer = ver;
      if (e == E_OK && ver > maxVerWritten)
        maxVerWritten = ver;
    }
    if (e == E_OK)
      nWritten++;
    if (e == E_OK || e == 5 || e == E_SOME_COPIES_FAILED)
      nTried++;
    if (e == E_SOME_COPIES_FAILED)
      nUnavailable++;
    if (e != E_OK && e != E_SOME_COPIES_FAILED && e != 5 && e != E_REPLICA_NOT_WRITTEN)
      rc = e;
  }
  if (nUnavailable == nCopies)
    return E_NO_USABLE_REPLICA;
  if (maxVerWritten != maxVer)
    return isPanicked() ? E_PANIC : E_NO_USABLE_REPLICA;
  // A single copy has no partial success, so its own code in rc is returned as it stands.
  if (nCopies > 1 && nTried > 0 && nWritten < nCopies) {
    rc = E_SOME_COPIES_FAILED;
    for (int i = 0; i < nCopies; i++) {
      Errno e = reqs[i]->err;
      if (e == E_OK || e == E_SOME_COPIES_FAILED)
        continue;
      // A copy held back by the panic says nothing about its disk, so the disk is not declared
      // failed.
      if (e == E_PANIC) {
        rc = E_PANIC;
        continue;
      }
      int index = rdaP->extract(i).getDiskNum() - 1;
      Errno failed = SGDiskFailed(1, &index, &e);
      if (failed != E_OK) {
        // If the failure can't be recorded, the file system panics, and the write doesn't report
        // that some copies succeeded.
        SGPanic("stripe/stripe", __LINE__, failed, E_NO_USABLE_REPLICA, 0);
        rc = E_PANIC;
      }
    }
  }
  return rc;
}

Errno StripeGroup::doReplicatedWrite(MBIOParms* ioP, int flags, int ioBufOffset)
{
  const RepDiskAddr rda = *ioP->diskAddrP;
  if (rda.isBroken())
    return E_NO_USABLE_REPLICA;
  int pri = flags & PriorityMask;
  ASSERT(pri >= 0 && pri < 2);
  int nCopies = rda.nValidDiskAddrs;
  ASSERT(nCopies > 0);
  MailboxQueue q = {nullptr, nullptr, 0};
  // Requests for all copies are obtained up front, so a shortage shows before any copy is written.
  Errno rc = DaemonMailbox::getNFree(MBDaemonDiskIO, nCopies, &q);
  if (rc != E_OK)
    return rc;
  sgIOBegin();
  MBDoDiskIOParms* reqs[MAX_DISKADDR_REPLICAS] = {};
  bool badAddr = false;
  int held = 0;
  for (int i = 0; i < nCopies; i++) {
    MBDoDiskIOParms* r = static_cast<MBDoDiskIOParms*>(q.takeHead());
    ASSERT(r != nullptr);
    reqs[i] = r;
    r->msgType = MBDoDiskIO;
    r->op = diskWrite;
    r->parentP = ioP;
    r->nextDoioP = nullptr;
    r->daIndex = 0;
    r->fsRequest = 1;
    r->queueNum = pri;
    r->copyIndex = i;
    // Set before the disk is looked up, so that a request never sent still has a code that
    // judgeWrite knows.
    r->err = E_REPLICA_NOT_WRITTEN;
    r->ioBufOffset = ioBufOffset;
    if (i == 0)
      ioP->doioListP = r;
    else
      reqs[i - 1]->nextDoioP = r;
    DiskAddr48 da = rda.extract(i);
    int index = da.getDiskNum() - 1;
    const SGDiskData* item = diskItem(index);
    Disk* d = nullptr;
    if (item == nullptr) {
      badCopyRecord(da, ioP->bufType);
      r->err = E_BAD_DISK_INDEX;
      badAddr = true;
    } else if (item->availability == DiskUnavailable) {
      // The copy is not sent, but judgeWrite counts it as tried and unavailable, so the other
      // copies can still make the write count.
      r->err = E_SOME_COPIES_FAILED;
    } else if ((d = holdDisk(index)) == nullptr) {
      r->err = E_DISK_NOT_OPEN;   // the disk objects are being removed
    } else {
      // The number of holds is kept because some copies may have none; the loop after the writes
      // gives back exactly as many.
      held++;
    }
    fillDisk(r, d, item);
  }
  ioP->nDoio = nCopies;
  // One bad address stops the whole write: no copy is sent, not even those with good addresses.
  if (!badAddr)
    writeCopies(ioP, reqs, nCopies);
  for (int i = 0; i < held; i++)
    releaseDisk();
  // Judged before sgIOEnd, so suspendIO also waits until failed disks have been declared.
  rc = badAddr ? E_BAD_DISK_INDEX : judgeWrite(ioP, reqs, nCopies);
  sgIOEnd();
  for (int i = 0; i < nCopies; i++)
    reqs[i]->dFree();
  // The caller goes on after the pending descriptor update is committed. The wait comes after
  // sgIOEnd, so it doesn't hold up suspendIO.
  if (rc == E_SOME_COPIES_FAILED)
    waitPendingSGDescChange(1);
  return rc;
}

void StripeGroup::waitPendingSGDescChange(int mask)
{
  sgMutex.acquire();
  while (descUpdateFlags & uint32_t(mask))
    descUpdateCond.wait(0, "Wait for commit of SG desc update");
  sgMutex.release();
}

// Must be paired with sgIOEnd. The flag is tested and the count raised under one mutex, so no I/O
// can slip in between suspendIO setting the flag and reading the count.
void StripeGroup::sgIOBegin()
{
  suspendIOMutex.acquire();
  while (ioSuspended)
    suspendIOCond.wait(0, "Wait for suspened IO to be resumed");
  sgIOCount++;
  suspendIOMutex.release();
}

void StripeGroup::sgIOEnd()
{
  suspendIOMutex.acquire();
  ASSERT(sgIOCount > 0);
  // The condition is shared with threads waiting in sgIOBegin, hence a broadcast; each waiter
  // tests its own state again.
  if (--sgIOCount == 0 && ioSuspended)
    suspendIOCond.broadcast(0);
  suspendIOMutex.release();
}

// Returns with no block I/O running and new I/O blocked until resumeIO. A thread between sgIOBegin
// and sgIOEnd must not call it, as it would wait for its own count.
Errno StripeGroup::suspendIO(unsigned int flushLog)
{
  if (flushLog && lfP != nullptr) {
    // The log goes first, while block I/O is still admitted. If it fails, I/O is not suspended.
    Errno rc = logAdvanceTail(lfP, 0);
    if (rc != E_OK)
      return rc;
  }
  suspendIOMutex.acquire();
  // Set before waiting, so that new I/O can't keep the count above zero.
  ioSuspended = 1;
  while (sgIOCount > 0)
    suspendIOCond.wait(0, "Suspend waiting for pending I/O to complete");
  suspendIOMutex.release();
  return E_OK;
}

// The flag doesn't nest: one call lifts the suspension however often suspendIO was called.
void StripeGroup::resumeIO()
{
  suspendIOMutex.acquire();
  ioSuspended = 0;
  suspendIOCond.broadcast(0);
  suspendIOMutex.release();
}
