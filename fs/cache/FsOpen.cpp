// Opening a file system for the file layer (registration, disks, the
// per-mount object, this node's log, the inode file, snapshots, the maps,
// the ACL file, each only for the purposes that need it) and closing it in
// two halves, the second retried while files are busy.
#include "fs/cache/FsOpen.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/SGMgrCalls.h"
#include "bufmgr/PageAllocator.h"
#include "fs/names/AclDataFile.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/GlobalFS.h"
#include "lockmgr/SharedHashTab.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/cache/FsSync.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"

namespace {

// This node's log has no usable copy.
constexpr Errno E_NO_LOG_COPY = 224;
constexpr int FREE_INFO_BYTES = 16384;
constexpr int FS_MSG_SET = 8;
constexpr int MSG_OPEN_FAILED = 63, MSG_METADATA_DISKS = 98, MSG_METADATA_CORRUPT = 99,
              MSG_NODE_LIMIT = 116;
constexpr int MOUNT_NODE_LIMIT = 1024;
constexpr int LOG_BUFFERS = 3, LOG_BUFFER_BYTES = 0x10000;
constexpr int CLOSE_INST_FLAGS = 3;
// The checker's close retries a busy file system this long, this often.
constexpr unsigned FSCK_CLOSE_SECONDS = 60;
constexpr long FSCK_CLOSE_RETRY_NS = 50 * 1000 * 1000;

// What each purpose builds, by OpenFSForWhat.
struct PurposeNeeds {
  char registration;   // 'y' always, 'n' never, '?' if needed
  bool log, maps, acl;
};
constexpr PurposeNeeds purposeNeeds[] = {
    {'?', true, true, false},   {'y', true, true, true},   {'y', false, false, true},
    {'?', true, true, true},    {'?', false, true, true},  {'n', false, true, false},
    {'n', true, true, false},   {'?', true, true, true},   {'?', false, true, false},
    {'?', false, false, false},
};

bool mapsFor(OpenFSForWhat why) { return purposeNeeds[why].maps; }

// The log items of this node's slot, as one replicated address.
RepDiskAddr logAddrOf(StripeGroup* sg, int slot)
{
  RepDiskAddr a;
  const StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nLogDataItems; i++)
    if (d.logDataP[i].logGroupNum == slot && a.nValidDiskAddrs < MAX_DISKADDR_REPLICAS)
      a.append(d.logDataP[i].da);
  return a;
}

Errno openLog(StripeGroup* sg, FileSystem* fs)
{
  int slot = sgMyLogSlot(sg);
  if (sg->lfP != nullptr || slot < 0)
    return E_OK;
  RepDiskAddr a = logAddrOf(sg, slot);
  if (!a.isOK())
    return E_NO_LOG_COPY;
  LogFile* lf = new LogFile();
  Errno rc = lf->openForAppend(sg, slot, a, LOG_BUFFERS, LOG_BUFFER_BYTES);
  if (rc != E_OK) {
    delete lf;
    sg->SGPanic(__FILE__, __LINE__, rc, 0, {});
    return rc;
  }
  sg->lfP = lf;
  sgAllocMapsUseLog(fs->blockAllocMapP, fs->inodeAllocMapP, lf);
  return E_OK;
}

Errno openInodeFile(StripeGroup* sg, FileSystem* fs, int cmdSock)
{
  if (sg->isSGMgr())
    sg->llLockMask = 0;
  Errno rc = E_OK;
  LLOpenFile* f = new LLOpenFile(sg, nullptr, &rc);
  if (f == nullptr)
    return E_NOMEM;
  if (rc == E_OK)
    rc = f->open(INODENUM_INODE_FILE, 0, sg->getInodeSize(), sg->sgDesc.inode0Addr);
  if (rc != E_OK) {
    if (rc == E_BROKEN_OR_DITTO)
      eprintf(cmdSock, FS_MSG_SET, MSG_METADATA_CORRUPT,
              "Unable to access vital system metadata. File system corrupted.\n");
    else
      eprintf(cmdSock, FS_MSG_SET, MSG_METADATA_DISKS,
              "Unable to access vital system metadata. Too many disks are unavailable.\n");
    delete f;
    return E_SNAPFILE_UNAVAIL;
  }
  fs->inodeFileP = f;
  return E_OK;
}

