// The block cache's global lists: the done and write-behind lists (under
// the prefetch-list mutex), the dirty list with its per-sync counts (under
// its own mutex), a block's ownership by an open instance and its record
// of data-shipping blocks already requested, and the dirty and stale marks
// that the lists follow (see BufferDesc.h).  The kernel module's build runs
// the same code.
#include "fs/cache/BufferDesc.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/PrefetchCalls.h"
#include "bufmgr/PageAllocator.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#ifdef KARV_KERNEL
#include "pagemgr/KernelPool.h"
#endif

namespace {

// The record comes from the segment's storage pool on either side.
void* allocDSState()
{
#ifdef KARV_KERNEL
  return kShAlloc(sizeof(DSPrefetchBufState), 1, 0, "DSPrefetchBufState", nullptr);
#else
  return shAlloc(sizeof(DSPrefetchBufState), 1, 0, nullptr, "DSPrefetchBufState");
#endif
}
void freeDSState(void* p)
{
#ifdef KARV_KERNEL
  kShFree(p, 0);
#else
  shFree(p, 0);
#endif
}

// Returns a reference to the pointer inside the global state, so appendM and the removal assign
// the list head straight through it. A value of which other than doneList selects the write-behind
// list.
BufferDesc*& head(GlobalFS* g, int which)
{
  return *reinterpret_cast<BufferDesc**>(which == doneList ? &g->doneListHeadP : &g->wbListHeadP);
}
BufferDesc*& tail(GlobalFS* g, int which)
{
  return *reinterpret_cast<BufferDesc**>(which == doneList ? &g->doneListTailP : &g->wbListTailP);
}

// Links the block in at the tail, so that a walk from the head meets the oldest entry first. The
// caller holds the prefetch-list mutex and has checked that the block is on neither list, because
// its old links are overwritten here.
void appendM(BufferDesc* d, int which)
{
  GlobalFS* g = gblFS();
  BufferDesc* oldTailP = tail(g, which);
  if (head(g, which) == nullptr) {
    ASSERT_TEXT(oldTailP == nullptr, "oldTailP == __null");
    head(g, which) = d;
  } else {
    ASSERT_TEXT(oldTailP != nullptr, "oldTailP != __null");
    // A tail marked as on no list would mean that an earlier removal left the global pointer
    // behind.
    ASSERT_TEXT(oldTailP->whichBufList != noBufList, "oldTailP->whichBufList != noBufList");
    oldTailP->nextBdOnListP = d;
  }
  d->prevBdOnListP = oldTailP;
  d->nextBdOnListP = nullptr;
  tail(g, which) = d;
  d->whichBufList = which;
}

// A negative d works through unsigned wrap-around: adding -1 adds 0xFFFFFFFF, which takes a count
// of 5 to 4.
void atomicAdd(uint32_t* p, int d) { __atomic_add_fetch(p, (uint32_t)d, __ATOMIC_ACQ_REL); }

BufferDesc*& dirtyHead(GlobalFS* g) { return *reinterpret_cast<BufferDesc**>(&g->dirtyListHeadP); }
BufferDesc*& dirtyTail(GlobalFS* g) { return *reinterpret_cast<BufferDesc**>(&g->dirtyListTailP); }

}  // namespace

void BufferDesc::setDataPrefetch(unsigned on)
{
  // A block may have lost its data buffer to the page pool while its descriptor stays cached, so a
  // null pointer is a normal case here and in setDataDone. The pool gets the address of the
  // pointer, not its value.
  if (__atomic_load_n(&dataBufP, __ATOMIC_ACQUIRE) == nullptr)
    return;   // no buffer to move
  ASSERT(PagePoolP != nullptr);
  PagePoolP->setPrefetch(&dataBufP, on);
}

void BufferDesc::setDataDone(unsigned on)
{
  if (__atomic_load_n(&dataBufP, __ATOMIC_ACQUIRE) == nullptr)
    return;
  ASSERT(PagePoolP != nullptr);
  PagePoolP->setDone(&dataBufP, on);
}

// The pointer goes before the buffer (see setDataPrefetch).
void BufferDesc::dropDataBuffer()
{
  Buffer* b = dataBufP;
  // The pointer is cleared with release order before the buffer is deleted, so a later acquire
  // load of dataBufP finds null and not a buffer that is already gone.
  __atomic_store_n(&dataBufP, nullptr, __ATOMIC_RELEASE);
  delete b;
}

// Puts a block that nobody owns on the done list, the first place StealBufferDesc looks. A block
// already on either list stays where it is; one still counted against an open instance must first
// go through breakInstanceOwnershipM.
void BufferDesc::moveToDoneM()
{
  ASSERT_TEXT(isCached(), "isCached()");
  if (whichBufList != noBufList)
    return;
  ASSERT_TEXT(ownerInstP == nullptr, "ownerInstP == __null");
  ASSERT_TEXT(!isPrefetch(), "!isPrefetch()");
  ASSERT_TEXT(!isWritebehind(), "!isWritebehind()");
  setDataDone(1);
  appendM(this, doneList);
}

