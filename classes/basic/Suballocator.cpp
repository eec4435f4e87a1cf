// Suballocator: construction, allocation and freeing for both index forms.
// Checks, repair, space totals and the debug print are in
// SuballocatorCheck.cpp.
#include "classes/basic/Suballocator.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include "classes/basic/BitOps.h"
#include "classes/basic/RandomInteger.h"
#include "logger/Assert.h"
#include "tasking/CurrentThreadName.h"

// The thread of the file-system check command may free subblocks that are
// already free.
static const int kCheckCommandThreadName = 75;   // "vrfsck command"

typedef uint32_t UInt32;

// Bits of positions pos .. pos+n-1 of a status word (position 0 is bit 31).
static unsigned int runMask(int pos, int n)
{
  return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1) << (32 - pos - n);
}

static int maxRun(unsigned int status)
{
  return MaxConsecutiveOneBits(status);
}

// The run-mask bit of a longest free run of L (none for 0).
static unsigned int runBit(int L)
{
  return L == 0 ? 0 : 1u << (L - 1);
}

Suballocator::Suballocator(int nSubblocks, unsigned int type, SuballocData* data)
  : ownData(0), nSubblocks(nSubblocks), nChunks((nSubblocks + 31) / 32), type(type),
    dataPtr(nullptr), chunkListHeadP(nullptr), chunkP(nullptr), depth(0),
    indexLenP{}, levelP{}
{
  ASSERT(nChunks <= 65535);
  // Both index forms need a second chunk (a list to chain into, a level
  // above the chunks); a region of one block gets no suballocator.
  ASSERT(nChunks >= 2);
  if (!isList())
    layOutTree();
  if (data != nullptr) {
    dataPtr = reinterpret_cast<unsigned char*>(data);
  } else {
    int words = (dataSize(nChunks) + 3) / 4;
    dataPtr = reinterpret_cast<unsigned char*>(new (std::nothrow) uint32_t[words]);
    if (dataPtr == nullptr)
      return;
    ownData = 1;
  }
  if (isList()) {
    chunkListHeadP = reinterpret_cast<BigEndUInt16*>(dataPtr);
    chunkP = reinterpret_cast<SuballocChunkRec*>(dataPtr + kSuballocHeadBytes);
  } else {
    BigEndUInt32* p = reinterpret_cast<BigEndUInt32*>(dataPtr) + 2;
    for (int k = 0; k <= depth; k++) {
      levelP[k] = p;
      p += indexLenP[k];
    }
  }
  if (ownData == 1 && reinit(0) != 0) {
    delete[] reinterpret_cast<uint32_t*>(dataPtr);
    dataPtr = nullptr;
    ownData = 0;
  }
}

// Level d holds the chunk statuses; each level above has half as many
// entries (rounded up), down to the single root.
void Suballocator::layOutTree()
{
  depth = 32 - CNTLZ32(nChunks - 1);
  indexLenP[depth] = nChunks;
  for (int k = depth; k > 0; k--)
    indexLenP[k - 1] = (indexLenP[k] + 1) / 2;
  ASSERT(indexLenP[0] == 1);
  int t = 2;
  for (int k = 0; k <= depth; k++)
    t += indexLenP[k];
  ASSERT(t*sizeof(UInt32) <= (size_t)Suballocator::dataSize(nChunks));
}

Suballocator::~Suballocator()
{
  if (ownData == 1)
    delete[] reinterpret_cast<uint32_t*>(dataPtr);
  dataPtr = nullptr;
}

Suballocator* newSuballocator(int nSubblocks, unsigned int type, SuballocData* data)
{
  if (nSubblocks > kMaxSuballocSubblocks || nSubblocks <= 32)
    return nullptr;
  Suballocator* s = new (std::nothrow) Suballocator(nSubblocks, type, data);
  if (s != nullptr && !s->isValid()) {
    delete s;
    s = nullptr;
  }
  return s;
}

unsigned int Suballocator::getStatus(int c) const
{
  return isList() ? chunkP[c].status.get() : levelP[depth][c].get();
}

