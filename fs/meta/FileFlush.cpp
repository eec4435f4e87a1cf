// Writing cached blocks outside the block writes themselves: a file's walk
// of its buffers that writes, frees or discards them (file flushes,
// truncation, preallocation, recycling), the count of a file's uncommitted
// allocations, and the buffer cleaners' walk of the global dirty list.
// Walks drop their list's mutex around each buffer's lock and notice list
// changes by the buffer's place or the list's change count.
#include <climits>

#include "fs/cache/BufferDesc.h"
#include "fs/cache/FsSync.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"

namespace {

// flushAllBuffers flags.
constexpr int FAB_FREE_SURPLUS = 0x1;
constexpr int FAB_DISCARD = 0x2;
constexpr int FAB_NO_WRITE = 0x2000;
constexpr int FAB_NO_WAIT = 0x4000;
constexpr int FAB_LEAVE_RECENT = 0x20000;
// Buffers dirtied in the last so many sync epochs are left by FAB_LEAVE_RECENT.
constexpr int RECENT_SYNC_EPOCHS = 2;

int64_t lastBlockOf(uint64_t end, int64_t bs)
{
  return end == ByteRange::infinity ? INT64_MAX : (int64_t)(end / (uint64_t)bs);
}

bool uncommitted(const BufferDesc* d) { return d->isDirty() || d->addrDirty || d->synchedStale; }

bool noLoggedUpdates(const BufferDesc* d)
{
  return d->dataUpdate.firstUpdateLsn == 0 && d->dataUpdate.doneLsn >= d->dataUpdate.lastUpdateLsn;
}

// A block whose data waits for its new space to enter the block map.
bool waitsForNewSpace(const BufferDesc* d)
{
  return d->addrDirty && (d->isDirty() || d->synchedStale);
}

// Dirty data reaching past the size the inode on disk has (another node's
// block, or the old last one): a crash before it is written leaves zeros
// there.
bool dirtyPastSizeOnDisk(const OpenFile* f, const BufferDesc* d)
{
  const int64_t B = f->metadata.dataBytesPerFileBlock;
  return d->isDirty() && B > 0 && (d->bufferdataBlockNum + 1) * B > f->metadata.synchedFileSize;
}

// A block whose data must be on disk before a higher block's commit logs
// a size over it: new space not yet in the block map, or data written in
// place past the size on disk.
bool precedesHigherCommits(const OpenFile* f, const BufferDesc* d)
{
  return waitsForNewSpace(d) || (!d->addrDirty && dirtyPastSizeOnDisk(f, d));
}

// A block where a crash would leave zeros under a size sent over it: new
// space with no address yet, or dirty data past the size on disk.
bool notOnDisk(const OpenFile* f, const BufferDesc* d)
{
  return (waitsForNewSpace(d) && !d->synched.isALLOC()) || dirtyPastSizeOnDisk(f, d);
}

// Still on its file's buffer list (a discard or recycle takes it off).
bool onFileList(const OpenFile* f, const BufferDesc* d)
{
  return d->ofP == f && (d->prevBgOnOpenFileP != nullptr || f->firstBufP == d);
}

// A locked buffer that flushAllBuffers was asked to discard: discarded
// when clean with nothing logged, kept only after an error other than a
// panic.
void discardIfClean(BufferDesc* d, Errno result)
{
  if (!uncommitted(d) && noLoggedUpdates(d)) {
    d->discardBuffer();
    return;
  }
  d->dataUpdate.waitForWrites();
  if ((!uncommitted(d) && noLoggedUpdates(d)) || result == E_PANIC) {
    d->discardBuffer();
    return;
  }
  ASSERT_TEXT(result != E_OK, "reterr != E_OK");
}

// The lowest block from `from` to `last` that `needs` names, held
// (nullptr: none).
template <typename Needs>
BufferDesc* holdLowest(OpenFile* f, int64_t from, int64_t last, Needs needs)
{
  f->mutex.acquire();
  BufferDesc* low = nullptr;
  for (auto* d = static_cast<BufferDesc*>(f->firstBufP); d != nullptr; d = d->nextBgOnOpenFileP)
    if (d->bufferdataBlockNum >= from && d->bufferdataBlockNum <= last && needs(d) &&
        (low == nullptr || d->bufferdataBlockNum < low->bufferdataBlockNum))
      low = d;
  if (low != nullptr)
    low->holdBuffer();
  f->mutex.release();
  return low;
}

// A held block written (and committed) under ww while it is still the
// file's and `needs` names it; *leftP: it still does after, or the lock
// failed.  The hold is released.
template <typename Needs>
Errno writeHeldIf(OpenFile* f, BufferDesc* d, int lockFlags, Needs needs, bool* leftP)
{
  int got = LkObj::nl;
  d->mutex.acquire();
  Errno e = d->lk.lock_pelor_m(d, LkObj::ww, &got, lockFlags, 0);
  d->mutex.release();
  *leftP = true;
  if (e == E_OK) {
    if (d->ofP == f && d->lk.status == LkObj::valid && needs(d))
      e = d->flushBuffer(FB_HAVE_FLUSH_FLAG);
    *leftP = d->ofP == f && needs(d);
    d->lk.unlock_pelor(d, got);
  }
  d->releaseHold();
  return e;
}

}  // namespace

