// Tests of the prefetch shares, the steal history and the reaccess
// statistics.
#include <map>

#include "bufmgr/MountList.h"
#include "bufmgr/PoolTestFixture.h"

namespace {

// File systems of the tests: a table of unique id -> mounted object, with
// each object's wish and the share it was told.
struct FsWorld {
  static inline std::map<unsigned, FileSystem*> mounted;
  static inline std::map<FileSystem*, int> wants, told;
  static inline std::function<void()> duringWalk;
  static FileSystem* fs(int n) { return reinterpret_cast<FileSystem*>(0x100 * n); }
  static FileSystem* use(DiskUID uid, int* found, void** useP)
  {
    *useP = nullptr;
    auto it = mounted.find(uid.word[1]);
    *found = it != mounted.end();
    return *found ? it->second : nullptr;
  }
  static void endUse(void*) {}
  static int desired(FileSystem* f)
  {
    if (duringWalk) {
      auto fn = duringWalk;
      duringWalk = nullptr;
      fn();
    }
    return wants[f];
  }
  static void setBuffs(FileSystem* f, int n) { told[f] = n; }
  static int blockSize(FileSystem*) { return 1048576; }
  static DiskUID uid(FileSystem* f)
  {
    for (auto& [k, v] : mounted)
      if (v == f)
        return DiskUID{{0, k}};
    return DiskUID{{0, 0}};
  }
};

class PrefetchTest : public PagePoolTest {
 protected:
  void SetUp() override
  {
    PagePoolTest::SetUp();
    saved = PrefetchFs;
    PrefetchFs = {FsWorld::use, FsWorld::endUse, FsWorld::desired, FsWorld::setBuffs,
                  FsWorld::blockSize, FsWorld::uid};
    FsWorld::mounted.clear();
    FsWorld::wants.clear();
    FsWorld::told.clear();
    makePool(5 * 1024);   // 1280 pages, 20 %: 256 prefetch pages
    pa->maxPrefetchPages = 1024;
  }
  void TearDown() override
  {
    PrefetchFs = saved;
    PagePoolTest::TearDown();
  }
  void mount(int n, unsigned uid, int want)
  {
    FsWorld::mounted[uid] = FsWorld::fs(n);
    FsWorld::wants[FsWorld::fs(n)] = want;
    pa->updateMountList(FsWorld::fs(n), 1, 0);
  }
  PrefetchFsOps saved;
};

}  // namespace

TEST_F(PrefetchTest, WishesAboveTheShareAreScaledAndLeftoversGiven)
{
  mount(1, 1, 4);
  mount(2, 2, 2);
  EXPECT_EQ(pa->mountCount[8], 2);
  pa->assignPrefetchPerMount(0);
  EXPECT_EQ(FsWorld::told[FsWorld::fs(1)], 3);
  EXPECT_EQ(FsWorld::told[FsWorld::fs(2)], 1);
  // Wishes within the share are granted in full.
  FsWorld::wants[FsWorld::fs(1)] = 1;
  pa->assignPrefetchPerMount(0);
  EXPECT_EQ(FsWorld::told[FsWorld::fs(1)], 1);
  EXPECT_EQ(FsWorld::told[FsWorld::fs(2)], 2);
}

TEST_F(PrefetchTest, ListGrowsAndRemovalOfUnknownChangesNothing)
{
  for (int i = 1; i <= 11; i++)
    mount(i, i, 0);
  EXPECT_EQ(pa->mountListP->arraySize, 20);
  EXPECT_EQ(pa->mountListP->arrayInUse, 11);
  MountList* before = pa->mountListP;
  pa->updateMountList(FsWorld::fs(99), 0, 0);
  EXPECT_EQ(pa->mountListP, before);
  EXPECT_EQ(before->arrayInUse, 11);
  pa->updateMountList(FsWorld::fs(3), 0, 0);
  EXPECT_EQ(pa->mountListP->arrayInUse, 10);
  EXPECT_EQ(pa->mountCount[8], 10);
}

TEST_F(PrefetchTest, RemountDuringTheWalkSkipsTheOldEntry)
{
  mount(1, 1, 4);
  mount(2, 2, 2);
  // While the walk runs, file system 1 is unmounted and mounted again as a
  // new object under the same id.
  FsWorld::duringWalk = [this] {
    pa->updateMountList(FsWorld::fs(1), 0, 0);
    mount(7, 1, 4);
  };
  MountList* walked = pa->mountListP;
  pa->assignPrefetchPerMount(0);
  EXPECT_NE(pa->mountListP, walked);
  EXPECT_EQ(FsWorld::told.count(FsWorld::fs(1)), 0u);
  EXPECT_EQ(FsWorld::told.count(FsWorld::fs(7)), 0u);
  EXPECT_EQ(FsWorld::told[FsWorld::fs(2)], 1);
  // The next round serves the new object, now after file system 2.
  pa->assignPrefetchPerMount(0);
  EXPECT_EQ(FsWorld::told[FsWorld::fs(2)], 2);
  EXPECT_EQ(FsWorld::told[FsWorld::fs(7)], 2);
}

