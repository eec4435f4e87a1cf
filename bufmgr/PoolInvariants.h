// Test helper: checks the pool's invariants under its mutex and returns the
// first one broken, or "" when all hold.
#pragma once

#include <string>

#include "bufmgr/PageAllocator.h"

// Walks the descriptor ring once, checks each descriptor against its buffer, and adds up sizes to
// compare with the pool's own counters afterwards. It takes the pool mutex itself, so the caller
// must not hold it, and the ring must have at least one descriptor.
inline std::string checkPoolInvariants(PageAllocator* pa, int poolKB)
{
  pa->mutex.acquire();
  std::string bad;
  int totalKB = 0, hotPages = 0, prefetchPages = 0;
  long long pinned = 0;
  cxiMemoryDesc_t* d = pa->headDescP;
  do {
    totalKB += d->klength;
    if (d->bufP != nullptr) {
      Buffer* b = d->bufP;
      if (!d->inactive.isEmpty())
        bad = "descriptor in use on a free list";
      if (b->getMemoryDesc() != d)
        bad = "buffer and descriptor do not point to each other";
      if (b->getMemoryLen() < b->getDataLen())
        bad = "data longer than memory";
      if (b->getOnQueue() == Buffer::onHotQueue)
        hotPages += b->getMemoryLen() / 4096;
      if (b->getOnQueue() == Buffer::onPrefetchQueue)
        prefetchPages += b->getMemoryLen() / 4096;
      // Memory still being pinned or unpinned is not counted, so the comparison needs a moment
      // with no pin under way.
      if (b->getMemState() == Buffer::memPinned)
        pinned += b->getMemoryLen();
      if (b->getBeingStolen())
        bad = "buffer left being stolen";
      if (b->getInUse() == 0 && b->getOnQueue() != Buffer::onFreeQueue)
        bad = "buffer without holds off the free queue";
    } else if (d->inactive.isEmpty()) {
      bad = "descriptor neither in use nor free";
    }
    cxiMemoryDesc_t* n = d->nextInRing();
    // Neighbours are compared only within one mapping, and the step back to the head is exempt. A
    // 4 KB descriptor at offset 8192 must be followed by one at 12288.
    if (n != pa->headDescP && n->vindex == d->vindex && n->offset != d->offset + d->bytes())
      bad = "ring out of address order";
    d = n;
  } while (d != pa->headDescP);
  if (totalKB != poolKB)
    bad = "descriptors do not cover the pool";
  if (hotPages != pa->curHotListPages || prefetchPages != pa->curPrefetchPages)
    bad = "page counters differ from the queues";
  if (pinned != pa->nBytesPinned)
    bad = "nBytesPinned differs from the pinned buffers";
  pa->mutex.release();
  return bad;
}
