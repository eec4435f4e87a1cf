// The mailboxes end to end, through the rig of MailboxTestRig.h: requests
// and replies, handler threads, dispositions, free lists, termination, the
// daemon's death, error-log entries, the quiesce gate, usage rights, a
// kernel assertion and the wait for one-way messages taken before.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "classes/basic/KxRequestCodes.h"
#include "tasking/MailboxTestRig.h"

namespace {

using namespace mbrig;

class MailboxTest : public ::testing::Test, protected MailboxRig {
 protected:
  virtual int workerThreads() { return 0; }
  void SetUp() override
  {
    std::string why;
    ASSERT_TRUE(start(workerThreads(), &why)) << why;
  }
  void TearDown() override { EXPECT_EQ(stop(), 0); }

  // Starts n requests on threads of their own; results land in rc.
  void sendOnThreads(int n, long op, long w1, long w2, std::vector<long>& rc,
                     std::vector<std::thread>& ts)
  {
    rc.assign(n, -999);
    for (int i = 0; i < n; i++)
      ts.emplace_back([&rc, i, op, w1, w2] { rc[i] = testCall(op, w1, w2 + i); });
  }
  void waitFor(const volatile int& v, int value)
  {
    for (int i = 0; i < 2000 && v != value; i++)
      usleep(1000);
  }
  // The mailbox a T_KEEP request left with its handler, once it is there.
  KernelMailbox* keptMailbox()
  {
    for (int i = 0; i < 2000 && !words()->keptP; i++)
      usleep(1000);
    return words()->keptP;
  }
};

TEST_F(MailboxTest, NullRequestIsAnswered)
{
  EXPECT_EQ(testCall(1, 5), 0);
  // The first handler took the work as the last idle one: one more started.
  EXPECT_GE(testCall(2, T_THREADS), 2);
}

TEST_F(MailboxTest, QueuedRequestsStartOneMoreHandlerAtATime)
{
  // The first request occupies the only handler; when it took the work it
  // was the last idle one, so a second thread starts and takes the next.
  std::vector<long> rc;
  std::vector<std::thread> ts;
  sendOnThreads(3, 2, T_HOLD, 100, rc, ts);
  waitFor(words()->holding, 3);
  EXPECT_EQ(words()->holding, 3);
  words()->release = 1;
  for (auto& t : ts)
    t.join();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(rc[i], 100 + i);
  EXPECT_EQ(testCall(2, T_THREADS), 4);
}

TEST_F(MailboxTest, OneWayMessagesGoBackToTheFreeList)
{
  MailboxState* st = seg()->mailboxStateP;
  int before = st->freeList[MBKernelWorker].count;
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(testCall(3, T_ONEWAY, i), 0);
  waitFor(words()->oneWays, 20);
  EXPECT_EQ(words()->oneWays, 20);
  for (int i = 0; i < 200 && st->freeList[MBKernelWorker].count != before; i++)
    usleep(1000);
  EXPECT_EQ(st->freeList[MBKernelWorker].count, before);
}

// An unmount's wait for the one-way deletes sent before it: it ends once
// those that handlers took are done, and at once when none runs.
TEST_F(MailboxTest, AWaitForOneWayMessagesEndsOnceThoseTakenBeforeAreHandled)
{
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(testCall(3, T_ONEWAY_HOLD), 0);
  waitFor(words()->holding, 2);
  ASSERT_EQ(words()->holding, 2);
  long rc = -999;
  std::thread t([&] { rc = testCall(2, T_AWAIT_ONEWAY); });
  waitFor(words()->awaiting, 1);
  ASSERT_EQ(words()->awaiting, 1);
  words()->release = 1;
  t.join();
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(testCall(2, T_AWAIT_ONEWAY), 2);
}

TEST_F(MailboxTest, AKeptMailboxIsAnsweredLater)
{
  long kept = -999;
  std::thread t([&] { kept = testCall(2, T_KEEP); });
  ASSERT_NE(keptMailbox(), nullptr);
  // The sender sleeps on the reply word itself; the answer wakes it there.
  volatile uint32_t& word = words()->keptP->replyPending;
  for (int i = 0; i < 2000 && word != REPLY_SENDER_SLEEPS; i++)
    usleep(1000);
  EXPECT_EQ(word, REPLY_SENDER_SLEEPS);
  EXPECT_EQ(kept, -999);
  EXPECT_EQ(testCall(2, T_ANSWER), 0);
  t.join();
  EXPECT_EQ(kept, 77);
  EXPECT_EQ(word, 0u);
}

// Processor time a process has used, in clock ticks.
long cpuTicks(pid_t pid)
{
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f)
    return -1;
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buf, ')');
  long utime = 0, stime = 0;
  if (n == 0 || !p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                                  &utime, &stime) != 2)
    return -1;
  return utime + stime;
}

