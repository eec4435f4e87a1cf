// Prefetch: the access-pattern detector and each strategy's cursor on bare
// records; the budget's targets, lists, activation, idle sweep and a worker's
// pass that finds nothing left, on cached files of the file-cache fixture.
#include <gtest/gtest.h>

#include <vector>

#include "classes/vrcomm/Vrc.h"
#include "fs/mnode/DataShipMapping.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/PrefetchBudget.h"
#include "fs/cache/PrefetchState.h"

namespace {

// The two constants must agree, 4096 being 1 << 12, because the code under test divides by one and
// shifts by the other.
constexpr int B = 4096, Shift = 12;

// One access as fed to the detector. Its block is not stored, since feed derives it as offset / B.
struct Access {
  unsigned isRead;
  long long offset, len;
};

PrefetchState fresh(bool fuzzy = false)
{
  // The record has no constructor, so init() must run before the fuzzy flag is set in its flag
  // byte.
  PrefetchState p;
  p.init();
  p.setAllowFuzzy(fuzzy);
  return p;
}

// Feeds the accesses; the pattern and how many of them changed it.
int feed(PrefetchState& p, const std::vector<Access>& as)
{
  int changes = 0;
  for (const Access& a : as)
    changes += p.updateAccessHistoryM(a.isRead, a.offset, a.offset / B, a.len);
  return changes;
}

// Feeds short histories to the detector and checks the pattern it settles on. Without the fuzzy
// flag it finds sequences from two accesses and strides from three; with it, only the fuzzy window
// is looked for.
TEST(PrefetchState, PatternsFromAccessHistories)
{
  // For strides accData is the distance between starts, so reads at 0, 100000 and 200000 give
  // 100000, and starts at blocks 5, 3 and 1 give -2 * B. For the fuzzy pattern it is the window's
  // first block, which moves down to 2 when block 2 follows block 3.
  struct Case {
    const char* what;
    bool fuzzy;
    std::vector<Access> accesses;
    int pattern;
    long long accData;
  } cases[] = {
      {"two reads in sequence", false, {{1, 0, B}, {1, B, B}}, accSeq, 0},
      {"a third keeps it", false, {{1, 0, B}, {1, B, B}, {1, 2 * B, B}}, accSeq, 0},
      {"equal strides of equal length", false, {{1, 0, 100}, {1, 100000, 100}, {1, 200000, 100}},
       accStrided, 100000},
      {"unequal lengths stay random", false, {{1, 0, 100}, {1, 100000, 200}, {1, 200000, 100}},
       accRandom, 0},
      {"a write after reads off offset 0", false, {{1, 0, B}, {1, B, B}, {0, 2 * B, B}}, accRandom,
       0},
      {"a negative stride", false, {{1, 5 * B, 10}, {1, 3 * B, 10}, {1, B, 10}}, accStrided,
       -2 * B},
      {"a zero stride", false, {{1, B, 10}, {1, B, 10}, {1, B, 10}}, accStrided, 0},
      {"fuzzy: the same block again", true, {{1, 3 * B, 10}, {1, 3 * B + 100, 10}}, accFuzzySeq,
       3},
      {"fuzzy: one block back", true, {{1, 3 * B, 10}, {1, 2 * B, 10}}, accFuzzySeq, 2},
      {"fuzzy: past the window", true, {{1, 3 * B, 10}, {1, 3 * B, 10}, {1, 6 * B, 10}},
       accRandom, 3},
      {"fuzzy looks for nothing else", true, {{1, 5 * B, B}, {1, 6 * B, B}}, accRandom, 0},
      {"an empty access changes nothing", false, {{1, 3 * B, B}, {1, 9 * B, 0}}, accRandom, 0},
  };
  for (const Case& c : cases) {
    PrefetchState p = fresh(c.fuzzy);
    feed(p, c.accesses);
    EXPECT_EQ(p.accPattern, c.pattern) << c.what;
    // accData carries a stride or a window only under a detected pattern, so it is not compared
    // when the result is random.
    if (c.pattern != accRandom) {
      EXPECT_EQ(p.accData, c.accData) << c.what;
    }
    // The last access is recorded whatever the pattern. Even the empty one at 9 * B, which leaves
    // the pattern alone, moves prev1Offset there and makes 9 the next access block.
    const Access& last = c.accesses.back();
    EXPECT_EQ(p.prev1Offset, last.offset) << c.what;
    EXPECT_EQ(p.nextAccessBlock, last.offset / B) << c.what;
  }
}

// The version lets workers recognise cursor positions from an earlier pattern, so it must rise
// with each change and stay put otherwise.
TEST(PrefetchState, EveryChangeRaisesTheVersionAndHintsAreLeftAlone)
{
  PrefetchState p = fresh();
  // The first read only sets the history; the second continues it and turns random into
  // sequential, which is the one change counted.
  EXPECT_EQ(feed(p, {{1, 0, B}, {1, B, B}}), 1);
  EXPECT_EQ(p.accVersion, 1);
  EXPECT_EQ(feed(p, {{1, 7 * B, B}}), 1);   // breaks the sequence
  EXPECT_EQ(p.accVersion, 2);
  // With a pattern set by hints the detector must not override it, yet the history still moves on:
  // the last access fed is a read, which prev1IsRead then reports.
  p.accPattern = accUserDefined;
  EXPECT_EQ(feed(p, {{0, 100, 1}, {1, 0, 5}}), 0);
  EXPECT_EQ(p.accPattern, accUserDefined);
  EXPECT_TRUE(p.prev1IsRead());
}

// The positions the cursor hands out until it is exhausted (at most max).
struct Pos {
  long long offset, block;
  int blockOffset, nBytes;
  bool operator==(const Pos& o) const
  {
    return offset == o.offset && block == o.block && blockOffset == o.blockOffset &&
           nBytes == o.nBytes;
  }
};
std::vector<Pos> walk(PrefetchState& p, int max)
{
  // The cursor keeps its place in the record, so a walk consumes what it returns. The max bound is
  // needed because some strategies have no limit and would go on forever.
  std::vector<Pos> out;
  Pos x{};
  int version = -1;
  // A zero result means that a position was delivered. No open instance is passed, which suffices
  // for the detected patterns walked here.
  while ((int)out.size() < max &&
         !p.nextPrefetchCursorM(B, &x.offset, &x.block, &x.blockOffset, &x.nBytes, &version,
                                nullptr)) {
    EXPECT_EQ(version, p.accVersion);
    out.push_back(x);
  }
  return out;
}

// A single access shows no pattern, but one spanning three full blocks is worth reading ahead
// within itself.
TEST(PrefetchState, ALargeRandomAccessPrefetchesOnlyItsOwnBlocks)
{
  PrefetchState p = fresh();
  feed(p, {{1, 10 * B, 3 * B}});
  p.initPrefetchStrategyM(B, Shift);
  EXPECT_EQ(p.prefetchStrategy, preBlockUp);
  // The limit is the access's last byte: it starts at block 10 and is 3 blocks long, so it ends at
  // 13 * 4096 - 1 = 53247, in block 12.
  EXPECT_EQ(p.getPrefetchLimitOffset(), 13LL * B - 1);
  EXPECT_EQ(p.nBuffersCouldUse, 3);
  // Block 10 is what the access itself is reading, so the cursor hands out only 11 and 12,
  // although three buffers could be used.
  EXPECT_EQ(walk(p, 10), (std::vector<Pos>{{11 * B, 11, 0, B}, {12 * B, 12, 0, B}}));

  PrefetchState q = fresh();
  // One byte less than three blocks, 12287, falls under the threshold and yields no strategy at
  // all.
  feed(q, {{1, 10 * B, 3 * B - 1}});
  q.initPrefetchStrategyM(B, Shift);
  EXPECT_EQ(q.prefetchStrategy, preNone);
  EXPECT_EQ(q.nBuffersCouldUse, 0);
}

// Strides of exactly one block in both directions, where the accesses are small enough to leave a
// gap and so only the needed bytes are fetched.
TEST(PrefetchState, OneBlockStridesPrefetchTheNeighbourAndStopAtBlockZero)
{
  PrefetchState s = fresh();
  feed(s, {{1, 0, 100}, {1, B, 100}, {1, 2 * B, 100}});
  ASSERT_EQ(s.accPattern, accStrided);
  ASSERT_EQ(s.accData, B);
  s.initPrefetchStrategyM(B, Shift);
  EXPECT_EQ(s.prefetchStrategy, preExact);
  // The last read was at 2 * B, so the next two are at 3 * B and 4 * B, each for the same 100
  // bytes. Exact strategies have no end here, hence the bound of 2.
  EXPECT_EQ(walk(s, 2), (std::vector<Pos>{{3 * B, 3, 0, 100}, {4 * B, 4, 0, 100}}));
  EXPECT_EQ(s.computeBRLFlag(), BRL_DIR_UP);

  PrefetchState down = fresh();
  // The last access is at offset 8 in block 0. One more step of -4096 would land at -4088, before
  // the file, so there is no next block and the cursor is exhausted from the start.
  feed(down, {{1, 2 * B + 8, 100}, {1, B + 8, 100}, {1, 8, 100}});
  ASSERT_EQ(down.accPattern, accStrided);
  ASSERT_EQ(down.accData, -B);
  down.initPrefetchStrategyM(B, Shift);
  EXPECT_EQ(down.prefetchStrategy, preExact);
  EXPECT_EQ(down.nextPrefetchBlock, PREFETCH_NO_BLOCK);
  EXPECT_TRUE(walk(down, 5).empty());
  // The lock direction follows the sign of the stride and is reported even when nothing is left to
  // prefetch.
  EXPECT_EQ(down.computeBRLFlag(), BRL_DIR_DOWN);
}

TEST(PrefetchState, StridedAccessesAcrossABoundaryAreFetchedPieceByPiece)
{
  // Accesses of 6000 bytes every 20000 from offset 1000; the last one
  // starts 40 bytes into block 10.
  PrefetchState p = fresh();
  // The stride of 20000 leaves a gap of 14000 bytes between accesses, more than a block, so
  // reading every block would waste I/O and the exact strategy is chosen.
  feed(p, {{1, 1000, 6000}, {1, 21000, 6000}, {1, 41000, 6000}});
  ASSERT_EQ(p.accPattern, accStrided);
  p.initPrefetchStrategyM(B, Shift);
  // The last access covers 41000 to 46999; block 11 starts at 45056, so 1944 bytes remain. The
  // next starts at 61000, 3656 bytes into block 14, and gets 440 bytes there, 4096 in block 15 and
  // the last 1464 in block 16.
  ASSERT_EQ(p.prefetchStrategy, preExact);
  // The rest of the current access first (it crossed into block 11), then
  // the next access: its first block's part, then its remaining bytes.
  EXPECT_EQ(walk(p, 4), (std::vector<Pos>{{45056, 11, 0, 1944},
                                          {61000, 14, 3656, 440},
                                          {61440, 15, 0, 4096},
                                          {65536, 16, 0, 1464}}));
}

// Strided histories for which exact pieces do not pay or cannot advance, and which therefore
// become whole-block walks.
TEST(PrefetchState, OtherStridesFallBackToBlockWalks)
{
  struct Case {
    std::vector<Access> accesses;
    int strategy;
    long long firstBlock;
  } cases[] = {
      // A gap smaller than a block: read every block upward.
      {{{1, 0, 3000}, {1, 4000, 3000}, {1, 8000, 3000}}, preBlockUp, 2},
      // A zero stride reads downward from the block before.
      {{{1, 5 * B, 10}, {1, 5 * B, 10}, {1, 5 * B, 10}}, preBlockDown, 4},
  };
  // In the first case the gap is 4000 - 3000 = 1000 bytes. The last access starts in block 8000 /
  // 4096 = 1, so the walk begins at 2; in the second the accesses stay in block 5 and the walk
  // begins at 4.
  for (const Case& c : cases) {
    PrefetchState p = fresh();
    feed(p, c.accesses);
    ASSERT_EQ(p.accPattern, accStrided);
    p.initPrefetchStrategyM(B, Shift);
    EXPECT_EQ(p.prefetchStrategy, c.strategy);
    EXPECT_EQ(p.nextPrefetchBlock, c.firstBlock);
    EXPECT_GE(p.nBuffersCouldUse, 1);
  }
  PrefetchState huge = fresh();
  // Each access is 2^40 bytes, or 2^28 blocks of 4096, far more than a 16-bit count can hold. The
  // result must be clamped to 32767 and not wrap.
  feed(huge, {{1, 0, 1LL << 40}, {1, 1LL << 40, 1LL << 40}});
  huge.initPrefetchStrategyM(B, Shift);
  EXPECT_EQ(huge.nBuffersCouldUse, PREFETCH_MAX_COULD_USE);
}

// --- The budget ---

class PrefetchBudgetTest : public FileCacheTestEnv {
 protected:
  // Gives three files one instance each on a common file system, so that they compete for a single
  // budget.
  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    fs = FileSystem::newFileSystem(sg());
    ASSERT_NE(fs, nullptr);
    for (int i = 0; i < 3; i++) {
      OpenFile* of = cacheFile(12 + i);
      ASSERT_NE(of, nullptr);
      of->fsP = fs;
      // The files use 4096-byte blocks so that the block arithmetic matches the bare-record tests;
      // size and shift have to be set together.
      of->metadata.dataBytesPerFileBlock = B;
      of->metadata.log2DataBytesPerFileBlock = Shift;
      ASSERT_EQ(NewOpenInstance(&oi[i], of, 0), E_OK);
    }
    // Held from here until TearDown, since the budget and prefetch methods the tests call expect
    // the prefetch-list mutex to be held.
    g->prefetchListMutex.acquire();
  }
  void TearDown() override
  {
    // Released before the instances are closed. Pointers may still be null if SetUp stopped early,
    // so they are tested one by one.
    g->prefetchListMutex.release();
    for (OpenInstance* o : oi)
      if (o != nullptr) {
        o->ofP->fsP = nullptr;
        (void)o->hideAndWaitUntilIdle();
        (void)o->deleteOpenInstance();
      }
    tearDownFS();
  }
  // A sequential reader with a block-up strategy, as the read path leaves it.
  void readSequentially(OpenInstance* o, long long fromBlock)
  {
    // Two adjoining one-block reads are enough for the sequential pattern; the strategy is derived
    // only afterwards, because it depends on the pattern found.
    o->pre.updateAccessHistoryM(1, fromBlock * B, fromBlock, B);
    o->pre.updateAccessHistoryM(1, (fromBlock + 1) * B, fromBlock + 1, B);
    o->pre.initPrefetchStrategyM(B, Shift);
    HiResTime now = HiResTime::now();
    // The last argument is the file's last block. At 1000 it lies well beyond the blocks read, so
    // the end of the file does not interfere.
    o->changeActiveM(&now, 0, 1000);
  }
  FileSystem* fs = nullptr;
  OpenInstance* oi[3] = {};
};

