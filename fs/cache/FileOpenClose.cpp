// Opening and closing files in the daemon: the open instance of an open
// with its truncation and marks, the close's clean-up (the last block
// shrunk, surplus blocks given back), the open and close by which a file
// the kernel forgot gets its last close, and the deletions a failed node
// left in the inode map.  The last close itself is the file cache's
// (OpenFile::releaseOpenFile); its lock for destroying a file is here.
#include "fs/cache/FileOpenClose.h"

#include "bufmgr/Buffer.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/ByteRangeTokens.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileCacheCalls.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/PrefetchSpec.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/InodeTransit.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

namespace {

constexpr int ST_MTIME = 2, ST_CTIME = 4;
constexpr int dmContextFirstCall = 4;
constexpr int osNodeTruncated = 0x28, osNodeTimes = 0x20;
constexpr int intentRead = 0x1000000, intentWrite = 0x2000000, intentReadWrite = 0x3000000,
              intentTrunc = 0x4000000;
constexpr int closeLockFlags = 0x3001000;
constexpr int atimeLockFlags = 0x1000;
constexpr int surplusFlags = 16384;
// The shrink of the last block changes no byte of the file, so its lock
// leaves the mapped pages alone: dropped under this lock, they would wait a
// second for a page-in of the block, which holds its pages while it waits
// for the lock.
constexpr int shrinkLockFlags = BR_NOMMAPFLUSH;
constexpr int dsBeyondEnteringP1 = 2;
const unsigned HOOK_OPEN = 0x31111001;
const unsigned HOOK_CLOSE = 0x31111002;

bool isPureRead(int flags) { return flags == KO_READ; }

int64_t fileSizeOf(const FileMetadata& m)
{
  return __atomic_load_n(&m.inode.h.fileSize, __ATOMIC_ACQUIRE);
}

bool isQuotaFile(StripeGroup* sg, int ino)
{
  return ino == sg->sgDesc.userQFInode || ino == sg->sgDesc.groupQFInode;
}

int openIntent(int flags)
{
  if (flags & KO_TRUNC)
    return intentTrunc;
  if (flags & KO_RDWR_INTENT)
    return intentReadWrite;
  return (flags & KO_WRITE) ? intentWrite : intentRead;
}

void addDioCount(OpenFile* ofP, int delta)
{
  int32_t n = __atomic_load_n(&ofP->dioCount, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(&ofP->dioCount, &n, n + delta, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
  }
  ASSERT_TEXT(n + delta >= 0, "ofP->dioCount >= 0");
}

// An instance of the file other than self (none: any) has written.
bool otherWriter(const OpenFile* ofP, const OpenInstance* self)
{
  for (OpenInstance* o = ofP->firstoiP; o != nullptr; o = o->nextP)
    if (o != self && (o->flags & OIF_HAS_WRITTEN))
      return true;
  return false;
}
bool otherWriter(const OpenInstance* self) { return otherWriter(self->ofP, self); }

// A file whose blocks a close may shrink and give back: a live linked user
// file, neither in data shipping nor handed out to outside clients.  (A
// snapshot's file is read-only: its blocks are never shrunk nor given
// back, also when a deletion of the snapshot closes it as written.)
bool closeMayTrim(OpenFile* ofP)
{
  FileMetadata& m = ofP->metadata;
  return m.snapId() == 0 && ofP->dsOFState.dsMode == 0 && !mevBlocksManagedOutside(ofP) &&
         m.inode.h.status() == USERFILE && m.inode.h.nlink != 0;
}

// Whether the last block holds less than its last subblock's worth.
bool lastBlockHasRoom(const FileMetadata& m)
{
  int64_t last = __atomic_load_n(&m.lastDataBlock, __ATOMIC_ACQUIRE);
  if (last < 0)
    return false;
  int64_t used = fileSizeOf(m) - last * m.dataBytesPerFileBlock;
  int subblockSize = m.dataBytesPerFileBlock / m.subblocksPerFileBlock;
  return used <= (int64_t)(m.subblocksPerFileBlock - 1) * subblockSize;
}

// The lock of an unlinked file's destruction at its last close, held
// between the file cache's two calls on this thread.
thread_local FSOperation* destroyOpP = nullptr;

}  // namespace

// Steps 13 and 14 of the open: truncation, and the times at open.
static Errno truncateAtOpen(FSOperation& op, OpenInstance* oiP, int flags, unsigned dmCaller,
                            unsigned retry)
{
  OpenFile* ofP = oiP->ofP;
  FileMetadata& m = ofP->metadata;
  ASSERT_TEXT(op.lockmode == LkObj::xw && m.isActiveMetanode(),
              "lockmode == xw && mnodeStatusIs(ACTIVE_MN)");
  oiP->flags |= OIF_HAS_WRITTEN;
  unsigned active = mevBlocksManagedOutside(ofP);
  bool hyper = m.isHyperAllocated();
  long long allocSize = -1;
  Errno e = E_OK;
  if (hyper || active) {
    allocSize = m.mevRetrieveAllocSize(&op);
    e = op.mevTruncFile(ofP, flags | KO_WRITE, 0, allocSize, !active);
    if (e != E_OK)
      return e;
  }
  e = op.truncFile(ofP, flags | KO_WRITE, 0, dmCaller, retry, active);
  if (e != E_OK)
    return e;
  if (hyper && allocSize >= 0 && m.inode.h.nFullBlocks == 0 &&
      m.inode.h.lastBlockSubblocks == 0 && !active) {
    m.inode.h.bytes32to39[inode_off::summaries - inode_off::dmOpaque] &=
        (uint8_t)~INODE_MEV_HYPER_ALLOCATED;
    m.setInodeDirtyAndVerify(1);
  }
  kernelUpdateOSNode(ofP, osNodeTruncated);
  return E_OK;
}

// Steps 6 to 15 of the open, on the instance that step 5 made.
static Errno completeOpen(FSOperation& op, OpenInstance* oiP, FileUID* fileId, int flags,
                          KVL_Open_Mode mode, void* mapPointer, unsigned dmCaller, int recordSize,
                          unsigned recordFlags, unsigned retry)
{
  OpenFile* ofP = oiP->ofP;
  FileMetadata& m = ofP->metadata;
  if (!(flags & KO_WRITE)) {
    if (ofP->nBufs == 0)
      oiP->flags |= OIF_NO_FAST_RDWR;
    else
      oiP->flags &= (uint8_t)~OIF_NO_FAST_RDWR;
  }
  Errno e = E_OK;
  if (recordSize != 0 && (e = initForRecOriented(ofP, recordSize, recordFlags)) != E_OK)
    return e;
  int readOpts = isPureRead(flags) ? GI_ACCEPT_UNLINKED : GI_ACCEPT_UNLINKED | GI_COPY_TO_SNAPSHOT;
  if ((e = m.getInode(fileId->gen, readOpts, nullptr)) != E_OK)
    return e;
  // A create of a name that another node made a directory meanwhile opens
  // what is there with the create's flags: a directory is never truncated
  // (its entries would be lost), and a truncation of any other kind but a
  // regular file is ignored, as Linux ignores it.
  unsigned type = m.inode.h.mode & S_TYPEMASK;
  if ((flags & KO_TRUNC) && type == S_TYPEDIR)
    return E_ISDIR;
  if (type != S_TYPEREG)
    flags &= ~KO_TRUNC;
  bool writing = (flags & KO_WRITE) != 0;
  if (ofP->dsOFState.dsMode >= dsBeyondEnteringP1 &&
      ((flags & KO_TRUNC) || (writing && mode != OpenForNFS)))
    return E_TXTBSY;
  fileId->gen = m.inode.h.generation;
  oiP->openFlags = flags;
  if (mapPointer != nullptr) {
    ofP->mmapDataP = mapPointer;
    oiP->flags |= OIF_IS_MMAP;
  }
  if (mode == OpenForNFS)
    oiP->flags |= OIF_IS_NFS;
  if ((flags & KO_DIRECT) || m.checkDioAttr())
    oiP->flags |= OIF_OPEND_DIRECT;
  if (flags & KO_TRUNC) {
    ASSERT_TEXT(mode != OpenForNFS, "mode != OpenForNFS");
    if ((e = truncateAtOpen(op, oiP, flags, dmCaller, retry)) != E_OK)
      return e;
  }
  if ((flags & KO_SET_TIMES) && !dmCaller) {
    ASSERT_TEXT(ofP->inodeLk.status == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
    fileStampTimes(&m, ST_MTIME | ST_CTIME);
    kernelUpdateOSNode(ofP, osNodeTimes);
  }
  if (oiP->flags & OIF_OPEND_DIRECT)
    addDioCount(ofP, 1);
  return E_OK;
}

Errno KVLOpen(StripeGroup* sgP, FileUID* fileId, int flags, KVL_Open_Mode mode, ext_cred_t*,
              void* mapPointer, OpenInstance** out, unsigned int dataManagementCaller,
              int recordSize, unsigned int recordFlags)
{
  *out = nullptr;
  if (fileId->inodeNum == -1)
    return E_INVAL;
  if (fileId->snapId != 0 && ((flags & KO_TRUNC) || !(flags & KO_READ)))
    return E_PERM;
  if ((flags & KO_TRUNC) && isQuotaFile(sgP, fileId->inodeNum))
    return E_PERM;
  bool trunc = (flags & KO_TRUNC) != 0;
  OperationLockMode olm = trunc ? olmWrite : olmRead;
  int lm = trunc ? LkObj::xw : LkObj::ro;
  for (unsigned retry = 0;; retry = 1) {
    FSOperation op;
    OpenInstance* oiP = nullptr;
    Errno e = op.createOpenInstance(&oiP, sgP, *fileId, olm, lm, 0, oipOpen, nullptr,
                                    openIntent(flags), 0, 0);
    if (e != E_OK)
      return e;
    e = completeOpen(op, oiP, fileId, flags, mode, mapPointer, dataManagementCaller, recordSize,
                     recordFlags, retry);
    op.relAllLocks();
    if (e == E_OK) {
      oiP->openDone = 1;
      *out = oiP;
      return E_OK;
    }
    if ((oiP->flags & OIF_IS_MMAP) && oiP->ofP->mmapDataP == mapPointer)
      oiP->ofP->mmapDataP = nullptr;
    oiP->deleteOpenInstance();
    TRACE_X(TRACE_FS, 2, HOOK_OPEN, "KVLOpen: inode %d flags 0x%X: err %d\n", fileId->inodeNum,
            flags, e);
    if (e != E_TRUNC_REPEAT || retry)
      return e == E_TRUNC_REPEAT ? E_AGAIN : e;
  }
}

Errno KVLClose(OpenInstance* oiP, int closeFlags)
{
  ASSERT_TEXT(oiP != nullptr, "oiP != __null");
  StripeGroup* sg = oiP->ofP->sgP;
  sg->BeginUse();
  if (sgIsPanicked(sg)) {
    sg->EndUse();
    return E_PANIC;
  }
  Errno e = oiP->closeInst(closeFlags);
  sg->EndUse();
  oiP->deleteOpenInstance();
  return e;
}

// Step 3 of the close: a read instance keeps the access time it changed.
Errno OpenInstance::closeReadInst()
{
  FileMetadata& m = ofP->metadata;
  if (!m.atimeDirty || ofP->openInstCount != 1 || ofP->firstoiP != this || nextP != nullptr)
    return E_OK;
  FSOperation op;
  Errno e = op.getFileLock(ofP, LkObj::ro, olmNone, atimeLockFlags);
  if (e == E_OK) {
    if (m.inodeCopiedSnapId < ofP->sgP->getMaxSnapId())
      e = copyInodeToPrevSnapshot(&m);
    m.setInodeDirtyAndVerify(1);
  }
  op.relAllLocks();
  return e;
}

// Step 4 b-e of the close under the file lock in mode: whether the last
// block may be shrunk (*shrinkP) or only surplus given back, or nothing
// done (*skipP); *relockP: take the lock again in wa and look again.
Errno OpenInstance::closeDecide(FSOperation& op, int mode, int closeFlags, bool* skipP,
                                bool* shrinkP, bool* relockP)
{
  FileMetadata& m = ofP->metadata;
  *skipP = *shrinkP = *relockP = false;
  if (otherWriter(this) || !closeMayTrim(ofP)) {
    *skipP = true;
    return E_OK;
  }
  if ((flags & OIF_KEEP_LAST_BLOCK) || !lastBlockHasRoom(m))
    return E_OK;
  // Another node than the metanode shrinks the last block only while its
  // byte-range token covers that block to the end of the file for writing:
  // no node else can then write there, nor grow the file past it.
  if (!m.isActiveMetanode()) {
    if ((closeFlags & CLOSE_NO_SHRINK_BELOW_WW) && ofP->mnodeLk.eff_token_mode < LkObj::ww)
      return E_OK;
    ByteRange toEnd{blockRange(ofP, m.lastDataBlock).start, ByteRange::infinity};
    if (!rangeHeld(ofP, toEnd, BRLock::xw))
      return E_OK;
  }
  if (mode != LkObj::wa) {
    unsigned relocked = 0;
    Errno e = op.changeFileLock(LkObj::wa, &relocked, 0);
    if (e != E_OK)
      return E_OK;
    *relockP = relocked != 0;
    if (*relockP)
      return E_OK;
  }
  *shrinkP = true;
  return E_OK;
}

// Step 5 of the close, under the file lock (in wa when shrink is asked):
// the last block shrunk to its subblocks, then the surplus blocks and
// preallocation given back.  Every address committed logs the file's size,
// and the shrink commits the last block at once.  So the metanode first
// commits the blocks whose data waits for new space, lowest first: a
// failure after the log went out must not leave a size over blocks that
// never got their address, zeros where the data was.  When one below the
// last block is busy (being written behind) the last block is left whole,
// for the next flush of the file to shrink (shrinkLeftToFlush).
namespace {
Errno shrinkAndGiveBack(OpenFile* ofP, FSOperation& op, bool shrink)
{
  FileMetadata& m = ofP->metadata;
  Errno e = E_OK;
  void* h = nullptr;
  bool ranged = false;
  ByteRange r{};
  if (m.isActiveMetanode()) {
    bool stopped = true;
    if ((e = ofP->AcquireFlushFlag(0, 0)) == E_OK) {
      int64_t last = __atomic_load_n(&m.lastDataBlock, __ATOMIC_ACQUIRE);
      e = ofP->commitNewSpaceInOrder(shrink ? last - 1 : last, &stopped);
      ofP->ReleaseFlushFlag(0);
    }
    m.shrinkLeftToFlush = shrink && e == E_OK && stopped ? 1u : 0u;
    shrink = shrink && e == E_OK && !stopped;
  }
  if (shrink) {
    r = blockRange(ofP, m.lastDataBlock);
    ranged = (e = ofP->brl.brLock(r, BRLock::xw, &h, shrinkLockFlags, 0, nullptr)) == E_OK;
    if (ranged && (e = ofP->AcquireFlushFlag(0, 0)) == E_OK) {
      e = shrinkLastBuffer(ofP, &op);
      ofP->ReleaseFlushFlag(0);
    }
  }
  // The give-back takes the blocks' locks without waiting: a block in use
  // keeps its surplus for a later flush, which is no failure of the close.
  Errno s = m.ridSurplus(surplusFlags);
  if (e == E_OK && s != E_WOULDBLOCK)
    e = s;
  if (ranged)
    ofP->brl.brUnlock(r, BRLock::xw, h);
  m.clearFileAllocators();
  return e;
}
}  // namespace

// The shrink a close left to the next flush (its blocks below the last had
// no space yet), once they have it: on the active metanode, with no
// instance writing the file, under the file lock taken without waiting for
// another node.  A lock not had now leaves it to the next flush.
Errno shrinkLeftByClose(OpenFile* ofP)
{
  FileMetadata& m = ofP->metadata;
  if (!m.shrinkLeftToFlush)
    return E_OK;
  FSOperation op;
  unsigned relocked = 0;
  Errno e = E_OK;
  bool locked = op.getFileLock(ofP, LkObj::ro, olmNone, closeLockFlags | LF_NONBLOCK) == E_OK;
  if (locked && (!m.isActiveMetanode() || otherWriter(ofP, nullptr) || !closeMayTrim(ofP) ||
                 !lastBlockHasRoom(m))) {
    m.shrinkLeftToFlush = 0;
  } else if (locked && op.changeFileLock(LkObj::wa, &relocked, 0) == E_OK && !relocked) {
    e = shrinkAndGiveBack(ofP, op, true);
    // The shrunk block and the inode that counts its subblocks go out with
    // this flush, not with some later write of the inode.
    if (e == E_OK && !m.shrinkLeftToFlush)
      e = m.flushFile(0, 0, FLUSH_TO_END);
  }
  op.relAllLocks();
  return e == E_WOULDBLOCK ? E_OK : e;
}

// Step 1 of the close: no prefetch of the instance is left pending, and
// its owned buffers go back (written behind unless the file is to go).
void OpenInstance::closePrefetching()
{
  GlobalFS* g = gblFS();
  g->prefetchListMutex.acquire();
  pendingPrefetchList.preRemoveAllM();
  pendingReleaseList.preRemoveAllM();
  if (active) {
    (void)releaseOwnedBuffersM(ofP->destroyOnLastClose ? 0 : 1);
    deactivateM();
  }
  g->prefetchListMutex.release();
}

// A truncation ends the instance's prefetching: what it owns goes back
// unwritten, since the truncation writes or drops the blocks itself.
void oiGiveBackBuffersAndDeactivate(OpenInstance* oiP)
{
  GlobalFS* g = gblFS();
  g->prefetchListMutex.acquire();
  if (oiP->active) {
    (void)oiP->releaseOwnedBuffersM(0);
    oiP->deactivateM();
  }
  g->prefetchListMutex.release();
}

Errno OpenInstance::closeInst(int closeFlags)
{
  closePrefetching();
  ASSERT_TEXT(whichInstList == 0, "whichInstList == noInstList");
  ASSERT_TEXT(nPrefetchedBuffers == 0 && nWritebehindBuffers == 0 && nWaitingFetchThreads == 0 &&
                  nBuffersAssignedToFetchThreads == 0 && nBuffersClaimedByFetchThreads == 0,
              "no buffers left with the instance");
  Errno e = hideAndWaitUntilIdle();
  ASSERT_TEXT(nBuffersAssignedToPrefetchThreads == 0, "nBuffersAssignedToPrefetchThreads == 0");
  if (!(flags & OIF_HAS_WRITTEN) && !(closeFlags & CLOSE_AS_WRITTEN)) {
    e = closeReadInst();
  } else {
    int mode = LkObj::ro;
    for (;;) {
      FSOperation op;
      e = op.getFileLock(ofP, mode, olmNone, closeLockFlags);
      bool skip = true, shrink = false, relock = false;
      if (e == E_OK)
        e = closeDecide(op, mode, closeFlags, &skip, &shrink, &relock);
      if (e == E_OK && !skip && !relock)
        e = shrinkAndGiveBack(ofP, op, shrink);
      op.relAllLocks();
      if (!relock)
        break;
      mode = LkObj::wa;
    }
  }
  if (flags & OIF_IS_MMAP)
    ofP->mmapDataP = nullptr;
  if (flags & OIF_OPEND_DIRECT)
    addDioCount(ofP, -1);
  TRACE_X(TRACE_FS, 3, HOOK_CLOSE, "closeInst: inode %d: err %d\n", ofP->metadata.inodeNum(), e);
  return e;
}

Errno closeInst(OpenInstance* oiP, int flags) { return oiP->closeInst(flags); }

Errno OpenInstance::ShrinkBeforeDefrag(int closeFlags)
{
  (void)hideAndWaitUntilIdle();
  FileMetadata& m = ofP->metadata;
  ASSERT_TEXT(ofP->inodeLk.status == LkObj::valid, "inode token xw");
  if ((!(flags & OIF_HAS_WRITTEN) && !(closeFlags & CLOSE_AS_WRITTEN)) || otherWriter(this) ||
      m.snapId() != 0 || m.inode.h.status() != USERFILE || !m.isActiveMetanode())
    return E_OK;
  FSOperation op;
  int64_t last = m.lastDataBlock;
  void* h = nullptr;
  bool ranged = false;
  ByteRange r{};
  if (last >= 0 && m.dataBytesPerFileBlock != -1) {
    r = blockRange(ofP, last);
    ranged = ofP->brl.brLock(r, BRLock::xw, &h, shrinkLockFlags, 0, nullptr) == E_OK;
    if (ranged && ofP->AcquireFlushFlag(0, 0) == E_OK) {
      (void)shrinkLastBuffer(ofP, &op);
      ofP->ReleaseFlushFlag(0);
    }
  }
  Errno e = m.ridSurplus(0);
  if (ranged)
    ofP->brl.brUnlock(r, BRLock::xw, h);
  return e;
}

Errno KVLInodeDelete(StripeGroup* sgP, FileUID* fileId, int flags, KVL_Open_Mode mode,
                     ext_cred_t*)
{
  if (fileId->inodeNum == -1)
    return E_INVAL;
  FSOperation op;
  OpenInstance* oiP = nullptr;
  Errno e = op.createOpenInstance(&oiP, sgP, *fileId, olmRead, LkObj::ro, 0, oipAcceptFree,
                                  nullptr, intentRead, 0, 0);
  if (e != E_OK)
    return e;
  OpenFile* ofP = oiP->ofP;
  ofP->mutex.acquire();
  ofP->cacheObjFlags &= (uint8_t)~cofVfsReference;
  ofP->mutex.release();
  oiP->openFlags = flags;
  if (mode == OpenForNFS) {
    oiP->flags |= OIF_IS_NFS;
    if (fileSizeOf(ofP->metadata) > 0)
      oiP->flags |= OIF_KEEP_LAST_BLOCK;
  }
  op.relAllLocks();
  return oiP->deleteOpenInstance();
}

void destroyIfUnused(OpenFile* ofP)
{
  ofP->mutex.acquire();
  bool unused = ofP->destroyOnLastClose && ofP->firstoiP == nullptr && ofP->openInstCount == 0 &&
                !(ofP->cacheObjFlags & cofVfsReference);
  FileUID fid = ofP->fileUID();
  ofP->mutex.release();
  if (unused)
    (void)KVLInodeDelete(ofP->sgP, &fid, KO_READ, OpenOrdinary, nullptr);
}

KernelRemovalScope::KernelRemovalScope(const FileUID& victim) : victim_(victim), was_(0)
{
  if (Thread* thP = Thread::currentThP()) {
    was_ = thP->perThreadWord[PTW_KERNEL_REMOVAL];
    thP->perThreadWord[PTW_KERNEL_REMOVAL] = reinterpret_cast<uintptr_t>(&victim_);
  }
}

KernelRemovalScope::~KernelRemovalScope()
{
  if (Thread* thP = Thread::currentThP())
    thP->perThreadWord[PTW_KERNEL_REMOVAL] = was_;
}

// A generation the kernel does not know matches no file.
bool removedForItsKernel(const FileUID& uid)
{
  Thread* thP = Thread::currentThP();
  auto* v = thP ? reinterpret_cast<const FileUID*>(thP->perThreadWord[PTW_KERNEL_REMOVAL]) : nullptr;
  return v != nullptr && v->inodeNum == uid.inodeNum && v->snapId == uid.snapId &&
         v->gen.raw != GenNum::any && v->gen.raw == uid.gen.raw;
}

Errno CheckLogFile(StripeGroup* sgP, int inode, int* count)
{
  *count = 0;
  sgP->sgMutex.acquire();
  const StripeGroupDesc& d = sgP->sgDesc;
  for (int i = 0; i < d.nLogDataItems; i++)
    if (d.logDataP[i].logGroupNum != -1 && d.logDataP[i].logInodeNum == inode)
      (*count)++;
  sgP->sgMutex.release();
  return E_OK;
}

// Steps 3 to 5 of a deferred deletion on the opened inode: an inode in use
// or free, or still being created somewhere, is left as it is.
static Errno settleDeferred(StripeGroup* sg, SGInodeMap* map, OpenInstance* oiP, int ino)
{
  FatBit state;
  Errno e = map->queryInode(ino, &state);
  if (e != E_OK)
    return e;
  if (state == InodeUsedBit || state == InodeFreeBit)
    return E_OK;
  if (state == BeingCreatedBit && CheckIntransitInode(sg, ino) != E_OK)
    return E_OK;
  ASSERT_TEXT(state == ToBeDeletedBit || state == BeingCreatedBit, "value == ToBeDeletedBit");
  OpenFile* ofP = oiP->ofP;
  FileMetadata& m = ofP->metadata;
  if (m.inode.h.status() == LOGFILE) {
    int n = 0;
    (void)CheckLogFile(sg, ino, &n);
    ASSERT_TEXT(n == 0 || n == 1, "log entries 0 or 1");
    m.inode.h.nlink = (uint16_t)n;
    m.setInodeDirtyAndVerify(1);
  }
  if (m.inode.h.status() == INODE_DELETED)
    return map->deallocInode(ino, 0, nullptr);
  if (m.inode.h.nlink == 0 && ino != sg->sgDesc.xAttrFileInode)
    ofP->destroyOnLastClose = 1;
  if (!ofP->destroyOnLastClose)
    return map->finishAllocation(ino, 0);
  return E_OK;
}

void KVLDoDeferredDeletions(StripeGroup* sgP)
{
  FileSystem* fs = sgP->getFsP();
  ASSERT_TEXT(fs != nullptr, "fsP != NULL");
  SGInodeMap* map = fs->inodeAllocMapP;
  if (map == nullptr)
    return;
  int ino = -1;
  for (;;) {
    FatBit value;
    if (map->findNextToBeDeleted(&ino, &value) != E_OK || ino < 0)
      return;
    ASSERT_TEXT(value == SlimFatBit || value == WideFatBit,
                "value == SlimFatBit || value == WideFatBit");
    FSOperation op;
    OpenInstance* oiP = nullptr;
    FileUID fid{ino, GenNum(GenNum::any), 0};
    if (op.createOpenInstance(&oiP, sgP, fid, olmNone, LkObj::xw, 0, oipAcceptFree, nullptr, 0,
                              0, 0) != E_OK)
      continue;
    Errno e = settleDeferred(sgP, map, oiP, ino);
    op.relAllLocks();
    oiP->deleteOpenInstance();
    if (e != E_OK)
      return;
  }
}

// The last close's lock of an unlinked file (the file cache's calls).
Errno getFileLockForDestroy(OpenFile* ofP)
{
  ASSERT_TEXT(destroyOpP == nullptr, "one destruction at a time per thread");
  destroyOpP = new FSOperation;
  Errno e = destroyOpP->getFileLock(ofP, LkObj::xw, olmWrite, 0);
  if (e != E_OK) {
    delete destroyOpP;
    destroyOpP = nullptr;
  }
  return e;
}

void releaseFileLockForDestroy(OpenFile*)
{
  if (destroyOpP == nullptr)
    return;
  destroyOpP->relAllLocks();
  delete destroyOpP;
  destroyOpP = nullptr;
}

Errno deallocInode(OpenFile* ofP, bool destroyedBefore)
{
  FileSystem* fs = ofP->sgP->getFsP();
  if (fs == nullptr || fs->inodeAllocMapP == nullptr)
    return E_NOSYS;
  int ino = ofP->metadata.inodeNum();
  unsigned wasFree = 0;
  SGInodeMap* map = fs->inodeAllocMapP;
  Errno e = destroyedBefore ? map->deallocDestroyed(ino, &wasFree)
                            : map->deallocInode(ino, 0, &wasFree);
  // The inode leaves its owner's quota with it, once.
  if (e == E_OK && !wasFree && ofP->metadata.snapId() == 0)
    sgFreeInodeQuota(ofP->sgP, ino, ofP->metadata.inode.h.uid, ofP->metadata.inode.h.gid);
  return e;
}