TEST(KeyHistoryTest, RecordFindRemoveAndOverwrite)
{
  Errno err = 99;
  KeyHistory h(8, 1, &err);   // one bucket: every key on one chain
  ASSERT_EQ(err, E_OK);
  for (uint32_t k = 1; k <= 3; k++)
    h.record(k, uint16_t(10 + k));
  unsigned short seq = 0;
  EXPECT_EQ(h.find(2, 0, &seq), 1);
  EXPECT_EQ(seq, 12);
  EXPECT_EQ(h.find(2, 1, nullptr), 1);   // a live entry follows: a hole stays
  EXPECT_EQ(h.find(2, 0, nullptr), 0);
  EXPECT_EQ(h.find(1, 0, nullptr), 1);
  EXPECT_EQ(h.find(1, 1, nullptr), 1);   // end of chain: cut after key 3
  EXPECT_EQ(h.entries[2].next, KeyHistoryEnd);
  EXPECT_EQ(h.find(3, 0, nullptr), 1);
  // Wrapping the log overwrites the oldest entries; their old links are
  // never followed.
  for (uint32_t k = 20; k < 28; k++)
    h.record(k, 0);
  EXPECT_EQ(h.find(3, 0, nullptr), 0);
  EXPECT_EQ(h.find(20, 0, nullptr), 1);
  EXPECT_EQ(h.find(27, 0, nullptr), 1);
  h.resetChains();
  EXPECT_EQ(h.find(27, 0, nullptr), 0);
}

TEST(KeyHistoryTest, LinkValidityRule)
{
  Errno err;
  KeyHistory h(8, 1, &err);
  struct { uint16_t i, next, cursor, want; } cases[] = {
    {5, 7, 7, KeyHistoryEnd},   // higher j: not followed when cursor == j
    {5, 7, 6, 7},
    {5, 2, 2, 2},               // lower j: followed when cursor == j
    {5, 2, 4, KeyHistoryEnd},
    {5, 5, 0, KeyHistoryEnd},
  };
  for (auto c : cases) {
    h.entries[c.i].next = c.next;
    h.cursor = c.cursor;
    EXPECT_EQ(h.getHashNext(c.i), c.want) << c.i << "->" << c.next << " @" << c.cursor;
  }
}

TEST(KeyHistoryTest, KeyIgnoresGeneration)
{
  EXPECT_EQ(ReaccessKey(1, 5, 77, 1234), ReaccessKey(1, 9, 77, 1234));
  EXPECT_NE(ReaccessKey(1, 5, 77, 1234), ReaccessKey(1, 5, 77, 1235));
}

TEST_F(PagePoolTest, ReaccessStatsOrderAndWrap)
{
  makePool(1024);
  pa->mutex.acquire();
  pa->reaccessSeq[3] = 10;
  pa->updateReaccessStats(3, 8);      // diff 2: importance 0.5
  EXPECT_EQ(pa->curStats.stealOrder[0], 3);
  pa->reaccessSeq[5] = 2;
  pa->updateReaccessStats(5, 65534);  // wrapped: 2 - 65534 + 65535 = 3
  EXPECT_EQ(pa->curStats.totalDiff[5], 3);
  EXPECT_EQ(pa->curStats.stealOrder[0], 3);
  EXPECT_EQ(pa->curStats.stealOrder[1], 5);
  int rest[] = {0, 1, 2, 4, 6, 7, 8};
  for (int k = 0; k < 7; k++)
    EXPECT_EQ(pa->curStats.stealOrder[2 + k], rest[k]);
  // A new interval keeps the order and saves the statistics.
  EXPECT_EQ(pa->resetReaccessStats(0), 1);
  EXPECT_EQ(pa->prevStats.reaccesses[3], 1);
  EXPECT_EQ(pa->curStats.reaccesses[3], 0);
  EXPECT_EQ(pa->curStats.stealOrder[0], 3);
  pa->mutex.release();
}

TEST(SortOneIndex, MovesOneIndexEitherWay)
{
  int order[] = {0, 1, 2, 3};
  double value[] = {5, 1, 4, 3};
  EXPECT_EQ(sortOneIndex(4, 1, order, value), 0);   // fell: backward pass
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[1], 2);
  EXPECT_EQ(order[2], 3);
  EXPECT_EQ(order[3], 1);
  value[1] = 9;
  EXPECT_EQ(sortOneIndex(4, 1, order, value), 1);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[1], 0);
}