void BufferDesc::holdBuffer()
{
  mutex.acquire();
  cacheObjHoldM();
  mutex.release();
}

void BufferDesc::releaseHold()
{
  mutex.acquire();
  cacheObjReleM();
}

Errno tossBuffers(OpenFile* ofP)
{
  Errno e = ofP->AcquireFlushFlag(0, 0);
  if (e != E_OK)
    return e;
  if (ofP->metadata.dataBytesPerFileBlock > 0)
    e = ofP->flushAllBuffers(FLUSH_ALL_TOSS, ByteRange{0, ByteRange::infinity}, nullptr, nullptr, nullptr);
  ofP->ReleaseFlushFlag(0);
  return e;
}

Errno OpenFile::flushAllBuffers(int flags, const ByteRange& range, int* written, int* skipped,
                                ByteRange* widerRange)
{
  int64_t bs = metadata.dataBytesPerFileBlock;
  ASSERT(bs > 0);
  int64_t flushFirst = (int64_t)(range.start / (uint64_t)bs);
  int64_t flushLast = lastBlockOf(range.end, bs);
  int64_t visitFirst = flushFirst, visitLast = flushLast;
  if (widerRange != nullptr) {
    visitFirst = (int64_t)(widerRange->start / (uint64_t)bs);
    visitLast = lastBlockOf(widerRange->end, bs);
  }
  bool visitClean = (flags & (FAB_FREE_SURPLUS | FAB_DISCARD)) != 0;
  int lockMode = (flags & FAB_DISCARD) ? LkObj::lx : LkObj::ww;
  int lockFlags = (flags & FAB_NO_WAIT) ? LF_NONBLOCK : 0;
  int syncNow = gblFS()->syncNum;
  Errno result = E_OK;
  mutex.acquire();
  auto* d = static_cast<BufferDesc*>(firstBufP);
  while (d != nullptr) {
    int64_t block = d->bufferdataBlockNum;
    if ((d->lk.status != LkObj::valid && !d->addrValid && !d->dataValid) || block < visitFirst ||
        block > visitLast || (!visitClean && !uncommitted(d))) {
      d = d->nextBgOnOpenFileP;
      continue;
    }
    d->holdBuffer();
    mutex.release();
    if ((flags & FAB_LEAVE_RECENT) && !d->addrDirty && d->syncNum >= syncNow - RECENT_SYNC_EPOCHS) {
      if (skipped != nullptr)
        (*skipped)++;
    } else if (block < flushFirst || block > flushLast) {
      // A dirty neighbour outside range narrows the wider range to exclude it.
      if (block < flushFirst) {
        widerRange->start = (uint64_t)(block + 1) * (uint64_t)bs;
        visitFirst = block + 1;
      } else {
        widerRange->end = (uint64_t)block * (uint64_t)bs - 1;
        visitLast = block - 1;
      }
    } else {
      int got = LkObj::nl;
      d->mutex.acquire();
      Errno e = d->lk.lock_pelor_m(d, lockMode, &got, lockFlags, 0);
      d->mutex.release();
      if (e != E_OK) {
        result = e;
      } else {
        if (d->lk.status == LkObj::valid && (flags & (FAB_DISCARD | FAB_NO_WRITE)) != FAB_NO_WRITE) {
          bool wasDirty = d->isDirty();
          e = d->flushBuffer(FB_HAVE_FLUSH_FLAG);
          if (e != E_OK)
            result = e;
          else if (wasDirty && written != nullptr)
            (*written)++;
          if (visitClean)
            d->deallocSurplus();
        }
        if (flags & FAB_DISCARD)
          discardIfClean(d, result);
        d->lk.unlock_pelor(d, got);
      }
    }
    mutex.acquire();
    if (onFileList(this, d)) {
      BufferDesc* next = d->nextBgOnOpenFileP;
      d->releaseHold();   // the cached state keeps its own hold
      d = next;
    } else {
      // It left the list while the mutex was free: its hold may be the
      // last, and its successor is not known; start again from the head.
      mutex.release();
      d->releaseHold();
      mutex.acquire();
      d = static_cast<BufferDesc*>(firstBufP);
    }
  }
  mutex.release();
  return result;
}

