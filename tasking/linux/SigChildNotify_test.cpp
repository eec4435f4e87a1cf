// Tests of the child-process table and the shell pipes: exit codes, whose
// child a thread may wait for, a full table, and the signal actions around
// overlapping pipe waits.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "classes/basic/TestConsole.h"
#include "tasking/DebugOutput.h"
#include "tasking/linux/Pipe.h"
#include "tasking/linux/SigChildNotify.h"

namespace {

// Runs real children through the table object SCN and through the plain pipe functions, and checks
// results, slots and signal actions. The tests share one table, so each collects the children it
// forks; one left behind would keep one of the eight slots for the rest of the run. Where a child
// must stay alive, it blocks reading a pipe until the test closes the write end. SetUp skips the
// fixture's tests when /bin/ksh cannot be executed.
std::atomic<int> handlerCalls;
void countingHandler(int) { handlerCalls++; }

class ChildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    // The suite can be set up again in one process, as with --gtest_repeat; a second classInit
    // would replace the table and initialise the mutex again.
    static bool ready = false;
    if (!ready)
      SCN.classInit();
    ready = true;
  }
  void SetUp() override
  {
    if (access("/bin/ksh", X_OK) != 0)
      GTEST_SKIP() << "/bin/ksh is not installed";
  }

  static void installHandlers(struct sigaction saved[3])
  {
    struct sigaction sa = {};
    sa.sa_handler = countingHandler;
    sigemptyset(&sa.sa_mask);
    const int sigs[3] = {SIGHUP, SIGINT, SIGQUIT};
    for (int i = 0; i < 3; i++)
      sigaction(sigs[i], &sa, &saved[i]);
  }
  static void restoreHandlers(const struct sigaction saved[3])
  {
    const int sigs[3] = {SIGHUP, SIGINT, SIGQUIT};
    for (int i = 0; i < 3; i++)
      sigaction(sigs[i], &saved[i], nullptr);
  }
  static void (*currentHandler(int sig))(int)
  {
    struct sigaction now;
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
  }
};

TEST_F(ChildTest, ExitCodesOfPipesAndTheirPlainTwins)
{
  struct Case {
    const char* command;
    int rc;           // table version
    int rawStatus;    // plain twin
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 3 << 8},
      {"exit 75", 8, 75 << 8},
      {"kill -9 $$", 4, SIGKILL},
  };
  // Exit 75 shows the difference: the raw status is 75 << 8 = 19200, while the table's rc is 8.
  // The shell that kills itself has raw status 9 and rc 4.
  for (const Case& c : cases) {
    int child = 0;
    FILE* f = SCN.pipeOpen(c.command, "r", &child);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(SCN.pipeClose(f, child), c.rc) << c.command;

    f = pipeOpen(c.command, "r", &child);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pipeClose(f, child), c.rawStatus) << c.command;
  }
}

TEST_F(ChildTest, ReadAndWritePipes)
{
  int child = 0;
  FILE* f = SCN.pipeOpen("echo hello", "r", &child);
  ASSERT_NE(f, nullptr);
  char text[64] = {};
  ASSERT_NE(std::fgets(text, sizeof text, f), nullptr);
  EXPECT_STREQ(text, "hello\n");
  EXPECT_EQ(SCN.pipeClose(f, child), 0);

  // The shell exits with 5 only if the line arrived, else with 6. The text may still sit in the
  // stream's buffer after fputs; the fclose in pipeClose sends it before the wait.
  f = SCN.pipeOpen("read x; [ \"$x\" = ping ] && exit 5; exit 6", "w", &child);
  ASSERT_NE(f, nullptr);
  std::fputs("ping\n", f);
  EXPECT_EQ(SCN.pipeClose(f, child), 5);
}

TEST_F(ChildTest, CloseWithoutChildPidDoesNotWait)
{
  int child = 0;
  FILE* f = SCN.pipeOpen("exit 0", "r", &child);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(SCN.pipeClose(f, 0), -1);
  // The slot is still this thread's; collect it.
  int status = 0;
  EXPECT_EQ(SCN.waitpid(child, &status), child);

  f = pipeOpen("exit 0", "r", &child);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(pipeClose(f, 0), -1);
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(ChildTest, OnlyTheForkingThreadCollectsItsChild)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int child = SCN.fork("held child");
  if (child == 0) {
    // The child must close its own copy of the write end, or its read would never see end of file.
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);
    _exit(75);
  }
  ASSERT_GT(child, 0);

  int otherResult = 0, otherStatus = 0;
  // The other thread's id matches no slot, so its call returns at once although the child is still
  // blocked; a real wait here would hang the join.
  std::thread other([&] { otherResult = SCN.waitpid(child, &otherStatus); });
  other.join();
  EXPECT_EQ(otherResult, -1);
  EXPECT_EQ(otherStatus, -1);

  int status = 0;
  EXPECT_EQ(SCN.waitpid(12345678, &status), -1);

  char* text = nullptr;
  size_t size = 0;
  FILE* dumpFile = open_memstream(&text, &size);
  FILE* old = setDumpStream(dumpFile);
  SCN.dump();
  setDumpStream(old);
  std::fclose(dumpFile);
  std::string dump(text, size);
  std::free(text);
  EXPECT_NE(dump.find("\n    SigChildNotify: 0x"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" maxClients 8\n"), std::string::npos) << dump;
  // 0x6 is slotAllocated (0x2) plus slotChildSet (0x4): forked, with no wait begun.
  EXPECT_NE(dump.find("state 0x6 pid " + std::to_string(gettid()) + " child " +
                      std::to_string(child) + " rc 0 rtnP 0x0\n           held child\n"),
            std::string::npos)
      << dump;

  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(SCN.waitpid(child, &status), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 75);
}

