// The dead-man switch in a child host process: re-arming and stopping keep
// the node alive; a switch that runs out ends the daemon and the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/Cxi.h"

namespace {

pid_t sleeper()
{
  pid_t p = fork();
  if (p == 0) {
    pause();
    _exit(0);
  }
  return p;
}

TEST(DeadManSwitch, ExpiryEndsTheDaemonAndTheHost)
{
  pid_t daemon = sleeper();
  pid_t host = fork();
  if (host == 0) {
    cxiInitDMS();
    // No I/O in progress: the daemon that missed its re-arming still goes.
    cxiStartDMS(1, [] { return 0; }, daemon);
    pause();
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(host, &st, 0), host);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 134);
  ASSERT_EQ(waitpid(daemon, &st, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(DeadManSwitch, RearmedOrStoppedKeepsTheNode)
{
  pid_t daemon = sleeper();
  pid_t host = fork();
  if (host == 0) {
    cxiInitDMS();
    for (int i = 0; i < 4; i++) {   // re-armed before each second is up
      cxiStartDMS(1, nullptr, daemon);
      usleep(500000);
    }
    cxiStopDMS();
    sleep(2);
    cxiShutdownDMS();
    _exit(kill(daemon, 0) == 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(host, &st, 0), host);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  kill(daemon, SIGKILL);
  waitpid(daemon, &st, 0);
}

}  // namespace