void BufferDesc::moveToWritebehindM()
{
  ASSERT_TEXT(isCached(), "isCached()");
  ASSERT_TEXT(whichBufList == noBufList, "whichBufList == noBufList");
  // The hold count belongs to the block's own mutex, which is taken here inside the prefetch-list
  // mutex. If it cannot be had, the block goes on no list and no worker is woken.
  if (mutex.kAcquire() != E_OK)
    return;   // the daemon is going down
  holdCount++;   // the list's hold (cacheObjHoldM, which the module's build has not)
  mutex.release();
  appendM(this, wbList);
  wakePrefetchWorkerM();
}

// Unlinks the block from whichever list it is on and may be called for a block on neither. Each
// neighbour, or the global head or tail where there is none, must point back at this block before
// it is changed, so a damaged list stops at the assertion.
void BufferDesc::removeFromDoneOrWritebehindM()
{
  if (whichBufList == noBufList) {
    ASSERT_TEXT(nextBdOnListP == nullptr, "nextBdOnListP == __null");
    ASSERT_TEXT(prevBdOnListP == nullptr, "prevBdOnListP == __null");
    return;
  }
  GlobalFS* g = gblFS();
  // Kept in a local because whichBufList is cleared before the end, where the list still decides
  // whether a hold must be given back.
  int which = whichBufList;
  BufferDesc* nextP = nextBdOnListP;
  BufferDesc* prevP = prevBdOnListP;
  if (nextP != nullptr) {
    ASSERT_TEXT(nextP->prevBdOnListP == this, "nextP->prevBdOnListP == this");
    nextP->prevBdOnListP = prevP;
  } else {
    ASSERT_TEXT(tail(g, which) == this, which == doneList ? "doneListTailP == this"
                                                         : "wbListTailP == this");
    tail(g, which) = prevP;
  }
  if (prevP != nullptr) {
    ASSERT_TEXT(prevP->nextBdOnListP == this, "prevP->nextBdOnListP == this");
    ASSERT_TEXT(prevP->whichBufList != noBufList, "prevP->whichBufList != noBufList");
    prevP->nextBdOnListP = nextP;
  } else {
    ASSERT_TEXT(head(g, which) == this, which == doneList ? "doneListHeadP == this"
                                                         : "wbListHeadP == this");
    head(g, which) = nextP;
  }
  nextBdOnListP = prevBdOnListP = nullptr;
  whichBufList = noBufList;
  if (which == wbList) {
    // Only the write-behind list has a hold of its own. Together with the caller's that makes at
    // least two, so giving up the list's hold cannot drop the last one while the caller still uses
    // the block.
    ASSERT_TEXT(holdCount >= 2, "holdCount >= 2");
    if (mutex.kAcquire() == E_OK)
      cacheObjReleM();
  }
}

// Takes the block away from its open instance and undoes the one count it was charged to,
// prefetched or write-behind, along with the file system's total. A block without an owner is left
// alone, so a second call does nothing.
void BufferDesc::breakInstanceOwnershipM(unsigned reschedule)
{
  OpenInstance* owner = ownerInstP;
  if (owner == nullptr)
    return;
  ownerInstP = nullptr;
  // The owner may no longer have an open file; the total is then adjusted with a null file system.
  FileSystem* fs = owner->ofP != nullptr ? owner->ofP->fsP : nullptr;
  if (prefetched) {
    ASSERT_TEXT(!isWritebehind(), "!isWritebehind()");
    prefetched = 0;
    setDataPrefetch(0);
    ASSERT_TEXT(owner->nPrefetchedBuffers > 0, "nPrefetchedBuffers > 0");
    owner->nPrefetchedBuffers--;
    addTotalBuffersInUse(fs, -1);
  } else if (writebehind) {
    writebehind = 0;
    ASSERT_TEXT(owner->nWritebehindBuffers > 0, "nWritebehindBuffers > 0");
    owner->nWritebehindBuffers--;
    addTotalBuffersInUse(fs, -1);
  }
  // Done last, when the counts already show the freed buffer, so that the instance is scheduled on
  // the new numbers.
  if (reschedule)
    rescheduleInstanceM(owner);
}

