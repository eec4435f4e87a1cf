// How the daemon ends when its own cleanup cannot: a parked thread that
// outlives a hung cleanup, a failed assertion once the daemon's signal
// handlers are in place, and threads parked inside locks the cleanup needs.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "tasking/Cleanup.h"
#include "tasking/linux/QdDevice.h"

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

// A thread parked while it asks which memory the host shares would keep
// that question's lock: the cleanup, which asks it too before it runs the
// down script, must still get an answer.  Where the signal finds the
// thread is chance, so the case runs a few times.
TEST(DaemonEndTest, AThreadParkedWhileAskingWhatTheHostSharesLeavesTheAnswerFree)
{
  for (int round = 0; round < 8; round++)
    EXPECT_EXIT(
        {
          EstablishSignals();
          DaemonPrecleaning = 1;
          static pthread_t asker;
          asker = pthread_self();
          std::thread([] {
            usleep(20000);
            pthread_kill(asker, SIGUSR1);
            usleep(100000);   // the asker parks meanwhile
            alarm(10);        // a lock kept for good ends the child by SIGALRM
            int local = 0;
            _exit(QdDevice::isSharedWithHost(&local) ? 1 : 0);
          }).detach();
          int local = 0;
          for (;;)
            (void)QdDevice::isSharedWithHost(&local);
        },
        ::testing::ExitedWithCode(0), "");
}

// The shutdown's console lines (the time prefix, then the text) get out
// while a parked thread keeps both standard streams locked.
TEST(DaemonEndTest, ShutdownConsoleLinesPassStreamLocksThatAParkedThreadKeeps)
{
  EXPECT_EXIT(
      {
        static std::atomic<bool> holding{false};
        std::thread([] {
          flockfile(stdout);
          flockfile(stderr);
          holding = true;
          pause();
        }).detach();
        while (!holding)
          usleep(1000);
        alarm(10);   // a line that waits for the lock ends the child by SIGALRM
        shutdownConsoleMessage(1, "%s", "to standard output\n");
        shutdownConsoleMessage(2, "%s", "Waiting for resources to be reclaimed before exiting.\n");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: "
      "Waiting for resources to be reclaimed before exiting\\.\n$");
}

}  // namespace
