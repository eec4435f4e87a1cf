// The dead-man switch in a child host process: re-arming and stopping keep
// the node alive; a switch that runs out ends the daemon and the host, and
// never a later process that was given the ended daemon's pid; a host that
// is stopped has its keeper end the node in its stead.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/host/Cxi.h"
#include "platform/host/MountService.h"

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

TEST(DeadManSwitch, KeeperEndsTheNodeOfAStoppedHost)
{
  pid_t daemon = sleeper();
  pid_t host = fork();
  if (host == 0) {
    if (host::startConnectionKeeper() != 0)
      _exit(5);
    cxiInitDMS();
    cxiStartDMS(1, nullptr, daemon);
    raise(SIGSTOP);   // the host's own timer is stopped with it
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(host, &st, 0), host);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  ASSERT_EQ(waitpid(daemon, &st, 0), daemon);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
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

// In a pid namespace of its own (as its first process), hands the pid of a
// daemon that armed the switch and then ended to a newcomer: the switch
// runs out, ends the host with 134 and leaves the newcomer alone.  Exit
// codes: 0 right, 3 the newcomer was signalled, 4 the pid was not given
// again, 6 the host did not end with 134, 77 no pid namespace here.
[[noreturn]] void expiryAfterTheDaemonEnded()
{
  if (unshare(CLONE_NEWPID) != 0)
    _exit(77);
  pid_t init = fork();
  if (init != 0) {
    int st = 0;
    waitpid(init, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
  }
  pid_t daemon = sleeper();
  int armed[2];
  if (pipe(armed) != 0)
    _exit(5);
  pid_t host = fork();
  if (host == 0) {
    cxiInitDMS();
    cxiStartDMS(1, nullptr, daemon);
    char c = 1;
    if (write(armed[1], &c, 1) != 1)
      _exit(5);
    pause();
    _exit(0);
  }
  char c;
  if (read(armed[0], &c, 1) != 1)
    _exit(5);
  int st = 0;
  kill(daemon, SIGKILL);
  waitpid(daemon, &st, 0);
  FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (last == nullptr || std::fprintf(last, "%d", int(daemon) - 1) < 0 || std::fclose(last) != 0)
    _exit(77);
  pid_t newcomer = sleeper();
  if (newcomer != daemon)
    _exit(4);
  waitpid(host, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 134)
    _exit(6);
  _exit(waitpid(newcomer, &st, WNOHANG) == 0 ? 0 : 3);
}

TEST(DeadManSwitch, ExpiryAfterTheDaemonEndedSignalsNoOtherProcess)
{
  pid_t child = fork();
  if (child == 0)
    expiryAfterTheDaemonEnded();
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77)
    GTEST_SKIP() << "no pid namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
