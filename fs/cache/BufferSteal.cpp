// Taking cached blocks back: StealBufferDesc empties descriptors (the done
// list first, then the table's LRU order, trying harder on each pass)
// until the cached count is within its limit, and the page pool's steal of
// a data buffer asks its descriptor whether it may go, and the console's
// test recycles one file's buffers (see BufferDesc.h).
#include <ctime>

#include "bufmgr/KeyHistory.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "bufmgr/PageAllocator.h"
#include "logger/ErrorLog.h"
#include <syslog.h>
#include "stripe/StripeGroup.h"

namespace {

constexpr int FIRST_SLEEPING_PASS = 5;
// Passes 5 to 99 sleep 50 ms each, 4.75 seconds in all; from pass 100 on the sleep is one second.
constexpr int LAST_SHORT_SLEEP_PASS = 99;
constexpr int GIVE_UP_AFTER_PASS = 5;
constexpr int FLUSH_FILE_FROM_PASS = 4;
constexpr long SHORT_SLEEP_NS = 50L * 1000 * 1000;
constexpr long LONG_SLEEP_NS = 1000L * 1000 * 1000;
constexpr double GIVE_UP_SECONDS = 1320.0;   // 22 minutes
constexpr int LOCK_NO_TOKEN_REQUEST = 2;
constexpr int FLUSH_ALL_BUFFERS = 0x4000;
constexpr int LOCK_FILE_FLAGS = 8;

void sleepNs(long ns)
{
  // nanosleep wants the nanosecond part below one second, so LONG_SLEEP_NS becomes 1 second and 0
  // nanoseconds.
  struct timespec t{ns / 1000000000L, ns % 1000000000L};
  nanosleep(&t, nullptr);
}

bool withinLimit(GlobalFS* g)
{
  // Being exactly at the limit is enough: with a limit of 1000, a count of 1000 ends the search
  // and 1001 continues it.
  return __atomic_load_n(&g->nBufferDescsCached, __ATOMIC_ACQUIRE) <= g->bufferDescLimit;
}

// While either mark is set the descriptor holds address state that must not be lost, so it is not
// emptied. Pass 0 skips such a block, and from pass 4 its file is flushed first.
bool uncommitted(const BufferDesc* d) { return d->addrDirty || d->synchedStale; }

// The done list, from its head; true when the count is within the limit.
bool stealFromDoneList(GlobalFS* g, int aggLevel)
{
  // A look without the mutex that spares the common empty case; the head is read again once the
  // mutex is held.
  if (g->doneListHeadP == nullptr)
    return false;
  g->prefetchListMutex.acquire();
  auto* d = static_cast<BufferDesc*>(g->doneListHeadP);
  if (d != nullptr)
    d->holdBuffer();
  // The mutex is dropped for every block, so the one carried over may have left the list
  // meanwhile. Its link would then lead nowhere useful, and the walk ends.
  while (d != nullptr && d->whichBufList == doneList) {
    ASSERT_TEXT(d->isCached(), "bufferDescP->isCached()");
    BufferDesc* next = d->nextBdOnListP;
    // The next block is held before the mutex goes, or it could vanish while this one is being
    // recycled. Each way out of the walk has to give that hold back.
    if (next != nullptr)
      next->holdBuffer();
    g->prefetchListMutex.release();
    d->recycleBufferDesc(aggLevel);
    d->releaseHold();
    if (withinLimit(g)) {
      if (next != nullptr)
        next->releaseHold();
      return true;
    }
    g->prefetchListMutex.acquire();
    d = next;
  }
  g->prefetchListMutex.release();
  if (d != nullptr)
    d->releaseHold();
  return false;
}

// One sweep over LRU list 0; true when the count is within the limit.
bool sweepLRU(GlobalFS* g, SharedHashTab* htP, int aggLevel)
{
  htP->htMutex.acquire();
  // Visited entries go to the tail and stay on the list, so the count of cached descriptors is
  // what ends a sweep. It is read afresh each time, as it falls while blocks are emptied.
  for (int i = 0; i < __atomic_load_n(&g->nBufferDescsCached, __ATOMIC_ACQUIRE); i++) {
    BaseCacheObj* h = &htP->lruListHead[0];
    BaseCacheObj* p = h->lruNextP;
    // The list is circular, and a head that points at itself is empty.
    if (p == h)
      break;
    // Moving the entry to the tail before the mutex is dropped makes the next turn start with a
    // different one, even if this one cannot be recycled.
    htP->removeLRU(p);
    htP->appendLRU(p, 0);
    auto* d = static_cast<BufferDesc*>(static_cast<CacheObj*>(p));
    if (d->isCached()) {
      // Recycling waits for locks and may write to disk, so it runs without the table's mutex; the
      // hold keeps the descriptor in existence meanwhile.
      d->holdBuffer();
      htP->htMutex.release();
      d->recycleBufferDesc(aggLevel);
      d->releaseHold();
      htP->htMutex.acquire();
    }
    if (withinLimit(g)) {
      htP->htMutex.release();
      return true;
    }
  }
  htP->htMutex.release();
  return false;
}

}  // namespace

