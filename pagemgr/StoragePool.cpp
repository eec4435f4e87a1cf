// Allocation and release of storage-pool blocks: next fit over a free list
// with a rover for short-lived requests, the high end of the big free block
// (the rest of the newest region) for long-lived ones, and boundary tags that
// merge a freed block with free neighbours.  One mutex covers the whole pool.
#include "pagemgr/StoragePool.h"

#include <cstring>
#include <initializer_list>

#include "logger/Assert.h"
#include "tasking/TriggerPoint.h"
#ifdef KARV_KERNEL
#include "kernext/KTrace.h"
#include "pagemgr/KernelPool.h"
#define TRACE_X(cls, level, hook, ...)        \
  do {                                        \
    if (KTRACE_ON(cls, level))                \
      _XTrace((hook), __VA_ARGS__);           \
  } while (0)
#else
#include "pagemgr/SharedAlloc.h"
#include "tasking/Trace.h"
#endif

namespace {

inline BlockWord* wordAt(char* p) { return reinterpret_cast<BlockWord*>(p); }
inline FreeBlockHeader* asFree(char* p)
{
  return reinterpret_cast<FreeBlockHeader*>(p);
}
inline char* asBytes(void* p) { return static_cast<char*>(p); }
inline MemBlockHeader* memHdrOf(char* blk)
{
  return reinterpret_cast<MemBlockHeader*>(blk + 4);
}

void linkFreeFront(FreeBlockHeader* head, FreeBlockHeader* b)
{
  FreeBlockHeader* first = head->nextFreeP;
  b->nextFreeP = first;
  b->prevFreeP = head;
  first->prevFreeP = b;
  head->nextFreeP = b;
}

// Needs no list head because the lists are circular. It does not look at startScanP, so a caller
// removing the block under the rover must move the rover first.
void unlinkFree(FreeBlockHeader* b)
{
  b->prevFreeP->nextFreeP = b->nextFreeP;
  b->nextFreeP->prevFreeP = b->prevFreeP;
}

void initFreeHead(FreeListHead* h, int poolId)
{
  h->unused = 0;
  // The length 0 is below the need of any request, so a search can start at the head or pass over
  // it without choosing it.
  h->blk.hdr.set(0, false, poolId);
  h->blk.nextFreeP = &h->blk;
  h->blk.prevFreeP = &h->blk;
}

// Trace hooks of the class "malloc".
const unsigned HOOK_POOL_FAIL = 0x30703411;
const unsigned HOOK_POOL_ALLOC = 0x30703412;
const unsigned HOOK_POOL_FREE = 0x30703413;
const unsigned HOOK_POOL_REGION = 0x30703414;
const unsigned HOOK_POOL_SPLIT = 0x30703415;

// Assertion failures whose text is a sentence rather than an expression.
[[noreturn]] void corrupted(const char* text, int line)
{
  logAssertFailed(0, __FILE__, line, 0, 0, 0, nullptr, text);
}

}  // namespace

void StoragePool::initPool(int id, BaseStoragePoolAllocator* allocP,
                           int initialBytes)
{
#ifndef KARV_KERNEL
  // Whoever lays out a pool allocates from it, tasking's calls too.
  registerSegPoolHooks();
#endif
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  reduceStorageMutex.init(mtxReduceStorageMutex);
  mutex.init(mtxStoragePool);
  poolId = id;
  allocatorP = allocP;
  initFreeHead(&freeListHead, id);
  initFreeHead(&bigFreeBlockHead, id);
  startScanP = &freeListHead.blk;
  blockOverhead = PoolBlockOverhead;
  minBlockLen = PoolBlockOverhead;
  smallestFreeBlock = PoolBlockOverhead;
  // Dividing before multiplying keeps the product within 32 bits; an absoluteMaxBytes of 8388608
  // gives 83886 * 90 = 7549740.
  storageLimit = (allocP->absoluteMaxBytes / 100) * 90;
  hardStorageLimit = (allocP->absoluteMaxBytes / 100) * 95;
  attrWord = allocP->attrWord;
  // Starts at the cost of one region's delimiters.
  bytesInUse = RegionOverhead;
  initAllocList(&permHdr);
  initAllocList(&transHdr);
  Errno err = addRegion(initialBytes);
  ASSERT(err == E_OK);
}