// Ten divided by three is three with one left over. The extra buffer goes to whichever instance
// asks first after an update, not to a fixed one.
TEST_F(PrefetchBudgetTest, TenBuffersAmongThreeInstancesGiveFourThreeAndThree)
{
  fs->prefetchBufsMax = 10;
  // Set by hand, as no instance is activated here; it goes back to 0 at the end so that the count
  // again agrees with that.
  fs->nActiveInstances = 3;
  fs->updateTargetMaximaM();
  EXPECT_EQ(oi[1]->getTargetMaxBuffersM(fs), 4);   // the first to ask takes the extra
  EXPECT_EQ(oi[0]->getTargetMaxBuffersM(fs), 3);
  EXPECT_EQ(oi[2]->getTargetMaxBuffersM(fs), 3);
  EXPECT_EQ(oi[1]->getTargetMaxBuffersM(fs), 4);   // kept until the version moves
  // An instance whose user set its buffering to 0 gets no share. The update has to come before the
  // question, since a target already given out is kept until then.
  oi[2]->userSetBuffering = 0;
  fs->updateTargetMaximaM();
  EXPECT_EQ(oi[2]->getTargetMaxBuffersM(fs), 0);
  fs->nActiveInstances = 0;
  fs->updateTargetMaximaM();
}