// Each commit logs the file's size: taken lowest block first, no commit
// leaves that size over a lower block whose data is not on disk yet.
Errno OpenFile::commitNewSpaceInOrder(int64_t lastBlock, bool* stoppedP)
{
  *stoppedP = false;
  auto needs = [this](const BufferDesc* d) { return precedesHigherCommits(this, d); };
  for (;;) {
    BufferDesc* low = holdLowest(this, 0, lastBlock, needs);
    if (low == nullptr)
      return E_OK;
    bool left = true;
    Errno e = writeHeldIf(this, low, LF_NONBLOCK, needs, &left);
    if (e != E_OK || left) {
      *stoppedP = true;
      return e == E_WOULDBLOCK ? E_OK : e;
    }
  }
}

int64_t OpenFile::lowestBlockWithoutData(int64_t except)
{
  int64_t low = INT64_MAX;
  mutex.acquire();
  for (auto* d = static_cast<BufferDesc*>(firstBufP); d != nullptr; d = d->nextBgOnOpenFileP)
    if (d->bufferdataBlockNum != except && d->bufferdataBlockNum < low && waitsForNewSpace(d) &&
        !d->synched.isALLOC())
      low = d->bufferdataBlockNum;
  mutex.release();
  return low;
}

int64_t OpenFile::lowestBlockNotOnDisk(int64_t from)
{
  int64_t low = INT64_MAX;
  mutex.acquire();
  for (auto* d = static_cast<BufferDesc*>(firstBufP); d != nullptr; d = d->nextBgOnOpenFileP)
    if (d->bufferdataBlockNum >= from && d->bufferdataBlockNum < low && notOnDisk(this, d))
      low = d->bufferdataBlockNum;
  mutex.release();
  return low;
}

// Each block is visited once, lowest first: a writer that dirties a block
// again after its write adds data above the size the caller read before,
// and never holds the walk.
Errno OpenFile::writeNotOnDiskBelow(int64_t end)
{
  ASSERT(holdsFlushFlag());
  auto needs = [this](const BufferDesc* d) { return notOnDisk(this, d); };
  for (int64_t from = 0; from < end;) {
    BufferDesc* low = holdLowest(this, from, end - 1, needs);
    if (low == nullptr)
      return E_OK;
    from = low->bufferdataBlockNum + 1;
    bool left;
    Errno e = writeHeldIf(this, low, 0, needs, &left);
    if (e != E_OK)
      return e;
  }
  return E_OK;
}

