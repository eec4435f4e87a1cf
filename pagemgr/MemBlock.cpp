// Allocated lists of the storage pools and the daemon heap: linking,
// validation and collection for listing.  Callers hold the owner's mutex.
#include "pagemgr/MemBlock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger/Assert.h"
#include "pagemgr/NewDebug.h"
#include "tasking/ThMutex.h"

void initAllocList(AllocListHead* head)
{
  std::memset(head, 0, sizeof(*head));
  head->hdr.nextBlockP = &head->hdr;
  head->hdr.prevBlockP = &head->hdr;
  head->hdr.headerMagic = MemHeaderMagic;
  head->trailer.trailerMagic = MemTrailerMagic;
}

bool allocListEmpty(AllocListHead* head)
{
  return head->hdr.nextBlockP == &head->hdr;
}

void linkAllocFront(AllocListHead* head, MemBlockHeader* blk)
{
  MemBlockHeader* first = head->hdr.nextBlockP;
  blk->nextBlockP = first;
  blk->prevBlockP = &head->hdr;
  first->prevBlockP = blk;
  head->hdr.nextBlockP = blk;
}

void unlinkAlloc(MemBlockHeader* blk)
{
  blk->prevBlockP->nextBlockP = blk->nextBlockP;
  blk->nextBlockP->prevBlockP = blk->prevBlockP;
  // Pointing to itself keeps a stray second unlink harmless.
  blk->nextBlockP = blk;
  blk->prevBlockP = blk;
}

void formatLiveBlock(MemBlockHeader* blk, uint32_t n, const char* name)
{
  blk->nameP = name;
  blk->nBytes = n;
  blk->headerMagic = MemHeaderMagic;
  std::memset(blk->payload(), MemAllocFill, n);
  MemBlockTrailer* t = trailerOf(blk);
  t->trailerMagic = MemTrailerMagic;
  t->nBytes = n;
}

void spliceAllocList(AllocListHead* transHdr, AllocListHead* permHdr)
{
  MemBlockHeader* lastTransP = transHdr->hdr.prevBlockP;
  if (allocListEmpty(transHdr)) {
    ASSERT(lastTransP == &transHdr->hdr);
    return;
  }
  ASSERT(lastTransP != &transHdr->hdr);
  MemBlockHeader* firstTransP = transHdr->hdr.nextBlockP;
  MemBlockHeader* firstPermP = permHdr->hdr.nextBlockP;
  lastTransP->nextBlockP = firstPermP;
  firstPermP->prevBlockP = lastTransP;
  permHdr->hdr.nextBlockP = firstTransP;
  firstTransP->prevBlockP = &permHdr->hdr;
  transHdr->hdr.nextBlockP = &transHdr->hdr;
  transHdr->hdr.prevBlockP = &transHdr->hdr;
}

#ifndef KARV_KERNEL
// The module's build only links and unlinks blocks: validating and listing
// them is the daemon's.

// Reports the first bad block of a list and fails the assertion.  The
// owner's mutex is released first: the report and the assertion allocate
// from the heap, whose mutex this may be.
[[noreturn]] static void validationError(NotGlobalMutexClass* heldMutex, MemBlockHeader* blk,
                                         MemBlockHeader* prevP,
                                         const char* what, bool trailerKnown)
{
  heldMutex->release();
  unsigned long b = (unsigned long)blk;
  unsigned long next = (unsigned long)blk->nextBlockP;
  unsigned long prev = (unsigned long)blk->prevBlockP;
  std::fprintf(stderr, "Dump of memory block in error at 0x%lX: %s\n", b, what);
  std::fprintf(stderr,
               "  nextBlockP 0x%lX (0x%lX) prevBlockP 0x%lX (0x%lX) "
               "(prevP was 0x%lX) payload 0x%lX\n",
               next, next, prev, prev, (unsigned long)prevP,
               (unsigned long)blk->payload());
  TraceMemory("block hdr", blk, -32, 128);
  if (trailerKnown)
    TraceMemory("trailer", trailerOf(blk), -32, 128);
  TraceMemory("prev block", prevP, -32, 128);
  if (prevP->headerMagic == MemHeaderMagic)
    TraceMemory("prev trailer", trailerOf(prevP), -32, 128);
  logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr,
                  "newDebug validation error");
}

void validateAllocList(AllocListHead* head, NotGlobalMutexClass* heldMutex, int* countP,
                       int* bytesP, const char* badPrevFormat)
{
  int count = 0, bytes = 0;
  MemBlockHeader* prevP = &head->hdr;
  for (MemBlockHeader* b = head->hdr.nextBlockP; b != &head->hdr;
       prevP = b, b = b->nextBlockP) {
    if (b->prevBlockP != prevP) {
      char text[200];
      std::snprintf(text, sizeof(text), badPrevFormat, (unsigned long)b,
                    (unsigned long)b->prevBlockP, (unsigned long)b->prevBlockP,
                    (unsigned long)prevP);
      validationError(heldMutex, b, prevP, text, false);
    }
    if (b->headerMagic != MemHeaderMagic)
      validationError(heldMutex, b, prevP, "Bad header magic number", false);
    MemBlockTrailer* t = trailerOf(b);
    if (t->trailerMagic != MemTrailerMagic || t->nBytes != b->nBytes)
      validationError(heldMutex, b, prevP, "Bad trailer", true);
    count++;
    bytes += b->nBytes;
  }
  *countP = count;
  *bytesP = bytes;
}

int collectAllocList(AllocListHead* head, UndeletedBlock* out, int max)
{
  int n = 0;
  for (MemBlockHeader* b = head->hdr.nextBlockP; b != &head->hdr;
       b = b->nextBlockP, n++)
    if (n < max)
      out[n] = UndeletedBlock{b->nBytes, b->payload(), b->nameP};
  return n;
}

void listUndeletedBlocks(AllocListHead* head, NotGlobalMutexClass* mutex,
                         void (*printOne)(const UndeletedBlock& b))
{
  // The list is copied under the mutex and printed after releasing it: the
  // printing may go to a slow console, and holding the mutex meanwhile would
  // stall every allocation of the owner.  The copy comes from malloc, since
  // a heap allocation would need the heap's own mutex.
  int max = 64;
  for (;;) {
    UndeletedBlock* copy =
        static_cast<UndeletedBlock*>(std::malloc(max * sizeof(UndeletedBlock)));
    if (copy == nullptr)
      return;
    if (mutex->kAcquire() != E_OK) {
      std::free(copy);
      return;
    }
    int n = collectAllocList(head, copy, max);
    mutex->release();
    if (n <= max) {
      for (int i = 0; i < n; i++)
        printOne(copy[i]);
      std::free(copy);
      return;
    }
    std::free(copy);
    max = n + n / 4;
  }
}
#endif
