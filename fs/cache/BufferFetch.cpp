// The block fetch of the buffer table: a kernel request for a file block
// served on a daemon handler thread by its kind (through the requester's
// open instance, as a random access, or as a plain read of a directory,
// link, ACL or attribute block), and the random access's own path, which
// also commits the stale addresses of the file's clean buffers.
#include "fs/cache/KernelRequests.h"
#include "fs/cache/BufferFetch.h"

#include "classes/basic/Atomvar.h"

#include <algorithm>
#include <vector>

#include "fs/names/AclBlockAccess.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/PrefetchCalls.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "classes/basic/WaitReasons.h"

namespace {

// getFileLock flags of a prefetch for reading and for writing.
constexpr int PREFETCH_READ_LOCK = 0x1001000, PREFETCH_WRITE_LOCK = 0x2001000;
// makeBufferValid flags of a prefetch (read, and for a later write).
constexpr int MBV_PREFETCH = 0x2, MBV_PREFETCH_WRITE = 0x5;

const ThreadName fetchThreadNames[nBufferReqTypes] = {
    thnFileBlockReadFetchHandler,       thnFileBlockRandomReadFetchHandler,
    thnFileBlockWriteFetchHandler,      thnFileBlockRandomWriteFetchHandler,
    thnDirBlockReadFetchHandler,        thnSymlinkReadFetchHandler,
    thnACLBlockFetchHandler,            thnXattrBlockFetchHandler};

constexpr int64_t INVALID_BLOCK = -1;

// The request's file, block and key, and the stripe group's use.
Errno checkRequest(FSOperation* op, CacheObj* cP, const BufferReq* brP, OpenFile* ofP)
{
  ASSERT_TEXT(ofP != nullptr, "ofP != __null");
  ASSERT_TEXT(ofP->sgP != nullptr, "sgP != __null");
  ASSERT(brP->dataBlockNum != INVALID_BLOCK);
  ASSERT_TEXT(cP->key == bufferKey(ofP, brP->dataBlockNum), "cP->get_key() == newKey");
  return op->CheckSGUse(ofP->sgP);
}

// Kinds 4, 5 and 7: the whole block read, a directory or attribute block
// without an address being a hole.
Errno plainBlockRead(FSOperation* op, const BufferReq* brP, int mode, BufferDesc** bdPP)
{
  Errno e = op->acquireBuffer(brP->dataBlockNum, std::max(mode, (int)LkObj::ww), brP->ofP,
                              FSOP_VIA_OPENFILE | FSOP_ALLOC_OK);
  if (e != E_OK)
    return e;
  BufferDesc* bdP = op->bgP;
  if (brP->reqType != brSymlinkRead && !bdP->dataValid && !bdP->assigned.isOK()) {
    bdP->lk.status = LkObj::valid;
    op->releaseBuffer(1, LkObj::nl);
    return E_HOLE;
  }
  e = bdP->makeBufferValid(op, 0, -1, 0);
  if (e != E_OK) {
    op->releaseBuffer(1, LkObj::nl);
    return e;
  }
  op->releaseBuffer(0, mode);
  *bdPP = bdP;
  return E_OK;
}

}  // namespace

