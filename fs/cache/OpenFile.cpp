// The cached file object: construction, entry into the cache and clean-up,
// removal, the preparation for giving up the metanode role, the last close,
// locking a file by identity, the flush flag and discarding cached data.
#include "fs/cache/OpenFile.h"

#include <cstring>

#include "classes/basic/CondvarNames.h"

#include "fs/cache/BufferDesc.h"
#include "fs/cache/ByteRangeTokens.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileRevoke.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFileService.h"
#include "lockmgr/RecLockRevoke.h"
#include "lockmgr/TokenDomains.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/KernelCalls.h"

namespace {

// The inode mode with which a file being removed is held.
constexpr int REMOVE_LOCK_MODE = LkObj::lx;

// A file leaves the cache with its metanode lock object invalid or held
// here exclusively (its remover's lx), whatever the token's mode: a node
// that is not the metanode keeps a valid token in ro.
bool mnodeLockReleasable(const LkObj& lk)
{
  return lk.status == LkObj::invalid || lk.holdsM(LkObj::lx) || lk.holdsM(LkObj::xw);
}

template <class T>
int offsetIn(const OpenFile* probe, const T* member)
{
  return (int)((const char*)member - (const char*)probe);
}

}  // namespace

OpenFile::OpenFile()
    : CacheObj(mtxInodeCacheObj), smbOpenLk(this, otSMBOpen), smbOpLkLk(this, otSMBOpLk),
      dmapiLk(this, otDMAPI), inodeLk(this, otInode), mnodeLk(this), brLk(this, otBR),
      fcntlLk(this, otFcntl), metadata(this), flushFlagCond(&mutex, cvWaitForInodeFlushFlag),
      indAccessCond(&mutex, cvWaitForIndBlockAccess), dsCond(&mutex, cvDataShippingState),
      mevCond(&mutex, cvMevrolaOFStateCondvar), brl(this, fileBrOps())
{
  fsP = nullptr;
  firstoiP = nullptr;
  openInstCount = nRelinquishToNl = dioCount = 0;
  dioFlushNeeded = flag1153 = destroyOnLastClose = beingRestriped = beenRestriped = 0;
  flag1157 = invalidateCachedPages = mappedRW = mmapIndflush = flag1161 = inodeFlushFlag = 0;
  inodeFlushHolder = 0;
  firstBufP = nullptr;
  nBufs = 0;
  bufIterAnchor[0] = bufIterAnchor[1] = bufIterAnchor[2] = nullptr;
  fsNextP = fsPrevP = nullptr;
  syncDataPass = syncFilePass = syncIterAtInit = 0;
  lastAllocLsn = inodeStatusFieldChangeLSN = 0;
  recordSize = recordsPerBlock = 0;
  sectorsPerRecord = -1;
  sectorAligned = 0;
  dsOFState.init();
  dsMNStateP = mmapDataP = nullptr;
  mevState.reset();
  word1356 = 0;
  mevMNodeStateP = nullptr;
  advLkObjP = nullptr;
  oplockChangeWaiters = 0;
  simpleLockWord = 0;
  int rc = kxGetSimpleLock((long)this, (long)&simpleLockWord);
  ASSERT_TEXT(rc == 0, "kxGetSimpleLock");
}

OpenFile::~OpenFile()
{
  ASSERT_TEXT(getObjList() == lruNoList, "getObjList() == 0x0F");
  ASSERT_TEXT(metadata.getInodeHdrComplete() != KEPT_CHUNKS,
              "metadata.getInodeHdrComplete() != civCompleteX");
}

void OpenFile::registerLockTypes()
{
  alignas(OpenFile) static char probeMem[sizeof(OpenFile)];
  const OpenFile* p = (const OpenFile*)probeMem;
  const struct { unsigned short type; int off; unsigned isBR; } tab[] = {
      {otInode, offsetIn(p, &p->inodeLk), 0},   {otMnode, offsetIn(p, &p->mnodeLk), 0},
      {otDMAPI, offsetIn(p, &p->dmapiLk), 0},   {otSMBOpen, offsetIn(p, &p->smbOpenLk), 0},
      {otSMBOpLk, offsetIn(p, &p->smbOpLkLk), 0}, {otBR, offsetIn(p, &p->brLk), 1},
      {otFcntl, offsetIn(p, &p->fcntlLk), 1}};
  for (const auto& t : tab)
    SharedHashTab::registerObjType(ocFile, t.type, t.off, t.isBR);
}