TEST_F(ChildTest, NinthForkWaitsForAFreeSlot)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int waitsBefore = SCN.counters().waitForSlot;

  // Eight threads each keep one child alive until the pipe is closed.
  std::vector<int> children(9, 0);
  std::atomic<int> forked{0};
  auto forkAndWait = [&](int i) {
    int child = SCN.fork("slot holder");
    if (child == 0) {
      close(fds[1]);
      char c;
      (void)!read(fds[0], &c, 1);
      _exit(0);
    }
    children[i] = child;
    forked++;
    int status;
    SCN.waitpid(child, &status);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back(forkAndWait, i);
  while (forked < 8)
    usleep(1000);

  threads.emplace_back(forkAndWait, 8);
  // This counter rises only after a scan of all eight slots found none free, so the change proves
  // that the ninth thread had to wait.
  while (SCN.counters().waitForSlot == waitsBefore)
    usleep(1000);
  EXPECT_EQ(forked.load(), 8);
  EXPECT_EQ(children[8], 0);

  close(fds[1]);   // the children end, their slots free up, the ninth forks
  for (std::thread& t : threads)
    t.join();
  // The read end stays open until after the joins, because the ninth child is forked after the
  // write end was closed and still reads from it.
  close(fds[0]);
  EXPECT_EQ(forked.load(), 9);
  EXPECT_GT(children[8], 0);
}

TEST_F(ChildTest, SignalsAreIgnoredDuringAPipeWaitAndRestoredAfter)
{
  struct sigaction saved[3];
  installHandlers(saved);
  handlerCalls = 0;

  std::thread closer([] {
    int child = 0;
    FILE* f = SCN.pipeOpen("sleep 0.3", "r", &child);
    SCN.pipeClose(f, child);
  });
  while (currentHandler(SIGINT) != SIG_IGN)
    usleep(1000);
  kill(getpid(), SIGINT);
  closer.join();

  EXPECT_EQ(handlerCalls.load(), 0);
  EXPECT_EQ(currentHandler(SIGINT), countingHandler);
  // The closer thread is gone, so this thread handles the signal before kill returns and the count
  // can be read at once.
  kill(getpid(), SIGINT);
  EXPECT_EQ(handlerCalls.load(), 1);
  restoreHandlers(saved);
}

TEST_F(ChildTest, OverlappingPipeClosesKeepTheHandlers)
{
  struct sigaction saved[3];
  installHandlers(saved);

  std::vector<std::thread> threads;
  // Odd threads close through the table and even ones through the plain twins, so both kinds of
  // wait overlap. A close that took another's SIG_IGN for the action to restore would leave it
  // behind and fail the checks at the end.
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 15; i++) {
        int child = 0;
        const char* cmd = (i + t) % 2 ? "sleep 0.01" : "exit 0";
        if (t % 2) {
          FILE* f = SCN.pipeOpen(cmd, "r", &child);
          SCN.pipeClose(f, child);
        } else {
          FILE* f = pipeOpen(cmd, "r", &child);
          pipeClose(f, child);
        }
      }
    });
  }
  for (std::thread& t : threads)
    t.join();

  EXPECT_EQ(currentHandler(SIGHUP), countingHandler);
  EXPECT_EQ(currentHandler(SIGINT), countingHandler);
  EXPECT_EQ(currentHandler(SIGQUIT), countingHandler);
  restoreHandlers(saved);
}

TEST_F(ChildTest, ShowErrorsCopiesTheFileAndKeepsIt)
{
  char path[] = "/tmp/karvpipeerrXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "first\nsecond\n", 13), 13);
  close(fd);

  std::fflush(stderr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SCN.pipeShowErrors(path, -1), 0);
  EXPECT_EQ(pipeShowErrors(path), 0);
  std::string err = stripConsoleTimes(testing::internal::GetCapturedStderr());
  EXPECT_NE(err.find("first\nsecond\n"), std::string::npos);
  // Different first and last positions prove that the text was written twice, once by each call.
  EXPECT_NE(err.rfind("first\nsecond\n"), err.find("first\nsecond\n"));
  EXPECT_EQ(access(path, F_OK), 0);
  unlink(path);
  EXPECT_EQ(pipeShowErrors(path), ENOENT);
}

}  // namespace
