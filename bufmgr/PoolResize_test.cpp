// Resizing the page pool and the starvation report, over the pool fixture.
#include "bufmgr/PoolTestFixture.h"

TEST_F(PagePoolTest, ResizeRoundsToPrimariesAndKeepsTheMinimum)
{
  makePool(4096, 2048);
  struct Case { int askKB; Errno rc; int reportedKB; int totalPages; };
  const Case cases[] = {
      {3500, 0, 4096, 1024},   // less than one primary to give back: nothing changes
      {3000, 0, 3072, 768},    // one primary stolen
      {1024, 215, 1024, 768},  // below the minimum: refused, nothing changes
      {5120, 0, 5120, 1280},   // growth by two primaries
  };
  for (const Case& c : cases) {
    int kb = c.askKB;
    EXPECT_EQ(pa->changePoolSize(&kb), c.rc) << c.askKB;
    EXPECT_EQ(kb, c.reportedKB) << c.askKB;
    EXPECT_EQ(pa->totalPages, c.totalPages) << c.askKB;
  }
  EXPECT_EQ(pa->maxPrefetchPages, 1280 * 20 / 100);
  EXPECT_EQ(FakePlatform::pagesTold, 640);
}

TEST_F(PagePoolTest, RaisingTheMinimumAboveThePoolGrowsItFirst)
{
  makePool(4096, 2048);
  int kb = 6144;
  EXPECT_EQ(pa->changePoolLimits(&kb), 0);
  EXPECT_EQ(pa->totalPages, 1536);
  EXPECT_EQ(pa->minPages, 1536);
  kb = 3072;
  EXPECT_EQ(pa->changePoolLimits(&kb), 0);
  EXPECT_EQ(pa->totalPages, 1536);
  EXPECT_EQ(pa->minPages, 768);
}

TEST_F(PagePoolTest, StarvationIsReportedOncePerRunOfStarvingIntervals)
{
  makePool(4096);
  HiResTime t = HiResTime::now();
  t.seconds += 7200;   // well past any earlier report
  auto interval = [&](int allocs, int waits) {
    pa->bufferAllocs = allocs;
    pa->waitsAfterAllQueuesExamined = waits;
    return pa->checkBufferStarvation(t);
  };
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(interval(100, 15), 0) << i;
  EXPECT_EQ(interval(100, 14), 0);       // below 15 %: the run starts again
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(interval(100, 20), 0) << i;
  // The tenth interval in a row: reported on the console.
  pa->bufferAllocs = 100;
  pa->waitsAfterAllQueuesExamined = 20;
  testing::internal::CaptureStderr();
  reportBufferStarvation(t);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Zelt is experiencing a shortage of pagepool.\n"
                "This message will not be repeated for at least one hour.\n"),
            std::string::npos);
  EXPECT_EQ(pa->bufferAllocs, 0);
  // Within the hour after a report, another run is not reported.
  t = HiResTime::now();
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(interval(10, 10), 0) << i;
}