void StoragePool::markBlock(char* blk, int len, bool inUse)
{
  // The low three bits of a block word hold the flag and the pool id, so a length that is no
  // multiple of 8 would corrupt them. Only the first and last words are written; splitHigh and
  // addToFree rely on the free links between them staying as they were.
  ASSERT((len & (8 - 1)) == 0);
  wordAt(blk)->set(len, inUse, poolId);
  wordAt(blk + len - 4)->set(len, inUse, poolId);
}

void* StoragePool::shAlloc(int minBytes, MallocDuration duration,
                           MallocUse use, Errno* errP, const char* name)
{
  for (;;) {
    bool injected = false;
    Errno e = E_OK;
    void* p = tryAlloc(minBytes, duration, use, &e, name, &injected);
    if (errP)
      *errP = e;
    // Only a real lack of room leads on to growing the pool. A mutex error, an injected failure or
    // an oversized request returns at once, as more memory would not help.
    if (p != nullptr || e != E_NOMEM || injected)
      return p;
#ifdef KARV_KERNEL
    // The module maps no memory: a kernel thread asks the daemon to grow the
    // pool and starts over.  A daemon thread in the module cannot wait for
    // its own daemon.
    if (kernelThreadMayGrowPool() && kKVLMalloc(minBytes) == E_OK)
      continue;
#endif
    return nullptr;
  }
}

void* StoragePool::tryAlloc(int minBytes, MallocDuration duration, MallocUse use,
                            Errno* errP, const char* name, bool* injectedP)
{
  Errno e = mutex.kAcquire();
  if (e != E_OK) {
    *errP = e;
    return nullptr;
  }
  nAllocs++;
  ASSERT(minBytes >= 0);
  ASSERT(use >= 0 && use < NumMallocUses);
  char* newBlockP = nullptr;
  int bytesAllocated = 0;
  *injectedP = minBytes > MaxPoolRequest || nomemInjected();
  if (!*injectedP) {
    // The payload is rounded up to 8 so that the next block keeps its alignment; 13 bytes need 16
    // plus PoolBlockOverhead. A request for 0 bytes still gets a block of its own.
    int need = (int)roundUp8(minBytes) + PoolBlockOverhead;
    newBlockP = chooseBlock(need, duration >= 2, &bytesAllocated);
  }
  if (newBlockP == nullptr) {
    TRACE_X(TRACE_MALLOC, 0, HOOK_POOL_FAIL, "shAlloc: pool %d failed %d bytes\n", poolId,
            minBytes);
    mutex.release();
    *errP = E_NOMEM;
    return nullptr;
  }
  // bytesAllocated exceeds need when a block was taken whole with bytes to spare. It has to match
  // the block word, because shFree subtracts the length it reads there from the same totals.
  ASSERT(wordAt(newBlockP)->getLen() == bytesAllocated);
  bytesInUse += bytesAllocated;
  bytesInUseBy[use] += bytesAllocated;
  MemBlockHeader* h = memHdrOf(newBlockP);
  formatLiveBlock(h, (uint32_t)minBytes, name);
  linkAllocFront(&transHdr, h);
  TRACE_X(TRACE_MALLOC, 1, HOOK_POOL_ALLOC, "shAlloc: pool %d %d bytes at 0x%lX dur %d use %d\n",
          poolId, minBytes, (unsigned long)h->payload(), duration, (int)use);
  mutex.release();
  *errP = E_OK;
  return h->payload();
}

// Armed with n, the pool's point fails every n-th allocation: reaching 0
// reloads the count.
bool StoragePool::nomemInjected()
{
#ifdef KARV_KERNEL
  // The point lies in the daemon's own memory, which the module cannot read;
  // its injections are the daemon's allocations.
  return false;
#else
  TriggerPoint* tp = errorInjectorP;
  if (tp == nullptr || tp->remaining <= 0)
    return false;
  if (--tp->remaining > 0)
    return false;
  tp->remaining = tp->armedCount;
  return true;
#endif
}

