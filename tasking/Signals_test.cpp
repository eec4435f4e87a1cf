// How the daemon ends when its own cleanup cannot: a parked thread that
// outlives a hung cleanup, and a failed assertion once the daemon's signal
// handlers are in place.
#include <gtest/gtest.h>

#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "tasking/Cleanup.h"

namespace {

TEST(DaemonEndTest, AHungCleanupEndsAsAFailureNotZero)
{
  EXPECT_EXIT(endParkedThread(), ::testing::ExitedWithCode(PELOR_EXIT_SIGNALLED),
              "cleanup did not finish within 300 seconds");
}

TEST(DaemonEndTest, AssertionInTheDaemonEndsThroughTheLoggedShutdownWithItsCode)
{
  EXPECT_EXIT(
      {
        DaemonEndsByLoggedShutdown = true;
        ASSERT(1 == 0);
      },
      ::testing::ExitedWithCode(PELOR_EXIT_SIGNALLED),
      "Assert exp\\(1 == 0\\)(.|\n)*shutting down abnormally");
}

}  // namespace