Errno bufferHashTabFetch(SharedHashTab*, CacheObj* cP, unsigned short, int mode, int, void* req,
                         int len)
{
  FSOperation op;
  ASSERT_TEXT(len == (int)sizeof(BufferReq), "len == sizeof(BufferReq)");
  auto* brP = static_cast<BufferReq*>(req);
  if (brP->reqType < 0 || brP->reqType >= nBufferReqTypes)
    ASSERT_FAIL("unknown brP->reqType");
  Thread::changeName(fetchThreadNames[brP->reqType]);
  // The writer's user and group id 0 bits; the kernel's own requests
  // (all bits) are exempt from quotas.
  setThreadQuotaFlags(brP->quotaExempt & QUOTA_FLAGS_FIXED);
  BufferDesc* bdP = nullptr;
  Errno e = E_OK;
  switch (brP->reqType) {
    case brFileRead:
    case brFileWrite: {
      OpenInstance* oiP = brP->oiP;
      ASSERT_TEXT(oiP != nullptr, "oiP != __null");
      e = checkRequest(&op, cP, brP, oiP->ofP);
      if (e != E_OK)
        break;
      gblFS()->prefetchListMutex.acquire();
      e = oiP->fetchBufferM(brP->dataBlockNum, mode, brP->fileOffset, brP->nBytes,
                            brP->reqType == brFileRead, &op, &bdP);
      break;
    }
    case brRandomRead:
    case brRandomWrite:
      e = checkRequest(&op, cP, brP, brP->ofP);
      if (e == E_OK)
        e = brP->ofP->fetchRandomBuffer(brP->dataBlockNum, mode, brP->fileOffset, brP->nBytes,
                                        brP->reqType == brRandomRead, &op, &bdP);
      break;
    case brAclBlock: {
      StripeGroup* sg = cP->sgP;
      FileSystem* fsP = sg != nullptr ? sg->getFsP() : nullptr;
      if (fsP == nullptr || fsP->aclDataFileP == nullptr)
        e = E_IO;
      else
        e = aclFetchBuffer(fsP->aclDataFileP, brP->dataBlockNum, &bdP);
      break;
    }
    default:
      e = checkRequest(&op, cP, brP, brP->ofP);
      if (e == E_OK)
        e = plainBlockRead(&op, brP, mode, &bdP);
      break;
  }
  ASSERT_TEXT(e != E_OK || bdP == cP, "err != E_OK || bdP == cP");
  return e;
}

// Commits the stale addresses of the file's clean, valid buffers.  The
// candidates are held while the file's mutex is dropped, so that no
// buffer's lock is waited for under it.
void OpenFile::CleanStaleBuffers()
{
  if ((int32_t)__atomic_load_n(&metadata.staleDataBufs, __ATOMIC_ACQUIRE) < 1)
    return;
  auto stale = [](BufferDesc* d) {
    return d->lk.status == LkObj::valid && d->synchedStale && !d->isDirty();
  };
  std::vector<BufferDesc*> found;
  mutex.acquire();
  for (auto* d = static_cast<BufferDesc*>(firstBufP); d != nullptr; d = d->nextBgOnOpenFileP)
    if (stale(d)) {
      d->mutex.acquire();
      d->cacheObjHoldM();
      d->mutex.release();
      found.push_back(d);
    }
  mutex.release();
  for (BufferDesc* d : found) {
    d->mutex.acquire();
    int got = LkObj::nl;
    if (d->lk.lock_pelor_m(d, LkObj::lx, &got, 0, 0) == E_OK) {
      if (stale(d) && d->ofP == this) {
        d->mutex.release();
        (void)d->commitAssigned(0);   // a failed commit stays stale for the next writer
        d->mutex.acquire();
      }
      d->lk.unlock_pelor_m(d, got);
    }
    d->cacheObjReleM();
  }
}

// A writer's flush flag: waited for when the block needs a deeper tree,
// else only tried; with it, stale addresses are committed first.  A block
// beyond the last one commits a changed fragment first.
static Errno prepareWrite(OpenFile* of, int64_t block, bool* haveFlushP)
{
  FileMetadata& md = of->metadata;
  if (md.treeShape().needIndirectionLevelIncrease(block)) {
    Errno e = of->AcquireFlushFlag(0, 0);
    ASSERT(e == E_OK);
    *haveFlushP = true;
  } else {
    *haveFlushP = of->AcquireFlushFlag(0, 1) == E_OK;
  }
  if (*haveFlushP)
    of->CleanStaleBuffers();
  if (block <= __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE))
    return E_OK;
  // The fragment as the buffer has it: a widened block's inode count is
  // only committed below.
  int frag = md.fragmentSubblocks;
  ASSERT(frag <= 0 || frag == md.subblocksPerFileBlock);
  return md.fragmentChanged ? md.commitFragmentChange(*haveFlushP) : E_OK;
}

// The block locked for the fetch (in at least ww).  A writer without the
// flush flag keeps it only when its address needs no tree change; else it
// waits for the flag and tries again.
static Errno acquireForFetch(OpenFile* of, FSOperation* op, int64_t block, int mode,
                             unsigned isRead, bool* haveFlushP)
{
  const int bufMode = std::max(mode, (int)LkObj::ww);
  for (;;) {
    Errno e = op->acquireBuffer(block, bufMode, of, FSOP_VIA_OPENFILE | FSOP_ALLOC_OK);
    if (e != E_OK || isRead || *haveFlushP)
      return e;
    BufferDesc* bdP = op->bgP;
    if (!bdP->synchedStale &&
        (bdP->assigned.isOK() || of->metadata.isIndBlockCached(block)))
      return E_OK;
    op->releaseBuffer(block, 0, LkObj::nl, 0);
    e = of->AcquireFlushFlag(0, 0);
    if (e != E_OK)
      return e;
    *haveFlushP = true;
  }
}

