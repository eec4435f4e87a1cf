// The stripe-group object: construction with its locks and initial state,
// the reset after the last use, destruction, and the small operations on
// its disk table (one disk object, names, I/O parallelism, time estimates,
// the outside clients' export, the failure-plus-panic counter).  Creating
// the disks of new disk items is in StripeGroupDisks.cpp.
#include "stripe/StripeGroup.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/mbperfmon/MBPerfMonTable.h"
#include "classes/vrcomm/NodeTableCalls.h"
#include "disk/Disk.h"
#include "disk/DiskFS.h"
#include "disk/DiskLeaseWait.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "cfgmgr/SGMgrData.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroupTable.h"
#include "stripe/SGLockCalls.h"
#include "stripe/SGTestCalls.h"
#include "tasking/Trace.h"

namespace {

constexpr int LongLived = 2;
constexpr double InitialFullBlockTime = 0.05;   // seconds
constexpr int InitialMetaAllocMax = 8;

char* sharedName(const char* name, const char* tag)
{
  if (name == nullptr)
    return nullptr;
  size_t n = std::strlen(name) + 1;
  char* p = static_cast<char*>(shAlloc(int(n), LongLived, muGeneral, nullptr, tag));
  if (p != nullptr)
    std::memcpy(p, name, n);
  return p;
}

}  // namespace

StripeGroup::StripeGroup()
{
  // Everything after the descriptor's own construction is zero.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  new (&sgDesc) StripeGroupDesc();
  sgLockUseHooks = {[](StripeGroup* sg) { sg->BeginUse(); }, [](StripeGroup* sg) { sg->EndUse(); },
                    sgPanic};
  devId = DEV_ID_NONE;
}

StripeGroup::StripeGroup(const char* name, Errno* errP) : StripeGroup()
{
  sgMutex.init(mtxChangeSGDesc);
  descUpdateCond.init(&sgMutex, cvDescUpdateCond);
  almServerMutex.init(mtxAlmServerMutex);
  almServerCond.init(&almServerMutex, cvInitializedSSI);
  fileAllocPoolMutex.init(mtxFileAllocPoolMutex);
  fileAllocPoolCond.init(&fileAllocPoolMutex, cvFileAllocPoolCond);
  transitionMutex.init(mtxTransitioningToNewVfsUserMutex);
  transitionCond.init(&transitionMutex, cvTransitioningToNewVfsUserThreads);
  openSnapFileCond.init(&sgMutex, cvOpenSnapFileCond);
  suspendIOMutex.init(mtxQuiesceSGMutex);
  suspendIOCond.init(&suspendIOMutex, cvQuiesceSGThreads);
  mountMutex.init(mtxMountUnmountSG);
  quotaClientInitCond.init(&mountMutex, cvWaitOnQuotaClientInitialization);
  openSGMutex.init(mtxOpenSG);
  llMetadataMutex.init(mtxLowLevelMetadataMutex);
  new (openCloseLockMem) ThSXLock(mtxOpenCloseSGFS, cvOpenCloseSGFS);
  cmdConflictMutex.init(mtxVRCommandConflict);
  cmdConflictCond.init(&cmdConflictMutex, cvVRCmdConflict);
  mevrolaDataMutex.init(mtxMevrolaSGDataMutex);
  llLockSync.init();
  fullyBuilt = 1;
  resetState();
  freeSpaceChangeCount = 1;
  fileAllocPoolMutex.acquire();
  metaAllocPoolMax = InitialMetaAllocMax;
  fileAllocPoolMutex.release();
  nameP = sharedName(name, "StripeGroup name");
  *errP = nameP == nullptr ? E_NOMEM : E_OK;
}