// With a budget of one unit, follows that unit from the first reader to the second and back to the
// file system.
TEST_F(PrefetchBudgetTest, AnActivatedReaderGetsAUnitOnTheGlobalListUntilDeactivated)
{
  fs->prefetchBufsMax = 1;
  readSequentially(oi[0], 0);
  EXPECT_TRUE(oi[0]->active);
  EXPECT_EQ(oi[0]->useCount(), OI_IDLE + 1);   // the activation hold
  EXPECT_EQ(oi[0]->whichInstList, gblPrefetch);
  EXPECT_EQ(oi[0]->nBuffersAssignedToPrefetchThreads, 1);
  // The unit counts as in use as soon as it is assigned for a worker, before any buffer has been
  // read.
  EXPECT_EQ(fs->totalBuffersInUse, 1);
  // No free unit is left for the second reader: it waits below its target.
  readSequentially(oi[1], 50);
  EXPECT_EQ(oi[1]->whichInstList, belowTargetInstList);
  // Deactivating the first gives its unit to the second.
  oi[0]->deactivateM();
  EXPECT_FALSE(oi[0]->active);
  EXPECT_EQ(oi[0]->useCount(), OI_IDLE);
  EXPECT_EQ(oi[0]->whichInstList, noInstList);
  // The number in use stays 1 throughout the handover: the unit returned by the first reader is
  // given straight to the second. Only the second deactivation brings it to 0.
  EXPECT_EQ(oi[1]->whichInstList, gblPrefetch);
  EXPECT_EQ(fs->totalBuffersInUse, 1);
  EXPECT_EQ(fs->nActiveInstances, 1);
  oi[1]->deactivateM();
  EXPECT_EQ(fs->totalBuffersInUse, 0);
}

