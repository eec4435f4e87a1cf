// The rebuilt maps: the word operations every scan thread uses at once
// without a lock, the marking of reserved subblocks at the start of a pass,
// and the export and merge of the maps of the shared check.
#include "pfsck/FsckBitmap.h"

#include <cstring>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "disk/Disk.h"
#include "logger/Assert.h"
#include "pfsck/DupFrag.h"
#include "pfsck/FsckDiskInfo.h"
#include "pfsck/FsckWire.h"
#include "stripe/StripeGroup.h"

namespace {
// The mask counts down from the top bit: b = 33 has 33 & 31 = 1 and gives 0x40000000, the second
// highest bit of word 1.
inline uint32_t maskOf(int64_t b) { return 0x80000000u >> (b & 31); }
}  // namespace

// A segment holds one block's worth of words. With blockSize 16384 that is 4096 words, so 10000
// words take segments of 4096, 4096 and 1808. After a failure the object can be destroyed but not
// used.
FsckBitmap::FsckBitmap(int64_t bits, int blockSize, Errno* errP)
    : nBits(bits), nTotalWords(int32_t((bits + 31) / 32)), wordsPerSegment(blockSize / 4)
{
  ASSERT(blockSize > 0 && blockSize % 4 == 0);
  nSegments = (nTotalWords + wordsPerSegment - 1) / wordsPerSegment;
  // The trailing () clears the pointers, so after a failure halfway the destructor meets null for
  // the segments that were not allocated, which delete[] accepts.
  segDataPP = new (std::nothrow) uint32_t*[size_t(nSegments > 0 ? nSegments : 1)]();
  if (segDataPP == nullptr) {
    *errP = E_NOMEM;
    return;
  }
  for (int s = 0; s < nSegments; s++) {
    int words = s + 1 < nSegments || nTotalWords % wordsPerSegment == 0
                    ? wordsPerSegment
                    : nTotalWords % wordsPerSegment;
    segDataPP[s] = new (std::nothrow) uint32_t[size_t(words)];
    if (segDataPP[s] == nullptr) {
      *errP = E_NOMEM;
      return;
    }
  }
  reset();
  *errP = E_OK;
}

FsckBitmap::~FsckBitmap()
{
  if (segDataPP == nullptr)
    return;
  for (int s = 0; s < nSegments; s++)
    delete[] segDataPP[s];
  delete[] segDataPP;
}

// Clears the segments with plain stores, so no other thread may be using the map.
void FsckBitmap::reset()
{
  for (int s = 0; s < nSegments; s++) {
    ASSERT(segDataPP[s] != nullptr);
    int words = s + 1 < nSegments || nTotalWords % wordsPerSegment == 0
                    ? wordsPerSegment
                    : nTotalWords % wordsPerSegment;
    std::memset(segDataPP[s], 0, size_t(words) * 4);
  }
  __atomic_store_n(&nSet, 0, __ATOMIC_SEQ_CST);
}

uint32_t* FsckBitmap::wordP(int64_t w) const
{
  ASSERT(w >= 0 && w < nTotalWords);
  return &segDataPP[w / wordsPerSegment][w % wordsPerSegment];
}

uint32_t FsckBitmap::word(int64_t w) const { return __atomic_load_n(wordP(w), __ATOMIC_RELAXED); }

int FsckBitmap::test(int64_t b) const
{
  ASSERT_TEXT(b >= 0 && b < nBits, "b < nBits");
  return (word(b / 32) & maskOf(b)) != 0;
}

