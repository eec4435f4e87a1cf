// Plates, holes and the done list of one disk of a defragmentation pass:
// the pools, the four lists, the plate and hole operations that the
// fragment analysis uses, and the consistency checks of the lists.
#include "defrag/DefragPerDisk.h"

#include <new>

#include "cfgmgr/CmdOutput.h"
#include "tasking/DebugOutput.h"

// Keeps the working set that the fragment analysis consults. A plate is one pool object in two
// lists, by block number in plates and by free subblocks in fulls, while its holes are listed by
// length. insertPlate builds all this from a free mask, updatePlate rebuilds it, and removePlate
// takes it apart and leaves a done entry. Objects leave their lists before they return to their
// pools, and the check functions compare the counts that follow from this.
int countFree(uint32_t mask) { return __builtin_popcount(mask); }

template <>
blockObj*& objPool<blockObj>::link(blockObj* o)
{
  return o->poolNext;
}
// The pool chain and a plate's hole chain share next, so a hole must be unlinked from its plate
// before it is freed.
template <>
fragmHole*& objPool<fragmHole>::link(fragmHole* o)
{
  return o->next;
}
// The same link chains free entries in the pool and used ones by age, so an entry must leave the
// age chain before it is freed.
template <>
doneObj*& objPool<doneObj>::link(doneObj* o)
{
  return o->link;
}

// Frees the objects from last to first, so that the first alloc returns array[0], and thereby
// brings nFree up to n. Without memory the chain stays empty, alloc returns null and valid()
// reports it.
template <class T>
objPool<T>::objPool(int n) : nObjects(n)
{
  array = new (std::nothrow) T[n > 0 ? n : 1]();
  if (array == nullptr)
    return;
  for (int i = n - 1; i >= 0; i--)
    free(&array[i]);
}

template <class T>
T* objPool<T>::alloc()
{
  T* o = freeChain;
  if (o == nullptr)
    return nullptr;
  // The link must be read before the reset below clears it.
  freeChain = link(o);
  nFree--;
  *o = T();
  return o;
}

template <class T>
void objPool<T>::free(T* o)
{
  if (o == nullptr)
    return;
  link(o) = freeChain;
  freeChain = o;
  nFree++;
}

template <class T>
int objPool<T>::cntFree() const
{
  int n = 0;
  // The bound ends the count at nObjects + 1 if the chain loops, which then shows as a mismatch
  // with nFree.
  for (T* o = freeChain; o != nullptr && n <= nObjects; o = link(o))
    n++;
  return n;
}

template class objPool<blockObj>;
template class objPool<fragmHole>;
template class objPool<doneObj>;

int doneBase::insertAge(doneObj* o)
{
  if (o == nullptr)
    return -2;
  if (oldest != nullptr && newest == nullptr)
    return -1;
  o->link = nullptr;
  if (newest != nullptr)
    newest->link = o;
  else
    oldest = o;
  newest = o;
  return 0;
}

doneObj* doneBase::deleteAge()
{
  doneObj* o = oldest;
  if (o == nullptr) {
    dcprintf(dsock, "AgeList is empty");
    return nullptr;
  }
  oldest = o->link;
  if (oldest == nullptr)
    newest = nullptr;
  return o;
}

// ---- items and their displays

int blockObj::display() const
{
  dcprintf(dsock, "(%d %d) ", (int)blockNum, (int)nUsed);
  if (nHoles > 0) {
    dcprintf(dsock, "nHoles %d: ", (int)nHoles);
    for (fragmHole* h = firstHole; h != nullptr; h = h->next)
      h->display();
  }
  return 0;
}

int fragmHole::display() const
{
  dcprintf(dsock, "[%d %d %d] ", plate != nullptr ? (int)plate->blockNum : -1, first, length);
  return 0;
}

int doneObj::display() const
{
  dcprintf(dsock, "(%d) ", (int)blockNum);
  return 0;
}

void blockObj::insertHole(fragmHole* h)
{
  h->next = firstHole;
  firstHole = h;
  nHoles++;
}