int64_t OpenFile::highestBlockWithOwnData()
{
  int64_t high = -1;
  mutex.acquire();
  for (auto* d = static_cast<BufferDesc*>(firstBufP); d != nullptr; d = d->nextBgOnOpenFileP)
    if (d->bufferdataBlockNum > high && (d->isDirty() || d->addrDirty || d->synchedStale))
      high = d->bufferdataBlockNum;
  mutex.release();
  return high;
}

Errno OpenFile::FindAllocDiffs(long long* assignedSubblocks, long long* synchedSubblocks)
{
  *assignedSubblocks = *synchedSubblocks = 0;
  auto uncommittedAddr = [](const BufferDesc* d) {
    return d->lk.status == LkObj::valid && d->addrValid && d->addrDirty;
  };
  mutex.acquire();
  auto* d = static_cast<BufferDesc*>(firstBufP);
  while (d != nullptr) {
    if (!uncommittedAddr(d)) {
      d = d->nextBgOnOpenFileP;
      continue;
    }
    d->holdBuffer();
    int listed = nBufs;
    BufferDesc* next = d->nextBgOnOpenFileP;
    mutex.release();
    int got = LkObj::nl;
    d->mutex.acquire();
    Errno e = d->lk.lock_pelor_m(d, LkObj::lx, &got, 0, 0);
    d->mutex.release();
    if (e != E_OK) {
      d->releaseHold();
      return e;
    }
    if (uncommittedAddr(d)) {
      ASSERT_TEXT(!d->assigned.isNULL(), "!(bufferDescP->assigned.isNULL())");
      *assignedSubblocks += d->assigned.getNSubblocks();
      *synchedSubblocks += d->synched.getNSubblocks();
    }
    d->lk.unlock_pelor(d, got);
    d->releaseHold();
    mutex.acquire();
    if (nBufs != listed) {
      *assignedSubblocks = *synchedSubblocks = 0;
      next = static_cast<BufferDesc*>(firstBufP);
    }
    d = next;
  }
  mutex.release();
  return E_OK;
}

void GlobalFS::CleanBuffer(BufferDesc* bdP)
{
  ASSERT_TEXT(bdP->ofP != nullptr, "ofP != __null");
  ASSERT_TEXT(bdP->ofP->sgP != nullptr, "ofP->sgP != __null");
  if (!bdP->isDirty())
    return;
  bdP->flushBuffer(FB_NO_WAIT);
  prefetchListMutex.acquire();
  if (bdP->ownerInstP == nullptr)
    bdP->moveToDoneM();
  prefetchListMutex.release();
}

void GlobalFS::LookForCleanToDo()
{
  auto worthCleaning = [](const BufferDesc* d) {
    return d->isCached() && d->isDirty() && d->ioState == BufferNoIO && !d->isSGPanicked();
  };
  int more = 1;
  dirtyListMutex.acquire();
  auto* b = static_cast<BufferDesc*>(dirtyListHeadP);
  while (b != nullptr && more == 1) {
    BufferDesc* next = b->nextBdOnDirtyP;
    b->holdBuffer();
    if (worthCleaning(b)) {
      int changes = bufferDirtyListChangeCount;
      dirtyListMutex.release();
      int got = LkObj::nl;
      b->mutex.acquire();
      Errno e = b->lk.lock_pelor_m(b, LkObj::ww, &got, LF_NONBLOCK, 0);
      b->mutex.release();
      if (e == E_OK) {
        if (worthCleaning(b)) {
          CleanBuffer(b);
          more = moreCleaningNeeded(1);
        }
        b->lk.unlock_pelor(b, got);
      }
      dirtyListMutex.acquire();
      if (bufferDirtyListChangeCount != changes)
        next = static_cast<BufferDesc*>(dirtyListHeadP);
    }
    b->releaseHold();
    b = next;
  }
  dirtyListMutex.release();
}