// Of several threads setting the same bit, exactly one gets 0, so the count rises once per bit.
// The 1 given to the others is how markFrag and import find duplicates.
int FsckBitmap::set(int64_t b)
{
  ASSERT_TEXT(b >= 0 && b < nBits, "b < nBits");
  uint32_t* p = wordP(b / 32);
  uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  // A failed exchange loads the word's current value into old, so the bit is tested again before
  // the next try.
  do {
    if (old & maskOf(b))
      return 1;
  } while (!__atomic_compare_exchange_n(p, &old, old | maskOf(b), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  __atomic_add_fetch(&nSet, 1, __ATOMIC_RELAXED);
  return 0;
}

int FsckBitmap::clear(int64_t b)
{
  ASSERT_TEXT(b >= 0 && b < nBits, "b < nBits");
  uint32_t* p = wordP(b / 32);
  uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  do {
    if (!(old & maskOf(b)))
      return 1;
  } while (!__atomic_compare_exchange_n(p, &old, old & ~maskOf(b), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  __atomic_sub_fetch(&nSet, 1, __ATOMIC_RELAXED);
  return 0;
}

int FsckBitmap::setBlock(int64_t b, uint32_t* oldWordP)
{
  ASSERT(b % 32 == 0);
  ASSERT_TEXT(b >= 0 && b < nBits, "b < nBits");
  uint32_t old = __atomic_exchange_n(wordP(b / 32), 0xFFFFFFFFu, __ATOMIC_ACQ_REL);
  if (oldWordP != nullptr)
    *oldWordP = old;
  // Adds the newly set bits alone: an old word of 0x0000000F adds 28.
  __atomic_add_fetch(&nSet, 32 - __builtin_popcount(old), __ATOMIC_RELAXED);
  return old != 0;
}

int FsckBitmap::clearBlock(int64_t b)
{
  ASSERT(b % 32 == 0);
  ASSERT_TEXT(b >= 0 && b < nBits, "b < nBits");
  uint32_t old = __atomic_exchange_n(wordP(b / 32), 0u, __ATOMIC_ACQ_REL);
  __atomic_sub_fetch(&nSet, __builtin_popcount(old), __ATOMIC_RELAXED);
  return old == 0xFFFFFFFFu;
}

// Goes bit by bit to a word boundary, then by whole words, then bit by bit: 5..100 becomes 5..31,
// words 1 and 2, and 96..100. The word stores are plain and add a flat 32 to the count, so no
// other thread may be changing the map. An empty range does nothing.
void FsckBitmap::setRange(int64_t low, int64_t high)
{
  ASSERT(high < 32 * int64_t(nTotalWords));
  int64_t b = low;
  for (; b <= high && b % 32 != 0; b++)
    set(b);
  for (; b + 31 <= high; b += 32) {
    *wordP(b / 32) = 0xFFFFFFFFu;
    __atomic_add_fetch(&nSet, 32, __ATOMIC_RELAXED);
  }
  for (; b <= high; b++)
    set(b);
}

// Lengths are in bytes. Copying stops when no whole word fits or the map ends, and words keep this
// machine's byte order; the import methods swap them where needed.
Errno FsckBitmap::Export(int64_t startBit, int length, int* outLengthP, char* buf) const
{
  ASSERT(startBit % 32 == 0);
  int64_t w = startBit / 32;
  int n = 0;
  for (; n + 4 <= length && w < nTotalWords; w++, n += 4) {
    uint32_t v = word(w);
    std::memcpy(buf + n, &v, 4);
  }
  *outLengthP = n;
  return E_OK;
}

// ---- subblock map

FsckSubblockMap::FsckSubblockMap(int nRegions, StripeGroup* sg, FsckDiskInfo* di, Errno* errP)
    : FsckBitmap(int64_t(nRegions) * di->regionSubblocks,
                 sg->sgDesc.subblockSize * sg->sgDesc.subblocksPerFullBlock, errP),
      sgP(sg), diskInfoP(di), nRegionsMap(nRegions), nSubblocksPerRegion(di->regionSubblocks)
{
}

bool FsckSubblockMap::covers(int region) const
{
  if (region < startRegion || region > endRegion)
    return false;
  return !(excludeFirst >= 0 && region >= excludeFirst && region <= excludeLast);
}

// Regions follow one another, and each disk has its offset within a region. With 1024 subblocks
// per region and startRegion 10, region 12, disk offset 256 and subblock 5 give 256 + 2048 + 5 =
// 2309.
int64_t FsckSubblockMap::bitOf(int disk, int region, int subblock) const
{
  return diskInfoP->getBitmapOff(disk) + int64_t(region - startRegion) * nSubblocksPerRegion +
         subblock;
}

// The bounds must be set before the marking, which skips sectors outside them. An earlier
// exclusion is dropped, so excludeRegions has to be called after init.
void FsckSubblockMap::init(int first, int last, unsigned markReserved)
{
  ASSERT(last - first + 1 <= nRegionsMap);
  startRegion = first;
  endRegion = last;
  excludeFirst = excludeLast = -1;
  reset();
  if (!markReserved)
    return;
  for (int d = 1; d <= diskInfoP->nDisks; d++)
    if (!diskInfoP->isDiskDeleted(d))
      markReservedOf(d);
}

// Sectors outside the regions of this pass are ignored, so callers can hand over all of a disk's
// reserved sectors in every pass.
void FsckSubblockMap::markSector(int disk, int64_t sector)
{
  int region = 0, subblock = 0;
  diskInfoP->sector2Subblock(int(sector), disk, region, subblock, 0);
  if (region >= startRegion && region <= endRegion && subblock >= 0 &&
      subblock < diskInfoP->getSubblocksPerRegion(disk))
    set(bitOf(disk, region, subblock));
}

// The disk's own sectors (label, descriptors, inode 0) and the slots beyond
// its end are never free.
void FsckSubblockMap::markReservedOf(int disk)
{
  int region = 0, subblock = 0;
  diskInfoP->sector2Subblock(0, disk, region, subblock, 0);
  markSector(disk, 0);
  // Sector 0 need not fall in slot 0 of its region; the slots before it are marked too.
  if (region >= startRegion && region <= endRegion)
    for (int s = 0; s < subblock; s++)
      set(bitOf(disk, region, s));
  markSector(disk, 1);
  const Disk* dp = sgP->diskP[disk - 1];
  const SGDiskData* dd = sgP->sgDesc.diskDataPP[disk - 1];
  if (dp != nullptr && dp->isOpen) {
    int64_t areaEnd = dp->descAreaStart - 1 < 7 ? dp->descAreaStart - 1 : 7;
    for (int64_t s = 2; s <= areaEnd; s++)
      markSector(disk, s);
    for (int64_t s = 0; s < dp->descAreaSectors; s++)
      markSector(disk, dp->descAreaStart + s);
    int inodeSectors = sgP->sgDesc.inodeSize / sgP->getSectorSize();
    if (dd != nullptr)
      for (int s = 0; s < inodeSectors; s++)
        markSector(disk, int64_t(dd->inode0Sector) + s);
  }
  const int per = diskInfoP->getSubblocksPerRegion(disk);
  const int64_t last = int64_t(per) * diskInfoP->nRegions;
  const int sps = diskInfoP->sectorsPerSubblock;
  // Slots past the disk's last subblock are marked by way of their sectors. With 32 slots per
  // region, 4 regions, 120 subblocks, 16 sectors per subblock and no alignment, slots 120..127
  // start at sector 1920.
  int64_t sector = int64_t(diskInfoP->getSubblocks(disk)) * sps - diskInfoP->getAlignSectors(disk);
  for (int64_t slot = diskInfoP->getSubblocks(disk); slot < last; slot++, sector += sps)
    markSector(disk, sector);
}

// Only markFrag heeds the exclusion; clearFrag, getMapWord and Export still work on these regions.
// A negative first switches it off.
void FsckSubblockMap::excludeRegions(int first, int last)
{
  excludeFirst = first;
  excludeLast = last;
}

int FsckSubblockMap::markFrag(int disk, int region, int subblock, int nSubblocks)
{
  if (!covers(region))
    return 0;
  int64_t b = bitOf(disk, region, subblock);
  // An aligned run of 32 is taken in one exchange. Others go bit by bit without stopping at a
  // duplicate, so the whole fragment ends up marked.
  if (nSubblocks == 32 && b % 32 == 0)
    return setBlock(b, nullptr);
  int dup = 0;
  for (int i = 0; i < nSubblocks; i++)
    dup |= set(b + i);
  return dup;
}

int FsckSubblockMap::clearFrag(int disk, int region, int subblock, int nSubblocks)
{
  if (region < startRegion || region > endRegion)
    return 1;
  int64_t b = bitOf(disk, region, subblock);
  if (nSubblocks == 32 && b % 32 == 0) {
    // clearBlock tells whether all 32 bits were set, but the answer needed is whether none was, so
    // the old word is read first.
    uint32_t old = word(b / 32);
    clearBlock(b);
    return old == 0;
  }
  int allClear = 1;
  for (int i = 0; i < nSubblocks; i++)
    allClear &= clear(b + i);
  return allClear;
}

uint32_t FsckSubblockMap::getMapWord(int disk, int region, int subblock) const
{
  ASSERT(region >= startRegion && region <= endRegion);
  int64_t b = bitOf(disk, region, subblock);
  ASSERT(b % 32 == 0);
  return word(b / 32);
}

// Hands out whole regions only: 1024 subblocks are 128 bytes, so 1000 bytes of buffer take 7
// regions. If not even one fits, *outLengthP gets the size of one region and *lastRegionP is left
// alone.
Errno FsckSubblockMap::Export(int requestRegion, int* lastRegionP, int inLength, int* outLengthP,
                              char* buf) const
{
  ASSERT(requestRegion >= startRegion && requestRegion <= endRegion);
  const int bytesPerRegion = int(nSubblocksPerRegion / 8);
  ASSERT(bytesPerRegion % 4 == 0);
  int n = inLength / bytesPerRegion;
  if (n > endRegion - requestRegion + 1)
    n = endRegion - requestRegion + 1;
  if (n == 0) {
    *outLengthP = bytesPerRegion;
    return E_NOSPC;
  }
  Errno e = FsckBitmap::Export(int64_t(requestRegion - startRegion) * nSubblocksPerRegion,
                               n * bytesPerRegion, outLengthP, buf);
  ASSERT(*outLengthP == n * bytesPerRegion);
  *lastRegionP = requestRegion + n - 1;
  return e;
}

// A peer's words: bits already set here are further references, closed
// into runs within one word and listed as duplicates.
Errno FsckSubblockMap::import(const NodeChar* sender, int firstRegion, int lastRegion, int length,
                              const char* buf, DupFragList* dups)
{
  // Checked before any bit is set, so refused data leaves the map unchanged.
  if (firstRegion < startRegion || lastRegion > endRegion || firstRegion > lastRegion ||
      length % 4 != 0 || int64_t(length) * 8 > int64_t(lastRegion - firstRegion + 1) * nSubblocksPerRegion)
    return E_INVAL;
  const bool swap = pfsckOtherOrder(sender);
  const int64_t base = int64_t(firstRegion - startRegion) * nSubblocksPerRegion;
  auto closeRun = [&](int64_t s, int n) {
    int region = startRegion + int(s / nSubblocksPerRegion);
    int disk = 0, sub = 0;
    diskInfoP->subblock2Disknum(region, int(s % nSubblocksPerRegion), disk, sub);
    dups->newDupFrag(disk, region, sub, n, 1);
  };
  for (int k = 0; k < length; k += 4) {
    uint32_t v = getAt<uint32_t>(buf, k, swap);
    if (v == 0)
      continue;
    int64_t runStart = -1;
    int runLen = 0;
    // If bits 0, 2 and 3 arrive and are already set here, the runs are 0 with length 1 and 2 with
    // length 2: the position test below notices the gap.
    for (int j = 0; j < 32; j++) {
      if (!(v & (0x80000000u >> j)))
        continue;
      int64_t bit = base + 8 * int64_t(k) + j;
      if (set(bit)) {
        if (runStart >= 0 && runStart + runLen == bit) {
          runLen++;
          continue;
        }
        if (runStart >= 0)
          closeRun(runStart, runLen);
        runStart = bit;
        runLen = 1;
      } else if (runStart >= 0) {
        closeRun(runStart, runLen);
        runStart = -1;
      }
    }
    if (runStart >= 0)
      closeRun(runStart, runLen);
  }
  return E_OK;
}

// ---- inode map

FsckInodeMap::FsckInodeMap(int n, StripeGroup* sg, Errno* errP)
    : FsckBitmap(n, sg->sgDesc.subblockSize * sg->sgDesc.subblocksPerFullBlock, errP), nInodes(n)
{
}

// The map may be larger than the range: for 900 inodes in a map of 1000, bits 900..999 are set and
// nInUse subtracts those 100. reset comes first because setRange needs clear words.
void FsckInodeMap::init(int first, int last)
{
  int cnt = last - first + 1;
  ASSERT_TEXT(cnt <= nInodes, "cnt <= nInodes");
  startInode = first;
  endInode = last;
  reset();
  if (cnt < nInodes)
    setRange(cnt, nInodes - 1);
}

Errno FsckInodeMap::Export(int requestInode, int* lastInodeP, int inLength, int* outLengthP,
                           char* buf) const
{
  ASSERT(requestInode >= startInode && requestInode <= endInode);
  ASSERT((requestInode - startInode) % 32 == 0);
  int need = 4 * ((endInode - requestInode + 32) / 32);
  int last = endInode;
  if (need > inLength) {
    // Cuts the range to the words that fit: with startInode 0, requestInode 64, endInode 100 and 4
    // bytes, last is 64 - 1 + 32 = 95. Under 4 bytes, last is requestInode - 1 and nothing is
    // copied.
    int64_t l = int64_t(requestInode) - 1 + 32 * int64_t(inLength / 4);
    last = l < endInode ? int(l) : endInode;
    need = 4 * ((last - requestInode + 32) / 32);
    ASSERT(need <= inLength);
  }
  *lastInodeP = last;
  return FsckBitmap::Export(requestInode - startInode, need, outLengthP, buf);
}

Errno FsckInodeMap::import(const NodeChar* sender, int firstInode, int lastInode, int length,
                           const char* buf)
{
  if (firstInode < startInode || lastInode > endInode || firstInode > lastInode ||
      length % 4 != 0 || int64_t(length) * 8 < int64_t(lastInode - firstInode + 1))
    return E_INVAL;
  const bool swap = pfsckOtherOrder(sender);
  for (int k = 0; k < length; k += 4) {
    uint32_t v = getAt<uint32_t>(buf, k, swap);
    for (int j = 0; v != 0 && j < 32; j++) {
      int64_t ino = int64_t(firstInode) + 8 * int64_t(k) + j;
      // The last word can carry bits past lastInode, such as the tail that the sender's init sets;
      // taking them would mark inodes nobody uses.
      if (ino > lastInode)
        return E_OK;
      if (v & (0x80000000u >> j))
        setInode(int(ino));
    }
  }
  return E_OK;
}