// The allocation maps, their messages and the allocator of the inode file.
Errno buildMaps(StripeGroup* sg, FileSystem* fs, const SGMountFreeInfo& info)
{
  Errno rc = E_OK;
  if (fs->blockAllocMapP == nullptr) {
    rc = sgAllocMapCreate(sg, sg->lfP, fs->inodeFileP, &fs->blockAllocMapP);
    if (rc == E_OK)
      rc = sgInitAllocMsgs(sg);
  }
  if (rc == E_OK && fs->inodeAllocMapP == nullptr)
    rc = sgInodeMapCreate(sg, sg->lfP, fs->inodeFileP, fs->blockAllocMapP, &fs->inodeAllocMapP);
  if (rc == E_OK && fs->allocMgrP != nullptr && !sg->isSGMgr() && info.haveSummary)
    almSetServerFreeInfoPerDisk(fs->allocMgrP, info.total[0], info.total[1], info.count,
                                info.perDiskP);
  // Only a block map gives the inode file an allocator.
  if (rc == E_OK && fs->blockAllocMapP != nullptr)
    rc = fs->inodeFileP->useAllocator(fs->blockAllocMapP);
  return rc;
}

// The steps after the registration, under the open lock held weak-exclusive.
Errno buildFS(StripeGroup* sg, OpenFSForWhat why, unsigned wantLog, int cmdSock,
              const SGMountFreeInfo& info)
{
  Errno rc = sg->openSG(cmdSock, why == OpenForRestrictedMount);
  if (rc != E_OK)
    return rc;
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr) {
    if ((fs = FileSystem::newFileSystem(sg)) == nullptr)
      return E_NOMEM;
    if (PagePoolP != nullptr)
      PagePoolP->updateMountList(fs, 1, 1);
  }
  if (wantLog && (rc = openLog(sg, fs)) != E_OK)
    return rc;
  if (fs->inodeFileP == nullptr) {
    // The open lock, held weak-exclusive, keeps other opens out meanwhile.
    rc = openInodeFile(sg, fs, cmdSock);
    if (rc == E_OK)
      rc = sg->openSnapshotFiles();
    if (rc != E_OK)
      return rc;
  }
  ASSERT_TEXT(sg->sgDesc.bytesPerAllocSegment > 0, "sgP->getBytesPerAllocSegment() > 0");
  if (mapsFor(why) && (rc = buildMaps(sg, fs, info)) != E_OK)
    return rc;
  if (purposeNeeds[why].acl && !sg->beingFormatted && fs->aclDataFileP == nullptr)
    rc = aclDataFileCreate(sg, &fs->aclDataFileP);
  return rc;
}

// A panic of the file system during the open (damaged metadata found by
// the manager's take-over, say) is the cause that the later steps see only
// as the file system not being ready, gone or without a manager (another
// node's open hears the manager's failure with its reason): the reason is
// the error.
Errno openFailureCause(StripeGroup* sg, Errno rc)
{
  int reason = sg->panicReason;
  if (sg->panicked && reason != 0 && reason != E_PANIC &&
      (rc == E_NOTREADY || rc == E_PANIC || rc == E_NO_MGR))
    return Errno(reason);
  return rc;
}

void reportOpenFailure(StripeGroup* sg, Errno rc, int cmdSock)
{
  if (rc == E_TOO_MANY_NODES)
    eprintf(cmdSock, FS_MSG_SET, MSG_NODE_LIMIT, "No more than %d nodes can mount a file system.\n",
            MOUNT_NODE_LIMIT);
  eprintf(cmdSock, FS_MSG_SET, MSG_OPEN_FAILED, "Failed to open %s.\n",
          sg->nameP != nullptr ? sg->nameP : "");
  printErrnoMsg(cmdSock, rc, sg);
}

}  // namespace

