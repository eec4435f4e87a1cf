// The main program of the log-file tests: the tests run as the daemon of a
// host of their own, with the page pool laid out as at start-up.
#include <gtest/gtest.h>

#include "disk/DiskTestEnv.h"
#include "log/LogFileTestSupport.h"
#include "log/LogWrapHelper.h"

using namespace logtest;

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  diskTestMain([](void*) {
    fsP = new TestFS();
    LogWrapHelper::classInit();
    diskTestEnd(RUN_ALL_TESTS());
  });
}
