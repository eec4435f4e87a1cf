// Holder bitmaps and holder lists (see HolderSet.h).  Every bitmap root has
// the lowest level that holds its members, so equal sets compare equal and
// a removal collapses the root as soon as one child holds everything.
#include "tm/HolderSet.h"

#include <cstring>

#include "logger/Assert.h"
#include "tm/TmServices.h"

// Keeps sets of node numbers 0-16383, either as a tree of bitmaps or as a short array, in storage
// from two subpools whose allocations wait until they succeed. A bitmap root changes in place: an
// add outside its range moves its contents down into a new child, and a removal that leaves one
// child holding everything copies that child back up. Level, origin and count steer every
// operation, so a change of members has to keep the counts right along the whole path. No lock is
// taken here.
void* tmSubpoolAllocWait(int subpoolId, size_t s, const char* waitText)
{
  for (;;) {
    void* p;
    if (tmSubpoolAllocE((TmSubpoolId)subpoolId, s, &p) == 0)
      return p;
    tmDelayFor(1.0, waitText);
  }
}

void* HolderBitmap::operator new(size_t s)
{
  return tmSubpoolAllocWait(spHolderBitmap, s, "HolderBitmap operator new pause 1 sec");
}
void HolderBitmap::operator delete(void* p) { tmSubpoolFree(spHolderBitmap, p); }

void* HolderList::operator new(size_t s)
{
  return tmSubpoolAllocWait(spHolderList, s, "HolderList operator new pause 1 sec");
}
void HolderList::operator delete(void* p) { tmSubpoolFree(spHolderList, p); }

// Bits run from the most significant end: node 300 is bit 300 & 31 = 12, mask 0x00080000, in word
// (300 & 255) / 32 = 1.
static inline uint32_t l0Mask(int node) { return 0x80000000u >> (node & 31); }
static inline int l0Word(int node) { return (node & 255) / 32; }

HolderBitmap::~HolderBitmap()
{
  // The slots share storage with the level-0 member bits, so only levels 1 and 2 may read them as
  // pointers. Each delete runs this destructor again one level down.
  if (hbLevel == 1 || hbLevel == 2)
    for (int i = 0; i < nSlots; i++)
      if (hbChild[i] != nullptr) delete hbChild[i];
  hbClearSlots();
}

void HolderBitmap::hbClearSlots() { std::memset((void*)hbChild, 0, sizeof(hbChild)); }

// Drops the slots without freeing children, so call it only when there are none or another bitmap
// has taken them over.
void HolderBitmap::hbInit(unsigned level, unsigned origin)
{
  hbLevel = level;
  hbOrigin = (uint16_t)origin;
  hbNHolders = 0;
  hbClearSlots();
}

// Each round adds the node, widens the root by one level or moves an empty root, then looks again.
// With {3} in the root, adding 5000 takes three rounds: level 1 with origin 0 ends at 2047, so
// level 2 is needed.
int HolderBitmap::hbAdd(int node)
{
  ASSERT(node >= 0);
  ASSERT(node < maxNodes);
  for (;;) {
    switch (hbLevel) {
    case 0:
      if ((node & ~255) == hbOrigin) return hbAddToL0(node);
      hbConvert0(node);
      break;
    case 1:
      if ((node & ~2047) == hbOrigin) return hbAddToL1(node);
      hbConvert1(node);
      break;
    case 2:
      ASSERT(hbOrigin == 0);
      return hbAddToL2(node);
    default:
      ASSERT_FAIL("invalid level in hbAdd");
    }
  }
}

int HolderBitmap::hbAddToL0(int node)
{
  uint32_t m = l0Mask(node);
  uint32_t& w = hbWords[l0Word(node)];
  if (w & m) return 1;
  w |= m;
  hbNHolders++;
  return 0;
}

// Adds through the child of a slot, made when missing.
int HolderBitmap::hbAddThroughChild(int slot, unsigned childLevel, int childOrigin, int node)
{
  HolderBitmap*& c = hbChild[slot];
  if (c == nullptr) {
    c = new HolderBitmap;
    c->hbInit(childLevel, childOrigin);
  }
  int r = childLevel == 0 ? c->hbAddToL0(node) : c->hbAddToL1(node);
  // Counts grow only when the child really gained a member; a repeated add must leave them
  // unchanged on the whole path.
  if (r == 0) hbNHolders++;
  return r;
}

