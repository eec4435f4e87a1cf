// The format-time allocator: the middle-outward order of whole chunks, runs
// from the fullest partly used chunk that still has room, exhausted sides,
// disks with no room, the read-back of what was handed out, and weights.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "classes/basic/Bitmap.h"
#include "diskaddr/DiskAddr.h"
#include "fs/ll/LLAllocMap.h"

namespace {

constexpr int SPS = 2;   // sectors per subblock
// A nonzero offset makes a test fail if the alignment sectors are dropped or counted twice.
constexpr int OFFSET = 3;

struct Map {
  Errno err = E_OK;
  LLAllocMap m{2, 32, SPS, &err};
  // Disk 0 spans chunks low..high-1 exactly.
  Map(int low, int high) { m.setDiskExtents(0, low * 32, high * 32 - 1, OFFSET); }
  // The subblock handed out, or -1 with the error.
  int take(int n, Errno* eP = nullptr)
  {
    DiskAddr48 da;
    long long lsn = 0;
    int r1 = 0, r2 = 0;
    Errno e = m.alloc(0, n, &da, &lsn, &r1, &r2, 1);
    if (eP != nullptr)
      *eP = e;
    if (e != E_OK)
      return -1;
    EXPECT_EQ(da.getDiskNum(), 1);
    // Undoes the map's conversion: subblock 448 is handed out as sector 448 * 2 - 3 = 893, and
    // (893 + 3) / 2 is 448 again.
    return ((int)da.getSector() + OFFSET) / SPS;
  }
  // Lists the holes in the order the map walks them, by growing size, which the expected lists
  // below depend on.
  std::vector<std::pair<int, int>> holes()   // (first subblock, free subblocks)
  {
    std::vector<std::pair<int, int>> out;
    int list = 0, first, n;
    HoleInfo* cursor = nullptr;
    while (m.getNextHole(0, &list, &cursor, &first, &n) == E_OK)
      out.push_back({(first + OFFSET) / SPS, n / SPS});
    return out;
  }
};

TEST(LLAllocMap, WholeChunksGoOutwardFromTheMiddle)
{
  // The middle of 10 and 20 is 15, the boundary from which chunk 14 is taken downward and 15
  // upward.
  Map d(10, 20);
  std::vector<int> chunks;
  for (int i = 0; i < 4; i++)
    chunks.push_back(d.take(32) / 32);
  EXPECT_EQ(chunks, (std::vector<int>{14, 15, 13, 16}));
  int first, n;
  d.m.getSectorRangeInUse(0, &first, &n);
  // Chunks 13 to 16 are in use, so the range starts at chunk 13 and is four chunks long.
  EXPECT_EQ(first, 13 * 32 * SPS - OFFSET);
  EXPECT_EQ(n, 4 * 32 * SPS);
  // Full chunks leave only spare nodes on list 0, which the walk passes over.
  EXPECT_TRUE(d.holes().empty());
}

TEST(LLAllocMap, RunsComeFromTheFullestChunkWithRoom)
{
  struct Case {
    const char* what;
    std::vector<int> runs;        // sizes asked, in order
    int lastSubblock;             // where the last run starts, relative to chunk 14
    std::vector<std::pair<int, int>> holes;
  };
  // Chunk 14 is the first one taken, so positions are given relative to its first subblock, 448.
  const int c = 14 * 32;
  // In the last case, 12 leaves 20 free in chunk 14. The 22 does not fit there and opens chunk 15,
  // leaving 10. The 8 then finds list 10 before list 20 and starts at subblock 22 of chunk 15,
  // leaving 2.
  const Case cases[] = {
      {"24 after 8 fills the chunk", {8, 24}, 8, {}},
      {"30 after 8 takes a new chunk", {8, 30}, 15 * 32 - c, {{15 * 32 + 30, 2}, {c + 8, 24}}},
      {"8 takes the hole of 10, not of 20", {12, 22, 8}, 15 * 32 + 22 - c,
       {{15 * 32 + 30, 2}, {c + 12, 20}}},
  };
  for (const Case& k : cases) {
    Map d(10, 20);
    int got = -1;
    for (int n : k.runs)
      got = d.take(n);
    EXPECT_EQ(got, c + k.lastSubblock) << k.what;
    EXPECT_EQ(d.holes(), k.holes) << k.what;
  }
}

TEST(LLAllocMap, AnExhaustedSideGivesWayToTheOtherThenNoSpace)
{
  Map d(10, 13);   // middle 11: 10 down, then only up
  std::vector<int> chunks;
  Errno e = E_OK;
  int s;
  while ((s = d.take(32, &e)) >= 0)
    chunks.push_back(s / 32);
  EXPECT_EQ(chunks, (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(e, E_NOSPC);
  // Every chunk went out whole, so there is no partly used one to serve even a single subblock.
  EXPECT_EQ(d.take(1, &e), -1);
  EXPECT_EQ(e, E_NOSPC);
}

TEST(LLAllocMap, DisksWithoutWholeChunksGiveNoSpace)
{
  Errno err;
  // With one sector per subblock and no offset, sector numbers equal subblock numbers in the
  // checks below.
  LLAllocMap m(3, 32, 1, &err);
  ASSERT_EQ(err, E_OK);
  // Both this disk and the next get lowChunk 1 and highChunk 0, a range turned inside out that
  // must behave as empty.
  m.setDiskExtents(0, 8, -1, 0);     // no disk object
  m.setDiskExtents(1, 8, 20, 0);     // less than a chunk
  // (99 + 1) / 32 is 3, so chunks 0 to 2 are usable.
  m.setDiskExtents(2, 0, 99, 0);     // 3 whole chunks and a partial one
  DiskAddr48 da;
  long long lsn;
  int r1, r2;
  EXPECT_EQ(m.alloc(0, 1, &da, &lsn, &r1, &r2, 0), E_NOSPC);
  EXPECT_EQ(m.alloc(1, 1, &da, &lsn, &r1, &r2, 0), E_NOSPC);
  // The partial chunk past subblock 95 is never handed out.
  int n = 0;
  while (m.alloc(2, 32, &da, &lsn, &r1, &r2, 0) == E_OK) {
    EXPECT_LE(da.getSector() + 31, 99u);
    n++;
  }
  EXPECT_EQ(n, 3);
  int list = 0, first, sectors;
  HoleInfo* cursor = nullptr;
  // The failed request on disk 0 must not have left a node on a hole list.
  EXPECT_EQ(m.getNextHole(0, &list, &cursor, &first, &sectors), LLAllocMap::noMoreHoles);
}

TEST(LLAllocMap, WeightsByChunksForBalancedMethodsEqualOtherwise)
{
  Errno err;
  LLAllocMap m(3, 32, 1, &err);
  // The ratios 2.5 and 2.99 to the smallest disk show that weights are cut to whole numbers, not
  // rounded.
  const int chunks[] = {100, 250, 299};
  for (int i = 0; i < 3; i++)
    m.setDiskExtents(i, 0, chunks[i] * 32 - 1, 0);
  struct Case {
    StripeMethod method;
    std::vector<float> weights;
  };
  const Case cases[] = {{StripeBalancedRandom, {1, 2, 2}},
                        {StripeBalancedRandomCapacity, {1, 2, 2}},
                        {StripeRandom, {1, 1, 1}},
                        {StripeRoundRobin, {1, 1, 1}},
                        {StripeBalancedRoundRobin, {1, 1, 1}}};
  for (const Case& c : cases) {
    std::vector<float> w(3);
    int version = 0;
    EXPECT_EQ(m.getAllocWeights(c.method, 1, w.data(), &version), E_OK);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(w, c.weights) << stripeMethodName(c.method);
  }
  // This gives lowChunk 2 and highChunk 0, hence a count of -2, which must switch even a balanced
  // method to equal weights.
  m.setDiskExtents(0, 64, -1, 0);   // no chunks: equal weights
  std::vector<float> w(3);
  int version;
  m.getAllocWeights(StripeBalancedRandom, 1, w.data(), &version);
  EXPECT_EQ(w, (std::vector<float>{1, 1, 1}));
}

TEST(LLAllocMap, TheBitmapOnlyRecordsAllocatableDisks)
{
  Errno err;
  LLAllocMap m(2, 32, 1, &err);
  // A new map starts with every disk allocatable. The three calls that follow return the state
  // before each change: 1, then 0, then 0.
  EXPECT_EQ(m.getAllocDisksBitmapP()->getNumberOfOnes(), 2);
  EXPECT_EQ(m.setAllocDisksBitmap(1, 0, 500), 1);
  EXPECT_EQ(m.setAllocDisksBitmap(1, 0, 100), 0);
  EXPECT_EQ(m.setAllocDisksBitmap(1, 1, 0), 0);
  // No extents were set here, so the answer does not depend on the disk's size.
  EXPECT_EQ(m.getDiskFreeSpace(0), LLAllocMap::unlimitedSpace);
  EXPECT_EQ(m.getDiskSubblocks(1), LLAllocMap::unlimitedSpace);
}

TEST(LLAllocMapDeath, RunSizesOutsideAFullBlockAndBadDisksAreAssertions)
{
  // Each death statement runs in a child process, so the map here survives for the next one. The
  // text is matched against the assertion message.
  Errno err;
  LLAllocMap m(1, 32, 1, &err);
  m.setDiskExtents(0, 0, 1023, 0);
  DiskAddr48 da;
  long long lsn;
  int r1, r2;
  EXPECT_DEATH(m.alloc(0, 33, &da, &lsn, &r1, &r2, 0), "nSubblocks");
  EXPECT_DEATH(m.alloc(1, 1, &da, &lsn, &r1, &r2, 0), "diskIndex");
  // A run of 1 is within the block size of 16, so the size check passes and the chunk size check
  // is the one that fires.
  LLAllocMap odd(1, 16, 1, &err);
  odd.setDiskExtents(0, 0, 1023, 0);
  EXPECT_DEATH(odd.alloc(0, 1, &da, &lsn, &r1, &r2, 0), "CHUNK_SIZE");
}

}  // namespace