// The fetch's hold given up: the buffer stays locked in mode for the
// requester, or in nothing after a failed fill.
static void handOver(FSOperation* op, Errno e, int mode, BufferDesc** bdPP)
{
  BufferDesc* bdP = op->bgP;
  op->releaseBuffer(0, e == E_OK ? mode : (int)LkObj::nl);
  if (e == E_OK)
    *bdPP = bdP;
}

Errno OpenFile::fetchRandomBuffer(int64_t dataBlockNum, int mode, int64_t fileOffset, int nBytes,
                                  unsigned isRead, FSOperation* op, BufferDesc** bdPP)
{
  *bdPP = nullptr;
  const int64_t bs = metadata.dataBytesPerFileBlock;
  const int blockOffset = (int)(fileOffset % bs);
  ASSERT(nBytes > 0 && blockOffset + nBytes <= bs);
  bool haveFlush = false;
  Errno e = isRead ? E_OK : prepareWrite(this, dataBlockNum, &haveFlush);
  if (e == E_OK)
    e = acquireForFetch(this, op, dataBlockNum, mode, isRead, &haveFlush);
  bool held = e == E_OK;
  if (held && isRead) {
    e = op->bgP->makeBufferValid(op, blockOffset, nBytes, 0);
  } else if (held) {
    FilePosition pos{fileOffset, dataBlockNum, blockOffset};
    e = op->bgP->modifyBuffer(op, nullptr, nBytes, &pos, MB_FETCH);
  }
  if (haveFlush)
    ReleaseFlushFlag(0);
  if (held)
    handOver(op, e, mode, bdPP);
  return e;
}

// --- Through an open instance: its buffer budget, then the fetch ---

Errno OpenInstance::fetchBufferM(int64_t dataBlockNum, int mode, int64_t fileOffset, int nBytes,
                                 unsigned isRead, FSOperation* op, BufferDesc** bdPP)
{
  stealFromInactiveInstancesM(ofP->fsP);
  fetchFlowControlM();
  reexamineEofIneligibleM(this, dataBlockNum);
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  return fetchOrPrefetchM(fileOffset, dataBlockNum, (int)(fileOffset % bs), nBytes, -1, mode,
                          isRead, 1, op, bdPP);
}

void OpenInstance::fetchFlowControlM()
{
  ASSERT_TEXT((nBuffersAssignedToFetchThreads == 0 && nBuffersClaimedByFetchThreads == 0) ||
                  dsOIState.dsInstanceType == DS_AGENT,
              "(nBuffersAssignedToFetchThreads == 0 && nBuffersClaimedByFetchThreads == 0) || "
              "dsOIState.dsInstanceType == dsAgent");
  if (active) {
    // Only buffers that write-behind will give back are waited for.
    int limit = instanceBufferLimitM(this);
    while (active && nWritebehindBuffers > 0 && nBuffersAssignedToFetchThreads == 0 &&
           limit >= 1 && getCurrentBufferUsage() >= limit) {
      nWaitingFetchThreads++;
      fetchFlowCond.wait(wrWaitForBufferForFetch, "wait for buffer for fetch");
      nWaitingFetchThreads--;
      limit = instanceBufferLimitM(this);
    }
  }
  if (nBuffersAssignedToFetchThreads > 0)
    nBuffersAssignedToFetchThreads--;
  else
    addTotalBuffersInUse(ofP->fsP, 1);
  nBuffersClaimedByFetchThreads++;
}

