// The page pool's memory: mapping and locking it at fixed addresses, cutting
// it into 1 MB primary descriptors, and splitting and joining descriptors as
// buddies on the free lists of the general and the no-steal partition.
#include <cerrno>

#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "logger/Assert.h"
#include "tasking/Trace.h"

namespace {

// 64 MB, the most that one mapPrivate and lockMemory pair covers.
const long MaxMapChunk = 67108864;

// Meaningful only for a link inside a descriptor, not for a list head, so a list must be known to
// be non-empty first.
cxiMemoryDesc_t* descOfInactive(DLink_t* l) { return DLINK_OWNER(l, cxiMemoryDesc_t, inactive); }

// A free neighbour on the ring that is desc's buddy, or none.
cxiMemoryDesc_t* freeBuddyOf(cxiMemoryDesc_t* descP, cxiMemoryDesc_t* n)
{
  // A ring of one leads back to descP itself, and a self-linked inactive means the neighbour is on
  // no list and so in use.
  if (n == descP || n->inactive.isEmpty() || !areBuddies(descP, n))
    return nullptr;
  return n;
}

}  // namespace

Errno AllocSharedMemoryStruct(cxiMemoryMapping_t* mappings, cxiMemoryMapping_t** entryP)
{
  for (int i = 0; i < MAX_MEMORY_MAPPINGS; i++) {
    if (IsMemoryMappingFree(&mappings[i])) {
      mappings[i].address = 0;
      mappings[i].size = 0;
      mappings[i].index = int16_t(i);
      *entryP = &mappings[i];
      return E_OK;
    }
  }
  // *entryP is left as it was.
  return E_NOSPC;
}

char* cxiMapMemoryDesc(const cxiMemoryMapping_t* mappings, cxiMemoryDesc_t* descP)
{
  ASSERT(descP->vindex < 8);
  const cxiMemoryMapping_t& m = mappings[descP->vindex];
  // The size stays 0 until allocatePoolMemory adds the first chunk, which it does before it cuts
  // descriptors.
  ASSERT(m.size != 0);
  return reinterpret_cast<char*>(m.address + descP->offset);
}

// Extends the pool upward from currentMapBoundary and returns the KB actually cut into
// descriptors, which can be less than asked when address room, mapping entries or descriptor
// records run out. One mapping entry serves the whole call: 100 MB is mapped as 64 MB and 36 MB,
// the second chunk's descriptors starting at offset 64 MB.
int PageAllocator::allocatePoolMemory(int kbytes, int descBytes, int index)
{
  long long want = (long long)kbytes * 1024;
  long long room = (long long)(upperMapBoundary - currentMapBoundary);
  if (want > room)
    want = room;
  long long total = 0, offsetInMapping = 0;
  cxiMemoryMapping_t* entryP = nullptr;
  while (want >= descBytes) {
    if (entryP == nullptr) {
      if (AllocSharedMemoryStruct(mappingsP, &entryP) != E_OK)
        break;
      entryP->address = currentMapBoundary;
    }
    long chunk = want > MaxMapChunk ? MaxMapChunk : long(want);
    ASSERT(chunk % 1024 == 0);
    Errno err = PoolPlatformP->mapPrivate(currentMapBoundary, chunk);
    ASSERT(err == E_OK);
    if (PoolPlatformP->lockMemory(reinterpret_cast<void*>(currentMapBoundary), chunk) != 0)
      PoolPlatformP->pinFailed();
    currentMapBoundary += chunk;
    entryP->size += uint32_t(chunk / 1024);
    long long used = chunk;
    err = assignDescMemory(descBytes, index, entryP->index, offsetInMapping, &used);
    total += used;
    want -= used;
    offsetInMapping += used;
    if (err != E_OK)
      break;
  }
  ASSERT(total % 1024 == 0);
  TRACE_X(TRACE_PGALLOC, 1, 0x30712001, "allocatePoolMemory: %d KB asked, %lld KB cut\n",
          kbytes, total / 1024);
  return int(total / 1024);
}