// Repeats the two searches with a rising level until the cached count is within the limit. It
// gives up with E_NOMEM only when the LRU list is empty after six passes, 0 to 5; otherwise it
// keeps waiting for blocks to come free, up to the time limit asserted below.
Errno StealBufferDesc()
{
  GlobalFS* g = gblFS();
  SharedHashTab* htP = g->BufferHTP;
  HiResTime start = HiResTime::now();
  for (int aggLevel = 0;;) {
    if (stealFromDoneList(g, aggLevel) || sweepLRU(g, htP, aggLevel))
      return E_OK;
    aggLevel++;
    if (aggLevel > GIVE_UP_AFTER_PASS && htP->lruListHead[0].lruNextP == &htP->lruListHead[0])
      return E_NOMEM;
    if (aggLevel >= FIRST_SLEEPING_PASS && aggLevel <= LAST_SHORT_SLEEP_PASS) {
      sleepNs(SHORT_SLEEP_NS);
    } else if (aggLevel > LAST_SHORT_SLEEP_PASS) {
      double waited = double(HiResTime::now()) - double(start);
      // The warning starts at half the limit, 660 seconds, and comes again on each later pass.
      if (waited > GIVE_UP_SECONDS / 2)
        doSyslog(LOG_WARNING,
                 "StealBufferDesc has searched %.0f seconds for a buffer descriptor to steal; "
                 "the daemon stops after %.0f",
                 waited, GIVE_UP_SECONDS);
      ASSERT_TEXT(waited <= GIVE_UP_SECONDS, "More than 22 minutes searching for a buffer to steal");
      sleepNs(LONG_SLEEP_NS);
    }
  }
}

// Tries to empty one descriptor and reports nothing; callers look at the cached count or isCached
// afterwards. The caller must hold the buffer and neither its mutex nor the prefetch-list mutex,
// since both are taken here.
void BufferDesc::recycleBufferDesc(int aggLevel)
{
  // An early test without locks. The flags can change until the block's lock is held, so they are
  // tested again below.
  if (prefetched || writebehind)
    return;
  if (aggLevel == 0 && uncommitted(this))
    return;
  OpenFile* f = ofP;
  // From pass 4 the whole file is flushed to settle this block's address, which flushing the one
  // buffer may not do. This comes before the block's own lock is taken.
  if (aggLevel >= FLUSH_FILE_FROM_PASS && uncommitted(this) && f != nullptr && f->cached) {
    int got = LkObj::nl;
    f->mutex.acquire();
    Errno e = f->inodeLk.lock_pelor_m(f, LkObj::ro, &got, 26, 0);
    f->mutex.release();
    if (e == E_OK) {
      // The thread may already have the flush flag from further up; only a flag acquired here is
      // released.
      bool held = f->holdsFlushFlag();
      if (held || f->AcquireFlushFlag(0, 1) == E_OK) {
        f->metadata.flushFile(FLUSH_ALL_BUFFERS, 0, FLUSH_TO_END);
        if (!held)
          f->ReleaseFlushFlag(0);
      }
      f->inodeLk.unlock_pelor(f, got);
    }
  }
  int got = LkObj::nl;
  mutex.acquire();
  Errno e = lk.lock_pelor_m(this, LkObj::lx, &got, LOCK_NO_TOKEN_REQUEST, 0);
  mutex.release();
  if (e != E_OK)
    return;
  if (isCached() && !uncommitted(this) && !prefetched && !writebehind) {
    // A successful flush is not enough by itself: the block may be dirty again or have its address
    // still to be settled, and then it stays.
    bool ok = !isDirty() || (flushBuffer(FB_NO_WAIT) == E_OK && !isDirty() && !uncommitted(this));
    if (ok) {
      GlobalFS* g = gblFS();
      // Prefetch and write-behind ownership change under this mutex, so the last look at both
      // flags is taken inside it.
      g->prefetchListMutex.acquire();
      ok = !prefetched && !writebehind;
      g->prefetchListMutex.release();
      if (ok)
        cleanBuffer(0);
    }
  }
  lk.unlock_pelor(this, got);
}

Errno StealDataBufferCallback(Buffer* bufP, void* ownerP, int stealLevel, int noHistory,
                              unsigned short* reaccessOut)
{
  return static_cast<BufferDesc*>(ownerP)->recycleDataBuffer(bufP, stealLevel, noHistory,
                                                             reaccessOut);
}

// The page pool's way in: takes the block's exclusive lock and leaves the decision to
// recycleDataBufferLocked. Any result other than E_OK means the descriptor keeps its buffer.
int BufferDesc::recycleDataBuffer(Buffer* bufP, int stealLevel, int noHistory,
                                  uint16_t* reaccessOut)
{
  int got = LkObj::nl;
  mutex.acquire();
  Errno e = lk.lock_pelor_m(this, LkObj::lx, &got, LOCK_NO_TOKEN_REQUEST, 0);
  mutex.release();
  if (e != E_OK)
    return e;
  int rc = recycleDataBufferLocked(bufP, stealLevel, noHistory, reaccessOut);
  lk.unlock_pelor(this, got);
  return rc;
}