const char* openFSForWhatName(int why)
{
  static const char* const names[] = {
      "OpenForRecovery",   "OpenForMount",       "OpenForRestrictedMount", "OpenForMgmnt",
      "OpenNoLog",         "OpenNoLogForOffLineFSCK", "OpenForOffLineFSCK", "OpenForRestoreFS",
      "OpenForOffLineFSCKHelper", "OpenForDebug"};
  return why >= 0 && why <= OpenForDebug ? names[why] : "OpenFSForUNKNOWN";
}

Errno KVLOpenFS(StripeGroup* sg, OpenFSForWhat why, unsigned readOnly, int cmdSock)
{
  if (why < OpenForRecovery || why > OpenForDebug)
    return E_INVAL;
  auto* perDisk = static_cast<int64_t*>(std::calloc(1, FREE_INFO_BYTES));
  if (perDisk == nullptr)
    return E_NOMEM;
  SGMountFreeInfo info{0, {0, 0}, 0, perDisk, FREE_INFO_BYTES / (int)sizeof(int64_t)};
  const PurposeNeeds& need = purposeNeeds[why];
  unsigned wantLog = !readOnly && need.log;
  unsigned isMount = why == OpenForMount || why == OpenForRestrictedMount;
  ThSXLock& openLock = sg->openCloseLock();
  openLock.acquireShared();
  bool registered = false;
  Errno rc = E_OK;
  if (need.registration == 'y' || (need.registration == '?' && sgMountNeeded(sg, wantLog))) {
    rc = sgMountRegister(sg, readOnly, why, wantLog, isMount, &info, cmdSock);
    registered = rc == E_OK;
  }
  bool weakExcl = false;
  if (rc == E_OK) {
    openLock.upgradeToWeakExcl();
    weakExcl = true;
    rc = buildFS(sg, why, wantLog, cmdSock, info);
  }
  if (weakExcl)
    openLock.releaseWeakExcl();
  else
    openLock.releaseShared();
  FileSystem* fs = sg->getFsP();
  if (rc == E_OK && need.acl && fs->aclDataFileP != nullptr) {
    int32_t bytes = 0;
    rc = aclDataFileInit(fs->aclDataFileP, &bytes);
    if (rc == E_OK)
      fs->dataBytesPerAclBlock = bytes;
  }
  if (rc != E_OK) {
    if (isMount && registered)
      sg->SGUmount(0);
    if (fs != nullptr && PagePoolP != nullptr)
      PagePoolP->updateMountList(fs, 0, 1);
    rc = openFailureCause(sg, rc);
    reportOpenFailure(sg, rc, cmdSock);
  }
  std::free(perDisk);
  return rc;
}

Errno sgOpenForRestore(StripeGroup* sg) { return KVLOpenFS(sg, OpenForRestoreFS, 0, -1); }

// ---- closing