TEST_F(MailboxTest, WaitsLongerThanTheirTimeLimitStillSleep)
{
  // A sender's reply wait and the idle handlers' waits for work wake at
  // their time limit (a second) and must sleep again, not spin on a word
  // still marked asleep.  The wait below outlasts two limits.
  long kept = -999;
  std::thread t([&] { kept = testCall(2, T_KEEP); });
  ASSERT_NE(keptMailbox(), nullptr);
  long host0 = cpuTicks(host.pid()), daemon0 = cpuTicks(daemonPid);
  usleep(2500000);
  long hostUsed = cpuTicks(host.pid()) - host0, daemonUsed = cpuTicks(daemonPid) - daemon0;
  EXPECT_EQ(testCall(2, T_ANSWER), 0);
  t.join();
  EXPECT_EQ(kept, 77);
  long tick = sysconf(_SC_CLK_TCK);
  EXPECT_LT(hostUsed, tick / 4);
  EXPECT_LT(daemonUsed, tick / 4);
}

void noteSignal(int) {}

TEST_F(MailboxTest, SignalsDoNotEndTheWaitForAReply)
{
  // The wait for a reply is not interruptible: signals that come before,
  // during and after the answer all leave the sender with the answer.
  struct sigaction sa {};
  sa.sa_handler = noteSignal;   // without SA_RESTART: the call is told
  sigaction(SIGUSR2, &sa, nullptr);
  for (int round = 0; round < 20; round++) {
    long kept = -999;
    std::atomic<bool> done{false};
    std::thread t([&] {
      kept = testCall(2, T_KEEP);
      done = true;
    });
    std::thread ringer([&] {
      while (!done)
        pthread_kill(t.native_handle(), SIGUSR2);
    });
    ASSERT_NE(keptMailbox(), nullptr);
    EXPECT_EQ(testCall(2, T_ANSWER), 0);
    ringer.join();
    t.join();
    ASSERT_EQ(kept, 77) << "round " << round;
  }
}

TEST_F(MailboxTest, GetFreeWithoutWaitingOnAnEmptyList)
{
  // The one mailbox of the die class is taken; the next without waiting
  // gives 41 and counts a failure.
  MailboxState* st = seg()->mailboxStateP;
  ASSERT_EQ(testCall(4, MBKernelDaemonToDie, 0), 0);
  uint32_t failures = st->allocFailures[MBKernelDaemonToDie];
  EXPECT_EQ(testCall(4, MBKernelDaemonToDie, 0), E_WOULDBLOCK);
  EXPECT_EQ(st->allocFailures[MBKernelDaemonToDie], failures);   // no wait was counted
  EXPECT_EQ(testCall(5), 0);
  EXPECT_EQ(testCall(4, MBKernelDaemonToDie, 0), 0);
  EXPECT_EQ(testCall(5), 0);
}

TEST_F(MailboxTest, RequestsAfterTerminationGive307)
{
  words()->terminate = 1;
  waitFor(words()->terminated, 1);
  ASSERT_EQ(words()->terminated, 1);
  EXPECT_EQ(testCall(1), E_DAEMON_DEATH);
  EXPECT_EQ(testCall(3, T_ONEWAY, 0), E_DAEMON_DEATH);
  EXPECT_EQ(testCall(4, MBKernelSync, 0), E_DAEMON_DEATH);
}

TEST_F(MailboxTest, DaemonDeathReleasesEverySender)
{
  // Senders asleep for replies, and one asleep for a free mailbox.
  std::vector<long> rc;
  std::vector<std::thread> ts;
  sendOnThreads(3, 2, T_HOLD, 0, rc, ts);
  waitFor(words()->holding, 3);
  ASSERT_EQ(testCall(4, MBKernelDaemonToDie, 0), 0);
  long waiting = -999;
  ts.emplace_back([&] { waiting = testCall(4, MBKernelDaemonToDie, 1); });
  usleep(50000);
  killDaemon();
  for (auto& t : ts)
    t.join();
  for (long r : rc)
    EXPECT_EQ(r, E_DAEMON_DEATH);
  // The death path abandoned the unanswered replies and woke their senders
  // (a sleep that only ran out would leave the words asleep).
  int abandoned = 0;
  for (Mailbox* mbP = seg()->mailboxStateP->inProgressP[MBKernelWorker]; mbP;
       mbP = mbP->nextWaitingP)
    abandoned += mbP->replyPending == REPLY_ABANDONED;
  EXPECT_EQ(abandoned, 3);
  EXPECT_EQ(waiting, E_DAEMON_DEATH);
  EXPECT_EQ(testCall(1), E_DAEMON_DEATH);
  testCall(5);
}

TEST_F(MailboxTest, ErrorLogEntriesArriveCut)
{
  // A 300-character data text arrives as its first 226; the 46-character
  // file name as its last 32.
  EXPECT_EQ(testCall(8, 300), 0);
  EXPECT_EQ(words()->logEntries, 1);
  EXPECT_EQ(words()->logDataLen, 226);
  EXPECT_STREQ(words()->logFile, "of/the/kernel/module/kernelTest.C" + 1);

  // A length below zero is refused; the text is not cut before its start.
  EXPECT_EQ(testCall(8, -1), 22);
  EXPECT_EQ(testCall(8, -100000000), 22);
  EXPECT_EQ(words()->logEntries, 1);
  EXPECT_EQ(testCall(8, 0), 0);
}