void Suballocator::putStatus(int c, unsigned int s)
{
  if (isList())
    chunkP[c].status.set(s);
  else
    levelP[depth][c].set(s);
}

void Suballocator::setStatus(unsigned short c, unsigned int status)
{
  int oldRun = maxRun(getStatus(c));
  putStatus(c, status);
  int newRun = maxRun(status);
  if (oldRun != newRun)
    updateIndex(c, oldRun, newRun);
}

// Links to chunks that do not exist are never followed, so a damaged index
// cannot make us write outside the data.
void Suballocator::listUnlink(int c, int L)
{
  unsigned short p = chunkP[c].prev.get();
  unsigned short nx = chunkP[c].next.get();
  if (nx != kNoChunk && !badLink(nx))
    chunkP[nx].prev.set(p);
  if (p == kNoChunk)
    setHead(L, nx);
  else if (!badLink(p))
    chunkP[p].next.set(nx);
}

void Suballocator::listPush(int c, int L)
{
  unsigned short h = head(L);
  chunkP[c].prev.set(kNoChunk);
  chunkP[c].next.set(h);
  if (h != kNoChunk && !badLink(h))
    chunkP[h].prev.set(c);
  setHead(L, c);
}

unsigned int Suballocator::chunkBit(int c) const
{
  return runBit(maxRun(getStatus(c)));
}

// What entry j of a mask level must hold, from the level below it.
unsigned int Suballocator::entryFromChildren(int level, int j) const
{
  if (level == depth - 1) {
    unsigned int m = chunkBit(2 * j);
    if (2 * j + 1 < nChunks)
      m |= chunkBit(2 * j + 1);
    return m;
  }
  unsigned int m = mask(level + 1, 2 * j);
  if (2 * j + 1 < indexLenP[level + 1])
    m |= mask(level + 1, 2 * j + 1);
  return m;
}

void Suballocator::updateIndex(int c, int oldRun, int newRun)
{
  if (isList()) {
    listUnlink(c, oldRun);
    listPush(c, newRun);
    return;
  }
  unsigned int m = runBit(newRun);
  int sibling = c ^ 1;
  if (sibling < nChunks && getStatus(sibling) != 0)
    m |= chunkBit(sibling);
  int j = c / 2;
  levelP[depth - 1][j].set(m);
  for (int k = depth - 2; k >= 0; k--) {
    int sib = j ^ 1;
    if (sib < indexLenP[k + 1])
      m |= mask(k + 1, sib);
    j /= 2;
    levelP[k][j].set(m);
  }
}

Errno Suballocator::reinit(int randomize)
{
  if (isList()) {
    unsigned short* order = new (std::nothrow) unsigned short[nChunks];
    if (order == nullptr)
      return E_NOMEM;
    for (int L = 0; L < kSuballocListHeads; L++)
      setHead(L, kNoChunk);
    for (int i = 0; i < nChunks; i++)
      order[i] = i;
    if (randomize) {
      for (int i = 0; i < nChunks; i++) {
        int j = RandomInteger::lockedRandom() % (nChunks - i) + i;
        unsigned short t = order[i];
        order[i] = order[j];
        order[j] = t;
      }
    }
    for (int i = 0; i < nChunks; i++) {
      SuballocChunkRec& r = chunkP[order[i]];
      r.status.set(0xFFFFFFFFu);
      r.prev.set(i == 0 ? kNoChunk : order[i - 1]);
      r.next.set(i == nChunks - 1 ? kNoChunk : order[i + 1]);
    }
    setHead(32, order[0]);
    delete[] order;
  } else {
    BigEndUInt32* words = reinterpret_cast<BigEndUInt32*>(dataPtr);
    words[0].set(nChunks);
    words[1].set(0);
    for (int k = 0; k < depth; k++)
      for (int j = 0; j < indexLenP[k]; j++)
        levelP[k][j].set(0x80000000u);
    for (int c = 0; c < nChunks; c++)
      levelP[depth][c].set(0xFFFFFFFFu);
  }
  // The tail of the last chunk lies beyond the region: mark it in use
  // directly (markInUse refuses ranges past the end), so that it is never
  // handed out.
  if (nSubblocks < 32 * nChunks) {
    Errno ignored = 0;
    markRange(nSubblocks, 32 * nChunks - nSubblocks, false, &ignored);
  }
  return 0;
}

