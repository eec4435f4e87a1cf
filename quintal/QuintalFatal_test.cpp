// The membership failure that ends the daemon: when two callbacks reach it
// at once, the entry of the one that says why still reaches the system log
// before the other ends the process.  The test's /dev/log is a socket that
// is not read until the race is set up, so the first thread is held inside
// the system log while the second one goes to the shutdown.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quintal/Quintal.h"

namespace {

const char* const filler = "<11>filler: x";

// The number of the system call a thread of process pid is blocked in, or
// -1 when it runs or is gone.
long blockedIn(pid_t pid, pid_t tid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(f >> first) || first == "running")
    return -1;
  return std::atol(first.c_str());
}

int bindLog()
{
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, "/dev/log");
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    _exit(2);
  return fd;
}

// Fills the listener's queue, so that the next entry's send blocks.
void fillLog()
{
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, "/dev/log");
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    _exit(2);
  while (send(fd, filler, std::strlen(filler), 0) >= 0) {
  }
  close(fd);
}

// The process with two threads failing at once: the first is held in its
// entry's send, then the second reaches the shutdown.
[[noreturn]] void twoFailures(int readyFd)
{
  fillLog();
  pid_t firstTid = 0;
  std::atomic<bool> started{false};
  std::thread([&] {
    firstTid = (pid_t)syscall(SYS_gettid);
    started = true;
    quintalFatal(668, " Reason code %d Failure Reason = %s", "Lost quorum. Shutting down the daemon\n");
  }).detach();
  while (!started || blockedIn(getpid(), firstTid) != SYS_sendto)
    sched_yield();
  if (write(readyFd, "r", 1) != 1)
    _exit(2);
  quintalFatal(668, " Reason code %d Failure Reason = %s", "Lost quorum. Shutting down the daemon\n");
}

// Every entry that is not filler, as one text.
std::string drain(int fd, int flags)
{
  std::string got;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, flags)) > 0) {
    std::string m(buf, n);
    if (m != filler)
      got += m + "\n";
  }
  return got;
}

void checkEntryBeforeExit()
{
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
    _exit(2);
  int log = bindLog();
  int ready[2];
  if (pipe(ready) != 0)
    _exit(2);
  pid_t child = fork();
  if (child == 0)
    twoFailures(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1)
    _exit(2);
  // The second thread has gone to the shutdown: it either ends the process
  // at once or waits there for the first one's entry.
  int status = 0;
  bool ended = false;
  for (;;) {
    long s = blockedIn(child, child);
    if (s == SYS_nanosleep || s == SYS_clock_nanosleep)
      break;
    if ((ended = waitpid(child, &status, WNOHANG) == child))
      break;
    sched_yield();
  }
  std::string got = drain(log, MSG_DONTWAIT);
  if (!ended)
    waitpid(child, &status, 0);
  got += drain(log, MSG_DONTWAIT);
  bool entry = got.find("ID=0xAB429E38") != std::string::npos &&
               got.find("Reason code 668") != std::string::npos &&
               got.find("Lost quorum. Shutting down the daemon") != std::string::npos;
  std::fprintf(stderr, "exit %d, entries:\n%s", WEXITSTATUS(status), got.c_str());
  _exit(entry && WIFEXITED(status) && WEXITSTATUS(status) == 116 ? 0 : 1);
}

}  // namespace

TEST(QuintalFatal, SecondFailureWaitsForTheFirstOnesEntry)
{
  EXPECT_EXIT(checkEntryBeforeExit(), ::testing::ExitedWithCode(0), "");
}