static void linkIntoRingAfter(cxiMemoryDesc_t* newP, cxiMemoryDesc_t* afterP)
{
  newP->sibling.insertAfter(&afterP->sibling);
}

// On return *bytes holds what was really cut, also on E_NOMEM, so the caller can count a partial
// result.
Errno PageAllocator::assignDescMemory(int descBytes, int index, int vindex, long long offset,
                                      long long* bytes)
{
  ASSERT(descBytes % 1024 == 0);
  long long remaining = *bytes, cut = 0;
  Errno err = E_OK;
  while (remaining >= descBytes) {
    void* obj = nullptr;
    if (descSubpool.spAllocE(&obj) != E_OK) {
      err = E_NOMEM;
      break;
    }
    auto* d = static_cast<cxiMemoryDesc_t*>(obj);
    d->vindex = uint8_t(vindex);
    d->offset = uint32_t(offset);
    d->klength = uint16_t(descBytes / 1024);
    d->buddyNum = uint8_t(nextPrimaryBuddyNum);
    // Primaries are numbered 18 apart (1, 19, ... 235, then 1 again). Eight splits from 1 MB to 4
    // KB raise a number by at most 16, so the pieces of a primary stay in its own range and
    // neighbouring primaries never look like buddies.
    nextPrimaryBuddyNum = nextPrimaryBuddyNum + 36 <= 255 ? nextPrimaryBuddyNum + 18 : 1;
    d->bufP = nullptr;
    d->inactive.init();
    d->sibling.init();
    d->inactive.addMostRecent(&inactiveList[index]);
    if (headDescP == nullptr)
      headDescP = d;
    else
      linkIntoRingAfter(d, headDescP->prevInRing());
    // New memory lies above the old in the pool, so appending at the ring's tail keeps address
    // order.
    remaining -= descBytes;
    offset += descBytes;
    cut += descBytes;
  }
  *bytes = cut;
  return err;
}

// Takes the smallest free piece that is large enough and halves it down to the wanted class, or
// returns null when the chosen partition has none. Asked for 4 KB with only 32 KB free, it puts
// upper halves of 16, 8 and 4 KB on their lists and returns the lowest 4 KB.
cxiMemoryDesc_t* PageAllocator::getInactiveDesc(int index, unsigned int noSteal)
{
  DLink_t* lists = noSteal ? noStealList : inactiveList;
  int i = index;
  while (i < NumSizeClasses && lists[i].isEmpty())
    i++;
  if (i >= NumSizeClasses)
    return nullptr;
  cxiMemoryDesc_t* descP = descOfInactive(lists[i].prev);
  descP->inactive.unlink();
  // putInactiveDesc joins buddies as soon as both are free, so a piece from a free list should
  // have no free buddy left.
  ASSERT(freeBuddyOf(descP, descP->nextInRing()) == 0);
  ASSERT(freeBuddyOf(descP, descP->prevInRing()) == 0);
  while (i > index) {
    i--;
    splitDesc(descP, IndexToAllocSize(i), 1);
    // splitDesc has linked the new half to descP's own inactive link. Unlinking it also leaves
    // descP self-linked, as the next split asserts.
    cxiMemoryDesc_t* upperP = descOfInactive(descP->inactive.next);
    upperP->inactive.unlink();
    upperP->inactive.addMostRecent(&lists[i]);
  }
  ASSERT(descP == nullptr || descP->bufP == nullptr);
  TRACE_X(TRACE_PGALLOC, 4, 0x30712005, "getInactiveDesc: index %d noSteal %u -> 0x%lX\n", index,
          noSteal, (unsigned long)descP);
  return descP;
}