int BufferDesc::recycleDataBufferLocked(Buffer* bufP, int stealLevel, int noHistory,
                                        uint16_t* reaccessOut)
{
  // The block may have changed buffers or lost its file before the lock was granted, and the
  // pool's question is then out of date.
  if (bufP != dataBufP || ofP == nullptr)
    return E_NOENT;
  // Level 0 takes mapped and dirty buffers too, level 2 takes none, and other levels take only
  // those that are neither.
  if (stealLevel == 2 || (stealLevel != 0 && (mapped || isDirty())))
    return E_BUSY;
  FileMetadata& md = ofP->metadata;
  // Set before the history is asked, and left in the buffer so that it still names the file block
  // once the descriptor has let go.
  bufP->reaccessKey = ReaccessKey(sgP->mountId, md.inode.h.generation, md.inodeNum(),
                                  (unsigned long long)bufferdataBlockNum);
  if (!noHistory && PagePoolP != nullptr && PagePoolP->keyHistoryP != nullptr) {
    // The steal engine drops the pool mutex around this callback.
    PagePoolP->mutex.acquire();
    int seen = PagePoolP->keyHistoryP->find(bufP->reaccessKey, 0, reaccessOut);
    PagePoolP->mutex.release();
    if (seen == 1)
      return E_BUSY;
  }
  if (isDirty()) {
    Errno w = flushBuffer(FB_NO_WAIT);
    if (w != E_OK && w != E_PANIC)
      return w;
    // After a file system panic the data cannot be written any more, so the dirty mark is dropped
    // and the buffer can go.
    if (w == E_PANIC)
      markClean();
  }
  if (uncommitted(this) && mapped && ofP->mappedRW)
    return E_BUSY;
  ASSERT_TEXT(!isDirty(), "!dataDirty");
  ASSERT_TEXT(dataBufP == bufP, "dataBufP == bufP");
  dataValid = 0;
  // Cleared before cleanBuffer runs, so that the descriptor no longer refers to a buffer it has
  // given away.
  dataBufP = nullptr;   // the page pool owns the buffer now
  // A block with an unsettled address or an owner loses only its data; the descriptor stays cached
  // to carry that state.
  if (!uncommitted(this) && !prefetched && !writebehind)
    cleanBuffer(0);
  return E_OK;
}

namespace {

// One pass over the file's buffer list (the file's mutex held on entry and
// exit); true when a descriptor left the list, so that the walk restarts.
bool recycleFileBuffers(OpenFile* of, int aggLevel)
{
  for (auto* d = static_cast<BufferDesc*>(of->firstBufP); d != nullptr;
       d = d->nextBgOnOpenFileP) {
    if (d->lk.status != LkObj::valid)
      continue;
    // The file's mutex is dropped because recycling takes it itself when it flushes the file. The
    // hold keeps the descriptor, and with it the link to the next one, usable for the walk.
    d->holdBuffer();
    of->mutex.release();
    GlobalFS* g = gblFS();
    g->prefetchListMutex.acquire();
    // Without this, recycleBufferDesc would return at once for a prefetched or write-behind block.
    // The instance is not rescheduled, which could bring new blocks in during the test.
    d->breakInstanceOwnershipM(0);
    g->prefetchListMutex.release();
    d->recycleBufferDesc(aggLevel);
    bool gone = !d->isCached();
    d->releaseHold();
    of->mutex.acquire();
    // A descriptor that is no longer cached has left the file's list, so its link cannot be
    // followed and the walk begins again from the head.
    if (gone)
      return true;
  }
  return false;
}

}  // namespace

// The console's "test stealbuf": every valid cached buffer of one file of
// the active file system goes through the recycling of descriptors.
Errno StealBuffersForTest(StripeGroup* sgP, uint64_t inode, int aggLevel)
{
  OpenFile* of = nullptr;
  int got = LkObj::nl, dmGot = LkObj::nl;
  FileUID id{(int32_t)inode, GenNum(GenNum::any), 0};
  Errno e = LockFile(&of, sgP, id, olmWrite, LkObj::lx, &got, &dmGot, LOCK_FILE_FLAGS);
  if (e != E_OK)
    return e;
  of->mutex.acquire();
  // Each repeat follows the removal of a descriptor; a full pass that removes none ends the loop,
  // and blocks that refuse to go simply stay.
  while (recycleFileBuffers(of, aggLevel)) {
  }
  of->mutex.release();
  of->inodeLk.unlock_pelor(of, got);
  // The second lock is released only if LockFile reported a mode for it.
  if (dmGot != LkObj::nl)
    of->dmapiLk.unlock_pelor(of, dmGot);
  return E_OK;
}