// Cuts the free mask into its longest runs of one bits: 0x0F000003 gives a hole at 4 of length 4
// and one at 30 of length 2, the latter first in the chain. Earlier holes must already be removed,
// as the chain is simply reset. If the pool or the list runs out, the plate keeps the holes made
// so far, and their count is returned.
int blockObj::initHoles(queue_collection* holeL, holeBase* pool)
{
  nHoles = 0;
  firstHole = nullptr;
  int made = 0;
  for (int s = 0; s < 32;) {
    if (!(freeMask & (0x80000000u >> s))) {
      s++;
      continue;
    }
    int start = s;
    while (s < 32 && (freeMask & (0x80000000u >> s)))
      s++;
    fragmHole* h = pool->alloc();
    if (h == nullptr)
      return made;
    *h = fragmHole{start, s - start, this, nullptr};
    if (holeL->insert_tail(h->length, h) != QC_OK) {
      pool->free(h);
      return made;
    }
    insertHole(h);
    made++;
  }
  return made;
}

int blockObj::searchHole(fragmHole* h) const
{
  for (fragmHole* p = firstHole; p != nullptr; p = p->next)
    if (p == h)
      return 0;
  return 1;
}

// Returns 1 and changes nothing when h is not a hole of this plate. Otherwise h is freed, and the
// caller must not use it again.
int blockObj::removeHole(queue_collection* holeL, holeBase* pool, fragmHole* h)
{
  fragmHole** pp = &firstHole;
  while (*pp != nullptr && *pp != h)
    pp = &(*pp)->next;
  if (*pp == nullptr)
    return 1;
  *pp = h->next;
  int r = holeL->delete_item(h->length, h) == QC_OK ? 0 : 1;
  pool->free(h);
  nHoles--;
  return r;
}

int blockObj::removeAllHoles(queue_collection* holeL, holeBase* pool)
{
  int n = 0;
  while (firstHole != nullptr) {
    fragmHole* h = firstHole;
    // A hole missing from the list ends the removal, with it and the remaining holes still on the
    // plate.
    if (holeL->delete_item(h->length, h) != QC_OK)
      return n;
    firstHole = h->next;
    pool->free(h);
    nHoles--;
    n++;
  }
  return n;
}

// ---- the lists

int blockList::search_df(void* item, void* key)
{
  return static_cast<blockObj*>(item)->blockNum == static_cast<blockObj*>(key)->blockNum;
}
int blockList::display_df(void* item) { return static_cast<blockObj*>(item)->display(); }
int fullList::search_df(void* item, void* key)
{
  return static_cast<blockObj*>(item)->blockNum == static_cast<blockObj*>(key)->blockNum;
}
int fullList::display_df(void* item) { return static_cast<blockObj*>(item)->display(); }

// Queue q holds the plates with q free subblocks, except that queue 15 takes 15 and more, so the
// lowest filled queue has the fullest plate. Without plates the result is 16.
int fullList::fullest_plate()
{
  for (int q = 0; q < nQueues; q++)
    if (queues[q].head != nullptr)
      return q;
  return nQueues;
}

int holeList::search_df(void* item, void* key)
{
  auto* a = static_cast<fragmHole*>(item);
  auto* b = static_cast<fragmHole*>(key);
  return a->first == b->first && a->length == b->length && a->plate == b->plate;
}
int holeList::display_df(void* item) { return static_cast<fragmHole*>(item)->display(); }
int donePlateList::search_df(void* item, void* key)
{
  return static_cast<doneObj*>(item)->blockNum == *static_cast<uint32_t*>(key);
}
int donePlateList::display_df(void* item) { return static_cast<doneObj*>(item)->display(); }

// ---- the disk's state

namespace {
int doneCount(int nPlates)
{
  int n = 128 * nPlates;
  return n > 16384 ? 16384 : n;
}
}  // namespace

// Sixteen holes a plate suffice for any mask, since 32 subblocks alternating between free and used
// have 16 free runs.
defragDataPerDisk::defragDataPerDisk(int np, int d)
    : diskIndex(d), nPlates(np), nHoles(16 * np), nDones(doneCount(np)), nFulls(np),
      plates(np), fulls(np), holes(16 * np), dones(doneCount(np)), blockPool(np),
      holePool(16 * np), donePool(doneCount(np))
{
}

bool defragDataPerDisk::valid() const
{
  return plates.queues != nullptr && fulls.queues != nullptr && holes.queues != nullptr &&
         dones.queues != nullptr && blockPool.array != nullptr && holePool.array != nullptr &&
         donePool.array != nullptr;
}