Errno OpenFile::classInit()
{
  registerFileRevokeCallbacks();
  openFileServiceInit();
  return E_OK;
}

Errno OpenFile::InitOpenFile(const FileUID& fileId, StripeGroup* sg)
{
  ASSERT_TEXT(!cached, "!cached");
  ASSERT_TEXT(sg == sgP, "sgP == this->sgP");
  ASSERT(key.w[2] == (uint32_t)fileId.inodeNum && key.w[3] == (uint32_t)fileId.snapId);
  resetPerFileState(sg);
  int ch = charge();
  if (!CheckLimitsAndIncrementCacheUse(ch)) {
    Errno e = StealOpenFile(stealForNewFile, ch);
    if (e == E_FILE_TABLE_FULL) {
      IncrementCacheUse(ch);
    } else if (e != E_OK) {
      return e;
    } else {
      __atomic_add_fetch(&sg->filesStolenForNewFiles, 1, __ATOMIC_ACQ_REL);
    }
  }
  // The file system's open-file list comes with the per-mount object;
  // until it exists the file is only counted.
  fsP = sg->getFsP();
  if (fsP != nullptr)
    fsAddOpenFile(fsP, this);
  mutex.acquire();
  cacheObjHoldM();
  cacheObjFlags &= (uint8_t)~cofCompactOnRelease;
  cached = 1;
  mutex.release();
  return E_OK;
}

void OpenFile::fastCleanOpenFile(unsigned)
{
  inodeLk.status = LkObj::invalid;
  ASSERT(mnodeLockReleasable(mnodeLk));
  brl.CleanBRL();
  mnodeLk.CleanMnodeToken();
  ASSERT(dsOFState.dsAgentMapP == nullptr && dsMNStateP == nullptr && advLkObjP == nullptr);
  ASSERT(!cached);
}

void OpenFile::CleanOpenFile(unsigned keepCount)
{
  inodeLk.status = LkObj::invalid;
  metadata.clean();
  if ((cacheObjFlags & cofCompactOnRelease) == 0) {
    metadata.invalidateInodeHeader();
    metadata.invalidateInodeGeneration();
  }
  ASSERT(mnodeLockReleasable(mnodeLk));
  brl.CleanBRL();
  mnodeLk.CleanMnodeToken();
  // Neither data shipping nor the outside sharing clients are active here.
  ASSERT(dsOFState.dsAgentMapP == nullptr && dsMNStateP == nullptr);
  dsOFState.init();
  mevState.reset();
  ASSERT(mevMNodeStateP == nullptr);
  ASSERT_TEXT(advLkObjP == nullptr, "advLkObjP == NULL");
  if (!cached)
    return;
  if (fsP != nullptr)
    fsRemoveOpenFile(fsP, this);
  if (!keepCount)
    DecrementCacheUse(charge());
  fsP = nullptr;
  mutex.acquire();
  cached = 0;
  cacheObjReleM();
}