int HolderBitmap::hbAddToL1(int node) { return hbAddThroughChild((node & 2047) / 256, 0, node & ~255, node); }
int HolderBitmap::hbAddToL2(int node) { return hbAddThroughChild(node / 2048, 1, node & ~2047, node); }

// Moves this bitmap's contents into a new child and makes this the parent.
void HolderBitmap::hbConvert0(int node)
{
  // An empty root has no bits to keep, so it just moves to the node's range.
  if (hbNHolders == 0) {
    hbOrigin = (uint16_t)(node & ~255);
    return;
  }
  HolderBitmap* c = new HolderBitmap;
  // The copy takes level, count, origin and bits, so the child is complete. The parent's count
  // stays right because the new node is not added yet.
  std::memcpy((void*)c, (const void*)this, sizeof(*this));
  unsigned old = hbOrigin;
  hbClearSlots();
  hbLevel = 1;
  hbOrigin = (uint16_t)(old & ~2047u);
  hbChild[(old & 2047) / 256] = c;
}

void HolderBitmap::hbConvert1(int node)
{
  if (hbNHolders == 0) {
    hbOrigin = (uint16_t)(node & ~2047);
    return;
  }
  unsigned old = hbOrigin;
  ASSERT(old < (unsigned)maxNodes);
  ASSERT(old / 2048 < (unsigned)nSlots);
  HolderBitmap* c = new HolderBitmap;
  // Copies the child pointers, not the children. Clearing the slots next leaves the new child as
  // their one owner.
  std::memcpy((void*)c, (const void*)this, sizeof(*this));
  hbClearSlots();
  hbLevel = 2;
  hbOrigin = 0;
  hbChild[old / 2048] = c;
}

void HolderBitmap::hbRemove(int node)
{
  ASSERT(node >= 0);
  ASSERT(node < maxNodes);
  switch (hbLevel) {
  case 0: hbRemoveL0(node); break;
  case 1: hbRemoveL1(node, true); break;
  case 2: hbRemoveL2(node); break;
  default: ASSERT_FAIL("invalid level in hbRemove");
  }
}

void HolderBitmap::hbRemoveL0(int node)
{
  int l0Origin = node & ~255;
  ASSERT(hbOrigin == l0Origin);
  uint32_t mask = l0Mask(node);
  uint32_t& word = hbWords[l0Word(node)];
  ASSERT((mask & word) != 0);
  word &= ~mask;
  hbNHolders--;
}

// Copies a child's contents over this bitmap and frees the child's shell
// (its own children now belong to this bitmap).
void HolderBitmap::hbTakeOver(HolderBitmap* childP)
{
  std::memcpy((void*)this, (const void*)childP, sizeof(*this));
  // Makes the destructor see an empty level-0 bitmap; otherwise the delete would free
  // grandchildren this bitmap now owns.
  childP->hbInit(0, 0);
  delete childP;
}

// An inner level-1 bitmap (isRoot false) may keep a single child or end up empty, which hbRemoveL2
// then handles. A root has to collapse at once to stay at the lowest level.
void HolderBitmap::hbRemoveL1(int node, bool isRoot)
{
  ASSERT(hbLevel == 1);
  int l1Origin = node & ~2047;
  ASSERT(hbOrigin == l1Origin);
  int slot = (node & 2047) / 256;
  ASSERT(slot < nSlots);
  HolderBitmap* l0P = hbChild[slot];
  ASSERT(l0P != nullptr);
  l0P->hbRemoveL0(node);
  hbNHolders--;
  ASSERT(hbNHolders != l0P->hbNHolders || !isRoot);
  if (l0P->hbNHolders != 0) return;
  delete l0P;
  hbChild[slot] = nullptr;
  if (!isRoot) return;
  int i = 0;
  while (i < nSlots && hbChild[i] == nullptr) i++;
  ASSERT(i < nSlots && "L1 HolderBitmap must have 2 children");
  // If the first remaining child has the full count, there is no other. {3, 300} without 300
  // leaves count 1 both here and in slot 0, so the root becomes that level-0 bitmap.
  if (hbChild[i]->hbNHolders != hbNHolders) return;
  for (int j = i + 1; j < nSlots; j++)
    ASSERT(hbChild[j] == nullptr);
  hbTakeOver(hbChild[i]);
}