// Two reasons for ineligibility, and the way back from the first: the instance becomes eligible
// through its next ordinary access.
TEST_F(PrefetchBudgetTest, ALargeWriteOrTheEndOfTheFileMakesTheInstanceIneligible)
{
  fs->prefetchBufsMax = 8;
  oi[0]->pre.updateAccessHistoryM(0, 0, 0, B);
  // The second write follows the first and covers four blocks from block 1, which makes it large;
  // the position recorded as ineligible is therefore block 1.
  oi[0]->pre.updateAccessHistoryM(0, B, 1, 4 * B);
  oi[0]->pre.initPrefetchStrategyM(B, Shift);
  ASSERT_TRUE(oi[0]->pre.isLastAccessLargeWriteM(B, Shift));
  HiResTime now = HiResTime::now();
  oi[0]->changeActiveM(&now, 1, 1000);
  EXPECT_EQ(oi[0]->whichInstList, ineligibleInstList);
  EXPECT_EQ(oi[0]->ineligibilityReason, inelLargeWrite);
  EXPECT_EQ(oi[0]->inelBlock, 1);
  // The next small access makes it eligible again, from its last access.
  oi[0]->changeActiveM(&now, 0, 1000);
  EXPECT_EQ(oi[0]->ineligibilityReason, inelNone);
  EXPECT_EQ(oi[0]->whichInstList, gblPrefetch);
  // Eligibility resets the cursor to the block after the start of the last access, which was block
  // 1.
  EXPECT_EQ(oi[0]->pre.nextPrefetchBlock, 2);

  // The sequence ends with block 11. Reactivating the instance with 11 as the file's last block
  // leaves nothing to prefetch, so it is stopped at the end of the file.
  readSequentially(oi[1], 10);   // its last block is the file's last
  oi[1]->deactivateM();
  oi[1]->changeActiveM(&now, 0, 11);
  EXPECT_EQ(oi[1]->ineligibilityReason, inelFileEOF);
  EXPECT_EQ(oi[1]->inelBlock, 11);
  oi[0]->deactivateM();
  oi[1]->deactivateM();
}