void OpenFile::Remove(int mnodeMode, int flags, int dmapiMode)
{
  StripeGroup* sg = sgP;
  unsigned ignoreDirty = 0;
  if (cached) {
    ignoreDirty = sg->isPanicked() || (inodeLk.status == LkObj::valid &&
                                       metadata.inode.h.status() == INODE_DELETED);
    if (!ignoreDirty && inodeLk.status == LkObj::valid)
      ASSERT(!metadata.fileDirty() || sg->lfP != nullptr);
    ASSERT(mnodeMode == LkObj::lx || (flags & FINAL_CHANCE));
  }
  if (AcquireFlushFlag(0, 0) == E_OK) {
    DiscardData(ignoreDirty, 0);
    ReleaseFlushFlag(0);
  }
  if (sg->lfP != nullptr && metadata.isInodeHeaderValid() &&
      (metadata.inodeDirtyCount != 0 || metadata.atimeDirty != 0)) {
    Errno e = metadata.writeInode(nullptr, 0);
    if (e == E_OK)
      e = metadata.forceDoneRecords(0);
    if (e != E_OK)
      sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
  }
  if ((flags & TO_STAT_CACHE) && inodeLk.status == LkObj::valid &&
      ((cacheObjFlags & cofVfsReference) ||
       TokenPermits[inodeLk.eff_token_mode][LkObj::rf])) {
    cacheObjFlags |= cofCompactOnRelease;
    metadata.saveInodePtrs();
  }
  CleanOpenFile(flags & XFER_CACHE_COUNT);
  if (mnodeMode != LkObj::nl)
    mnodeLk.unlock_pelor(this, mnodeMode);
  if (sg->dmapiEnabled && dmapiMode != LkObj::nl)
    dmapiLk.unlock_pelor(this, dmapiMode);
  inodeLk.unlock_pelor(this, REMOVE_LOCK_MODE);
}

Errno OpenFile::PrepareForMnodeRelinquish(int flags)
{
  int got = LkObj::nl;
  int lockFlags = (flags & IS_STEAL) ? LF_NONBLOCK : 0;
  Errno e = mnodeLk.change_lock_pelor(this, LkObj::nl, LkObj::lx, &got, lockFlags, 0);
  if (e != E_OK)
    return e;
  if ((flags & MINIMIZE_CACHE) && (openInstCount != 0 || metadata.fileDirty())) {
    mnodeLk.unlock_pelor(this, LkObj::lx);
    return E_WOULDBLOCK;
  }
  invalidateCachedPages = 0;
  if (cached && inodeLk.status == LkObj::valid) {
    if (!mnodeStatusIs(this, mnodeActive)) {
      // Reads here changed the access time without counting a change, and
      // only the metanode writes the inode: counted, it goes there with
      // the flush, as a reader's close sends it.
      if (metadata.atimeDirty && metadata.inodeDirtyCount == 0)
        metadata.setInodeDirtyAndVerify(1);
      mnodeLk.unlock_pelor(this, LkObj::lx);
      e = metadata.flushFile(FLUSH_FOR_RELINQUISH, 0, FLUSH_TO_END);
      Errno e2 = mnodeLk.change_lock_pelor(this, LkObj::nl, LkObj::lx, &got, 0, 0);
      if (e2 != E_OK)
        return e2;
      // The flush may have made this node the metanode, and while the lock
      // was free the peers' inode changes and addresses could reach it:
      // what they left is written under lx before the role goes.
      if (e == E_OK && mnodeStatusIs(this, mnodeActive) &&
          (metadata.fileDirty() || metadata.indirectUpdateChainP != nullptr))
        e = flushAsMetanode();
    } else {
      e = flushAsMetanode();
    }
  }
  if (e != E_OK)
    mnodeLk.unlock_pelor(this, LkObj::lx);
  return e;
}

// The active metanode's flush before it gives the role up, under lx.
Errno OpenFile::flushAsMetanode()
{
  Errno e = metadata.flushFile(FLUSH_FOR_RELINQUISH, 0, FLUSH_TO_END);
  GlobalFS* g = gblFS();
  if (e == E_OK && g != nullptr) {
    g->mutex.acquire();
    if ((int64_t)metadata.flushVersion > g->stolenFlushVersion)
      g->stolenFlushVersion = (int64_t)metadata.flushVersion;
    g->mutex.release();
  }
  return e;
}

Errno OpenFile::AcquireFlushFlag(unsigned mutexHeld, unsigned noWait)
{
  if (!mutexHeld)
    mutex.acquire();
  while (inodeFlushFlag) {
    if (noWait) {
      if (!mutexHeld)
        mutex.release();
      return E_WOULDBLOCK;
    }
    ASSERT_TEXT(inodeFlushHolder != LkObj::myWriterId(), "inodeFlushHolder != myThreadId");
    Errno e = flushFlagCond.wait(WR_WAIT_FLUSH_FLAG, "waiting for the flush flag");
    if (e != E_OK)
      return e;
  }
  inodeFlushFlag = 1;
  inodeFlushHolder = LkObj::myWriterId();
  if (!mutexHeld)
    mutex.release();
  return E_OK;
}