namespace {

// The ACL data file and the active quota files stay until the second half.
bool keptToFinish(StripeGroup* sg, OpenFile* f)
{
  FileUID id = f->fileUID();
  return id.inodeNum == INODENUM_ACLDATA_FILE || sgIsActiveQuotaFile(sg, id.inodeNum, id.snapId);
}

// Closes and deletes every open instance of a held file.
void closeInstances(StripeGroup* sg, OpenFile* f)
{
  f->mutex.acquire();
  while (OpenInstance* oi = f->firstoiP) {
    f->mutex.release();
    if (closeInst(oi, CLOSE_INST_FLAGS) != E_OK)
      sg->SGPanic(__FILE__, __LINE__, E_PANIC, 0, {});
    oi->deleteOpenInstance();
    f->mutex.acquire();
  }
  f->mutex.release();
}

bool hasInstances(OpenFile* f)
{
  f->mutex.acquire();
  bool any = f->firstoiP != nullptr;
  f->mutex.release();
  return any;
}

// Closes a held file's instances and takes it out of the cache; the hold
// is released after.
Errno closeAndRemove(StripeGroup* sg, OpenFile* f)
{
  closeInstances(sg, f);
  // A file whose destruction still waits for its last close is left by
  // that close to a user that went without running it: left pending, the
  // removal below would refuse it and panic the file system.
  destroyIfUnused(f);
  Errno e = RemoveOpenFile(f, FINAL_CHANCE);
  f->mutex.acquire();
  f->cacheObjReleM();
  return e;
}

// The first listed file that the first half closes, held; null when none.
OpenFile* nextToClose(FileSystem* fs)
{
  FileListIterator it(fs);
  bool held;
  while (OpenFile* f = it.getNextAndHold(&held)) {
    if (held && !keptToFinish(fs->sgP, f))
      return f;
    if (held) {
      f->mutex.acquire();
      f->cacheObjReleM();
    }
  }
  return nullptr;
}

// The files the first half keeps (the ACL and quota files) written when
// dirty; a failure other than a vanished file panics the file system.
void flushKeptFiles(StripeGroup* sg, FileSystem* fs)
{
  FileListIterator it(fs);
  bool held;
  while (OpenFile* f = it.getNextAndHold(&held)) {
    if (!held)
      continue;
    if (f->metadata.fileDirty()) {
      int got = LkObj::nl;
      f->mutex.acquire();
      Errno e = f->inodeLk.lock_pelor_m(f, LkObj::xw, &got, 0, 0);
      f->mutex.release();
      if (e == E_OK)
        e = f->metadata.flushFile(0, 0, -1);
      if (got != LkObj::nl)
        f->inodeLk.unlock_pelor(f, got);
      if (e != E_OK && e != E_NOENT)
        sg->SGPanic(__FILE__, __LINE__, e, 0, {});
    }
    f->mutex.acquire();
    f->cacheObjReleM();
  }
}

void panicOn(StripeGroup* sg, Errno* rcP, Errno e, int step)
{
  if (e == E_OK)
    return;
  sg->SGPanic(__FILE__, __LINE__, e, step, {});
  *rcP = e;
}

}  // namespace

void KVLDiscardSnapshotFiles(StripeGroup* sg, int snapId)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return;
  int nfs = kxCleanupStaleNFS();
  if (nfs != 0 && nfs != 1)
    sg->SGPanic(__FILE__, __LINE__, E_PANIC, 0, {});
  (void)kxCleanupVinfo(long(sg), snapId);
  // The next older snapshot receives this one's inodes and blocks: a file
  // of it cached here while it had none of its own read through this one,
  // and is read again once no open holds it.
  int older = sg->getPrevSnapshotId(snapId, nullptr);
  FileListIterator it(fs);
  bool held;
  while (OpenFile* f = it.getNextAndHold(&held)) {
    if (!held)
      continue;
    int id = f->fileUID().snapId;
    if (id == snapId) {
      closeInstances(sg, f);
      (void)RemoveOpenFile(f, FINAL_CHANCE);
    } else if (id == older && older != -1 && !hasInstances(f)) {
      (void)RemoveOpenFile(f, FINAL_CHANCE);
    }
    f->mutex.acquire();
    f->cacheObjReleM();
  }
  if (SharedHashTab* t = fsHashTab(fhtFile)) {
    t->removeAllCompacted(sg, snapId, 1);
    if (older != -1)
      t->removeAllCompacted(sg, older, 1);
  }
}

Errno KVLCloseFSPrepare(StripeGroup* sg)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return E_OK;
  Errno rc = syncFS(sg, 1, nullptr, nullptr);
  while (OpenFile* f = nextToClose(fs)) {
    Errno e = closeAndRemove(sg, f);
    if (e == E_BUSY)
      return E_BUSY;
    if (e != E_OK) {
      rc = e;
      break;
    }
  }
  if (SharedHashTab* t = fsHashTab(fhtFile))
    t->removeAllCompacted(sg, -1, 0);
  if (!sg->isPanicked())
    flushKeptFiles(sg, fs);
  quotaEndFS(sg);
  panicOn(sg, &rc, sgAllocMapFlushDeallocQueue(fs->blockAllocMapP, ALLOC_FLUSH_CLOSE), -1);
  panicOn(sg, &rc, sgAllocMapFlush(fs->blockAllocMapP), -2);
  panicOn(sg, &rc, sgInodeMapFlush(fs->inodeAllocMapP), -3);
  sgAllocMapsRelinquishAll(fs->blockAllocMapP, fs->inodeAllocMapP);
  if (LogFile* lf = sg->lfP) {
    lf->acquire();
    panicOn(sg, &rc, lf->forceHaveLock(INT64_MAX), -7);
    lf->release();
  }
  if (rc == E_OK && sg->isPanicked())
    rc = E_PANIC;
  return rc;
}

