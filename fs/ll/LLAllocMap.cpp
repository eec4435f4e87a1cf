// The format-time allocator (see LLAllocMap.h): whole chunks from the middle
// of a disk outward, runs inside partly used chunks from the fullest one
// that still has room, and the read-back of what was handed out.
#include "fs/ll/LLAllocMap.h"

#include <new>

#include "classes/basic/Bitmap.h"
#include "diskaddr/DiskAddr.h"
#include "logger/Assert.h"

namespace {
constexpr int CHUNK = LLAllocMap::CHUNK_SIZE;
}

// The lists own their nodes. A node sits on one list at a time, spares on list 0 included, so
// draining every list frees each node once.
DiskAllocInfo::~DiskAllocInfo()
{
  for (HoleInfo*& head : holeLists) {
    while (head != nullptr) {
      HoleInfo* h = head;
      head = h->nextP;
      delete h;
    }
  }
}

// Call this before the disk's first allocation: it resets both cursors but leaves the hole lists
// as they are.
void DiskAllocInfo::setExtents(int first, int last, int offset)
{
  firstSubblock = first;
  lastSubblock = last;
  sectorOffset = offset;
  // Rounds up, so a chunk that begins below the first usable subblock is left out: first 8 gives
  // (8 + 31) / 32 = 1.
  lowChunk = (first + CHUNK - 1) / CHUNK;
  // Only chunks that end on the disk: a partial last chunk would hand out
  // subblocks past the disk's end.
  highChunk = (last + 1) / CHUNK;
  // Equal cursors mean nothing is handed out yet. Bounds 10 and 20 give 15, so the first step down
  // takes chunk 14 and the first step up takes 15. If highChunk ends up below lowChunk, neither
  // direction has room and every request gets E_NOSPC.
  downCursor = upCursor = (lowChunk + highChunk) / 2;
}

HoleInfo* DiskAllocInfo::popNode(int list)
{
  HoleInfo* h = holeLists[list];
  if (h != nullptr)
    holeLists[list] = h->nextP;
  return h;
}

void DiskAllocInfo::pushNode(HoleInfo* h, int list)
{
  h->nextP = holeLists[list];
  holeLists[list] = h;
}

// Alternates between the two sides. The flag flips on every call, and an exhausted side yields its
// turn to the other. With neither side left, the chosen direction fails its own test and the
// cursors stay put.
Errno DiskAllocInfo::takeWholeChunk(int* chunkP)
{
  bool canDown = downCursor > lowChunk;
  bool canUp = upCursor < highChunk;
  bool down;
  if (takeDownNext) {
    takeDownNext = 0;
    down = canDown;
  } else {
    takeDownNext = 1;
    down = !canUp;
  }
  if (down ? !canDown : !canUp)
    return E_NOSPC;
  *chunkP = down ? --downCursor : upCursor++;
  return E_OK;
}

// Searches from list n upward, so the smallest free tail that is large enough is used and larger
// ones are kept. The run starts at the front of that tail: for n = 8 and a chunk with k = 10 free,
// it begins 22 subblocks into the chunk, and the chunk moves to list 2. A run of 32 skips the
// loop, because no list holds a wholly free chunk.
int DiskAllocInfo::takeRun(int n, Errno* errP)
{
  *errP = E_OK;
  for (int k = n; k < nHoleLists; k++) {
    HoleInfo* h = popNode(k);
    if (h == nullptr)
      continue;
    // An exact fit gives k - n = 0, which parks the node among the spares.
    pushNode(h, k - n);
    return h->chunk * CHUNK + (CHUNK - k);
  }
  int chunk;
  if ((*errP = takeWholeChunk(&chunk)) != E_OK)
    return -1;
  HoleInfo* h = popNode(0);
  if (h == nullptr && (h = new (std::nothrow) HoleInfo) == nullptr) {
    *errP = E_NOMEM;
    return -1;
  }
  h->chunk = chunk;
  // A run of 8 puts the chunk on list 24. A run of 32 gives 0, so the node becomes a spare and the
  // full chunk never shows up as a hole.
  pushNode(h, (CHUNK - n) % CHUNK);
  return chunk * CHUNK;
}

// The object is built even when memory runs out, so the caller must look at *errP before using it.
LLAllocMap::LLAllocMap(int nDisks, int subblocksPerFullBlock, int sectorsPerSubblock, Errno* errP)
    : nDisks(nDisks), subblocksPerFullBlock(subblocksPerFullBlock),
      sectorsPerSubblock(sectorsPerSubblock)
{
  allocDisksP = newBitmap(nDisks, OneBit);
  diskInfoP = new (std::nothrow) DiskAllocInfo[nDisks > 0 ? nDisks : 1];
  *errP = allocDisksP == nullptr || diskInfoP == nullptr ? E_NOMEM : E_OK;
}