void OpenFile::ReleaseFlushFlag(unsigned mutexHeld)
{
  if (!mutexHeld)
    mutex.acquire();
  ASSERT_TEXT(inodeFlushFlag, "inodeFlushFlag");
  ASSERT(inodeFlushHolder == LkObj::myWriterId());
  inodeFlushFlag = 0;
  inodeFlushHolder = 0;
  flushFlagCond.broadcast(E_OK);
  if (!mutexHeld)
    mutex.release();
}

void OpenFile::WaitFlushFlag(unsigned mutexHeld)
{
  if (!mutexHeld)
    mutex.acquire();
  while (inodeFlushFlag)
    if (flushFlagCond.wait(WR_WAIT_FLUSH_FLAG, "waiting for the flush flag") != E_OK)
      return;
  if (!mutexHeld)
    mutex.release();
}

void OpenFile::DiscardData(unsigned ignoreDirty, unsigned logDiscard)
{
  ASSERT(holdsFlushFlag());
  mutex.acquire();
  while (firstBufP != nullptr) {
    auto* d = static_cast<BufferDesc*>(firstBufP);
    d->mutex.acquire();
    d->cacheObjHoldM();
    int got = LkObj::nl;
    mutex.release();
    Errno e = d->lk.lock_pelor_m(d, LkObj::lx, &got, 0, 0);
    d->mutex.release();
    ASSERT(e == E_OK);
    if (d->isCached())
      discardBlock(d, ignoreDirty, logDiscard);
    d->lk.unlock_pelor(d, got);
    d->mutex.acquire();
    d->cacheObjReleM();
    mutex.acquire();
  }
  mutex.release();
}

// One block of DiscardData, locked in lx.
void OpenFile::discardBlock(BufferDesc* d, unsigned ignoreDirty, unsigned logDiscard)
{
  StripeGroup* sg = d->sgP;
  bool panicked = d->isSGPanicked();
  ASSERT_TEXT((!d->isPrefetch() && !d->isWritebehind()) || panicked,
              "(!isPrefetch() && !isWritebehind()) || isSGPanicked");
  if (d->isDirty() || d->addrDirty) {
    ASSERT_TEXT(ignoreDirty, "ignoreDirtyData");
    if (logDiscard && !panicked && sg->lfP != nullptr) {
      int sectors = d->assigned.getNSubblocks() * sg->sgDesc.sectorsPerSubblock;
      Errno e = d->dataUpdate.beginWrite(sg->lfP, BufferBlock, metadata.inodeNum(), !d->addrDirty,
                                         0, &metadata.inodeDAm, &d->assigned, sectors);
      if (e == E_OK)
        e = d->dataUpdate.endWrite(E_OK, 1);
      if (e != E_OK)
        sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    }
    if ((d->addrDirty || d->synchedStale) && !d->isSGPanicked())
      d->commitAssigned(0);
    d->markClean();
    d->clearStale();
    d->deallocSurplus();
  } else if (d->synchedStale) {
    // Clean data written into a preallocated block: only the block map's
    // flag is still to change.
    if (!panicked)
      d->commitAssigned(0);
    d->clearStale();
  }
  d->cleanBuffer(1);
}