// A StripeGroup in the segment for the quiesce tests.
StripeGroup* testSG()
{
  StripeGroup* sg = reinterpret_cast<StripeGroup*>(&seg()->spareBeforeConfig[100]);
  return sg;
}

TEST_F(MailboxTest, QuiesceReturnsWhenUsersDrainAndNewOnesWait)
{
  std::memset(static_cast<void*>(testSG()), 0, sizeof(StripeGroup));
  long sg = long(testSG());
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(testCall(10, sg), 0);
  EXPECT_EQ(testSG()->vfsUsers, 3);
  std::atomic<bool> quiesced{false};
  std::thread q([&] {
    EXPECT_EQ(qdCall(KX_QUIESCE_OPERATIONS, sg), 0);
    quiesced = true;
  });
  for (int i = 0; i < 1000 && !testSG()->quiesceAllOps; i++)
    usleep(1000);
  long fourth = -999;
  std::thread t([&] { fourth = testCall(10, sg); });
  for (int i = 0; i < 1000 && testSG()->quiesceUsers != 1; i++)
    usleep(1000);
  EXPECT_EQ(testSG()->quiesceUsers, 1);
  for (int i = 0; i < 3; i++) {
    usleep(20000);
    EXPECT_FALSE(quiesced);
    EXPECT_EQ(testCall(11), 0);
  }
  q.join();
  EXPECT_TRUE(quiesced);
  EXPECT_EQ(fourth, -999);              // waits until the resume
  EXPECT_EQ(qdCall(KX_RESUME_OPERATIONS, sg), 0);
  t.join();
  EXPECT_EQ(fourth, 0);
  EXPECT_EQ(testCall(11), 0);
  EXPECT_EQ(testSG()->vfsUsers, 0);
}

TEST_F(MailboxTest, ASignalAtTheQuiesceGateGives4)
{
  std::memset(static_cast<void*>(testSG()), 0, sizeof(StripeGroup));
  long sg = long(testSG());
  ASSERT_EQ(qdCall(KX_QUIESCE_OPERATIONS, sg), 0);
  struct sigaction sa {};
  sa.sa_handler = noteSignal;   // without SA_RESTART: the call is told
  sigaction(SIGUSR2, &sa, nullptr);
  long rc = -999;
  std::thread t([&] { rc = testCall(10, sg); });
  for (int i = 0; i < 1000 && testSG()->quiesceUsers != 1; i++)
    usleep(1000);
  pthread_kill(t.native_handle(), SIGUSR2);
  t.join();
  EXPECT_EQ(rc, E_INTR);
  EXPECT_EQ(testSG()->vfsUsers, 0);
  EXPECT_EQ(testSG()->quiesceUsers, 0);
  EXPECT_EQ(qdCall(KX_RESUME_OPERATIONS, sg), 0);
}

class MailboxUsageTest : public MailboxTest {
  int workerThreads() override { return 2; }
};

TEST_F(MailboxUsageTest, AThirdUserWaitsAndWaitersAreServedInOrder)
{
  ASSERT_EQ(testCall(6), 0);
  ASSERT_EQ(testCall(6), 0);
  std::vector<int> order;
  std::mutex m;
  auto waiter = [&](int id) {
    EXPECT_EQ(testCall(6), 0);
    std::lock_guard<std::mutex> g(m);
    order.push_back(id);
  };
  std::thread third(waiter, 3);
  usleep(50000);
  std::thread fourth(waiter, 4);
  usleep(50000);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(testCall(7), 0);
  usleep(50000);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, std::vector<int>{3});
  }
  EXPECT_EQ(testCall(7), 0);
  third.join();
  fourth.join();
  EXPECT_EQ(order, (std::vector<int>{3, 4}));
  for (int i = 0; i < 4; i++)
    testCall(7);
}

TEST_F(MailboxTest, AKernelAssertionAsksTheDaemonToDieAndStopsTheNode)
{
  // The assertion asks the daemon once, waits its grace period, then the
  // node stops: the daemon is killed and the host ends.
  std::thread t([] { testCall(9); });
  // Up to 30 s, for a loaded machine.
  for (int i = 0; i < 30000 && !__atomic_load_n(&words()->dieRequests, __ATOMIC_ACQUIRE); i++)
    usleep(1000);
  EXPECT_EQ(words()->dieRequests, 1);
  EXPECT_EQ(words()->dieLine, 600u);
  EXPECT_STREQ(words()->dieExpr, "kernel test assertion");
  EXPECT_STREQ(words()->dieFile, "/a/directory/of/the/kernel/module/kernelTest.C");
  int st = 0;
  EXPECT_EQ(waitpid(host.pid(), &st, 0), host.pid());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 134) << st;
  int dst = 0;
  EXPECT_EQ(waitpid(daemonPid, &dst, 0), daemonPid);
  EXPECT_TRUE(WIFSIGNALED(dst) && WTERMSIG(dst) == SIGKILL);
  daemonPid = 0;
  t.join();
  host.forget();
  // The host that ended cannot take its region back from this process.
  munmap(seg(), SEG_KB * 1024);
}

}  // namespace