char* StoragePool::chooseBlock(int need, bool longLived, int* bytesP)
{
  // Makes at most two passes. A short-lived request tries the free list, the big free block, then
  // a new region. A long-lived one usually tries the big free block and a new region first, and
  // comes back to the free list only when no region could be added.
  bool searched = false;
  bool addRegionFailed = false;
  for (;;) {
    // Long-lived requests search the free list only when it holds much and
    // the big free block is too short, or once no region can be added.
    bool searchFirst =
        !longLived || addRegionFailed ||
        (totalFreeBytes > 65535 && need <= largestFreeBlockHint &&
         bigFreeBlock()->hdr.getLen() < need);
    if (searchFirst) {
      if (need <= largestFreeBlockHint && !searched) {
        FreeBlockHeader* hit = searchFreeList(need);
        if (hit)
          return takeFromFree(hit, need, longLived, bytesP);
      }
      searched = true;
      if (addRegionFailed)
        return nullptr;
    }
    if (bigFreeBlock()->hdr.getLen() >= need)
      return takeFromBig(need, longLived, bytesP);
    moveBigToFree();
    if (mayAddRegion() && addRegion(need) == E_OK) {
      ASSERT(bigFreeBlock()->hdr.getLen() >= need);
      return takeFromBig(need, longLived, bytesP);
    }
    addRegionFailed = true;
    if (searched)
      return nullptr;
  }
}

FreeBlockHeader* StoragePool::searchFreeList(int need)
{
  // Circles the list once from the rover. A full circle has seen every block, so largest is exact:
  // with blocks of 64, 120 and 80 and a need of 128 the hint becomes 120, and chooseBlock skips
  // the scan for needs above 120 until addToFree raises the hint.
  FreeBlockHeader* start = startScanP;
  FreeBlockHeader* b = start;
  int largest = 0;
  do {
    nExamined++;
    int len = b->hdr.getLen();
    if (len >= need) {
      startScanP = b;
      return b;
    }
    if (len > largest)
      largest = len;
    b = b->nextFreeP;
  } while (b != start);
  nSearchFails++;
  largestFreeBlockHint = largest;
  return nullptr;
}

char* StoragePool::takeFromFree(FreeBlockHeader* b, int need, bool longLived,
                                int* bytesP)
{
  int len = b->hdr.getLen();
  TRACE_X(TRACE_MALLOC, 12, HOOK_POOL_SPLIT, "takeFromFree: 0x%lX len %d need %d\n",
          (unsigned long)b, len, need);
  // A remainder shorter than smallestFreeBlock could not stand as a block, so the caller gets it
  // too: if smallestFreeBlock were 48, a need of 64 would take all of a block of 104, and *bytesP
  // would report 104.
  if (len < need + smallestFreeBlock) {
    // Moves the rover before the unlinking, so that the next search does not start on a block in
    // use.
    startScanP = b->nextFreeP;
    unlinkFree(b);
    totalFreeBytes -= len;
    markBlock(asBytes(b), len, true);
    nExactMatches++;
    *bytesP = len;
    return asBytes(b);
  }
  totalFreeBytes -= need;
  *bytesP = need;
  if (longLived) {
    nSplitHigh++;
    return splitHigh(b, need);
  }
  nSplitLow++;
  return splitLow(b, need);
}

char* StoragePool::takeFromBig(int need, bool longLived, int* bytesP)
{
  FreeBlockHeader* b = bigFreeBlock();
  int len = b->hdr.getLen();
  // totalFreeBytes is left alone on this path, because the big free block is not counted in it
  // until moveBigToFree.
  if (len < need + smallestFreeBlock) {
    unlinkFree(b);
    markBlock(asBytes(b), len, true);
    nExactMatches++;
    *bytesP = len;
    return asBytes(b);
  }
  *bytesP = need;
  if (longLived) {
    nBigSplitHigh++;
    return splitHigh(b, need);
  }
  nBigSplitLow++;
  return splitLow(b, need);
}

// The rest of the big free block goes to the free list before a new region
// becomes the big free block.
void StoragePool::moveBigToFree()
{
  if (isBigFreeBlockEmpty())
    return;
  FreeBlockHeader* b = bigFreeBlock();
  // Merging does not change the sum of free bytes, so the length is added once here. On the free
  // list the block can merge with free neighbours that were kept apart while it was the big one.
  totalFreeBytes += b->hdr.getLen();
  unlinkFree(b);
  addToFree(asBytes(b), &freeListHead.blk);
}