// Joins the piece with its free buddy as long as there is one, then lists the result. The
// descriptor passed in may be the one a join frees, so callers must go on with the returned one.
cxiMemoryDesc_t* PageAllocator::putInactiveDesc(cxiMemoryDesc_t* descP, unsigned int noSteal)
{
  ASSERT(descP->inactive.isEmpty() == 1);
  ASSERT(descP->bufP == nullptr);
  for (;;) {
    // Address order in the ring means that a buddy can only be a direct neighbour.
    cxiMemoryDesc_t* b = freeBuddyOf(descP, descP->nextInRing());
    if (b == nullptr)
      b = freeBuddyOf(descP, descP->prevInRing());
    if (b == nullptr)
      break;
    ASSERT(b->bufP == nullptr);
    b->inactive.unlink();
    descP = joinDesc(descP, b);
    ASSERT(descP != nullptr);
  }
  int descBytes = descP->bytes(), index = 0;
  AllocSizeToIndex(&descBytes, &index);
  ASSERT(descBytes == descP->klength * 1024);
  descP->inactive.addMostRecent(noSteal ? &noStealList[index] : &inactiveList[index]);
  TRACE_X(TRACE_PGALLOC, 4, 0x30712006, "putInactiveDesc: 0x%lX %d KB noSteal %u\n",
          (unsigned long)descP, descP->klength, noSteal);
  return descP;
}

// headP keeps the lower half. Halves of number b get b+1 and b+2: 1 gives 2 and 3, and splitting
// those gives 3, 4, 4, 5, so the two middle quarters, though adjacent, are not taken for buddies.
cxiMemoryDesc_t* PageAllocator::splitDesc(cxiMemoryDesc_t* headP, int halfBytes,
                                          unsigned int linkNew)
{
  ASSERT(headP != nullptr && headP->inactive.isEmpty() == 1 && headP->bufP == nullptr);
  ASSERT((headP->klength * 1024 / 2) == halfBytes);
  ASSERT(halfBytes % 1024 == 0);
  void* obj = nullptr;
  descSubpool.spAllocE(&obj);
  auto* descP = static_cast<cxiMemoryDesc_t*>(obj);
  ASSERT(descP != NULL);
  int b = headP->buddyNum;
  descP->vindex = headP->vindex;
  descP->klength = uint16_t(halfBytes / 1024);
  descP->offset = headP->offset + uint32_t(halfBytes);
  descP->bufP = nullptr;
  descP->buddyNum = uint8_t(nextBuddyNum(nextBuddyNum(b)));
  descP->inactive.init();
  headP->klength = uint16_t(halfBytes / 1024);
  headP->buddyNum = uint8_t(nextBuddyNum(b));
  linkIntoRingAfter(descP, headP);
  if (linkNew)
    descP->inactive.insertAfter(&headP->inactive);
  return headP;
}

// Undoes splitDesc: the lower descriptor survives with double length and the number before its
// own, so 3 and 4 become 2 again. Both must be off the free lists, as the lower one's links are
// not touched here.
cxiMemoryDesc_t* PageAllocator::joinDesc(cxiMemoryDesc_t* a, cxiMemoryDesc_t* b)
{
  ASSERT(a->bufP == nullptr && b->bufP == nullptr);
  ASSERT(areBuddies(a, b) == 1);
  cxiMemoryDesc_t* lower = a->offset < b->offset ? a : b;
  cxiMemoryDesc_t* upper = lower == a ? b : a;
  ASSERT(upper->buddyNum == lower->buddyNum + 1);
  lower->klength = uint16_t(lower->klength * 2);
  int n = lower->buddyNum - 1;
  lower->buddyNum = uint8_t(n <= 0 ? 255 : n);
  freeDesc(upper);
  return lower;
}

void PageAllocator::freeDesc(cxiMemoryDesc_t* descP)
{
  ASSERT(descP->bufP == nullptr);
  if (!descP->inactive.isEmpty())
    descP->inactive.unlink();
  // The head moves on before the unlink, after which nextInRing would return descP itself.
  if (headDescP == descP)
    headDescP = descP->sibling.isEmpty() ? nullptr : descP->nextInRing();
  descP->sibling.unlink();
  descSubpool.spFree(descP);
}

// descP must be on no free list, since its inactive link is reused for outsideList without an
// unlink. It stays in the ring of all descriptors.
void PageAllocator::cxiPutUnuseableDesc(cxiMemoryDesc_t* descP)
{
  PoolPlatformP->unlockMemory(cxiMapMemoryDesc(mappingsP, descP), descP->bytes());
  descP->inactive.addMostRecent(&outsideList);
}