// Takes the first run of n free subblocks of chunk c, moving the chunk in
// the index when its longest run changes.
int Suballocator::takeRun(int c, int n, int* unfragDelta, int* fragDelta)
{
  unsigned int status = getStatus(c);
  unsigned int blockStart = ConsecutiveBitScan(status, n);
  if (blockStart == 0 && isList())
    return -3;
  ASSERT(blockStart != 0);
  int offset = CNTLZ32(blockStart);
  ASSERT(offset < 32);
  unsigned int blockBits = runMask(offset, n);
  ASSERT((blockBits & status) == blockBits);
  unsigned int newStatus = status & ~blockBits;
  int oldRun = maxRun(status);
  int newRun = maxRun(newStatus);
  if (isList() && oldRun != newRun) {
    if (badLink(chunkP[c].next.get()))
      return -4;
    if (badLink(head(newRun)))
      return -5;
  }
  putStatus(c, newStatus);
  if (oldRun != newRun)
    updateIndex(c, oldRun, newRun);
  bool wasWhollyFree = status == 0xFFFFFFFFu;
  *unfragDelta = wasWhollyFree ? -32 : 0;
  *fragDelta = wasWhollyFree ? 32 - n : -n;
  return 32 * c + offset;
}

int Suballocator::listAlloc(int n, int* unfragDelta, int* fragDelta)
{
  if (n == 32) {
    unsigned short c = head(32);
    if (c == kNoChunk)
      return -1;
    if (c >= nChunks)
      return -2;
    if (badLink(chunkP[c].next.get()))
      return -4;
    if (badLink(head(0)))
      return -5;
    listUnlink(c, 32);
    listPush(c, 0);
    putStatus(c, 0);
    *unfragDelta = -32;
    *fragDelta = 0;
    return 32 * c;
  }
  // Best fit: the shortest longest-run list that suffices.
  int L = n;
  while (L <= 32 && head(L) == kNoChunk)
    L++;
  if (L > 32)
    return -1;
  unsigned short c = head(L);
  if (c >= nChunks)
    return -2;
  if (maxRun(getStatus(c)) != L)
    return -3;   // the chunk is in the wrong list
  return takeRun(c, n, unfragDelta, fragDelta);
}

int Suballocator::treeAlloc(int n, int* unfragDelta, int* fragDelta)
{
  unsigned int m = mask(0, 0) & (0xFFFFFFFFu << (n - 1));
  if (m == 0)
    return -1;
  // Best fit on the root: the shortest available longest run that suffices.
  unsigned int b = m & (~m + 1);
  int j = 0;
  for (int k = 1; k < depth; k++) {
    int left = 2 * j;
    if (mask(k, left) & b)
      j = left;
    else if (left + 1 < indexLenP[k])
      j = left + 1;
    else
      return -3;
  }
  // The left chunk of the pair is taken whenever its own run suffices.
  int c = 2 * j;
  if (c >= nChunks)
    return -3;
  if (maxRun(getStatus(c)) < n) {
    if (c + 1 >= nChunks)
      return -4;
    if (maxRun(getStatus(c + 1)) < n)
      return -5;
    c++;
  }
  return takeRun(c, n, unfragDelta, fragDelta);
}

int Suballocator::alloc(int nSubblocks, int* unfragDelta, int* fragDelta)
{
  ASSERT(nSubblocks > 0);
  ASSERT(nSubblocks <= 32);
  return isList() ? listAlloc(nSubblocks, unfragDelta, fragDelta)
                  : treeAlloc(nSubblocks, unfragDelta, fragDelta);
}

