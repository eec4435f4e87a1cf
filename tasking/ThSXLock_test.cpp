// Shared/exclusive locks: which modes admit which, who waits, who is woken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tasking/TaskingTestEnv.h"
#include "tasking/TestDumpStream.h"
#include "tasking/Thread.h"

namespace {

struct Lock {
  ThSXLock sx{50, 60};
  std::atomic<int> got{0};
};

void takeExclusive(int, void* arg)
{
  Lock* l = (Lock*)arg;
  l->sx.acquireExclusive();
  l->got = 1;
  l->sx.releaseExclusive();
}

struct Waiter {
  Lock* l;
  Thread* t;
};

// Starts an exclusive request on another thread; true when it got the lock
// within a short while.
bool exclusiveGotWithin(Lock* l, int ms)
{
  for (int i = 0; i < ms && !l->got; i++)
    usleep(1000);
  return l->got;
}

void exclusiveBody(void* arg)
{
  takeExclusive(0, arg);
}

TEST(ThSXLock, WeakExclusiveAdmitsReadersAndBlocksExclusive)
{
  Lock* l = new (testSegmentArea(sizeof(Lock))) Lock;
  l->sx.acquireWeakExcl();
  // A weak-exclusive holder does not keep new shared holders out ...
  l->sx.acquireShared();
  EXPECT_EQ(l->sx.nShared, 1);
  // ... but excludes exclusive mode, also with no shared hold left.
  l->sx.releaseShared();
  EXPECT_EQ(l->sx.tryExclusive(), 0);
  ASSERT_NE(newThread(thnTestThread, exclusiveBody, l, ThPoolNone), nullptr);
  EXPECT_FALSE(exclusiveGotWithin(l, 30));
  l->sx.releaseWeakExcl();
  EXPECT_TRUE(exclusiveGotWithin(l, 5000));
}

TEST(ThSXLock, LastSharedReleaseWakesTheExclusiveRequester)
{
  Lock* l = new (testSegmentArea(sizeof(Lock))) Lock;
  l->sx.acquireShared();
  l->sx.acquireShared();
  ASSERT_NE(newThread(thnTestThread, exclusiveBody, l, ThPoolNone), nullptr);
  l->sx.releaseShared();
  EXPECT_FALSE(exclusiveGotWithin(l, 30));
  l->sx.releaseShared();
  EXPECT_TRUE(exclusiveGotWithin(l, 5000));
  // Exclusive alone: nothing else is admitted meanwhile.
  EXPECT_EQ(l->sx.tryExclusive(), 1);
  EXPECT_EQ(l->sx.exclusiveHolderP, Thread::currentThP());
  EXPECT_EQ(l->sx.tryExclusive(), 0);
  l->sx.releaseExclusive();
}

TEST(ThSXLock, UpgradeStaysAReaderUntilItHoldsWeakExclusive)
{
  Lock* l = new (testSegmentArea(sizeof(Lock))) Lock;
  l->sx.acquireShared();
  l->sx.upgradeToWeakExcl();
  EXPECT_EQ(l->sx.nShared, 0);
  EXPECT_EQ(l->sx.weakExclusiveHolderP, Thread::currentThP());
  l->sx.releaseWeakExcl();
  EXPECT_EQ(l->sx.tryExclusive(), 1);
  l->sx.releaseExclusive();
}

// Threads without a record (a node driver's, a unit test's) hold the lock
// as any other: one's exclusive hold keeps the other out, only the holder
// may release it, and the dump names such a holder without a name.
TEST(ThSXLock, ThreadsWithoutARecordAreHoldersOfTheirOwn)
{
  Lock* l = new (testSegmentArea(sizeof(Lock))) Lock;
  int otherGot = -1;
  std::thread([&] {
    ASSERT_EQ(Thread::currentThP(), nullptr);
    ASSERT_EQ(l->sx.tryExclusive(), 1);
    std::thread([&] { otherGot = l->sx.tryExclusive(); }).join();
  }).join();
  EXPECT_EQ(otherGot, 0);
  std::string out = capturedDump([] { ThSXLock::dumpState(); });
  EXPECT_NE(out.find("held by a thread without a record in exclusive mode"), std::string::npos)
      << out;
  EXPECT_DEATH(l->sx.releaseExclusive(), "exclusiveHolderP == holderSelf");
}

TEST(ThSXLockDeathTest, ReleasingAModeNotHeldAsserts)
{
  Lock* l = new (testSegmentArea(sizeof(Lock))) Lock;
  EXPECT_DEATH(l->sx.releaseShared(), "nShared > 0");
  EXPECT_DEATH(l->sx.releaseExclusive(), "exclusiveHolderP == holderSelf");
}

}  // namespace
