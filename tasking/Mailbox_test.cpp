// The mailboxes end to end: a host of its own runs the module; a daemon
// process (forked, with the thread system) lays the mailboxes out in a
// segment both map and serves them with handler threads; test threads make
// kernel requests through the module's test entry, each on its own host
// thread.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kernext/linux/TestHost.h"
#include "logger/ELogMailbox.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "stripe/StripeGroup.h"
#include <mutex>
#include "tasking/linux/KernelCalls.h"

namespace {

constexpr long SEG_KB = 16 * 1024;
constexpr int TEST_CODE = 122;
// Message types of the test daemon's handlers.
constexpr int T_HOLD = 40;       // waits until the test lets handlers go; answers the word
constexpr int T_ONEWAY = 41;     // one-way: counts in the shared words
constexpr int T_KEEP = 42;       // keeps its mailbox; answered by T_ANSWER
constexpr int T_ANSWER = 43;     // answers the kept mailbox, then itself
constexpr int T_THREADS = 44;    // answers the started count of class 4

// Words of the segment's spare area that test and daemon share.
struct TestWords {
  volatile int release;          // handlers of T_HOLD go on when set
  volatile int holding;          // handlers inside T_HOLD
  volatile int oneWays;
  KernelMailbox* volatile keptP;
  volatile int terminate;        // the daemon terminates its mailboxes
  volatile int terminated;
  volatile int ready;
  int workerThreads;             // the daemon's MaxWorkerThreads, 0: default
  // What the error-log and die handlers received.
  int logEntries;
  char logFile[40];
  int logDataLen;
  int dieRequests;
  uint32_t dieLine;
  char dieExpr[64];
  char dieFile[64];
};

// Chosen by the test process; its forked daemon keeps the value.
uint64_t segAddress()
{
  static const uint64_t a = 0x310000000000ull + (uint64_t(getpid() % 2048) << 32);
  return a;
}
SharedSeg* seg() { return reinterpret_cast<SharedSeg*>(segAddress()); }
TestWords* words() { return reinterpret_cast<TestWords*>(&seg()->spareBeforeConfig[0]); }

long testCall(long op, long w1 = 0, long w2 = 0, long w3 = 0)
{
  return qdCall(TEST_CODE, op, w1, w2, w3);
}

void handleNull(KernelMailbox* mbP) { mbP->parms<MBNullParms>()->result = 0; }
void handleHold(KernelMailbox* mbP)
{
  __atomic_add_fetch(&words()->holding, 1, __ATOMIC_SEQ_CST);
  while (!words()->release)
    usleep(1000);
  __atomic_sub_fetch(&words()->holding, 1, __ATOMIC_SEQ_CST);
  mbP->parms<MBNullParms>()->result = mbP->parms<MBNullParms>()->word;
}
void handleOneWay(KernelMailbox*) { __atomic_add_fetch(&words()->oneWays, 1, __ATOMIC_SEQ_CST); }
void handleKeep(KernelMailbox* mbP)
{
  mbP->parms<MBNullParms>()->result = 77;
  words()->keptP = mbP;
  Thread::currentThP()->perThreadWord[8] |= 1;
}
void handleAnswer(KernelMailbox* mbP)
{
  KernelMailbox* keptP = words()->keptP;
  words()->keptP = nullptr;
  mbP->parms<MBNullParms>()->result = keptP ? Mailbox::sendMsgReply(keptP) : -1;
}
void handleThreads(KernelMailbox* mbP)
{
  mbP->parms<MBNullParms>()->result = Mailbox::nMsgWorkerThreadsP[MBKernelWorker];
}

void handleLogGen(KernelMailbox* mbP)
{
  MBELogGenBody* b = mbP->parms<MBELogGenBody>();
  words()->logEntries++;
  std::memcpy(words()->logFile, b->file, sizeof b->file);
  words()->logDataLen = int(strnlen(b->extraText, sizeof b->extraText));
  b->result = 0;
}
void handleDie(KernelMailbox* mbP)
{
  MBDaemonToDieParms* p = mbP->parms<MBDaemonToDieParms>();
  words()->dieRequests++;
  words()->dieLine = p->line;
  std::snprintf(words()->dieExpr, sizeof words()->dieExpr, "%s", p->expr);
  std::snprintf(words()->dieFile, sizeof words()->dieFile, "%s", p->file);
  p->result = 0;
}

ContigStoragePoolAllocator poolAllocator;

BaseMutexClass daemonMutexList, segMutexList;

void daemonMain(void*)
{
  SharedSeg* s = seg();
  BaseMutexClass::initMutexLists(&daemonMutexList, &segMutexList, reinterpret_cast<char*>(s),
                                 reinterpret_cast<char*>(s) + SEG_KB * 1024);
  SharedSegmentBase = s;
  char* poolStart = reinterpret_cast<char*>(s) + ((sizeof(SharedSeg) + 4095) & ~4095ul);
  poolAllocator.initContigPool(poolStart, SEG_KB * 1024 - (poolStart - reinterpret_cast<char*>(s)), 0);
  s->unpinnedMallocPool.initPool(2, &poolAllocator, 4 << 20);
  if (words()->workerThreads)
    MaxWorkerThreads = words()->workerThreads;
  if (Mailbox::initializePhase1() != 0)
    _exit(3);
  Mailbox::registerHandler(MBELogGen, MBKernelWorker, handleLogGen, MB_ELOG_GEN_SIZE, thnUnknown,
                           sendReply);
  Mailbox::registerHandler(MBDaemonToDie, MBKernelDaemonToDie, handleDie, MB_DAEMON_TO_DIE_SIZE,
                           thnUnknown, sendReply);
  Mailbox::registerHandler(MBNull, MBKernelWorker, handleNull, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_HOLD, MBKernelWorker, handleHold, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_ONEWAY, MBKernelWorker, handleOneWay, 52, thnUnknown, returnToFreeList);
  Mailbox::registerHandler(T_KEEP, MBKernelWorker, handleKeep, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_ANSWER, MBKernelWorker, handleAnswer, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_THREADS, MBKernelWorker, handleThreads, 52, thnUnknown, sendReply);
  if (Errno rc = Mailbox::initializePhase2())
    _exit(rc & 0xff);
  if (!Mailbox::startThreads())
    _exit(5);
  words()->ready = 1;
  while (!words()->terminate)
    usleep(2000);
  Mailbox::terminateAll();
  words()->terminated = 1;
  for (;;)
    pause();
}

class MailboxTest : public ::testing::Test {
 protected:
  virtual int workerThreads() { return 0; }
  void SetUp() override
  {
    ASSERT_TRUE(host.start());
    // The module's mapping descriptor has the segment header's layout.
    cxiMemoryMapping_t d{};
    d.vaddr = reinterpret_cast<char*>(segAddress());
    d.kBytes = SEG_KB;
    ASSERT_EQ(qdCall(83, long(&d), 1, 1), 0);
    seg()->magic = SharedSegMagic;
    seg()->version = SharedSegVersion;
    uint64_t base = 0;
    ASSERT_EQ(qdCall(36, long(d.vaddr), long(&base)), 0);
    ASSERT_EQ(QdDevice::ioctl(32, 1), 0);
    words()->workerThreads = workerThreads();
    startDaemon();
  }
  void TearDown() override
  {
    if (host.pid() <= 0)
      return;
    stopDaemon();
    QdDevice::ioctl(13, (unsigned long)-1);
    QdDevice::ioctl(1, (unsigned long)-1);
    QdDevice::ioctl(32, 0);
    qdCall(85);
    EXPECT_EQ(host.stop(), 0);
  }