// Two equally idle instances meet one sweep, and only the instance type separates them.
TEST_F(PrefetchBudgetTest, AnIdleInstanceIsStolenAfterTheTimeoutButAnAgentNever)
{
  fs->prefetchBufsMax = 0;   // both wait above their target of 0
  readSequentially(oi[0], 0);
  readSequentially(oi[1], 20);
  oi[1]->dsOIState.dsInstanceType = DS_AGENT;
  ASSERT_EQ(fs->aboveTargetInstList.n, 2);
  int version = oi[0]->pre.accVersion;
  // Both access times are set to one second on the clock, far older than the cutoff, and the
  // sweep's due time to zero so that it runs immediately.
  oi[0]->lastAccessTime = HiResTime(1, 0);
  oi[1]->lastAccessTime = HiResTime(1, 0);
  fs->nextStealTime = HiResTime(0, 0);
  fs->stealFromInactiveInstancesM();
  EXPECT_FALSE(oi[0]->active);
  EXPECT_EQ(oi[0]->whichInstList, noInstList);
  EXPECT_EQ(oi[0]->useCount(), OI_IDLE);
  EXPECT_EQ(oi[0]->pre.nBuffersCouldUse, 0);
  // The higher version makes any position already handed to a worker stale, so no prefetch from
  // before the sweep goes on under the new strategy.
  EXPECT_GT(oi[0]->pre.accVersion, version);
  EXPECT_TRUE(oi[1]->active);
  EXPECT_EQ(fs->nActiveInstances, 1);
  // The next sweep waits for the timeout.
  EXPECT_GT(fs->nextStealTime, HiResTime(1, 0));
  // The agent mark is removed before the instance is deactivated, leaving an ordinary instance for
  // TearDown.
  oi[1]->dsOIState.dsInstanceType = 0;
  oi[1]->deactivateM();
}

