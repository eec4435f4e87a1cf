// The steal engine: finds memory for a buffer request in free buffers, free
// descriptors, buffers whose owners give them up through their steal
// callbacks, and by joining smaller pieces into one of the size wanted.
// Runs in the daemon alone, under the pool mutex, which it drops only around
// an owner's callback.
#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"

BufferStealFunction BufferStealingFunctionsArray[NumStealIndices];

namespace {

// Passes rotate through the queues: 0 cold, 1 hot, 2 prefetch, 3 cold again. Free and done buffers
// are looked at on every pass.
Buffer::BufferQueue_t passQueue(int pass)
{
  switch (pass % 3) {
    case 0: return Buffer::onColdQueue;
    case 1: return Buffer::onHotQueue;
    default: return Buffer::onPrefetchQueue;
  }
}

}  // namespace

// Takes a buffer from its owner. On E_OK the buffer is marked free, has no owner and is on no
// queue, so the caller must place it. The pool mutex is held on entry and return but may be
// dropped in between, so callers must not rely on queue positions read before the call.
Errno PageAllocator::stealBuffer(Buffer* bufP, int stealMode, int pass, unsigned int* reaccessed)
{
  *reaccessed = 0;
  int si = bufP->getStealIndex();
  unsigned short seq = 0;
  Errno result;
  bool setHere = false;
  // Another thread is inside this buffer's callback with the mutex dropped. setHere stays false so
  // that its mark is not cleared here.
  if (bufP->getBeingStolen()) {
    result = E_BUSY;
  } else {
    ASSERT(bufP->getInUse() > 0);
    bufP->setBeingStolen(true);
    setHere = true;
    // Steal indices 0 to 2 are refused without asking anyone; the refusal is still counted below.
    if (si <= 2) {
      result = E_BUSY;
    } else if (bufP->objP == nullptr) {
      result = E_OK;
    } else {
      CacheObj* ownerP = bufP->objP;
      int hold = si != StealIndexIScan ? PoolPlatformP->holdOwner(ownerP) : ownerUnheld;
      BufferStealFunction funcP = BufferStealingFunctionsArray[si];
      ASSERT(funcP != nullptr);
      if (hold == ownerBusy) {
        // Its owner's mutex is taken: waiting for it under the pool mutex
        // would invert the lock order for an owner that allocates.
        result = E_BUSY;
      } else {
        // The callback may take the pool mutex itself, so it cannot be held here. The beingStolen
        // mark set above keeps other stealers off the buffer meanwhile.
        mutex.release();
        result = funcP(bufP, ownerP, stealMode, pass, &seq);
        if (hold == ownerHeld)
          PoolPlatformP->releaseOwner(ownerP);
        mutex.acquire();
        // This overrides even a refusal: a callback that deletes the buffer and returns E_BUSY
        // leaves it to this stealer.
        if (bufP->getInUse() == 0)
          result = E_OK;   // given back meanwhile
      }
    }
    if (result == E_OK)
      bufP->objP = nullptr;
  }
  if (setHere)
    bufP->setBeingStolen(false);
  if (result != E_OK) {
    // A nonzero sequence says the block was stolen before and has come back. Sequence 0 reads as
    // none, so a block recorded with 0 does not count as a reaccess.
    if (seq != 0) {
      updateReaccessStats(bufP->getSizeIndex(), seq);
      *reaccessed = 1;
    }
    stealRefusedCount[si]++;
    return result;
  }
  dequeueLeastRecent(bufP);
  // The sequence advances per stolen buffer with a key, separately for each size class: the first
  // such steal records 0, the second 1.
  if (bufP->reaccessKey != 0) {
    int idx = bufP->getSizeIndex();
    uint16_t stolenSeq = reaccessSeq[idx]++;
    if (keyHistoryP != nullptr)
      keyHistoryP->record(bufP->reaccessKey, stolenSeq);
  }
  countDataBuffer(bufP, -1);
  bufP->makeFree();
  stolenCount[si]++;
  TRACE_X(TRACE_PGALLOC, 4, 0x30712101, "stealBuffer: 0x%lX stolen, index %d pass %d\n",
          (unsigned long)bufP, si, pass);
  return E_OK;
}

// Walks from the least recent end towards the head and returns the first buffer won, already off
// its queue, or null if all refuse.
Buffer* PageAllocator::runSizeQueueSteal(DLink_t* head, Buffer::BufferQueue_t q, int stealMode,
                                         int pass)
{
  ASSERT(head->isEmpty() == 0);
  DLink_t* l = head->prev;
  while (l != head) {
    Buffer* bufP = DLINK_OWNER(l, Buffer, LRUSizeQueue);
    unsigned int reaccessed = 0;
    if (stealBuffer(bufP, stealMode, pass, &reaccessed) == E_OK)
      return bufP;
    // Read the neighbour only now: the queue may have changed meanwhile.
    l = bufP->LRUSizeQueue.prev;
    // The block proved useful, so it moves to the recent end of the hot queue, unless it left its
    // queue or another thread began stealing it while the mutex was dropped. The neighbour is read
    // before this, since requeuing rewrites the links.
    if (reaccessed && bufP->getOnQueue() != Buffer::onNoQueue && !bufP->getBeingStolen()) {
      dequeueLeastRecent(bufP);
      enqueueMostRecentMax(bufP, Buffer::onHotQueue);
    }
  }
  return nullptr;
}