Errno Suballocator::dealloc(int first, int nSubblocks, int* unfragDelta, int* fragDelta)
{
  int last = first + nSubblocks - 1;
  if (first < 0 || nSubblocks < 1 || last >= this->nSubblocks || first / 32 != last / 32)
    return E_INVAL;
  int c = first / 32;
  unsigned int bits = runMask(first % 32, nSubblocks);
  unsigned int status = getStatus(c);
  if ((status & bits) != 0 && currentThreadName() != kCheckCommandThreadName)
    return E_BUSY;
  unsigned int newStatus = status | bits;
  putStatus(c, newStatus);
  int oldRun = maxRun(status);
  int newRun = maxRun(newStatus);
  if (oldRun != newRun)
    updateIndex(c, oldRun, newRun);
  if (newStatus == 0xFFFFFFFFu) {
    *unfragDelta = 32;
    *fragDelta = nSubblocks - 32;
  } else {
    ASSERT(nSubblocks != 32);
    *unfragDelta = 0;
    *fragDelta = nSubblocks;
  }
  return 0;
}

// Marks first .. first+n-1, chunk by chunk; *rc becomes 16 when any
// subblock already had the target state.  No bounds check: reinit marks the
// tail beyond the region with it.
void Suballocator::markRange(int first, int n, bool free, Errno* rc)
{
  while (n > 0) {
    int c = first / 32;
    int pos = first % 32;
    int part = n < 32 - pos ? n : 32 - pos;
    unsigned int bits = runMask(pos, part);
    unsigned int status = getStatus(c);
    unsigned int already = free ? (status & bits) : (~status & bits);
    if (already != 0)
      *rc = E_BUSY;
    unsigned int newStatus = free ? (status | bits) : (status & ~bits);
    putStatus(c, newStatus);
    int oldRun = maxRun(status);
    int newRun = maxRun(newStatus);
    if (oldRun != newRun)
      updateIndex(c, oldRun, newRun);
    first += part;
    n -= part;
  }
}

Errno Suballocator::markChecked(int first, int n, bool free)
{
  if (first < 0 || first + n - 1 >= nSubblocks)
    return E_INVAL;
  if (n < 1)
    return 0;
  Errno rc = 0;
  markRange(first, n, free, &rc);
  return rc;
}

int Suballocator::allocHere(int first, int nSubblocks, defragAllocResults* res,
                            int* unfragDelta, int* fragDelta)
{
  ASSERT(nSubblocks > 0);
  ASSERT(nSubblocks <= 32);
  if (first < 0 || first >= this->nSubblocks) {
    res->result = CHANGED_NOT_ALLOCATED;
    res->mask = 0;
    return -1;
  }
  int c = first / 32;
  unsigned int status = getStatus(c);
  for (int p = first % 32; p <= 32 - nSubblocks; p++) {
    unsigned int bits = runMask(p, nSubblocks);
    if ((status & bits) != bits)
      continue;
    unsigned int newStatus = status & ~bits;
    putStatus(c, newStatus);
    int oldRun = maxRun(status);
    int newRun = maxRun(newStatus);
    if (oldRun != newRun)
      updateIndex(c, oldRun, newRun);
    res->result = p == first % 32 ? ALLOCATED_OK : CHANGED_AND_ALLOCATED;
    res->mask = newStatus;
    res->index = 32 * c + p;
    res->position = p;
    bool wasWhollyFree = status == 0xFFFFFFFFu;
    *unfragDelta = wasWhollyFree ? -32 : 0;
    *fragDelta = wasWhollyFree ? 32 - nSubblocks : -nSubblocks;
    return 32 * c + p;
  }
  res->result = CHANGED_NOT_ALLOCATED;
  res->mask = status;
  return -1;
}

Errno Suballocator::testSubblock(int s, Bit* free) const
{
  if (s < 0 || s >= nSubblocks)
    return E_INVAL;
  *free = ((getStatus(s / 32) >> (31 - s % 32)) & 1) ? OneBit : ZeroBit;
  return 0;
}
