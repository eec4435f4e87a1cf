// Prefetch request records and their ordered lists; built into the daemon
// and the kernel module (the records live in the shared segment).
#include "fs/cache/PrefetchSpec.h"

#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "logger/Assert.h"
#ifdef KARV_KERNEL
#include "pagemgr/KernelPool.h"
#else
#include "pagemgr/SharedAlloc.h"
#endif

namespace {
constexpr int PSPEC_DURATION = 3, PSPEC_USE = 0;

// Returns a reference into GlobalFS, so that assigning to freeList() changes the shared list head
// itself.
PrefetchSpec*& freeList() { return *reinterpret_cast<PrefetchSpec**>(&gblFS()->freePrefetchReqP); }

void* poolAlloc()
{
#ifdef KARV_KERNEL
  int err = 0;
  return kShAlloc(sizeof(PrefetchSpec), PSPEC_DURATION, PSPEC_USE, "PrefetchSpec", &err);
#else
  Errno err = E_OK;
  return shAlloc(sizeof(PrefetchSpec), PSPEC_DURATION, PSPEC_USE, &err, "PrefetchSpec");
#endif
}
}  // namespace

// Takes the most recently freed record first. The record is zeroed in either case, because a
// recycled one still carries its old key, flags and links. On failure the caller's pointer is set
// to null.
Errno PrefetchSpec::allocPrefetchSpecM(PrefetchSpec** specPP)
{
  PrefetchSpec* p = freeList();
  if (p != nullptr)
    freeList() = p->nextP;
  else
    p = static_cast<PrefetchSpec*>(poolAlloc());
  *specPP = p;
  if (p == nullptr)
    return E_NOMEM;
  *p = PrefetchSpec{};
  return E_OK;
}

// The record must already be off its request list, since nextP is reused here as the free-list
// link.
void PrefetchSpec::deallocPrefetchSpecM()
{
  prevP = nullptr;
  nextP = freeList();
  freeList() = this;
}

void PrefetchSpecList::preEnqueueM(PrefetchSpec* specP)
{
  uint32_t key = specP->lastRefNum;
  preNElements++;
  // Appending is the usual case, and it places an equal key behind those that came before. For
  // keys 5, 8, 8 a new 8 goes last, while a 7 is inserted between 5 and the first 8.
  if (preTailP == nullptr || key >= preTailP->lastRefNum) {
    specP->nextP = nullptr;
    specP->prevP = preTailP;
    if (preTailP)
      preTailP->nextP = specP;
    else
      preHeadP = specP;
    preTailP = specP;
    return;
  }
  PrefetchSpec* at = preHeadP;
  if (key >= at->lastRefNum) {
    ASSERT_TEXT(preNElements > 2, "preNElements >= 2");
    // The loop needs no null check: the key is smaller than the tail's, so it stops at the tail at
    // the latest.
    while (at->lastRefNum <= key)
      at = at->nextP;
  }
  // In front of the first record with a greater key.
  specP->nextP = at;
  specP->prevP = at->prevP;
  if (at->prevP)
    at->prevP->nextP = specP;
  else
    preHeadP = specP;
  at->prevP = specP;
}

// The record must be on this very list, as the head, tail and count of this list are adjusted. It
// is not freed; the caller owns it afterwards.
void PrefetchSpecList::preRemoveM(PrefetchSpec* specP)
{
  if (specP->prevP)
    specP->prevP->nextP = specP->nextP;
  else
    preHeadP = specP->nextP;
  if (specP->nextP)
    specP->nextP->prevP = specP->prevP;
  else
    preTailP = specP->prevP;
  specP->nextP = specP->prevP = nullptr;
  preNElements--;
}

PrefetchSpec* PrefetchSpecList::preDequeueM()
{
  PrefetchSpec* p = preHeadP;
  if (p)
    preRemoveM(p);
  return p;
}

PrefetchSpec* PrefetchSpecList::preFindBlockM(long long blk) const
{
  for (PrefetchSpec* p = preHeadP; p; p = p->nextP)
    if (p->blk == blk)
      return p;
  return nullptr;
}

PrefetchSpec* PrefetchSpecList::preFindAndRemoveM(long long blk, int offset, int len)
{
  for (PrefetchSpec* p = preHeadP; p; p = p->nextP)
    if (p->blk == blk && p->offset == offset && p->len == len) {
      preRemoveM(p);
      return p;
    }
  return nullptr;
}

void PrefetchSpecList::preRemoveAllM()
{
  while (PrefetchSpec* p = preDequeueM())
    p->deallocPrefetchSpecM();
}

// --- Requests of an instance ---

void OpenInstance::queueDSPrefetchesM()
{
  int s = pre.prefetchStrategy;
  if (s == preNone || s == preUserDefined)
    return;
  const int bs = ofP->metadata.dataBytesPerFileBlock;
  const int cap = pre.nBuffersCouldUse < MAX_QUEUED_DS_PREFETCHES ? pre.nBuffersCouldUse
                                                                  : MAX_QUEUED_DS_PREFETCHES;
  // Requests already handed out but not yet released count against the cap too. With
  // nBuffersCouldUse 3, one pending and one in the release list, a single new request is queued.
  int n = pendingPrefetchList.getNPrefetchSpecs() + pendingReleaseList.getNPrefetchSpecs();
  while (n < cap) {
    long long offset = 0, block = 0;
    int blockOffset = 0, nBytes = 0, version = 0;
    if (pre.nextPrefetchCursorM(bs, &offset, &block, &blockOffset, &nBytes, &version, this))
      return;
    // The cursor has already moved on, so skipping a passed position still makes progress.
    if (pre.prefetchInPastM(offset, block, this))
      continue;
    PrefetchSpec* specP = nullptr;
    if (PrefetchSpec::allocPrefetchSpecM(&specP) != E_OK)
      return;
    // Whole blocks are requested, even if the cursor returned a shorter piece. lastRefNum stays 0,
    // so these records keep the order in which the cursor produced them.
    specP->blk = block;
    specP->len = bs;
    prefetchRequested = 1;
    pendingPrefetchList.preEnqueueM(specP);
    n++;
  }
}

void OpenInstance::clearDSPrefetchesM()
{
  pendingPrefetchList.preRemoveAllM();
  pendingReleaseList.preRemoveAllM();
}

void OpenInstance::dequeueDSPrefetchesM(long long blk)
{
  // The inner loop repeats until no match is left, because a block can have several requests on
  // either list.
  for (PrefetchSpecList* l : {&pendingPrefetchList, &pendingReleaseList})
    while (PrefetchSpec* p = l->preFindBlockM(blk)) {
      l->preRemoveM(p);
      p->deallocPrefetchSpecM();
    }
}