namespace {

// The copy of an unlinked file's data into the newest snapshot, from byte 0
// to the largest offset.
constexpr int COPY_WHOLE_FILE = 1;
constexpr int64_t LAST_OFFSET = INT64_MAX;

// Who holds the file's metanode token against a destroy here: this node
// in xw (no other node can then hold it in any mode), another node as
// well, or not known because asking for xw failed.
enum class XwHolder { here, elsewhere, unknown };

XwHolder metanodeXwHolder(OpenFile* of)
{
  if (of->mnodeLk.eff_token_mode != LkObj::xw && tryToBecomeMnode(of, LkObj::xw, 0) != E_OK)
    return XwHolder::unknown;
  return of->mnodeLk.eff_token_mode == LkObj::xw ? XwHolder::here : XwHolder::elsewhere;
}

// Only the kernel's node keeps an unlinked file after its last close.  The
// kernel may not know that the file is gone (removed on another node
// before this node noted the node) and would keep it, and its space,
// until the unmount: told now, it lets an idle node go, and the file is
// destroyed here; a node still in use finishes the file at its end, as an
// unlinked inode's.  A removal the kernel asked for itself it learns of
// from the answer (removedForItsKernel).
void letKernelNodeGo(OpenFile* of)
{
  (void)invalidateVFSReference(of, INVALIDATE_FOR_DESTROY);
  destroyIfUnused(of);
}

// An unlinked file's destruction at its last close; the object mutex is
// not held.  The closing instance is counted out on every path.  When
// another node holds the file, that node destroys it and this one lets it
// go; when the metanode could not be asked, destroyOnLastClose stays set so
// that a later close or recovery destroys it.
void destroyAtLastClose(OpenFile* of)
{
  bool copied = false, kernelOnly = false;
  for (;;) {
    if (getFileLockForDestroy(of) != E_OK)
      break;
    int opts = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE | GI_COPY_TO_SNAPSHOT;
    if (of->metadata.getInode(GenNum(GenNum::any), opts, nullptr) != E_OK) {
      releaseFileLockForDestroy(of);
      break;
    }
    bool unused = of->firstoiP == nullptr && of->openInstCount == 1 &&
                  !(of->cacheObjFlags & cofVfsReference);
    XwHolder holder = of->metadata.inode.h.nlink == 0 && unused ? metanodeXwHolder(of)
                                                                : XwHolder::unknown;
    bool mayDestroy = holder == XwHolder::here;
    StripeGroup* sg = of->sgP;
    if (mayDestroy && !copied && of->metadata.inode.h.dataCopiedSnapId <
                                     (uint32_t)sg->getMaxSnapId()) {
      releaseFileLockForDestroy(of);
      if (KVLCopyDataOnWrite(of, COPY_WHOLE_FILE, 0, LAST_OFFSET) != E_OK)
        break;
      copied = true;
      continue;
    }
    of->mutex.acquire();
    of->openInstCount--;
    if (mayDestroy) {
      (void)of->AcquireFlushFlag(1, 0);
      of->mutex.release();
      of->DiscardData(1, 1);
      // A file another close destroyed already keeps a stale flag here; the
      // creation that may have taken its free number since is left alone.
      bool destroyedBefore = of->metadata.inode.h.status() == INODE_DELETED;
      Errno e = destroyFile(of);
      if (e == E_OK)
        e = deallocInode(of, destroyedBefore);
      of->metadata.clearFileAllocators();
      of->ReleaseFlushFlag(0);
      if (e == E_OK)
        of->destroyOnLastClose = 0;
    } else if (of->metadata.inode.h.nlink != 0) {
      // A link count never comes back from 0: the file the mark was set
      // for was destroyed elsewhere, and this is the linked file that took
      // its number since.  It stays, and so does its cached object.
      of->destroyOnLastClose = 0;
      of->mutex.release();
    } else if (holder == XwHolder::elsewhere && of->openInstCount == 0 &&
               !(of->cacheObjFlags & cofVfsReference)) {
      // Another node holds the file: it destroys it when its own last
      // user lets go, and this node keeps nothing of it.
      of->mutex.release();
      (void)of->metadata.flushFile(FLUSH_FOR_RELINQUISH, 0, FLUSH_TO_END);
      of->destroyOnLastClose = 0;
    } else {
      kernelOnly = of->openInstCount == 0 && of->firstoiP == nullptr &&
                   (of->cacheObjFlags & cofVfsReference) && of->metadata.inode.h.nlink == 0 &&
                   !removedForItsKernel(of->fileUID());
      if (kernelOnly)
        of->cacheObjHoldM();   // past the file's lock, a destruction elsewhere may end it
      of->mutex.release();
    }
    releaseFileLockForDestroy(of);
    if (kernelOnly) {
      letKernelNodeGo(of);
      of->mutex.acquire();
      of->cacheObjReleM();
    }
    return;
  }
  of->mutex.acquire();
  of->openInstCount--;
  of->mutex.release();
}

}  // namespace