char* StoragePool::splitLow(FreeBlockHeader* b, int newLen)
{
  // The low newLen bytes go to the caller: a block of 512 with newLen 128 leaves 384 free at lo +
  // 128. Because the remainder inherits the links, what is left of the big free block stays the
  // big free block.
  char* lo = asBytes(b);
  int freeLen = b->hdr.getLen();
  BlockWord* freeTrailerP = wordAt(lo + freeLen - 4);
  int remainingFreeLen = freeLen - newLen;
  ASSERT((newLen & (8 - 1)) == 0);
  ASSERT(freeLen == freeTrailerP->getLen());
  ASSERT(remainingFreeLen >= smallestFreeBlock);
  // The high remainder takes over the old block's place in its list.
  FreeBlockHeader* next = b->nextFreeP;
  FreeBlockHeader* prev = b->prevFreeP;
  FreeBlockHeader* rest = asFree(lo + newLen);
  markBlock(lo + newLen, remainingFreeLen, false);
  rest->nextFreeP = next;
  rest->prevFreeP = prev;
  next->prevFreeP = rest;
  prev->nextFreeP = rest;
  if (startScanP == b)
    startScanP = rest;
  markBlock(lo, newLen, true);
  return lo;
}

char* StoragePool::splitHigh(FreeBlockHeader* b, int newLen)
{
  // The free part keeps its address, and so its links and the rover stay valid: from 512 bytes
  // with newLen 128 the caller gets lo + 384, and the free part shrinks to 384.
  char* lo = asBytes(b);
  int freeLen = b->hdr.getLen();
  BlockWord* freeTrailerP = wordAt(lo + freeLen - 4);
  int remainingFreeLen = freeLen - newLen;
  ASSERT((newLen & (8 - 1)) == 0);
  ASSERT(freeLen == freeTrailerP->getLen());
  ASSERT(remainingFreeLen >= smallestFreeBlock);
  markBlock(lo, remainingFreeLen, false);
  markBlock(lo + remainingFreeLen, newLen, true);
  return lo + remainingFreeLen;
}

void StoragePool::addToFree(char* blk, FreeBlockHeader* listHead)
{
  char* bigP = asBytes(bigFreeBlock());
  char* merged = blk;
  int len = wordAt(blk)->getLen();
  // Reading just below blk works even for a region's first block: the last word of the start
  // delimiter lies there, marked in use, and stops the merge.
  BlockWord* belowTrailerP = wordAt(blk - 4);
  char* below = blk - belowTrailerP->getLen();
  // The big free block is left out of merges because it sits on its own list and outside
  // totalFreeBytes. A free lower neighbour grows in place and keeps its links. Freeing 96 bytes
  // between free blocks of 64 and 128 gives first 160, then 288 once the upper one is unlinked.
  if (!belowTrailerP->isInUse() && below != bigP) {
    ASSERT(!wordAt(below)->isInUse());
    ASSERT(wordAt(below)->getLen() == belowTrailerP->getLen());
    len += belowTrailerP->getLen();
    markBlock(below, len, false);
    merged = below;
    nMergePrior++;
  } else {
    ASSERT(len >= smallestFreeBlock);
    linkFreeFront(listHead, asFree(blk));
  }
  char* above = merged + len;
  if (!wordAt(above)->isInUse() && above != bigP) {
    int aboveLen = wordAt(above)->getLen();
    ASSERT(wordAt(above + aboveLen - 4)->getLen() == aboveLen);
    FreeBlockHeader* a = asFree(above);
    if (startScanP == a)
      startScanP = a->nextFreeP;
    unlinkFree(a);
    len += aboveLen;
    markBlock(merged, len, false);
    nMergeNext++;
  }
  // Keeps the hint at least as large as the longest free-list block; a new region goes to the big
  // list and does not count.
  if (listHead == &freeListHead.blk && len > largestFreeBlockHint)
    largestFreeBlockHint = len;
}