// The state that the constructor sets and the cleanup after the last use
// sets again.
void StripeGroup::resetState()
{
  devId = DEV_ID_NONE;
  devIdHigh = 0;
  pendingVfsMountP = nullptr;
  panicked = dmapiEnabled = nDmapiAccessRights = 0;
  panicReason = panicMsgPrinted = 0;
  std::memset(exceptionNeeded, 0, sizeof exceptionNeeded);
  std::memset(exceptionRunning, 0, sizeof exceptionRunning);
  std::memset(deallocErrors, 0, sizeof deallocErrors);
  std::memset(nodePanicCount, 0, sizeof nodePanicCount);
  freeSpaceChangeCount = beingFormatted = formatted = isOpen = mounted = noAtime = 0;
  nfsSync = 0;
  mountState[0] = mountState[1] = 0;
  mtimeApproximate = 1;
  creationTime = HiResTime::now();
  std::memset(runningPgmCount, 0, sizeof runningPgmCount);
  estFullBlockReadTime = estFullBlockWriteTime = InitialFullBlockTime;
  maxBytesPerSec = double(maxMBpS) * 1000000.0;
  PerfMonEntry** items[] = {&bytesReadP, &bytesWrittenP, &bytesCacheP, &pmonReadsP, &pmonWritesP};
  for (int i = 0; i < 5; i++) {
    PerfMonEntry* dflt = i < 3 ? &Int64MBPerfMonItem::defaultEntry : &Int32MBPerfMonItem::defaultEntry;
    if (*items[i] != nullptr && *items[i] != dflt)
      MBPerfMonTable::deletePerfMonItem(*items[i]);
    *items[i] = dflt;
  }
  useTracker.init();
  // The descriptor's defaults until one is read or built.
  sgDesc.prefetchBuffers = 0;
  sgDesc.sectorSize = 512;
  sgDesc.subblockSize = 8192;
  sgDesc.subblocksPerFullBlock = 32;
  sgDesc.inodeSize = 512;
  sgDesc.indirectBlockSize = 16384;
  sgDesc.stripeMethod = 1;
  sgDesc.longIOWarnLen = HiResTime(0.5);
  sgDesc.defaultMetadataReplicas = sgDesc.defaultMaxMetadataReplicas = 1;
  sgDesc.defaultDataReplicas = sgDesc.defaultMaxDataReplicas = 1;
  sgDesc.nNodes = 1;
  sgDesc.avgFileSize = -1;
  sgDesc.AllocBlockTime = 0;
  // One I/O at a time per disk, as a descriptor that stores 0 means: a disk
  // scheduler cannot be built with none.
  sgDesc.ioParallelism = 1;
}

StripeGroup::~StripeGroup()
{
  if (!fullyBuilt)
    return;
  cleanup();
  delete mgrDataP;
  if (nameP != nullptr)
    shFree(nameP, muGeneral);
  if (dirLayoutP != nullptr)
    shFree(dirLayoutP, muGeneral);
  openCloseLock().~ThSXLock();
}

// The disk objects are destroyed only when no transfer uses one: the I/O
// paths read a slot and use its object without the descriptor mutex.
void StripeGroup::freeDisks()
{
  suspendIOMutex.acquire();
  closeDiskTable(DISK_TABLE_CLOSING);
  suspendIOMutex.release();
  for (int i = 0; i < MaxSGDisks; i++)
    if (Disk* d = diskP[i]) {
      diskP[i] = nullptr;
      d->~Disk();
      shFree(d, muGeneral);
    }
  suspendIOMutex.acquire();
  reopenDiskTable();
  suspendIOMutex.release();
}

// suspendIOMutex held: one removal at a time, then none while a transfer
// uses a disk.
void StripeGroup::closeDiskTable(int32_t how)
{
  while (diskTableClosing != 0)
    suspendIOCond.wait(0, "Disk removal waiting for disk removal");
  diskTableClosing = how;
  while (diskTableUsers > 0)
    suspendIOCond.wait(0, "Disk removal waiting for disk I/O");
}

void StripeGroup::reopenDiskTable()
{
  diskTableClosing = 0;
  suspendIOCond.broadcast(0);
}

namespace {
// The disks this thread holds: a thread that holds one never waits for a
// removal, which waits for it.
thread_local int disksHeldHere = 0;
}  // namespace