// Runs a worker's prefetch pass directly in the test's thread. The mutex held by the fixture
// serves as the one the worker loop would hold.
TEST_F(PrefetchBudgetTest, APassWithNothingLeftToReadMakesTheInstanceIneligible)
{
  fs->prefetchBufsMax = 4;
  // A large random read: block-up within the access only, all of it read.
  oi[0]->pre.updateAccessHistoryM(1, 10 * B, 10, 3 * B);
  // One read of three blocks gives a block-up strategy with a limit at its last byte, so the
  // cursor has a definite end.
  oi[0]->pre.initPrefetchStrategyM(B, Shift);
  ASSERT_EQ(oi[0]->pre.accPattern, accRandom);
  HiResTime now = HiResTime::now();
  oi[0]->changeActiveM(&now, 0, 1000);
  ASSERT_EQ(oi[0]->whichInstList, gblPrefetch);
  // Moving the cursor's start to the limit makes the first request for a position fail, so the
  // pass ends before any fetch or I/O.
  oi[0]->pre.prefetchBlockStartOffset = oi[0]->pre.preData;   // cursor at its limit
  g->doPrefetchM();
  EXPECT_EQ(oi[0]->whichInstList, ineligibleInstList);
  EXPECT_EQ(oi[0]->ineligibilityReason, inelLogicalEOF);
  // The limit 13 * 4096 - 1 = 53247 is kept as the stopping offset, and divided by 4096 it gives
  // block 12.
  EXPECT_EQ(oi[0]->inelFileOffset, 13 * B - 1);
  EXPECT_EQ(oi[0]->inelBlock, 12);
  EXPECT_EQ(oi[0]->pre.nBuffersCouldUse, 0);
  // The unit assigned at activation must come back although nothing was read; otherwise the budget
  // would shrink with every exhausted pass.
  EXPECT_EQ(oi[0]->nBuffersAssignedToPrefetchThreads, 0);
  EXPECT_EQ(fs->totalBuffersInUse, 0);
  oi[0]->deactivateM();
}