Errno StoragePool::addRegion(int minBytes)
{
  ASSERT(bigFreeBlockHead.blk.nextFreeP == &bigFreeBlockHead.blk);
  int len = 0;
  // Room for the delimiters and for aligning the first block.
  char* piece = allocatorP->assignFromPool(minBytes + RegionOverhead + 8, &len);
  if (piece == nullptr)
    return E_NOMEM;
  addToFree(formatRegion(piece, len), &bigFreeBlockHead.blk);
  return E_OK;
}

char* StoragePool::formatRegion(char* piece, int len)
{
  ASSERT(((uintptr_t)piece & 3) == 0);
  // The first block must start 4 past a multiple of 8.
  char* start = piece;
  while ((((uintptr_t)start + sizeof(RegionDelimiter)) & 7) != 4)
    start += 4;
  // With 8-byte pointers a delimiter is 24 bytes, so a piece aligned to 8 loses its first 4 bytes.
  // For len 131072 that leaves rest 131068, and freeLen is 131020 rounded down to 131016; the last
  // 4 bytes of the piece stay unused.
  int rest = (int)(piece + len - start);
  int freeLen = (rest - RegionOverhead) & ~7;
  ASSERT(freeLen >= smallestFreeBlock);
  auto* startDelim = reinterpret_cast<RegionDelimiter*>(start);
  char* freeP = start + sizeof(RegionDelimiter);
  auto* endDelim = reinterpret_cast<RegionDelimiter*>(freeP + freeLen);
  for (RegionDelimiter* d : {startDelim, endDelim}) {
    d->w0.set(sizeof(RegionDelimiter), true, poolId);
    d->regionLen = freeLen + RegionOverhead;
    d->unused = 0;
    d->w3 = d->w0;
  }
  startDelim->linkP = endDelim;
  endDelim->linkP = nullptr;
  if (lastRegionP)
    lastRegionP->linkP = startDelim;
  else
    firstRegionP = startDelim;
  lastRegionP = endDelim;
  bytesCommitted += len;
  bytesInUse += RegionOverhead;
  TRACE_X(TRACE_MALLOC, 2, HOOK_POOL_REGION, "formatRegion: pool %d piece 0x%lX len %d free %d\n",
          poolId, (unsigned long)piece, len, freeLen);
  markBlock(freeP, freeLen, false);
  return freeP;
}

void StoragePool::shFree(void* p, MallocUse use)
{
  if (p == nullptr)
    return;
  if (mutex.kAcquire() != E_OK)
    return;   // the daemon is dying: the block stays allocated
  nFrees++;
  ASSERT(use >= 0 && use < NumMallocUses);
  char* blk = asBytes(p) - PoolBlockHeaderLen;
  MemBlockHeader* h = memHdrOf(blk);
  if (h->headerMagic != MemHeaderMagic)
    corrupted("Attempt to delete an object whose header has been corrupted",
              __LINE__);
  BlockWord* thisHeaderP = wordAt(blk);
  ASSERT(thisHeaderP->isInUse());
  ASSERT(thisHeaderP->getPoolId() == poolId);
  int thisLen = thisHeaderP->getLen();
  // The length is used to find the last word only after the header's magic, flag and pool id have
  // passed; both words must agree before any merging.
  BlockWord* thisTrailerP = wordAt(blk + thisLen - 4);
  ASSERT(thisTrailerP->isInUse());
  ASSERT(thisTrailerP->getPoolId() == poolId);
  ASSERT(thisLen == thisTrailerP->getLen());
  if (trailerOf(h)->trailerMagic != MemTrailerMagic)
    corrupted("Attempt to delete an object at whose trailer has been corrupted",
              __LINE__);
  // Must precede the fill, which overwrites the header that unlinkAlloc works on. The fill spares
  // the first and last words, 4 bytes each, hence thisLen - 8.
  unlinkAlloc(h);
  std::memset(blk + 4, MemFreeFill, thisLen - 8);
  markBlock(blk, thisLen, false);
  totalFreeBytes += thisLen;
  addToFree(blk, &freeListHead.blk);
  bytesInUse -= thisLen;
  bytesInUseBy[use] -= thisLen;
  TRACE_X(TRACE_MALLOC, 1, HOOK_POOL_FREE, "shFree: pool %d 0x%lX len %d use %d\n", poolId,
          (unsigned long)p, thisLen, (int)use);
  mutex.release();
}
