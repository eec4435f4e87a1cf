// Pointer-array buddy allocator (see PointerArrayAlloc.h).  Areas are cut
// so that every block's buddy lies inside the same area: a merge never
// reaches outside it, and pieces that cannot form such a block are wasted.
#include "tm/PointerArrayAlloc.h"

#include <cstring>

#include "logger/Assert.h"

// Hands out pointer arrays in power-of-two sizes, splitting larger free blocks on demand and
// merging freed ones with their buddies. Allocation tries the free list of its order, then a
// split, and at last a new area from the pool, which formatting cuts into free blocks. Free lists
// and counters are guarded by paaMutex, and expandInProgress lets one thread at a time fetch an
// area. The first word of a block tells a merge whether its buddy is free, so it must be kept
// right. paaInit has to run before the first allocation.
PointerArrayAllocator PAA;

PointerArrayAllocator::PointerArrayAllocator()
  : paaMutex(mtxPointerArrayAllocMutex), paaCond(&paaMutex, cvPointerArrayAllocCondvar),
    expandInProgress(0), paaMaxOrder(0), totalUnderlyingBytes(0), wastedBytes(0)
{
  std::memset(perOrder, 0, sizeof(perOrder));
}

void PointerArrayAllocator::paaInit(int maxOrder)
{
  // perOrder has 16 entries, so 15 is the highest order it can index.
  ASSERT(maxOrder > 2);
  ASSERT(maxOrder <= 15);
  paaMaxOrder = maxOrder;
  expandInProgress = 0;
  totalUnderlyingBytes = 0;
  wastedBytes = 0;
  std::memset(perOrder, 0, sizeof(perOrder));
}

void PointerArrayAllocator::paaPushFree(void* p, int o)
{
  paaFreeBlock* b = (paaFreeBlock*)p;
  b->paaOrder = (uintptr_t)o;
  b->prevP = nullptr;
  b->nextP = perOrder[o].freeBlockP;
  if (b->nextP != nullptr) b->nextP->prevP = b;
  perOrder[o].freeBlockP = b;
  perOrder[o].nFree++;
}

paaFreeBlock* PointerArrayAllocator::paaRemoveFreeHead(int o)
{
  paaFreeBlock* freeP = perOrder[o].freeBlockP;
  ASSERT(freeP != __null);
  ASSERT(freeP->paaOrder == (uintptr_t)o);
  perOrder[o].freeBlockP = freeP->nextP;
  if (freeP->nextP != nullptr) freeP->nextP->prevP = nullptr;
  perOrder[o].nFree--;
  return freeP;
}

void PointerArrayAllocator::paaRemoveFree(paaFreeBlock* b, int o)
{
  ASSERT(b->paaOrder == (uintptr_t)o);
  if (b->prevP != nullptr)
    b->prevP->nextP = b->nextP;
  else
    perOrder[o].freeBlockP = b->nextP;
  if (b->nextP != nullptr) b->nextP->prevP = b->prevP;
  perOrder[o].nFree--;
}

void** PointerArrayAllocator::paaAlloc(int order)
{
  ASSERT(order >= 2);
  ASSERT(order <= paaMaxOrder);
  paaMutex.acquire();
  perOrder[order].nAllocs++;
  paaFreeBlock* b = perOrder[order].freeBlockP != nullptr ? paaRemoveFreeHead(order) : paaMakeFreeBlock(order);
  if (b == nullptr) {
    paaMutex.release();
    return nullptr;
  }
  // Clears the order left from the free list; otherwise freeing the buddy would take this block
  // for a free one and merge it.
  b->paaOrder = 0;
  perOrder[order].nInUse++;
  paaMutex.release();
  return (void**)b;
}