// While one disk leaves, a transfer to any disk waits for it to be gone
// instead of failing (a log or metadata write that fails panics the file
// system); only the whole table's closing fails new transfers at once.
Disk* StripeGroup::holdDisk(int index)
{
  suspendIOMutex.acquire();
  while (diskTableClosing == DISK_LEAVING && disksHeldHere == 0)
    suspendIOCond.wait(0, "Disk I/O waiting for a disk removal");
  Disk* d = diskTableClosing == DISK_TABLE_CLOSING ? nullptr : diskP[index];
  if (d != nullptr) {
    diskTableUsers++;
    disksHeldHere++;
  }
  suspendIOMutex.release();
  return d;
}

void StripeGroup::releaseDisk()
{
  suspendIOMutex.acquire();
  ASSERT(diskTableUsers > 0);
  disksHeldHere--;
  if (--diskTableUsers == 0 && diskTableClosing)
    suspendIOCond.broadcast(0);
  suspendIOMutex.release();
}

int StripeGroup::getDiskIndex(const char* name) const
{
  for (int i = 0; name != nullptr && i < getNDisks(); i++)
    if (diskP[i] != nullptr && diskP[i]->name != nullptr && std::strcmp(diskP[i]->name, name) == 0)
      return i;
  return -1;
}

Errno StripeGroup::setDiskName(int i, const char* name)
{
  if (Disk* d = diskP[i]) {
    char* copy = nullptr;
    if (name != nullptr && (copy = sharedName(name, "StripeGroup disk name")) == nullptr)
      return E_NOMEM;
    if (d->name != nullptr)
      shFree(d->name, muGeneral);
    d->name = copy;
  }
  SGDiskData* item = diskItem(i);
  ASSERT(item != nullptr);
  char* heap = nullptr;
  if (name != nullptr && (heap = StripeGroupDesc::itemString(name, false)) == nullptr)
    return E_NOMEM;
  delete[] item->devNameHintP;
  item->devNameHintP = heap;
  return E_OK;
}

void StripeGroup::setIOParallelism(int n)
{
  if (sgDesc.ioParallelism == n)
    return;
  sgDesc.ioParallelism = n;
  for (int i = 0; i < MaxSGDisks; i++)
    if (diskP[i] != nullptr && diskP[i]->isOpen)
      diskP[i]->setIOParallelism(n);
}

void StripeGroup::updateFullBlockIOTimeEstimates(double* readP, double* writeP)
{
  sgMutex.acquire();
  double readSum = 0, writeSum = 0;
  int nRead = 0, nWrite = 0;
  for (int i = 0; i < getNDisks(); i++) {
    SGDiskData* item = sgDesc.diskDataPP[i];
    if (item == nullptr || !item->holdsData || item->status == DiskNotInUse ||
        item->availability != DiskOK || diskP[i] == nullptr)
      continue;
    double r = 0, w = 0;
    diskP[i]->updateIOTimeEstimatesAndClearStats(&r, &w);
    if (r > 0)
      readSum += r, nRead++;
    if (w > 0)
      writeSum += w, nWrite++;
  }
  if (nRead > 0)
    estFullBlockReadTime = (readSum / nRead + estFullBlockReadTime) / 2;
  if (nWrite > 0)
    estFullBlockWriteTime = (writeSum / nWrite + estFullBlockWriteTime) / 2;
  *readP = estFullBlockReadTime;
  *writeP = estFullBlockWriteTime;
  sgMutex.release();
}

Errno StripeGroup::setMevrolaExport(unsigned int on)
{
  if (on != 1) {
    // Export ends only with the cleanup of the object.
    ASSERT(!MevrolaExport && mevMdcConfigP == nullptr);
    return E_OK;
  }
  if (!MevrolaExport) {
    Errno rc = startMevrolaMdc();
    if (rc != E_OK && rc != E_MDC_EXISTS) {
      TRACE_X(TRACE_DISK, 1, HookSGState, "setMevrolaExport: startMevrolaMdc rc %d\n", rc);
      return rc;
    }
  }
  MevrolaExport = 1;
  ASSERT(mevMdcConfigP != nullptr);
  return E_OK;
}