  void startDaemon()
  {
    daemonPid = fork();
    if (daemonPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      QdDevice::closeThread();
      if (QdDevice::ioctl(1, (unsigned long)getpid()) != 0 || QdDevice::ioctl(13, 1234) != 0)
        _exit(2);
      if (kxOpenZELT() < 0 || saveStackStorage() != 0)
        _exit(4);
      Thread::classInit(daemonMain, nullptr);
    }
    for (int i = 0; i < 1000 && !words()->ready; i++)
      usleep(5000);
    int st = 0;
    if (!words()->ready && waitpid(daemonPid, &st, WNOHANG) == daemonPid) {
      daemonPid = 0;
      FAIL() << "daemon ended, status " << st;
    }
    ASSERT_TRUE(words()->ready);
  }
  void killDaemon()
  {
    if (daemonPid > 0) {
      kill(daemonPid, SIGKILL);
      waitpid(daemonPid, nullptr, 0);
      daemonPid = 0;
    }
  }
  void stopDaemon()
  {
    words()->release = 1;
    killDaemon();
    // The host sees the death before the next test registers a daemon.
    for (int i = 0; i < 300 && testCall(1) != E_DAEMON_DEATH; i++)
      usleep(10000);
    // Host threads that served the dead daemon's waits leave them before
    // the segment's memory goes.
    usleep(200000);
  }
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

  TestHost host;
  pid_t daemonPid = 0;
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

TEST_F(MailboxTest, AKeptMailboxIsAnsweredLater)
{
  long kept = -999;
  std::thread t([&] { kept = testCall(2, T_KEEP); });
  for (int i = 0; i < 2000 && !words()->keptP; i++)
    usleep(1000);
  ASSERT_NE(words()->keptP, nullptr);
  usleep(20000);
  EXPECT_EQ(kept, -999);                 // still asleep for its reply
  EXPECT_EQ(testCall(2, T_ANSWER), 0);
  t.join();
  EXPECT_EQ(kept, 77);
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
    EXPECT_EQ(qdCall(110, sg), 0);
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
  EXPECT_EQ(qdCall(111, sg), 0);
  t.join();
  EXPECT_EQ(fourth, 0);
  EXPECT_EQ(testCall(11), 0);
  EXPECT_EQ(testSG()->vfsUsers, 0);
}

void noteSignal(int) {}

TEST_F(MailboxTest, ASignalAtTheQuiesceGateGives4)
{
  std::memset(static_cast<void*>(testSG()), 0, sizeof(StripeGroup));
  long sg = long(testSG());
  ASSERT_EQ(qdCall(110, sg), 0);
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
  EXPECT_EQ(qdCall(111, sg), 0);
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
  for (int i = 0; i < 2000 && !words()->dieRequests; i++)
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