// Whole blocks for a data-shipping agent and for sequential readers, so
// that the next access finds the block valid; the last block only to the
// end of the file.
void OpenInstance::widenFetchM(int64_t block, int* blockOffsetP, int* nBytesP, int64_t* offsetP,
                               int* readFlagsP) const
{
  const FileMetadata& md = ofP->metadata;
  const int bs = (int)md.dataBytesPerFileBlock;
  auto whole = [&] {
    *blockOffsetP = 0;
    *nBytesP = bs;
    *offsetP = block * bs;
  };
  if (*blockOffsetP == 0 && *nBytesP == bs)
    return;
  if (dsOIState.dsInstanceType == DS_AGENT) {
    whole();
    return;
  }
  if (!active || !instanceReadsWholeBlocksM(const_cast<OpenInstance*>(this)))
    return;
  if (block != md.lastDataBlock || *blockOffsetP != 0) {
    whole();
    return;
  }
  int toEof = (int)(md.inode.h.fileSize % bs);
  if (*nBytesP < toEof)
    *nBytesP = toEof;
  *readFlagsP = MBV_TO_EOF;
}

// Mutex held: the fetched buffer's budget unit consumed; an active
// instance owns the buffer as prefetched.
void OpenInstance::takeFetchedBufferM(BufferDesc* bdP, bool prefetch)
{
  if (prefetch) {
    nBuffersAssignedToPrefetchThreads--;
  } else {
    reexamineHoleIneligibleM(this, bdP);
    nBuffersClaimedByFetchThreads--;
  }
  OpenInstance* prevOwner = bdP->ownerInstP;
  bdP->removeFromDoneOrWritebehindM();
  bdP->breakInstanceOwnershipM(0);
  if (active) {
    bdP->ownerInstP = this;
    nPrefetchedBuffers++;
    bdP->prefetched = 1;
    bdP->setDataPrefetch(1);
  } else {
    addTotalBuffersInUse(ofP->fsP, -1);
    rescheduleInstanceM(this);
  }
  if (prevOwner != nullptr && prevOwner != this)
    rescheduleInstanceM(prevOwner);
}

// A prefetch's own file lock (stronger for the last block) and byte-range
// lock, which a fetch's caller already holds.  *atEofP: the position lies at
// or beyond the end of the file (nothing more is locked).
Errno OpenInstance::prefetchLocksM(FSOperation* op, int64_t fileOffset, int64_t block,
                                   int nBytes, unsigned isRead, bool* atEofP, PrefetchRange* rP)
{
  OpenFile* of = ofP;
  FileMetadata& md = of->metadata;
  *atEofP = false;
  for (;;) {
    int lockFlags = isRead ? PREFETCH_READ_LOCK : PREFETCH_WRITE_LOCK;
    Errno e = op->getFileLock(of, LkObj::ro, olmNone, lockFlags);
    if (e != E_OK)
      return e;
    if (block != md.lastDataBlock || op->lockmode != LkObj::ro)
      break;
    unsigned relocked = 0;
    e = op->changeFileLock(isRead ? LkObj::rf : LkObj::wf, &relocked, 0);
    if (e != E_OK) {
      op->relFileLock();
      return e;
    }
    if (!relocked || of->inodeLk.status == LkObj::valid)
      break;
    op->relFileLock();   // relocked over an invalid inode: again, stronger
  }
  int64_t size = 0, last = -1;
  {
    AVLock avl;
    size = md.inode.h.fileSize;
    last = md.lastDataBlock;
  }
  if (fileOffset >= size) {
    gblFS()->prefetchListMutex.acquire();
    prefetchAtEofM(this, size, last);
    gblFS()->prefetchListMutex.release();
    op->relFileLock();
    *atEofP = true;
    return E_OK;
  }
  rP->range = ByteRange{(uint64_t)fileOffset, (uint64_t)(fileOffset + nBytes - 1)};
  rP->mode = dsOIState.dsInstanceType == DS_AGENT ? BRLock::sx : isRead ? BRLock::ro : BRLock::xw;
  // A write's prefetch changes no byte of the file: its lock leaves the
  // mapped pages to the write it serves (the kernel drops those a write
  // through the mount stores over).  Dropped under this lock, they would
  // wait a second for a page-in of the range, which holds its pages while
  // it waits for the lock.
  int flags = prefetchBRLFlagM(this) | (rP->mode == BRLock::xw ? BR_NOMMAPFLUSH : 0);
  Errno e = of->brl.brLock(rP->range, rP->mode, &rP->handle, flags, 0, nullptr);
  if (e != E_OK) {
    rP->mode = BRLock::nl;
    op->relFileLock();
  }
  return e;
}