// A buffer of class c from its free queue, else stolen from its done queue,
// else from this pass's queue.
static Buffer* bufferOfClass(PageAllocator* pa, int c, Buffer::BufferQueue_t q, int stealMode,
                             int pass)
{
  if (!pa->freeSizeQueue[c].isEmpty())
    return pa->dequeueLeastRecent(c, Buffer::onFreeQueue);
  Buffer* bufP = nullptr;
  if (!pa->doneSizeQueue[c].isEmpty())
    bufP = pa->runSizeQueueSteal(&pa->doneSizeQueue[c], Buffer::onDoneQueue, stealMode, pass);
  // Tested only after the done queue was tried, because the callbacks there may have changed this
  // queue, and runSizeQueueSteal asserts that it is not empty.
  DLink_t* head = pa->sizeQueueOf(q, c);
  if (bufP == nullptr && !head->isEmpty())
    bufP = pa->runSizeQueueSteal(head, q, stealMode, pass);
  return bufP;
}

// Makes one pass and returns null if it finds nothing; a later pass looks at another queue. Memory
// is found either as a buffer, whose header is reused, or as a bare descriptor, which gets a new
// header at the end.
Buffer* PageAllocator::stealEngine(int stealMode, int dataBytes, unsigned int noSteal, int pass)
{
  int allocBytes = dataBytes, index = 0;
  AllocSizeToIndex(&allocBytes, &index);
  Buffer* bufP = nullptr;
  cxiMemoryDesc_t* descP = nullptr;
  int wantIndex = -1;
  Buffer::BufferQueue_t q = passQueue(pass);

  if (noSteal) {
    descP = getInactiveDesc(index, 1);
    if (descP != nullptr)
      goto found;
    // A whole primary moves into the no-steal partition.
    wantIndex = index;
    // From here the search is for a whole primary, class 8; the class really wanted is cut from it
    // after the found label.
    index = 8;
    allocBytes = PrimaryDescAllocBytes;
  }
  {
    int top = curStats.stealOrder[0];
    // On a tie, free memory is used before anything is stolen. Otherwise done buffers and this
    // pass's queue of the same class go first. With class 5 at importance 1.0 and class 0 at 0.0,
    // a 4 KB request takes a done 4 KB buffer and leaves a free 1 MB piece whole. After a reset
    // all importances are 0, so every class ties.
    bool topTie = top == index || curStats.importance[index] == curStats.importance[top];
    if (!freeSizeQueue[index].isEmpty()) {
      bufP = dequeueLeastRecent(index, Buffer::onFreeQueue);
      goto found;
    }
    if (topTie) {
      descP = getInactiveDesc(index, 0);
      if (descP != nullptr)
        goto found;
    } else {
      if (!doneSizeQueue[index].isEmpty())
        bufP = runSizeQueueSteal(&doneSizeQueue[index], Buffer::onDoneQueue, stealMode, pass);
      DLink_t* head = sizeQueueOf(q, index);
      if (bufP == nullptr && !head->isEmpty())
        bufP = runSizeQueueSteal(head, q, stealMode, pass);
      if (bufP != nullptr)
        goto found;
    }
  }
  // Starts with the least important class, whose blocks are least missed once stolen.
  for (int k = 8; k >= 0; k--) {
    int c = curStats.stealOrder[k];
    Buffer* b = bufferOfClass(this, c, q, stealMode, pass);
    while (b != nullptr) {
      int memLen = b->getMemoryLen();
      if (memLen == allocBytes) {
        bufP = b;
        goto found;
      }
      // Larger memory goes back to the free lists and is split there: 1 MB cut for 4 KB leaves one
      // free piece in each of classes 0 to 7.
      if (memLen > allocBytes) {
        putInactiveDesc(unassignBufferHeader(b), 0);
        descP = getInactiveDesc(index, 0);
        ASSERT(descP != nullptr);
        goto found;
      }
      // Smaller: join its memory with its neighbours'.
      enqueueLeastRecent(b, Buffer::onFreeQueue);
      cxiMemoryDesc_t* d = b->getMemoryDesc();
      ASSERT(d != nullptr);
      // The buffer was queued as free first because stealAndJoin gives up on a buffer that is on
      // no queue. For 64 KB out of 4 KB buffers, 16 of them end up joined.
      d = stealAndJoin(d, stealMode, allocBytes, pass, 1);
      if (d != nullptr)
        putInactiveDesc(d, 0);
      descP = getInactiveDesc(index, 0);
      if (descP != nullptr)
        goto found;
      // Pass 0 tries one join per class; later passes go on until the class yields no more
      // buffers.
      if (pass == 0)
        break;
      b = bufferOfClass(this, c, q, stealMode, pass);
      ASSERT(b == nullptr || b->getMemoryLen() < allocBytes);
    }
  }
  // A last look, as memory may have been freed while callbacks ran without the mutex.
  descP = getInactiveDesc(index, 0);

found:
  if (noSteal && wantIndex >= 0 && (bufP != nullptr || descP != nullptr)) {
    if (bufP != nullptr) {
      descP = unassignBufferHeader(bufP);
      bufP = nullptr;
    }
    // The whole primary enters the no-steal partition before the wanted piece is taken, so the
    // remainder stays there too.
    putInactiveDesc(descP, 1);
    index = wantIndex;
    descP = getInactiveDesc(wantIndex, 1);
    ASSERT(descP != nullptr);
  }
  if (bufP != nullptr) {
    bufP->iob.dataLen = dataBytes;
    ASSERT(bufP->getMemoryLen() >= dataBytes);
    return bufP;
  }
  if (descP != nullptr) {
    bufP = newBufferHeader(dataBytes, index, Buffer::memAssigned, Buffer::memAreaPagePool, descP);
    if (bufP == nullptr)
      putInactiveDesc(descP, noSteal);   // no header to be had: a failed pass
    return bufP;
  }
  return nullptr;
}

