// The dumps name what is held and by whom, and the statistics by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>

#include "classes/basic/MutexNames.h"
#include "tasking/DebugOutput.h"
#include "tasking/TaskingTestEnv.h"
#include "tasking/TestDumpStream.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/KernelCalls.h"

namespace {

TEST(SyncDump, HeldMutexesLocksAndStatistics)
{
  ThMutex* seg = new (testSegmentArea(sizeof(ThMutex))) ThMutex(33);
  ThMutex priv(34);
  ThMutex freeOne(35);
  seg->acquire();
  priv.acquire();
  ThSXLock* sx = new (testSegmentArea(sizeof(ThSXLock))) ThSXLock(36, 47);
  sx->acquireShared();
  sx->acquireWeakExcl();
  std::string out = capturedDump([&] {
    BaseMutexClass::dumpState(1);
    ThSXLock::dumpState();
    ThreadStats::dumpStats();
    Thread::dumpState(0, nullptr);
  });
  seg->release();
  priv.release();
  sx->releaseWeakExcl();
  sx->releaseShared();

  EXPECT_NE(out.find("Dump of mutexes that are held or awaited:"), std::string::npos);
  // Both lists, the holder named from its registered stack base.
  EXPECT_NE(out.find(std::string("'") + MutexToString(33) + "' at "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("'") + MutexToString(34) + "' at "), std::string::npos);
  EXPECT_EQ(out.find(std::string("'") + MutexToString(35) + "' at "), std::string::npos);
  EXPECT_NE(out.find("held by thread"), std::string::npos);
  EXPECT_NE(out.find("'Main' at"), std::string::npos);
  EXPECT_NE(out.find("held by 1 threads in share mode"), std::string::npos);
  EXPECT_NE(out.find("in weak exclusive mode"), std::string::npos);
  EXPECT_NE(out.find(": calls to Thread::cede\n"), std::string::npos);
  EXPECT_NE(out.find(": ThConds destroyed from daemon\n"), std::string::npos);
  EXPECT_NE(out.find(": Atomvar accesses\n"), std::string::npos);
  EXPECT_NE(out.find("ThSXLocks upgraded from share to weak exclusive mode\n"), std::string::npos);
  EXPECT_NE(out.find("Thread pool utilization (current/highest/maximum):"), std::string::npos);
  EXPECT_NE(out.find("    ThPoolNonCritical: "), std::string::npos);
}

}  // namespace

// Without the control device every kernel call answers 0: the dump of
// waited-on condition variables must still end (an alarm ends it if not).
TEST(SyncDump, CondvarDumpEndsWithoutTheDevice)
{
  EXPECT_EXIT(
      {
        alarm(5);
        kxDeviceFd = -1;
        capturedDump([] { ThCond::dumpState(); });
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
