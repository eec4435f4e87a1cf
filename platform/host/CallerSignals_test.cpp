// The signal a request sends its caller reaches the caller's own thread,
// and nothing is sent when no caller is served.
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
  host::KernelThread* kt = host::currentKernelThread();
  cxiSendSigThread(SIGXFSZ);   // no caller: nothing is sent
  EXPECT_EQ(received.load(), 0);
  kt->callerPid = getpid();
  kt->callerTid = gettid();
  cxiSendSigThread(SIGXFSZ);   // delivered before the call returns to us
  EXPECT_EQ(received.load(), 1);
  kt->callerPid = -1;
  kt->callerTid = 0;
  sigaction(SIGXFSZ, &old, nullptr);
}

}  // namespace