Errno KVLCloseFSFinish(StripeGroup* sg)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return E_OK;
  bool panicked = sg->isPanicked();
  fs->mutex.acquire();
  bool busy = false;
  for (OpenFile* f = fs->openFileHeadP; f != nullptr && !busy; f = f->fsNextP)
    busy = !keptToFinish(sg, f);
  fs->mutex.release();
  SharedHashTab* t = fsHashTab(fhtFile);
  if (busy || (t != nullptr && t->hasCompacted(sg)))
    return E_BUSY;
  if (!panicked && (!quotaEnded(sg) || !sgAllocMapsClean(fs->blockAllocMapP, fs->inodeAllocMapP)))
    return E_BUSY;
  // A last-chance removal that fails has panicked the file system and
  // taken the file out all the same; only a file still in use stays.
  while (OpenFile* f = FileListIterator(fs).getNextAndHold())
    if (closeAndRemove(sg, f) == E_BUSY)
      return E_BUSY;
  sg->freeFileAllocPools();
  almFreeServerState(fs->allocMgrP);
  if (PagePoolP != nullptr)
    PagePoolP->updateMountList(fs, 0, 0);
  if (sg->getUseCount() == 0)
    delete fs;
  return E_OK;
}

namespace {

// The checker's command (or a participant's worker) holds one use of the
// file system: the close finishes as the end of the last use would, with
// that use set aside.  Another user makes it busy.
Errno finishForFsck(StripeGroup* sg)
{
  StaticThMutex& m = StripeGroupCfg::SGTableMutex;
  m.acquire();
  int held = sg->useCount;
  Errno rc = E_BUSY;
  if (held <= 1) {
    sg->useCount = 0;
    rc = KVLCloseFSFinish(sg);
    sg->useCount = held;
  }
  m.release();
  return rc;
}

}  // namespace

Errno KVLCloseFSForFsck(StripeGroup* sg)
{
  // A file busy now is usually idle soon; the checker gives up after a
  // bounded wait rather than spinning for ever.
  HiResTime deadline = HiResTime::now() + HiResTime(FSCK_CLOSE_SECONDS, 0);
  Errno rc;
  while (true) {
    if ((rc = KVLCloseFSPrepare(sg)) != E_OK)
      return rc;
    if ((rc = finishForFsck(sg)) != E_BUSY || HiResTime::now() >= deadline)
      return rc;
    timespec t{0, FSCK_CLOSE_RETRY_NS};
    nanosleep(&t, nullptr);
  }
}

void fsRegisterSGHooks()
{
  sgOnLastUse(sgLastUseCloseFSPrepare, [](StripeGroup* sg, int) { return KVLCloseFSPrepare(sg); });
  sgOnLastUse(sgLastUseCloseFSFinish, [](StripeGroup* sg, int) { return KVLCloseFSFinish(sg); });
  sgRegisterCacheTables(fsHashTab, N_FS_HASH_TABLES);
  sgRegisterExceptionFollowUp(sgExceptionRemoteFailure, [](StripeGroup* sg) {
    // Episodes of data shipping that lost their coordinator or a
    // participant go on or end; files whose metanode panicked forget what
    // they learned from it (a failure's were handled before its recovery
    // ended).
    dsNodeFailureOrPanic(sg);
    mnNodeFailureOrPanic(sg);
  });
}