unsigned int StripeGroup::getNodeFailurePlusSGPanicCount(int node) const
{
  if (node < 0 || node >= MaxSGNodes || theClusterCfg == nullptr ||
      node > int(theClusterCfg->highestAddr))
    return 0;
  return vrcNodeTableP->failureCount(node) + uint32_t(nodePanicCount[node]);
}

Errno StripeGroup::makeDisk(char* devNameHintP, char* driverTypeP, int sectorSize, int diskIndex,
                            int cmdFd)
{
  Disk* d = diskP[diskIndex];
  bool isNew = d == nullptr;
  Errno rc = E_OK;
  if (!isNew) {
    ASSERT(devNameHintP != nullptr && driverTypeP != nullptr);
    ASSERT(std::strcmp(d->name, devNameHintP) == 0 && d->diskNum == diskIndex &&
           d->sectorSize == sectorSize);
    if (d->fd != -1) {
      ASSERT(d->sgP == this);
      return E_OK;
    }
  } else {
    void* p = shAlloc(int(sizeof(Disk)), LongLived, muGeneral, nullptr, "Disk");
    if (p == nullptr)
      return E_NOMEM;
    d = new (p) Disk(devNameHintP, driverTypeP, sectorSize, this, diskIndex, sgDesc.ioParallelism,
                     &rc, cmdFd);
  }
  SGDiskData* item = diskItem(diskIndex);
  if (rc == E_OK && item != nullptr && item->availability != DiskUnavailable && d->fd == -1)
    rc = d->devOpen(this, 0, nullptr);
  if (rc == E_OK) {
    diskP[diskIndex] = d;
    if (useDiskLease == 1 && goodToGo4IO != 1)
      d->setValidLease(leaseInvalid);
    diskStatusChangeCount++;
  } else if (isNew) {
    d->~Disk();
    shFree(d, muGeneral);
  }
  return rc;
}

// What the disk layer reads of the file system's descriptor.
int sgDiskAvailability(StripeGroup* sg, int diskNum)
{
  SGDiskData* item = sg != nullptr ? sg->diskItem(diskNum) : nullptr;
  return item != nullptr ? item->availability : DiskOK;
}

bool sgDiskUID(StripeGroup* sg, int diskNum, DiskUID* uidP)
{
  SGDiskData* item = sg != nullptr ? sg->diskItem(diskNum) : nullptr;
  if (item == nullptr || (item->uid.word[0] == 0 && item->uid.word[1] == 0))
    return false;
  *uidP = item->uid;
  return true;
}

int sgDescAreaSize(StripeGroup* sg) { return sg != nullptr ? sg->sgDesc.sgDescAreaSize : 0; }
int sgSectorsPerFullBlock(StripeGroup* sg) { return sg != nullptr ? sg->sgDesc.sectorsPerFullBlock : 0; }
int sgLongIOWarnLen(StripeGroup* sg)
{
  return sg != nullptr ? int(double(sg->sgDesc.longIOWarnLen) * 1000.0 + 0.5) : 0;
}

bool sgDiskItemState(const StripeGroup* sgP, int index, int* statusP, int* failureGroupP)
{
  SGDiskData* item = sgP != nullptr ? sgP->diskItem(index) : nullptr;
  if (item == nullptr)
    return false;
  *statusP = item->status;
  *failureGroupP = item->failureGroupId;
  return true;
}

void SGPanic(StripeGroup* sg, const char* file, int line, Errno rc, int reason, int flags)
{
  sg->SGPanic(file, line, rc, reason, flags);
}

// What the console's test commands and the command service's texts read.
void sgPanic(StripeGroup* sgP, Errno rc, Errno reason, const char* file, int line)
{
  sgP->SGPanic(file, line, rc, reason, 0);
}
Errno sgOpenSG(StripeGroup* sgP, int fd, int flag) { return sgP->openSG(fd, flag); }
LogFile* sgLogFile(StripeGroup* sgP) { return sgP->lfP; }
TokenClass* sgTokenDomain(StripeGroup* sgP) { return sgP->stcP; }
bool sgIsManagerHere(StripeGroup* sgP) { return sgP->isSGMgr(); }