Errno OpenFile::releaseOpenFile()
{
  GlobalFS* g = gblFS();
  // Taken now: once the removal below has dropped the last hold, the
  // object may be gone.
  int fileCharge = charge();
  bool overLimit = g != nullptr && __atomic_load_n(&g->cachedFiles, __ATOMIC_ACQUIRE) >
                                       g->getEffFileCacheLimit();
  if (overLimit)
    cacheObjHoldM();
  int before = openInstCount;
  bool destroy = destroyOnLastClose != 0;
  if (!destroy)
    openInstCount--;
  void* recLocks = advLkObjP;
  if (recLocks != nullptr)
    cacheObjHoldM();
  mutex.release();
  if (recLocks != nullptr)
    resetRecordLocks();
  if (destroy)
    destroyAtLastClose(this);
  if (!destroyOnLastClose && metadata.inode.h.nlink != 0 && overLimit)
    (void)RemoveOpenFile(this, TO_STAT_CACHE);
  if (overLimit) {
    mutex.acquire();
    cacheObjReleM();
  }
  if (before == 1 && g != nullptr) {
    g->mutex.acquire();
    g->openFiles--;
    g->openFileMemUsed -= fileCharge;
    g->mutex.release();
  }
  return E_OK;
}

void OpenFile::resetRecordLocks()
{
  // The kernel's record locks are blocked around their reset, so that no
  // new one is granted meanwhile.
  if (kxRLlockRevoke((long)this) == 0) {
    mutex.acquire();
    bool none = openInstCount == 0 || (destroyOnLastClose && openInstCount == 1);
    mutex.release();
    if (none) {
      RecLockReset(this);
      advLkObjP = nullptr;
    }
    kxRLunLockRevoke((long)this);
  } else {
    advLkObjP = nullptr;
  }
  mutex.acquire();
  cacheObjReleM();
}

Errno LockFile(OpenFile** ofPP, StripeGroup* sg, const FileUID& fileId, int opLockMode,
               int lmWanted, int* lmGotP, int* dmGotP, int flags)
{
  *ofPP = nullptr;
  if (lmGotP != nullptr)
    *lmGotP = LkObj::nl;
  if (dmGotP != nullptr)
    *dmGotP = LkObj::nl;
  FileHashTab* ht = fileHashTab();
  if (ht == nullptr)
    return E_NOENT;
  CacheObj* c = nullptr;
  Errno e = ht->lookupAndHold(&c, openFileKey(sg, fileId), sg, flags & LO_CREAT);
  if (e != E_OK)
    return e;
  OpenFile* of = (OpenFile*)c;   // held, its mutex held
  bool dmapiLocked = sg->dmapiEnabled && opLockMode != olmNone;
  int Tflags = intentTokenFlags(flags, !dmapiLocked);
  int lockFlags = flags & LOCK_FLAGS_MASK & ~LO_CREAT;
  int dm = LkObj::nl, got = LkObj::nl;
  if (dmapiLocked) {
    dm = reqDmLockMode(opLockMode);
    if (dm != LkObj::nl) {
      e = of->dmapiLk.lock_pelor_m(of, dm, nullptr, lockFlags | LF_NOLX, Tflags);
      if (e == E_OK)
        of->dmapiLk.status = LkObj::valid;
      else
        dm = LkObj::nl;
    }
  }
  if (e == E_OK)
    e = of->inodeLk.lock_pelor_m(of, lmWanted, &got, lockFlags, Tflags);
  if (e == E_OK && !of->cached && !(flags & LF_CREATE))
    e = E_NOENT;
  if (e != E_OK) {
    if (got != LkObj::nl)
      of->inodeLk.unlock_pelor_m(of, got);
    if (dm != LkObj::nl)
      of->dmapiLk.unlock_pelor_m(of, dm);
    of->cacheObjReleM();
    return e;
  }
  if (lmGotP != nullptr)
    *lmGotP = got;
  if (dmGotP != nullptr)
    *dmGotP = dm;
  *ofPP = of;
  of->cacheObjReleM();
  return E_OK;
}