paaFreeBlock* PointerArrayAllocator::paaMakeFreeBlock(int o)
{
  // The mutex is given up while waiting and while calling the pool, so the lists are searched
  // afresh after either.
  for (;;) {
    if (perOrder[o].freeBlockP != nullptr) return paaRemoveFreeHead(o);

    int smallestFreeOrder = o + 1;
    while (smallestFreeOrder <= paaMaxOrder && perOrder[smallestFreeOrder].freeBlockP == nullptr)
      smallestFreeOrder++;
    if (smallestFreeOrder <= paaMaxOrder) {
      paaFreeBlock* freeP = perOrder[smallestFreeOrder].freeBlockP;
      ASSERT(freeP->paaOrder == (uintptr_t)smallestFreeOrder);
      paaRemoveFreeHead(smallestFreeOrder);
      // Splitting order 5 for order 2, with 8-byte pointers, frees the upper parts at offsets 128,
      // 64 and 32 and keeps the lowest 32 bytes. The block is aligned to its full size, so the XOR
      // adds the offset.
      for (int k = smallestFreeOrder - 1; k >= o; k--)
        paaPushFree((void*)((uintptr_t)freeP ^ blockBytes(k)), k);
      return freeP;
    }

    if (expandInProgress) {
      paaCond.wait(0, "Wait until pending PAA alloc completes");
      continue;
    }
    expandInProgress = 1;
    paaMutex.release();
    uintptr_t size = 4 * blockBytes(paaMaxOrder);
    Errno err;
    void* areaP = tmPoolAlloc(size, 3, muTmTokens, &err, "PAA block");
    paaMutex.acquire();
    expandInProgress = 0;
    // Waiters are woken on failure too, so that each can try for an area itself. On success the
    // mutex stays held until the area is formatted.
    paaCond.broadcast(E_OK);
    if (areaP == nullptr) return nullptr;
    totalUnderlyingBytes += (int)size;
    paaFormatArea(areaP, size);
  }
}

void PointerArrayAllocator::paaFormatArea(void* areaP, uintptr_t size)
{
  uintptr_t area = (uintptr_t)areaP;
  uintptr_t start = (area + minBlockBytes - 1) & ~(minBlockBytes - 1);
  uintptr_t usable = (size - (start - area)) & ~(minBlockBytes - 1);
  uintptr_t end = start + usable;
  int wasted = (int)(size - usable);
  for (uintptr_t p = start; p < end;) {
    int k = paaMaxOrder;
    while (k > 2 && (p & (blockBytes(k) - 1)) != 0) k--;
    uintptr_t bytes = blockBytes(k);
    // A block of the highest order never merges, so its own address stands in and passes the range
    // test.
    uintptr_t buddy = k < paaMaxOrder ? (p ^ bytes) : p;
    if (p + bytes > end || buddy < start || buddy + bytes > end) {
      // A wasted piece can be the buddy of a usable block. Its first word is set to its own
      // address, which never equals an order, so paaFree does not merge with it.
      std::memset((void*)p, 0x42, minBlockBytes);
      *(uintptr_t*)p = p;
      p += minBlockBytes;
      wasted += (int)minBlockBytes;
      continue;
    }
    paaPushFree((void*)p, k);
    p += bytes;
  }
  wastedBytes += wasted;
}

void PointerArrayAllocator::paaFree(void* p, int order)
{
  ASSERT(order >= 2);
  ASSERT(order <= paaMaxOrder);
  ASSERT((((uintptr_t)(p)) & ((sizeof(void*) * (1 << order)) - 1)) == 0);
  paaMutex.acquire();
  perOrder[order].nDeallocs++;
  perOrder[order].nInUse--;
  uintptr_t addr = (uintptr_t)p;
  while (order < paaMaxOrder) {
    uintptr_t blockSize = blockBytes(order);
    ASSERT((addr & (blockSize - 1)) == 0);
    paaFreeBlock* buddyP = (paaFreeBlock*)(addr ^ blockSize);
    // An allocated buddy has 0 or a pointer here, and a split one the smaller order of its first
    // part or an allocated block's word. Only a whole free buddy matches.
    if (buddyP->paaOrder != (uintptr_t)order) break;
    paaRemoveFree(buddyP, order);
    // The merged block starts at the lower half, whichever half was freed.
    addr &= ~blockSize;
    order++;
  }
  paaPushFree((void*)addr, order);
  paaMutex.release();
}

void PointerArrayAllocator::paaDump()
{
  tmDprintf("\n  Pointer array allocator:\n");
  tmDprintf("    maxOrder %d expandInProgress %d totalUnderlyingBytes %d wastedBytes %d\n", paaMaxOrder,
            expandInProgress, totalUnderlyingBytes, wastedBytes);
  for (int o = 2; o <= paaMaxOrder; o++)
    tmDprintf("    order %d: freeBlockP 0x%lX nFree %d nInUse %d nAllocs %d nDeallocs %d\n", o,
              (unsigned long)(uintptr_t)perOrder[o].freeBlockP, perOrder[o].nFree, perOrder[o].nInUse,
              perOrder[o].nAllocs, perOrder[o].nDeallocs);
}

void PointerArrayAllocator::paaResetStats()
{
  // Only the running totals are cleared; nFree and nInUse describe blocks that still exist.
  for (int o = 2; o <= maxOrderLimit; o++) {
    perOrder[o].nAllocs = 0;
    perOrder[o].nDeallocs = 0;
  }
}
