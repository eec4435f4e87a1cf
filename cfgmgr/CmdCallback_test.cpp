// The daemon's check of who answers a program's call-back: the program
// that posted the request, not another process holding the port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cfgmgr/CmdOutput.h"

// Builds a loopback TCP connection within one process and asks answeredByPoster about three pids:
// this process, which holds the answering end, a live child that has closed its copy, and a pid
// expected not to exist.
TEST(CommandCallback, OnlyThePostersSocketAnswers)
{
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for the connect.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int daemonSide = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(daemonSide, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int programSide = accept(listener, nullptr, nullptr);
  ASSERT_GE(programSide, 0);
  EXPECT_TRUE(answeredByPoster(daemonSide, getpid())) << "the answering process posted";
  // The pipe makes the parent wait until the child has closed its inherited programSide; before
  // that, the child would still share the socket.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t other = fork();
  if (other == 0) {
    close(programSide);   // it has no share of the program's socket
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_FALSE(answeredByPoster(daemonSide, other)) << "another process of the node";
  EXPECT_FALSE(answeredByPoster(daemonSide, 999999)) << "a process that is gone";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(programSide);
  close(daemonSide);
  close(listener);
}