void HolderBitmap::hbRemoveL2(int node)
{
  ASSERT(hbLevel == 2);
  ASSERT(node < maxNodes);
  int slot = node / 2048;
  ASSERT(slot < nSlots);
  HolderBitmap* l1P = hbChild[slot];
  ASSERT(l1P != nullptr);
  l1P->hbRemoveL1(node, false);
  hbNHolders--;
  ASSERT(hbNHolders != l1P->hbNHolders);
  if (l1P->hbNHolders != 0) return;
  delete l1P;
  hbChild[slot] = nullptr;
  int i = 0;
  while (i < nSlots && hbChild[i] == nullptr) i++;
  ASSERT(i < nSlots && "L2 HolderBitmap must have 2 children");
  HolderBitmap* c = hbChild[i];
  if (c->hbNHolders != hbNHolders) return;
  for (int j = i + 1; j < nSlots; j++)
    ASSERT(hbChild[j] == nullptr);
  int k = 0;
  while (k < nSlots && c->hbChild[k] == nullptr) k++;
  ASSERT(k < nSlots && "Inner L1 HolderBitmap must have >= 1 children");
  // The sole level-1 child may itself have one child. {3, 300, 2100} without 2100 stops at level
  // 1, but {3, 2100} without 2100 goes straight to level 0.
  HolderBitmap* g = c->hbChild[k];
  if (g->hbNHolders != c->hbNHolders) {
    hbTakeOver(c);
    return;
  }
  for (int j = k + 1; j < nSlots; j++)
    ASSERT(c->hbChild[j] == nullptr);
  hbTakeOver(g);
  // c still points at g, which hbTakeOver has freed, so c must be cleared or its destructor would
  // delete g again.
  c->hbInit(0, 0);
  delete c;
}

bool HolderBitmap::hbIsMember(int16_t node) const
{
  ASSERT(node >= 0);
  ASSERT(node < maxNodes);
  switch (hbLevel) {
  case 0: return hbIsMemberL0(node);
  case 1: return hbIsMemberL1(node);
  case 2: return hbIsMemberL2(node);
  default: return false;
  }
}

bool HolderBitmap::hbIsMemberL0(int node) const
{
  // The bit depends only on the low eight bits of the node, so 3 and 259 share one; the origin
  // tells them apart.
  return (node & ~255) == hbOrigin && (hbWords[l0Word(node)] & l0Mask(node)) != 0;
}

bool HolderBitmap::hbIsMemberL1(int node) const
{
  if ((node & ~2047) != hbOrigin) return false;
  const HolderBitmap* c = hbChild[(node & 2047) / 256];
  return c != nullptr && c->hbIsMemberL0(node);
}

bool HolderBitmap::hbIsMemberL2(int node) const
{
  const HolderBitmap* c = hbChild[node / 2048];
  return c != nullptr && c->hbIsMemberL1(node);
}

int HolderBitmap::hbGetNextOneBit(int startIdx) const
{
  ASSERT(startIdx >= 0);
  // maxNodes itself is allowed, so a walk that continues at n + 1 after node 16383 ends with -1.
  ASSERT(startIdx <= maxNodes);
  switch (hbLevel) {
  case 0: return hbGetNextOneBitL0(startIdx);
  case 1: return hbGetNextOneBitL1(startIdx);
  case 2: return hbGetNextOneBitL2(startIdx);
  default: return -1;
  }
}

int HolderBitmap::hbGetNextOneBitL0(int startIdx) const
{
  if (hbNHolders == 0 || startIdx > hbOrigin + 255) return -1;
  if (startIdx < hbOrigin) startIdx = hbOrigin;
  int rel = startIdx - hbOrigin;
  int w = rel / 32;
  // Masks off members before the start. From 301 with origin 256, rel is 45, so word 1 loses its
  // first 13 bits, node 300's among them.
  uint32_t word = hbWords[w] & (0xFFFFFFFFu >> (rel & 31));
  while (word == 0) {
    if (++w == nSlots) return -1;
    word = hbWords[w];
  }
  return hbOrigin + 32 * w + __builtin_clz(word);
}