blockObj* defragDataPerDisk::findPlate(uint32_t blockNum)
{
  blockObj key;
  key.blockNum = blockNum;
  // The remainder keeps the key a non-negative int for large block numbers: 0x80000000 becomes 1.
  // Inserts, searches and deletes must share this formula.
  return static_cast<blockObj*>(plates.search((int)(blockNum % 0x7FFFFFFF), &key));
}

bool defragDataPerDisk::isDone(uint32_t blockNum)
{
  return dones.search((int)(blockNum % 0x7FFFFFFF), &blockNum) != nullptr;
}

// Copies number, mask and count from b, whose nUsed must agree with its mask, and derives the
// holes afresh. Returns 1 for null or an exhausted pool.
int defragDataPerDisk::insertPlate(blockObj* b)
{
  if (b == nullptr)
    return 1;
  blockObj* p = blockPool.alloc();
  if (p == nullptr)
    return 1;
  p->blockNum = b->blockNum;
  p->freeMask = b->freeMask;
  p->nUsed = b->nUsed;
  int r = plates.insert_tail((int)(p->blockNum % 0x7FFFFFFF), p);
  if (r != QC_OK) {
    blockPool.free(p);
    return r;
  }
  updateFullList(-1, p);
  p->initHoles(&holes, &holePool);
  return 0;
}

// The caller must already have taken the plate off fulls, as delete_next_item does for both
// callers; otherwise fulls would keep a pointer to a freed object.
int defragDataPerDisk::removePlate(blockObj* plate)
{
  if (plate == nullptr || plates.delete_item((int)(plate->blockNum % 0x7FFFFFFF), plate) != QC_OK)
    return 1;
  plate->removeAllHoles(&holes, &holePool);
  return updatedoneList(plate, 1);
}

int defragDataPerDisk::updatePlate(blockObj* oldP, blockObj* newP)
{
  if (oldP == nullptr || newP == nullptr)
    return 1;
  if (fulls.delete_item(SUBBLOCKS - oldP->nUsed, oldP) != QC_OK)
    return 1;
  if (plates.delete_item((int)(oldP->blockNum % 0x7FFFFFFF), oldP) != QC_OK)
    return 1;
  oldP->removeAllHoles(&holes, &holePool);
  // Freed before the insert, so that insertPlate finds an object even if the pool was empty.
  blockPool.free(oldP);
  return insertPlate(newP);
}

int defragDataPerDisk::replace_fullest_plate(blockObj* b)
{
  // Queue 0 is left out, as full plates go through retireFullPlates. If queues 1 to 15 are empty,
  // b is not inserted and the result is 1.
  for (int q = 1; q < 16; q++) {
    auto* p = static_cast<blockObj*>(fulls.delete_next_item(q));
    if (p == nullptr)
      continue;
    removePlate(p);
    insertPlate(b);
    return 0;
  }
  return 1;
}

int defragDataPerDisk::updateFullList(int oldKey, blockObj* plate)
{
  // -1 stands for a plate not yet listed; otherwise oldKey is the free count under which it was
  // inserted.
  if (oldKey != -1 && fulls.delete_item(oldKey, plate) != QC_OK)
    return 1;
  return fulls.insert_tail(SUBBLOCKS - plate->nUsed, plate);
}

int defragDataPerDisk::updateHoleList(int oldKey, fragmHole* h)
{
  if (oldKey != -1 && holes.delete_item(oldKey, h) != QC_OK)
    return 1;
  return holes.insert_tail(h->length, h);
}

int defragDataPerDisk::updatedoneList(blockObj* b, unsigned freeIt)
{
  // When the entries run out, the oldest is forgotten, and isDone no longer finds its block.
  if (donePool.nFree == 0) {
    doneObj* o = donePool.deleteAge();
    if (o != nullptr) {
      dones.delete_item((int)(o->blockNum % 0x7FFFFFFF), o);
      donePool.free(o);
    }
  }
  doneObj* d = donePool.alloc();
  if (d != nullptr) {
    d->blockNum = b->blockNum;
    dones.insert_tail((int)(d->blockNum % 0x7FFFFFFF), d);
    donePool.insertAge(d);
  }
  // Only for plates taken from blockPool; the block number has been copied by now.
  if (freeIt)
    blockPool.free(b);
  return 0;
}