// Mutex held: whether a prefetch no longer wants its block (the instance
// went inactive, the cursor moved on or past it, or the block is a hole).
bool OpenInstance::prefetchAbandonedM(int accVersion, int64_t fileOffset, const BufferDesc* bdP)
{
  if (!active || prefetchIsStaleM(this, accVersion) || prefetchInPastM(this, fileOffset))
    return true;
  if (bdP->currentAddr().isOK())
    return false;
  prefetchAtHoleM(this, fileOffset, bdP->bufferdataBlockNum);
  return true;
}

Errno OpenInstance::fetchOrPrefetchM(int64_t fileOffset, int64_t dataBlockNum, int blockOffset,
                                     int nBytes, int accVersion, int mode, unsigned isRead,
                                     unsigned haveLock, FSOperation* op, BufferDesc** bdPP)
{
  ThMutex& listMutex = gblFS()->prefetchListMutex;
  *bdPP = nullptr;
  const bool prefetch = !haveLock;
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  if (prefetch)
    ASSERT(nBuffersAssignedToPrefetchThreads > 0 && active);
  else
    ASSERT(nBuffersClaimedByFetchThreads > 0);
  ASSERT(nBytes > 0 && blockOffset + nBytes <= bs);
  int readFlags = 0;
  if (isRead && !prefetch)
    widenFetchM(dataBlockNum, &blockOffset, &nBytes, &fileOffset, &readFlags);
  listMutex.release();
  OpenFile* of = ofP;
  bool haveFlush = false, atEof = false;
  PrefetchRange pr;
  Errno e = E_OK;
  if (prefetch)
    e = prefetchLocksM(op, fileOffset, dataBlockNum, nBytes, isRead, &atEof, &pr);
  else if (!isRead)
    e = prepareWrite(of, dataBlockNum, &haveFlush);
  if (e == E_OK && !atEof)
    e = acquireForFetch(of, op, dataBlockNum, mode, isRead, &haveFlush);
  bool held = e == E_OK && !atEof;
  if (prefetch && !atEof && pr.mode != BRLock::nl) {
    of->brl.brUnlock(pr.range, pr.mode, pr.handle);
    op->relFileLock();
  }
  listMutex.acquire();
  BufferDesc* bdP = held ? op->bgP : nullptr;
  if (held && prefetch && prefetchAbandonedM(accVersion, fileOffset, bdP))
    held = false;   // given up without an error
  if (held) {
    ASSERT(bdP->bufferdataBlockNum == dataBlockNum);
    takeFetchedBufferM(bdP, prefetch);
    listMutex.release();
    if (isRead) {
      int flags = readFlags | (active ? MBV_NO_SMALL : 0) | (prefetch ? MBV_PREFETCH : 0);
      e = bdP->makeBufferValid(op, blockOffset, nBytes, flags);
    } else if (prefetch) {
      e = bdP->makeBufferValid(op, blockOffset, nBytes, MBV_PREFETCH_WRITE);
    } else {
      FilePosition pos{fileOffset, dataBlockNum, blockOffset};
      int flags = !active ? MB_FETCH
                  : instanceReadsWholeBlocksM(this) ? MB_FETCH | MB_FULL_BUFFER | MB_DIRTY_NO_SMALL
                                                    : MB_FETCH | MB_FULL_BUFFER;
      e = bdP->modifyBuffer(op, nullptr, nBytes, &pos, flags);
    }
    listMutex.acquire();
    bool gone =
        prefetch && (prefetchIsStaleM(this, accVersion) || prefetchInPastM(this, fileOffset));
    if (bdP->ownerInstP == this && (e != E_OK || gone)) {
      bdP->breakInstanceOwnershipM(0);
      bdP->moveToDoneM();
    }
  } else {
    if (prefetch)
      nBuffersAssignedToPrefetchThreads--;
    else
      nBuffersClaimedByFetchThreads--;
    addTotalBuffersInUse(of->fsP, -1);
    if (e != E_OK && active)
      abandonInstanceM(this);
    rescheduleInstanceM(this);
  }
  listMutex.release();
  if (haveFlush)
    of->ReleaseFlushFlag(0);
  if (bdP != nullptr && held)
    handOver(op, e, mode, bdPP);
  else if (bdP != nullptr)
    op->releaseBuffer(0, LkObj::nl);   // an abandoned prefetch keeps nothing
  return e;
}
