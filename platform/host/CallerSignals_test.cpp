// The signal a request sends its caller reaches the caller's own thread,
// and nothing is sent when no caller is served, also by a thread that
// served one before.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <atomic>

#include "platform/host/Cxi.h"
#include "platform/host/KernelThread.h"

namespace {

std::atomic<int> received{0};

TEST(CallerSignals, TheRequestsCallerGetsTheSignal)
{
  struct sigaction sa {}, old{};
  sa.sa_handler = [](int) { received++; };
  ASSERT_EQ(sigaction(SIGXFSZ, &sa, &old), 0);
  cxiSendSigThread(SIGXFSZ);   // no caller: nothing is sent
  EXPECT_EQ(received.load(), 0);
  {
    // The test's main thread: its thread id is the process id.
    host::CallerScope caller(getpid(), 0, 0);
    cxiSendSigThread(SIGXFSZ);   // delivered before the call returns to us
    EXPECT_EQ(received.load(), 1);
  }
  cxiSendSigThread(SIGXFSZ);   // the ids stay, but the scope has ended
  EXPECT_EQ(received.load(), 1);
  sigaction(SIGXFSZ, &old, nullptr);
}

}  // namespace