// The plates without a free subblock leave for the done list.
int defragDataPerDisk::retireFullPlates()
{
  int n = 0;
  while (auto* p = static_cast<blockObj*>(fulls.delete_next_item(0))) {
    removePlate(p);
    n++;
  }
  return n;
}

int defragDataPerDisk::check_lists()
{
  int r = 0;
  if (!plates.cnt_alloc_OK())
    r |= 1;
  if (!holes.cnt_alloc_OK())
    r |= 2;
  if (!dones.cnt_alloc_OK())
    r |= 4;
  if (!fulls.cnt_alloc_OK())
    r |= 8;
  // Each plate belongs in both lists, so an insert that failed in fulls shows up here.
  if (plates.nItems != fulls.nItems)
    r |= 0x220;
  return r;
}

int defragDataPerDisk::check_freeLists()
{
  int r = 0;
  if (blockPool.cntFree() != blockPool.nFree) {
    dcprintf(dsock, "blockBaseP: cntFree %d != nfree %d\n", blockPool.cntFree(), blockPool.nFree);
    r |= 0x211;
  }
  if (holePool.cntFree() != holePool.nFree) {
    dcprintf(dsock, "holeBaseP: cntFree %d != nfree %d\n", holePool.cntFree(), holePool.nFree);
    r |= 0x212;
  }
  // Holes outside the pool must all be queued: with 256 objects and 250 free, the list must hold
  // 6.
  if (holes.nItems != holePool.nObjects - holePool.nFree) {
    dcprintf(dsock, "holeBaseP: inUse %d != (nitem %d) - (nfree %d)\n", holes.nItems,
             holePool.nObjects, holePool.nFree);
    r |= 0x212;
  }
  if (donePool.cntFree() != donePool.nFree) {
    dcprintf(dsock, "doneBaseP: cntFree %d != nfree %d\n", donePool.cntFree(), donePool.nFree);
    r |= 0x214;
  }
  return r;
}

// Bits 1, 2, 4 and 8 only print a heading; 32 runs check_lists and 16 check_freeLists. The
// analysis passes 48 for both, which prints no heading.
int defragDataPerDisk::checkConsistency(int what)
{
  if (what & 1)
    dcprintf(dsock, "checking BLOCK_LIST\n");
  if (what & 2)
    dcprintf(dsock, "checking HOLE_LIST\n");
  if (what & 4)
    dcprintf(dsock, "checking DONE_LIST\n");
  if (what & 8)
    dcprintf(dsock, "checking FULL_LIST\n");
  int r = 0;
  if (what & 32) {
    r = check_lists();
    if (r != 0)
      dcprintf(dsock, "LISTS: check: retval = %d\n", r);
  }
  if (what & 16) {
    int f = check_freeLists();
    r |= f;
    if (f != 0)
      dcprintf(dsock, "FREE LISTS check: retval = %d\n", f);
  }
  return r;
}

// An estimate from fixed sizes, which do not follow changes to the structures. One plate gives 1 +
// 16 + 128 + 1 = 146 links and 146 * 12 + 16 + 256 + 1024 = 3048 bytes.
int defragDataPerDisk::memUsed_sock(int sock) const
{
  int links = nPlates + nHoles + nDones + nFulls;
  int total = links * 12 + nPlates * 16 + nHoles * 16 + nDones * 8;
  cprintf(sock, 0, 0, "defragDataPerDisk: estimated memory usage: \n");
  cprintf(sock, 0, 0, "  nplates + nholes + ndones + nfulls = %d + %d + %d + %d = %d\n", nPlates,
          nHoles, nDones, nFulls, links);
  cprintf(sock, 0, 0, "  queue_item= %2d *nqueue_item = %5d\n", 12, links * 12);
  cprintf(sock, 0, 0, "  blockObj  = %2d * nplates    = %5d\n", 16, nPlates * 16);
  cprintf(sock, 0, 0, "  fragmHole = %2d * nholes     = %5d\n", 16, nHoles * 16);
  cprintf(sock, 0, 0, "  doneObj   = %2d * ndones     = %5d\n", 8, nDones * 8);
  cprintf(sock, 0, 0, "  =====================================\n");
  cprintf(sock, 0, 0, "                                %5d\n", total);
  return total;
}