// Empties a descriptor, joins it with the partner gathered so far, then moves on to its buddy
// until wantBytes is reached. The result may be smaller than wanted, or null if not even the first
// piece could be had. It is on no inactive list, so the caller must list or join it.
cxiMemoryDesc_t* PageAllocator::stealAndJoin(cxiMemoryDesc_t* descP, int stealMode, int wantBytes,
                                             int pass, unsigned int allowNeighbours)
{
  cxiMemoryDesc_t* partnerP = nullptr;
  bool wasListed = true;
  if (wantBytes <= 0)
    return descP;
  for (;;) {
    Buffer* bufP = descP->bufP;
    if (bufP != nullptr) {
      ASSERT(descP->inactive.isEmpty() == 1);
      int q = bufP->getOnQueue();
      // A buffer on no queue is in use elsewhere; what was gathered so far is returned.
      if (q == Buffer::onNoQueue)
        return partnerP;
      if (q == Buffer::onFreeQueue) {
        dequeueLeastRecent(bufP);
      } else {
        unsigned int reaccessed = 0;
        if (stealBuffer(bufP, stealMode, pass, &reaccessed) != E_OK) {
          if (reaccessed && bufP->getOnQueue() != Buffer::onNoQueue && !bufP->getBeingStolen()) {
            dequeueLeastRecent(bufP);
            enqueueMostRecentMax(bufP, Buffer::onHotQueue);
          }
          return partnerP;
        }
      }
      cxiMemoryDesc_t* tempP = unassignBufferHeader(bufP);
      ASSERT(tempP == descP);
      wasListed = false;
    }
    // wasListed false means the descriptor was just detached from its header or assembled by the
    // recursive call, and so is on no list. Otherwise one with neither buffer nor list entry is in
    // other hands, and joining stops.
    if (wasListed) {
      if (descP->inactive.isEmpty())
        return partnerP;
      descP->inactive.unlink();
    } else {
      ASSERT(descP->inactive.isEmpty() == 1);
    }
    wasListed = true;
    if (partnerP != nullptr) {
      descP = joinDesc(partnerP, descP);
      ASSERT(descP != nullptr);
      partnerP = nullptr;
    }
    if (descP->bytes() >= wantBytes)
      return descP;
    cxiMemoryDesc_t* nextP = descP->nextInRing();
    cxiMemoryDesc_t* prevP = descP->prevInRing();
    if (nextP != descP && areBuddies(descP, nextP)) {
      partnerP = descP;
      descP = nextP;
      continue;
    }
    if (prevP != descP && areBuddies(descP, prevP)) {
      partnerP = descP;
      descP = prevP;
      continue;
    }
    if (!allowNeighbours)
      return descP;
    // A smaller neighbour of the same primary may be assembled into the buddy.
    for (int s = 0; s < 2; s++) {
      // Both ring neighbours are checked, since the smaller pieces of the buddy can lie on either
      // side. The adjacency test rejects a neighbour reached by the ring's wrap.
      cxiMemoryDesc_t* n = s == 0 ? descP->prevInRing() : descP->nextInRing();
      bool adjacent = n->offset + n->bytes() == descP->offset ||
                      descP->offset + descP->bytes() == n->offset;
      if (n == descP || n->vindex != descP->vindex || n->primaryOf() != descP->primaryOf() ||
          !adjacent || n->klength >= descP->klength)
        continue;
      // Asks for exactly this descriptor's size: beside a free 8 KB piece, a 4 KB neighbour is
      // grown to 8 KB. The final 0 keeps the recursion one level deep.
      cxiMemoryDesc_t* d2 = stealAndJoin(n, stealMode, descP->bytes(), pass, 0);
      if (d2 == nullptr)
        return descP;
      if (areBuddies(descP, d2)) {
        partnerP = descP;
        descP = d2;
        wasListed = false;
        goto again;
      }
      // What was assembled is no buddy, so it is listed as free again and the other side is tried.
      putInactiveDesc(d2, 0);
      if (s == 1)
        return descP;
    }
    return descP;
  again:;
  }
}
