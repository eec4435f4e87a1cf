// The main program of the log-file tests: the tests run in the thread
// system, against a host of their own.
#include <gtest/gtest.h>

#include "log/LogFileTestSupport.h"
#include "log/LogWrapHelper.h"
#include "tasking/TaskingTestEnv.h"
#include "tasking/Thread.h"

using namespace logtest;

namespace {
void runTests(void*)
{
  fsP = new TestFS();
  LogWrapHelper::classInit();
  testEnvironmentEnd(RUN_ALL_TESTS());
}
}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testEnvironmentStart();
  Thread::classInit(runTests, nullptr);
}
