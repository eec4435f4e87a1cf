// Suballocator, both index forms: the region tail, best fit and the
// left-chunk rule, space deltas against a model, errors, placement for the
// defragmenter, check and repair of a damaged index, limits and display.
#include "classes/basic/RandomInteger.h"
#include "classes/basic/Suballocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "classes/basic/TestDumpCapture.h"

// Drives the suballocator through its public calls, running most tests once for each index form
// and the rest on the form whose rule they examine. Tests usually set chunk statuses with
// setStatus, which moves the index along with them, then allocate or free and compare positions,
// space deltas and status words. checkStructure at the end shows that the index still agrees with
// the statuses. The damage tests instead write into the raw data bytes, past the index upkeep, and
// so depend on the on-disk layout.
static const unsigned int kTree = 0;
static const unsigned int kList = 1;

class SuballocForms : public testing::TestWithParam<unsigned int> {
 protected:
  // With null data the suballocator allocates its own block, initialises it as wholly free and
  // releases it when destroyed.
  std::unique_ptr<Suballocator> make(int nSubblocks)
  {
    std::unique_ptr<Suballocator> s(newSuballocator(nSubblocks, GetParam(), nullptr));
    EXPECT_NE(s, nullptr);
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, SuballocForms, testing::Values(kTree, kList),
                         [](const testing::TestParamInfo<unsigned int>& i) {
                           return std::string(i.param == kTree ? "Tree" : "List");
                         });

TEST_P(SuballocForms, TailBeyondTheRegionIsInUse)
{
  // 40 subblocks round up to two chunks; the second has 8 real subblocks, so only its top 8 bits
  // are free.
  auto s = make(40);
  EXPECT_EQ(s->getNChunks(), 2);
  EXPECT_EQ(s->getStatus(0), 0xFFFFFFFFu);
  EXPECT_EQ(s->getStatus(1), 0xFF000000u);
  EXPECT_EQ(s->getTotalUnfragmentedSpace(), 32);
  EXPECT_EQ(s->getTotalFragmentedSpace(), 8);
  EXPECT_EQ(s->checkStructure(), 0);

  // The status is stored big-endian in the data.
  const unsigned char* d = reinterpret_cast<const unsigned char*>(s->getData());
  // Offset of chunk 1's status. List form: 68 bytes of heads and one 8-byte record. Tree form: the
  // 8-byte header, the single root mask and chunk 0's status, 4 bytes each.
  int off = GetParam() == kList ? 68 + 8 : 8 + 4 + 4;
  EXPECT_EQ(d[off], 0xFF);
  EXPECT_EQ(d[off + 1], 0x00);

  // Every subblock handed out lies inside the region, each once.
  std::set<int> taken;
  int u, f, r;
  while ((r = s->alloc(1, &u, &f)) >= 0) {
    EXPECT_LT(r, 40);
    EXPECT_TRUE(taken.insert(r).second);
  }
  // -1 means that no run is long enough; the lower codes report an index that contradicts itself.
  EXPECT_EQ(r, -1);
  EXPECT_EQ(taken.size(), 40u);
  EXPECT_EQ(s->checkStructure(), 0);
}

TEST_P(SuballocForms, Alloc32NeedsAWhollyFreeChunk)
{
  auto s = make(96);
  for (int c = 0; c < 3; c++)
    s->setStatus(c, 0xFFFF0000u);   // 48 free subblocks, no free chunk
  int u, f;
  EXPECT_EQ(s->alloc(32, &u, &f), -1);
  s->setStatus(2, 0xFFFFFFFFu);
  // Chunk 2 starts at subblock 64. Its 32 subblocks leave the unfragmented total and none of them
  // becomes fragmented space.
  EXPECT_EQ(s->alloc(32, &u, &f), 64);
  EXPECT_EQ(u, -32);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(s->getStatus(2), 0u);
  EXPECT_EQ(s->checkStructure(), 0);
}

TEST(Suballocator, ListFormTakesTheBestFittingChunk)
{
  std::unique_ptr<Suballocator> s(newSuballocator(64, kList, nullptr));
  s->setStatus(0, 0xFFF00000u);   // longest run 12
  s->setStatus(1, 0x0F800000u);   // longest run 5, starting at 4
  int u, f;
  // The search goes up from list 4 and meets list 5 before list 12, so chunk 1 is used although
  // chunk 0 has more room.
  EXPECT_EQ(s->alloc(4, &u, &f), 32 + 4);
  EXPECT_EQ(s->getStatus(1), 0x00800000u);
  EXPECT_EQ(u, 0);
  EXPECT_EQ(f, -4);
  // Chunk 1 now has a longest run of 1, so list 12 is the first non-empty one from 6 up.
  EXPECT_EQ(s->alloc(6, &u, &f), 0);   // only the run of 12 fits
  EXPECT_EQ(s->checkStructure(), 0);
}

TEST(Suballocator, TreeFormTakesTheLeftChunkOfThePairWhenItSuffices)
{
  std::unique_ptr<Suballocator> s(newSuballocator(64, kTree, nullptr));
  s->setStatus(1, 0x1F000000u);   // chunk 1: longest run 5; chunk 0 wholly free
  int u, f;
  // The root's best fit is the run of 5 in chunk 1, but the search ends at the pair and tries
  // chunk 0 first. Breaking that free chunk moves 32 out of the unfragmented total and leaves 29
  // as fragments.
  EXPECT_EQ(s->alloc(3, &u, &f), 0);
  EXPECT_EQ(u, -32);
  EXPECT_EQ(f, 29);

  std::unique_ptr<Suballocator> t(newSuballocator(64, kTree, nullptr));
  t->setStatus(0, 0xC0000000u);   // too short for 3: the right chunk is taken
  t->setStatus(1, 0x1F000000u);
  // The run of 5 in 0x1F000000 starts at position 3, hence 32 + 3.
  EXPECT_EQ(t->alloc(3, &u, &f), 32 + 3);
  EXPECT_EQ(t->checkStructure(), 0);
}

// A long random mix of allocations and frees agrees with a model of the
// subblocks in use, and the reported deltas add up to the totals.
TEST_P(SuballocForms, RandomWorkAgreesWithAModel)
{
  // 1100 is 34 * 32 + 12, so the last chunk has 12 subblocks. The tree levels have 35, 18, 9, 5,
  // 3, 2 and 1 entries, several of them odd.
  const int n = 1100;   // 35 chunks, the last one partial; pairs without a sibling
  auto s = make(n);
  std::vector<bool> used(n, false);
  std::vector<std::pair<int, int>> runs;
  int unfrag = s->getTotalUnfragmentedSpace();
  int frag = s->getTotalFragmentedSpace();
  // A fixed seed repeats the same sequence on a given C library, so a failing step can be found
  // again.
  srand(7);
  for (int step = 0; step < 5000; step++) {
    int u = 0, f = 0;
    // About two steps in three try to allocate, so the region fills up and refused requests are
    // exercised too.
    if (runs.empty() || rand() % 3 != 0) {
      int len = 1 + rand() % 32;
      int r = s->alloc(len, &u, &f);
      if (r < 0)
        continue;
      ASSERT_LE(r + len, n);
      // A run must stay within one chunk, or dealloc would refuse it later.
      ASSERT_EQ(r / 32, (r + len - 1) / 32);
      for (int i = r; i < r + len; i++) {
        ASSERT_FALSE(used[i]) << "subblock " << i << " handed out twice";
        used[i] = true;
      }
      runs.push_back({r, len});
    } else {
      size_t k = rand() % runs.size();
      auto [first, len] = runs[k];
      runs.erase(runs.begin() + k);
      ASSERT_EQ(s->dealloc(first, len, &u, &f), 0);
      for (int i = first; i < first + len; i++)
        used[i] = false;
    }
    unfrag += u;
    frag += f;
    // The totals are counted afresh from the data at each step, so a wrong delta shows at the step
    // that returned it.
    ASSERT_EQ(unfrag, s->getTotalUnfragmentedSpace()) << "step " << step;
    ASSERT_EQ(frag, s->getTotalFragmentedSpace()) << "step " << step;
  }
  for (int i = 0; i < n; i++) {
    Bit b;
    ASSERT_EQ(s->testSubblock(i, &b), 0);
    ASSERT_EQ(b == OneBit, !used[i]) << i;
  }
  EXPECT_EQ(s->checkStructure(), 0);
}

TEST_P(SuballocForms, FreeingChecksItsRun)
{
  auto s = make(64);
  int u, f;
  // Both chunks are used up first, so that the later frees start from status 0.
  ASSERT_EQ(s->alloc(32, &u, &f), 0);
  ASSERT_EQ(s->alloc(32, &u, &f), 32);
  struct { int first, n; Errno rc; } cases[] = {
      {30, 4, E_INVAL},   // crosses a chunk boundary
      {-1, 1, E_INVAL},
      {60, 5, E_INVAL},   // beyond the region
      {3, 0, E_INVAL},
      {3, 2, 0},
      {4, 1, E_BUSY},     // already free
  };
  // The order of the cases matters: freeing 3 and 4 succeeds, and only then is 4 already free.
  for (auto& c : cases)
    EXPECT_EQ(s->dealloc(c.first, c.n, &u, &f), c.rc) << c.first << "+" << c.n;
  // Bits 28 and 27 are positions 3 and 4; the refused calls changed nothing.
  EXPECT_EQ(s->getStatus(0), 0x18000000u);
  EXPECT_EQ(s->dealloc(32, 32, &u, &f), 0);
  EXPECT_EQ(u, 32);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(s->checkStructure(), 0);
}

TEST_P(SuballocForms, MarkingRangesAcrossChunks)
{
  auto s = make(100);
  // 30 to 69 covers the last two positions of chunk 0, all of chunk 1 and the first six of chunk
  // 2.
  EXPECT_EQ(s->markInUse(30, 40), 0);
  EXPECT_EQ(s->getStatus(0), 0xFFFFFFFCu);
  EXPECT_EQ(s->getStatus(1), 0u);
  EXPECT_EQ(s->getStatus(2), 0x03FFFFFFu);
  EXPECT_EQ(s->markInUse(60, 20), E_BUSY);   // 60-69 were in use; all are marked
  EXPECT_EQ(s->getStatus(2), 0x0000FFFFu);
  // E_BUSY here only reports that some subblocks were free already; the whole range is still
  // freed.
  EXPECT_EQ(s->markFree(0, 100), E_BUSY);
  // Chunks 0 to 2 are wholly free again; chunk 3 has just 4 real subblocks and counts as
  // fragmented.
  EXPECT_EQ(s->getTotalUnfragmentedSpace(), 96);
  EXPECT_EQ(s->markInUse(90, 11), E_INVAL);   // reaches past the region
  EXPECT_EQ(s->markFree(-1, 2), E_INVAL);
  EXPECT_EQ(s->markInUse(5, 0), 0);
  EXPECT_EQ(s->checkStructure(), 0);
}

TEST_P(SuballocForms, AllocHereForTheDefragmenter)
{
  auto s = make(64);
  int u, f;
  defragAllocResults res;
  // In the last case only position 5 and positions 30 and 31 are free from 5 on, which never makes
  // three in a row.
  struct { unsigned int status; int result, kind, position; } cases[] = {
      {0xF9FFFFFFu, 7, CHANGED_AND_ALLOCATED, 7},   // 5 and 6 used, 7-9 free
      {0xFFFFFFFFu, 5, ALLOCATED_OK, 5},
      {0xFC000000u | 0x3u, -1, CHANGED_NOT_ALLOCATED, -1},   // no 3 free from 5 on
  };
  for (auto& c : cases) {
    s->setStatus(0, c.status);
    res.clear(0);
    EXPECT_EQ(s->allocHere(5, 3, &res, &u, &f), c.result);
    EXPECT_EQ(res.result, c.kind);
    // The mask is the chunk's status after the call, also when nothing was allocated.
    EXPECT_EQ(res.mask, s->getStatus(0));
    if (c.result >= 0) {
      EXPECT_EQ(res.index, c.result);
      EXPECT_EQ(res.position, c.position);
      // 0xE0000000 is a run of three at position 0; shifted by the position it gives the bits that
      // were taken.
      EXPECT_EQ(s->getStatus(0), c.status & ~(0xE0000000u >> c.position));
    } else {
      EXPECT_EQ(s->getStatus(0), c.status);
    }
  }
  s->setStatus(1, 0xFFFFFFFFu);
  // Subblock 40 is position 8 of chunk 1, which is wholly free, so the deltas are those of
  // breaking up a free chunk.
  EXPECT_EQ(s->allocHere(40, 3, &res, &u, &f), 40);
  EXPECT_EQ(u, -32);
  EXPECT_EQ(f, 29);
  EXPECT_EQ(s->checkStructure(), 0);
}

TEST_P(SuballocForms, CheckFindsADamagedIndexAndRepairMendsIt)
{
  auto s = make(320);
  // The longest runs are 0, 32, 4, 1 and 30, and each pattern goes to two of the ten chunks.
  unsigned int statuses[] = {0, 0xFFFFFFFFu, 0xF0F0F0F0u, 0x80000001u, 0x7FFFFFFEu};
  for (int c = 0; c < s->getNChunks(); c++)
    s->setStatus(c, statuses[c % 5]);
  ASSERT_EQ(s->checkStructure(), 0);

  unsigned char* d = reinterpret_cast<unsigned char*>(s->getData());
  // Chunk 4 is the last of list 30, so its next link turns from 0xFFFF into 0xFFFE, a chunk that
  // does not exist. In the tree, 0x40 stands for a run of 7, which no chunk has.
  if (GetParam() == kList)
    d[68 + 8 * 4 + 5] ^= 0x01;   // low byte of chunk 4's next link
  else
    d[8 + 3] ^= 0x40;            // a run bit in the root mask
  EXPECT_EQ(s->checkStructure(), E_INVAL);
  s->repairStructure();
  EXPECT_EQ(s->checkStructure(), 0);
  // The run of 30 in 0x7FFFFFFE starts at position 1, hence the + 1 in the expected result.
  int u, f;
  // Best fit for 30: the tree takes the leftmost chunk with a run of 30, the
  // repaired lists hold the highest chunk first.
  EXPECT_EQ(s->alloc(30, &u, &f), (GetParam() == kList ? 9 : 4) * 32 + 1);
}

TEST(Suballocator, ListFormRefusesLinksToMissingChunks)
{
  std::unique_ptr<Suballocator> s(newSuballocator(64, kList, nullptr));
  unsigned char* d = reinterpret_cast<unsigned char*>(s->getData());
  // Each head takes two bytes, high byte first. Head 32 named chunk 0, so it now reads 0x1200,
  // which is 4608.
  d[2 * 32] = 0x12;   // head 32 names chunk 0x12xx
  int u, f;
  EXPECT_EQ(s->alloc(32, &u, &f), -2);
  // Lists 3 to 31 are empty, so the search for 3 arrives at the same damaged head.
  EXPECT_EQ(s->alloc(3, &u, &f), -2);
  EXPECT_EQ(s->checkStructure(), E_INVAL);
  DumpCapture cap;
  s->display(cap.out());
  EXPECT_NE(cap.text.find("Invalid pointer 4608 for chunk with max of 32 adjacent"),
            std::string::npos);
  s->repairStructure();
  EXPECT_EQ(s->alloc(32, &u, &f), 32);   // lists end in descending chunk order
}

TEST_P(SuballocForms, MostFreeChunksComeLongestRunFirst)
{
  auto s = make(320);
  // The longest runs are 32, 16, 0, 8, 8, 24, 1, 32, 31 and 0; the wholly free chunks 0 and 7 must
  // not be reported.
  unsigned int st[10] = {0xFFFFFFFFu, 0x0000FFFFu, 0, 0xFF000000u, 0x000000FFu,
                         0x00FFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0};
  for (int c = 0; c < 10; c++)
    s->setStatus(c, st[c]);
  unsigned short chunks[5];
  unsigned int statuses[5];
  ASSERT_EQ(s->nmostFree(3, chunks, statuses), 3);
  EXPECT_EQ(chunks[0], 8);   // 31
  EXPECT_EQ(chunks[1], 5);   // 24
  EXPECT_EQ(chunks[2], 1);   // 16
  EXPECT_EQ(statuses[1], 0x00FFFFFFu);
  EXPECT_EQ(s->nmostFree(5, chunks, statuses), 5);   // runs of 8 follow
  // Chunks with equal runs come in ascending order from the tree but last linked first from the
  // lists, so the two are compared as a set.
  std::set<int> eights{chunks[3], chunks[4]};
  EXPECT_EQ(eights, (std::set<int>{3, 4}));
}

TEST_P(SuballocForms, DataFromDiskIsUsedAsItIs)
{
  auto s = make(200);
  int u, f;
  s->alloc(7, &u, &f);
  s->alloc(32, &u, &f);
  std::vector<unsigned char> copy(Suballocator::dataSize(s->getNChunks()));
  memcpy(copy.data(), s->getData(), copy.size());
  // Given data is neither initialised nor owned, so the copy must outlive this object; it does,
  // being declared before it.
  Suballocator again(200, GetParam(), reinterpret_cast<SuballocData*>(copy.data()));
  for (int c = 0; c < s->getNChunks(); c++)
    EXPECT_EQ(again.getStatus(c), s->getStatus(c));
  EXPECT_EQ(again.checkStructure(), 0);
  EXPECT_EQ(again.getTotalFragmentedSpace(), s->getTotalFragmentedSpace());
}

TEST(Suballocator, ShuffledListStillHoldsEveryChunk)
{
  // reinit(1) draws a number for each chunk under the mutex that this call initialises.
  RandomInteger::classInit();  // as the daemon does at start-up
  std::unique_ptr<Suballocator> s(newSuballocator(32 * 50, kList, nullptr));
  ASSERT_EQ(s->reinit(1), 0);
  EXPECT_EQ(s->checkStructure(), 0);
  EXPECT_EQ(s->getTotalUnfragmentedSpace(), 32 * 50);
}

TEST(Suballocator, Limits)
{
  // 65535 chunks of 32 make 2097120 subblocks the largest size accepted; this is one more.
  EXPECT_EQ(newSuballocator(2097121, kList, nullptr), nullptr);
  EXPECT_EQ(newSuballocator(32, kList, nullptr), nullptr);   // one chunk: not served
  for (unsigned int type : {kTree, kList}) {
    std::unique_ptr<Suballocator> s(newSuballocator(2097120, type, nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getNChunks(), 65535);
    EXPECT_EQ(s->checkStructure(), 0);
    if (type == kTree) {
      // 65534, the highest chunk number, needs 16 bits, so 16 mask levels lie above the statuses.
      EXPECT_EQ(s->getDepth(), 16);
    }
  }
  // The constructor is called directly, because newSuballocator returns null for this size before
  // the assertion is reached.
  EXPECT_DEATH(Suballocator(2097121, kTree, nullptr), "nChunks <= 65535");
  // Two 8-byte records and 68 bytes of list heads.
  EXPECT_EQ(Suballocator::dataSize(2), 84);
}

TEST(Suballocator, DisplayForms)
{
  std::unique_ptr<Suballocator> t(newSuballocator(100, kTree, nullptr));
  DumpCapture tree;
  t->display(tree.out());
  EXPECT_NE(tree.text.find("type 0 size 100 subblocks in 4 chunks\n"), std::string::npos);
  EXPECT_NE(tree.text.find("    totalUnfragmentedSpace 96, totalFragmentedSpace 4\n"),
            std::string::npos);
  EXPECT_NE(tree.text.find("  index  -status- lmax  L1     2 L0     1\n"), std::string::npos);
  // 0x80000008 joins the bit of a run of 32 with that of a run of 4. Chunk 0's line shows the mask
  // of its pair, then the root.
  EXPECT_NE(tree.text.find("      0: ffffffff [32]  80000000 80000008\n"), std::string::npos);
  // The root was printed with chunk 0, so this line stops after the mask of the pair of chunks 2
  // and 3.
  EXPECT_NE(tree.text.find("      2: ffffffff [32]  80000008\n"), std::string::npos);
  EXPECT_NE(tree.text.find("      3: f0000000 [ 4] \n"), std::string::npos);

  std::unique_ptr<Suballocator> l(newSuballocator(100, kList, nullptr));
  DumpCapture list;
  l->display(list.out());
  EXPECT_NE(list.text.find("      chunks with max of  4 adjacent free subblocks:\n"
                           "        block    3 status: 11110000000000000000000000000000\n"),
            std::string::npos);
  EXPECT_NE(list.text.find("      chunks with max of 32 adjacent free subblocks:\n"
                           "        3 blocks\n"),
            std::string::npos);
}