LLAllocMap::~LLAllocMap()
{
  delete[] diskInfoP;
  delete allocDisksP;
}

// The unnamed outputs are left unset. Disk numbers in addresses count from 1, so diskIndex 0
// yields disk 1.
Errno LLAllocMap::alloc(short diskIndex, int nSubblocks, DiskAddr48* daP, long long*, int*, int*,
                        unsigned)
{
  ASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex >= 0 && diskIndex < nDisks");
  ASSERT_TEXT(nSubblocks > 0 && nSubblocks <= subblocksPerFullBlock,
              "nSubblocks > 0 && nSubblocks <= subblocksPerFullBlock");
  // The hole lists and the subblock arithmetic are built on 32. A map with another block size can
  // be constructed, but stops here at its first allocation.
  ASSERT_TEXT(subblocksPerFullBlock == CHUNK_SIZE, "subblocksPerFullBlock == CHUNK_SIZE");
  DiskAllocInfo& d = diskInfoP[diskIndex];
  Errno e;
  int subblock = d.takeRun(nSubblocks, &e);
  if (e != E_OK)
    return e;
  *daP = DiskAddr48(diskIndex + 1, (uint32_t)sectorOf(d, subblock));
  return E_OK;
}

// Balanced methods get each disk's chunk count divided by the smallest count, in whole numbers:
// 100, 250 and 299 chunks give 1, 2 and 2.
Errno LLAllocMap::getAllocWeights(StripeMethod method, unsigned, float* weights, int* versionP)
{
  *versionP = 1;
  bool equal = method == StripeRandom || method == StripeRoundRobin ||
               method == StripeBalancedRoundRobin;
  int smallest = unlimitedSpace;
  for (int i = 0; i < nDisks; i++) {
    int n = diskInfoP[i].highChunk - diskInfoP[i].lowChunk;
    if (n < smallest)
      smallest = n;
  }
  // A disk without whole chunks would make the divisor zero or negative. With no disks at all,
  // smallest keeps its starting value.
  if (smallest <= 0 || smallest >= unlimitedSpace)
    equal = true;
  for (int i = 0; i < nDisks; i++)
    weights[i] = equal ? 1.0f
                       : float((diskInfoP[i].highChunk - diskInfoP[i].lowChunk) / smallest);
  return E_OK;
}

// Returns the previous state of the bit. alloc does not consult this bitmap.
int LLAllocMap::setAllocDisksBitmap(short diskIndex, unsigned allocatable, int)
{
  Bit old = ZeroBit;
  if (allocatable)
    allocDisksP->setToOne(diskIndex, &old);
  else
    allocDisksP->setToZero(diskIndex, &old);
  return old == OneBit ? 1 : 0;
}

void LLAllocMap::setDiskExtents(short diskIndex, int firstSubblock, int lastSubblock,
                                int sectorOffset)
{
  ASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex >= 0 && diskIndex < nDisks");
  diskInfoP[diskIndex].setExtents(firstSubblock, lastSubblock, sectorOffset);
}

// The range counts whole chunks, free tails included; getNextHole reports those tails.
void LLAllocMap::getSectorRangeInUse(short diskIndex, int* firstSectorP, int* nSectorsP) const
{
  ASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex >= 0 && diskIndex < nDisks");
  const DiskAllocInfo& d = diskInfoP[diskIndex];
  *firstSectorP = sectorOf(d, d.downCursor * subblocksPerFullBlock);
  *nSectorsP = (d.upCursor - d.downCursor) * subblocksPerFullBlock * sectorsPerSubblock;
}

// The list index and node together are the position of the walk. Do not allocate between calls,
// since takeRun moves nodes to other lists.
Errno LLAllocMap::getNextHole(short diskIndex, int* listIndexP, HoleInfo** cursorP,
                              int* firstSectorP, int* nSectorsP) const
{
  ASSERT_TEXT(diskIndex >= 0 && diskIndex < nDisks, "diskIndex >= 0 && diskIndex < nDisks");
  const DiskAllocInfo& d = diskInfoP[diskIndex];
  int k = *listIndexP;
  HoleInfo* h = *cursorP != nullptr ? (*cursorP)->nextP : nullptr;
  // The index is raised before a list is read, so a start at 0 skips the spare nodes. Smaller
  // holes come out first.
  while (h == nullptr) {
    if (++k >= DiskAllocInfo::nHoleLists)
      return noMoreHoles;
    h = d.holeLists[k];
  }
  *firstSectorP = sectorOf(d, h->chunk * CHUNK + CHUNK - k);
  *nSectorsP = k * sectorsPerSubblock;
  *listIndexP = k;
  *cursorP = h;
  return E_OK;
}