// Checks the size and map factors, the rounding and the fixed override of the request made to the
// page pool.
TEST_F(PrefetchBudgetTest, TheDesiredBuffersFollowDisksBlockSizeAndMapType)
{
  StripeGroupDesc& d = sg()->sgDesc;
  const int savedBlock = d.dataBytesPerFullBlock, savedType = d.blockMapType;
  // The estimate from the I/O rate grows with the time per block, and the smaller estimate wins,
  // so a long read time leaves the decision to the disks.
  sg()->estFullBlockReadTime = 1.0;   // so that the disks decide, not the I/O rate
  // The block sizes fall on both sides of the limits: 256 KiB is not below 262144 and keeps 14,
  // while 64 KiB is not below 65536 and so takes the factor 1.7, not 2.5.
  struct Case {
    int blockSize, mapType, want;
  } cases[] = {
      {1 << 20, 0, 13},    // 2 x 7 x 0.667 x 1.4 = 13.07
      {256 << 10, 1, 14},  // 2 x 7, unchanged
      {64 << 10, 1, 24},   // 14 x 1.7 = 23.8
      {16 << 10, 0, 49},   // 14 x 2.5 x 1.4
  };
  for (const Case& c : cases) {
    d.dataBytesPerFullBlock = c.blockSize;
    d.blockMapType = c.mapType;
    fs->nActiveInstances = 2;
    // The two active instances are added on top of the estimate, so the first case asks for 15 in
    // all.
    EXPECT_EQ(fs->getDesiredBuffersForPrefetch(), 2 + c.want) << c.blockSize;
  }
  // A fixed number replaces both estimates but not the addition for active instances: 2 + 5 = 7.
  d.prefetchBuffers = 5;
  EXPECT_EQ(fs->getDesiredBuffersForPrefetch(), 7);
  d.prefetchBuffers = 0;
  fs->nActiveInstances = 0;
  d.dataBytesPerFullBlock = savedBlock;
  d.blockMapType = savedType;
}

// --- Explicit requests ---

std::vector<long long> blocksOf(const PrefetchSpecList& l)
{
  // Lists the blocks from head to tail, so that a comparison checks the order as well as the
  // contents.
  std::vector<long long> out;
  for (PrefetchSpec* p = l.preHeadP; p; p = p->nextP)
    out.push_back(p->blk);
  return out;
}

// The lists are sorted by lastRefNum, and records with equal numbers stay in the order they were
// queued.
TEST_F(PrefetchBudgetTest, RequestListsKeepReferenceOrderAndArrivalOrderForTies)
{
  PrefetchSpecList l{};
  uint32_t keys[] = {5, 3, 5, 9, 1, 3};
  for (int i = 0; i < 6; i++) {
    PrefetchSpec* p = nullptr;
    ASSERT_EQ(PrefetchSpec::allocPrefetchSpecM(&p), E_OK);
    // The block number is the order of arrival. Key 1 belongs to block 4, key 3 to blocks 1 and 5,
    // key 5 to blocks 0 and 2 and key 9 to block 3, which gives the expected sequence.
    p->blk = i;
    p->lastRefNum = keys[i];
    l.preEnqueueM(p);
  }
  EXPECT_EQ(blocksOf(l), (std::vector<long long>{4, 1, 5, 0, 2, 3}));
  // Removing a record hands it to the caller, who has to free it; the list no longer refers to it.
  PrefetchSpec* p = l.preFindAndRemoveM(2, 0, 0);
  ASSERT_NE(p, nullptr);
  p->deallocPrefetchSpecM();
  PrefetchSpec* again = nullptr;
  ASSERT_EQ(PrefetchSpec::allocPrefetchSpecM(&again), E_OK);
  EXPECT_EQ(again, p);   // a freed record is reused first
  // The reused record held block 2 before, so 0 shows that allocation clears it.
  EXPECT_EQ(again->blk, 0);
  again->deallocPrefetchSpecM();
  l.preRemoveAllM();
  EXPECT_EQ(l.getNPrefetchSpecs(), 0);
  EXPECT_EQ(l.preHeadP, nullptr);
}

