// The main program of the tasking tests: the tests run as the main routine
// of the thread system against a host of their own (a death test's child
// starts afresh).
#include <gtest/gtest.h>

#include "tasking/TaskingTestEnv.h"
#include "tasking/Thread.h"

namespace {
void runTests(void*)
{
  testEnvironmentEnd(RUN_ALL_TESTS());
}
}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  // A death test's child starts afresh (its own host, no threads of ours).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testEnvironmentStart();
  Thread::classInit(runTests, nullptr);
}