int HolderBitmap::hbGetNextOneBitL1(int startIdx) const
{
  ASSERT(hbNHolders > 0);
  if (startIdx > hbOrigin + 2047) return -1;
  if (startIdx < hbOrigin) startIdx = hbOrigin;
  int slot = (startIdx - hbOrigin) / 256;
  if (hbChild[slot] != nullptr) {
    int r = hbChild[slot]->hbGetNextOneBitL0(startIdx);
    if (r >= 0) return r;
  }
  // The start's own child has nothing left, so the answer is the first member of the next child.
  // Children are never left empty, so that search succeeds.
  for (int s = slot + 1; s < nSlots; s++)
    if (hbChild[s] != nullptr) return hbChild[s]->hbGetNextOneBitL0(hbChild[s]->hbOrigin);
  return -1;
}

int HolderBitmap::hbGetNextOneBitL2(int startIdx) const
{
  ASSERT(hbNHolders > 0);
  ASSERT(hbOrigin == 0);
  // Without this test 16384 would give slot 8, one past the array.
  if (startIdx >= maxNodes) return -1;
  int slot = startIdx / 2048;
  if (hbChild[slot] != nullptr) {
    int r = hbChild[slot]->hbGetNextOneBitL1(startIdx);
    if (r >= 0) return r;
  }
  for (int s = slot + 1; s < nSlots; s++)
    if (hbChild[s] != nullptr) return hbChild[s]->hbGetNextOneBitL1(hbChild[s]->hbOrigin);
  return -1;
}

bool HolderBitmap::hbCompareBitmap(const HolderBitmap* o) const
{
  if (hbNHolders != o->hbNHolders) return false;
  // An emptied root keeps its old origin, so empty sets are matched before origins are compared.
  if (hbNHolders == 0) return true;
  if (hbLevel != o->hbLevel || hbOrigin != o->hbOrigin) return false;
  if (hbLevel == 0)
    return std::memcmp(hbWords, o->hbWords, sizeof(hbWords)) == 0;
  if (hbLevel != 1 && hbLevel != 2) return false;
  for (int i = 0; i < nSlots; i++) {
    const HolderBitmap* a = hbChild[i];
    const HolderBitmap* b = o->hbChild[i];
    if (a == nullptr && b == nullptr) continue;
    if (a == nullptr || b == nullptr || !a->hbCompareBitmap(b)) return false;
  }
  return true;
}

void HolderBitmap::hbCopyFrom(const HolderBitmap* from)
{
  ASSERT(hbNHolders == 0);
  if (from->hbLevel == 0) {
    // Level 0 holds no pointers, so a flat copy is enough. Higher levels need children of their
    // own, or both trees would free the same ones.
    std::memcpy((void*)this, (const void*)from, sizeof(*this));
    return;
  }
  ASSERT(from->hbLevel == 1 || from->hbLevel == 2);
  unsigned childLevel = from->hbLevel - 1;
  hbInit(from->hbLevel, from->hbOrigin);
  bool any = false;
  for (int i = 0; i < nSlots; i++) {
    const HolderBitmap* fc = from->hbChild[i];
    if (fc == nullptr) continue;
    ASSERT(fc->hbLevel == childLevel);
    HolderBitmap* c = new HolderBitmap;
    c->hbInit(childLevel, fc->hbOrigin);
    c->hbCopyFrom(fc);
    hbChild[i] = c;
    hbNHolders += c->hbNHolders;
    any = true;
  }
  ASSERT(any);
  if (hbLevel == 2) ASSERT(hbOrigin == 0);
}

void HolderList::hlAddUnique(int node)
{
  ASSERT(node >= 0);
  ASSERT(hlNHolders < 7);
  for (int i = 0; i < hlNHolders; i++)
    ASSERT(hlNodes[i] != node);
  hlNodes[hlNHolders++] = (int16_t)node;
}

void HolderList::hlRemove(int node)
{
  ASSERT(node >= 0);
  ASSERT(hlNHolders >= 2);
  for (int i = 0; i < hlNHolders; i++) {
    if (hlNodes[i] == node) {
      // Filling the gap with the last entry avoids shifting but changes the order.
      hlNodes[i] = hlNodes[hlNHolders - 1];
      hlNHolders--;
      return;
    }
  }
  logAssertFailed(0, __FILE__, __LINE__, node, 0, 0, nullptr, "hlRemove: cannot find node");
}

bool HolderList::hlIsMember(int node) const
{
  for (int i = 0; i < hlNHolders; i++)
    if (hlNodes[i] == node) return true;
  return false;
}