// Requests are taken from the same cursor the workers use, limited by the could-use count and by
// eight, whichever is smaller.
TEST_F(PrefetchBudgetTest, APatternDrivenInstanceQueuesAtMostEightWholeBlockRequests)
{
  readSequentially(oi[0], 0);
  oi[0]->deactivateM();
  struct Case {
    int couldUse, want;
  } cases[] = {{4, 4}, {32767, 8}};
  for (const Case& c : cases) {
    // The cursor was moved by the previous case. After the reset it starts again at block 2, the
    // one after the last block read.
    oi[0]->pre.resetPrefetchCursorM(B);
    oi[0]->pre.nBuffersCouldUse = int16_t(c.couldUse);
    oi[0]->queueDSPrefetchesM();
    EXPECT_EQ(oi[0]->pendingPrefetchList.getNPrefetchSpecs(), c.want);
    EXPECT_EQ(oi[0]->pendingPrefetchList.preHeadP->blk, 2);
    EXPECT_EQ(oi[0]->pendingPrefetchList.preHeadP->len, B);
    oi[0]->queueDSPrefetchesM();   // nothing more while they are outstanding
    EXPECT_EQ(oi[0]->pendingPrefetchList.getNPrefetchSpecs(), c.want);
    // Taking out block 3, one of those queued, reduces the number outstanding by one.
    oi[0]->dequeueDSPrefetchesM(3);
    EXPECT_EQ(oi[0]->pendingPrefetchList.getNPrefetchSpecs(), c.want - 1);
    // Requests left over would keep the next case from queueing new ones, as the repeated call
    // above shows.
    oi[0]->clearDSPrefetchesM();
  }
}

// Follows blocks through an agent's two lists: requests not yet served, and served blocks waiting
// to be given back.
TEST_F(PrefetchBudgetTest, AnAgentKeepsTheBlocksItServedAndTakesRequestsOnlyOnce)
{
  OpenFile* of = oi[0]->ofP;
  NodeAddr me(myNodeAddr);
  // A map with this node as its only entry, so every block of the file is served here.
  DataShipMapping map{B, 1, &me};
  of->dsOFState.dsMode = 3;
  of->dsOFState.dsAgentMapP = &map;
  of->dsOFState.dsAgentOiP = oi[0];
  oi[0]->dsOIState.dsInstanceType = DS_AGENT;
  fs->prefetchBufsMax = 2;
  of->initPrefetchForDataShippingM();
  ASSERT_TRUE(oi[0]->active);
  EXPECT_EQ(oi[0]->pre.accPattern, accDSAgent);
  EXPECT_EQ(oi[0]->ineligibilityReason, inelFileEOF);
  // Served accesses: the older used blocks are given back, the latest kept.
  unsigned found = 7;
  // None of the five blocks was requested beforehand, so each update reports 0 and replaces the 7
  // that found started with. Of those served, only 4 and 5 remain on the release list.
  for (long long b = 1; b <= 5; b++) {
    ASSERT_EQ(oi[0]->dsBufCacheUpdateM(b, 0, &found), E_OK);
    EXPECT_EQ(found, 0u);
  }
  EXPECT_EQ(blocksOf(oi[0]->pendingReleaseList), (std::vector<long long>{4, 5}));
  // A client's request for a block held moves it to the newest end only.
  oi[0]->doLocalDSPrefetchM(4);
  EXPECT_EQ(blocksOf(oi[0]->pendingReleaseList), (std::vector<long long>{5, 4}));
  EXPECT_EQ(oi[0]->pendingPrefetchList.getNPrefetchSpecs(), 0);
  // A new block is requested once.
  oi[0]->doLocalDSPrefetchM(9);
  oi[0]->doLocalDSPrefetchM(9);
  EXPECT_EQ(blocksOf(oi[0]->pendingPrefetchList), (std::vector<long long>{9}));
  // Its access moves it to the releases.
  ASSERT_EQ(oi[0]->dsBufCacheUpdateM(9, 0, &found), E_OK);
  // This time the block had been requested, and the update reports it, removes the request and
  // puts the block at the newest end of the releases.
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(oi[0]->pendingPrefetchList.getNPrefetchSpecs(), 0);
  EXPECT_EQ(oi[0]->pendingReleaseList.preTailP->blk, 9);
  oi[0]->deactivateM();
  oi[0]->clearDSPrefetchesM();
  oi[0]->dsOIState.dsInstanceType = 0;
  of->dsOFState.dsMode = 0;
  // The map is a local variable of this test, so the file's pointer to it must be cleared before
  // the body ends and TearDown closes the instances.
  of->dsOFState.dsAgentMapP = nullptr;
  of->dsOFState.dsAgentOiP = nullptr;
}

}  // namespace