// Returns 1 if the block number is already in this buffer's record, otherwise records it and
// returns 0. If no storage can be had it also returns 0 with nothing recorded, so the same number
// is reported as new again next time.
int BufferDesc::lookupAndAddDSBlockM(int64_t block)
{
  if (dspbsP == nullptr) {
    void* p = allocDSState();
    if (p == nullptr)
      return 0;
    dspbsP = new (p) DSPrefetchBufState;
    dspbsP->dsBlocks[0] = block;
    dspbsP->nDSBlocks = 1;
    return 0;
  }
  for (int i = 0; i < dspbsP->nDSBlocks; i++)
    if (dspbsP->dsBlocks[i] == block)
      return 1;
  // A full record overwrites the slot picked by the remainder: with room for 8, block 21 replaces
  // slot 5. The number that was there is forgotten and would count as new if asked for again.
  if (dspbsP->nDSBlocks >= DS_BLOCKS_PER_BUFFER)
    dspbsP->dsBlocks[block % DS_BLOCKS_PER_BUFFER] = block;
  else
    dspbsP->dsBlocks[dspbsP->nDSBlocks++] = block;
  return 0;
}

void BufferDesc::deleteAllDSBlocksM()
{
  ASSERT_TEXT(dspbsP != nullptr, "dspbsP != __null");
  freeDSState(dspbsP);
  dspbsP = nullptr;
}

// Appends the block to the dirty list and counts it under the current sync number. markDirty calls
// it only on the change from clean to dirty, which is what keeps the block from being linked
// twice.
void BufferDesc::becomesDirty()
{
  GlobalFS* g = gblFS();
  if (g->dirtyListMutex.kAcquire() != E_OK)
    return;
  BufferDesc*& h = dirtyHead(g);
  BufferDesc*& t = dirtyTail(g);
  ASSERT_TEXT((h == nullptr) == (t == nullptr), "dirty list inconsistency");
  ASSERT_TEXT(!isOnDirtyList, "!isOnDirtyList");
  prevBdOnDirtyP = t;
  nextBdOnDirtyP = nullptr;
  if (t != nullptr)
    t->nextBdOnDirtyP = this;
  else
    h = this;
  t = this;
  // The block keeps the number it was counted under, because the global one may move on while it
  // is dirty. Two counters are enough to separate neighbouring syncs by parity: number 7 counts in
  // slot 1, number 8 in slot 0.
  syncNum = g->syncNum;
  g->numBufsOnDirtyList[syncNum % 2]++;
  g->bufferDirtyListChangeCount++;
  isOnDirtyList = 1;
  g->dirtyListMutex.release();
}

void BufferDesc::becomesClean()
{
  GlobalFS* g = gblFS();
  if (g->dirtyListMutex.kAcquire() != E_OK)
    return;
  // Tested under the list mutex, since a block can be marked dirty without having been linked,
  // when becomesDirty could not get the mutex.
  if (isOnDirtyList) {
    if (prevBdOnDirtyP != nullptr)
      prevBdOnDirtyP->nextBdOnDirtyP = nextBdOnDirtyP;
    else
      dirtyHead(g) = nextBdOnDirtyP;
    if (nextBdOnDirtyP != nullptr)
      nextBdOnDirtyP->prevBdOnDirtyP = prevBdOnDirtyP;
    else
      dirtyTail(g) = prevBdOnDirtyP;
    nextBdOnDirtyP = prevBdOnDirtyP = nullptr;
    // Uses the block's recorded number, not the global one, so the slot that was raised is the one
    // lowered.
    g->numBufsOnDirtyList[syncNum % 2]--;
    g->bufferDirtyListChangeCount++;
    isOnDirtyList = 0;
  }
  g->dirtyListMutex.release();
}

bool BufferDesc::markDirty()
{
  // Only the caller that turns the flag from 0 to 1 goes on, so however many threads mark the
  // block, the file's count and the dirty list change once.
  if (__atomic_fetch_or(&dataDirty, 1u, __ATOMIC_ACQ_REL) != 0)
    return false;
  atomicAdd(&ofP->metadata.dirtyDataBufs, 1);
  becomesDirty();
  return true;
}

bool BufferDesc::markClean()
{
  // The counterpart of markDirty: the exchange lets one caller through for each dirty period.
  // Unlike there, a block that has no file any more is accepted and only leaves the list.
  if (__atomic_exchange_n(&dataDirty, 0u, __ATOMIC_ACQ_REL) == 0)
    return false;
  if (ofP != nullptr)
    atomicAdd(&ofP->metadata.dirtyDataBufs, -1);
  becomesClean();
  return true;
}

void BufferDesc::setStale()
{
  // The file's count is of stale blocks, not of calls, so repeated marks add nothing. The flag is
  // tested and set in two plain steps, which leaves it to the callers to keep each other out.
  if (!synchedStale) {
    synchedStale = 1;
    atomicAdd(&ofP->metadata.staleDataBufs, 1);
  }
}

void BufferDesc::clearStale()
{
  if (synchedStale) {
    synchedStale = 0;
    if (ofP != nullptr)
      atomicAdd(&ofP->metadata.staleDataBufs, -1);
  }
}
