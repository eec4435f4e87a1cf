// The kernel side of the shared mutexes and condition variables, run on
// host threads acting as kernel threads; and the same mutex shared with a
// daemon process whose threads sleep here through the control device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/KernelSynch.h"
#include "kernext/linux/HashRequestStandIn.h"
#include "platform/host/Cxi.h"
#include "platform/host/Host.h"
#include "platform/host/KernelThread.h"
#include "tasking/SyncPeerArea.h"
#include "tasking/ThreadStats.h"

namespace {

// Records at addresses that share wait state 0 (bits 5-10 of the address).
alignas(4096) char records[10 * 2048];
template <typename T>
T* record(int i)
{
  return (T*)(records + i * 2048);
}

void waitsEnabled()
{
  SharedSegmentBase = 0;
  ASSERT_EQ(kxThreadInitOrTerm(2), 0);
  ASSERT_EQ(kxThreadInitOrTerm(0), 0);
}

void until(const std::function<bool()>& done)
{
  for (int i = 0; i < 5000 && !done(); i++)
    usleep(1000);
  ASSERT_TRUE(done());
}

struct KernelSynch : testing::Test {
  static void SetUpTestSuite() { startModuleOnce(); }
  void SetUp() override { waitsEnabled(); }
};

TEST_F(KernelSynch, AReleaseWakesExactlyOneSleeper)
{
  NotGlobalMutexClass* m = record<NotGlobalMutexClass>(0);
  m->init(26);
  ASSERT_EQ(m->kAcquire(), E_OK);
  std::atomic<int> holders{0};
  std::atomic<int> done{0};
  uint64_t sleeps = mutexNameStat(26).sleeps;
  auto sleeper = [&] {
    EXPECT_EQ(m->kAcquire(), E_OK);
    holders++;
    until([&] { return done.load() > 0; });
    done--;
    holders--;
    m->release();
  };
  std::thread a(sleeper), b(sleeper);
  until([&] { return mutexNameStat(26).sleeps >= sleeps + 2; });
  m->release();
  until([&] { return holders.load() == 1; });
  usleep(20000);
  EXPECT_EQ(holders.load(), 1);
  // The other still sleeps: the new holder kept the waiters bit.
  EXPECT_EQ(m->lockWord & LW_WAITERS, LW_WAITERS);
  done = 1;
  until([&] { return holders.load() == 1 && done.load() == 0; });
  // The last sleeper took it with the bit cleared and the event word freed.
  EXPECT_EQ(m->lockWord & LW_WAITERS, 0u);
  EXPECT_EQ(m->mutexEventWordP, nullptr);
  done = 1;
  a.join();
  b.join();
  EXPECT_EQ(m->lockWord, 0u);
}

TEST_F(KernelSynch, TryAcquireOnFreeWithSleepersKeepsTheBit)
{
  NotGlobalMutexClass* m = record<NotGlobalMutexClass>(1);
  m->init(27);
  m->lockWord = LW_WAITERS;
  EXPECT_EQ(m->tryAcquire(), 1);
  EXPECT_EQ(m->lockWord, kernelHolder() | LW_WAITERS);
  EXPECT_EQ(m->tryAcquire(), 0);
  m->lockWord = 0;
}

struct Cond {
  NotGlobalMutexClass m;
  ThCond c{nullptr, 0};
};

Cond* makeCond(int i)
{
  Cond* k = record<Cond>(i);
  k->m.init(28);
  k->c.init(&k->m, 46);
  return k;
}

TEST_F(KernelSynch, SignalWakesOneAndBroadcastHandsItsError)
{
  Cond* k = makeCond(2);
  std::atomic<int> woke{0};
  std::vector<Errno> results(3, -1);
  auto waiter = [&](int i) {
    ASSERT_EQ(k->m.kAcquire(), E_OK);
    results[i] = k->c.kWait(0, "test");
    EXPECT_TRUE(k->m.isLockedBySelf());
    woke++;
    k->m.release();
  };
  // No waiter: nothing happens and nothing is allocated.
  ASSERT_EQ(k->m.kAcquire(), E_OK);
  k->c.signal();
  EXPECT_EQ(k->c.condvarEventWordP, nullptr);
  k->m.release();

  std::thread a(waiter, 0), b(waiter, 1);
  until([&] { return k->c.waitCount == 2 && cxiWaitEventHasWaiters((cxiWaitEvent_t*)k->c.condvarEventWordP); });
  until([&] {
    k->m.kAcquire();
    bool both = k->c.waitCount == 2;
    k->m.release();
    return both;
  });
  usleep(20000);
  ASSERT_EQ(k->m.kAcquire(), E_OK);
  k->c.signal();
  k->m.release();
  until([&] { return woke.load() == 1; });
  usleep(20000);
  EXPECT_EQ(woke.load(), 1);
  EXPECT_NE(k->c.condvarEventWordP, nullptr);   // kept for the second sleeper

  std::thread c(waiter, 2);
  until([&] {
    k->m.kAcquire();
    bool two = k->c.waitCount == 2;
    k->m.release();
    return two;
  });
  usleep(20000);
  ASSERT_EQ(k->m.kAcquire(), E_OK);
  k->c.broadcast(5);
  k->m.release();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(woke.load(), 3);
  int fives = 0;
  for (Errno r : results)
    fives += r == 5;
  EXPECT_EQ(fives, 2);
  EXPECT_EQ(k->c.condvarEventWordP, nullptr);
  EXPECT_EQ(k->c.waitCount, 0);
}

TEST_F(KernelSynch, TerminationFailsWaitsWith307)
{
  Cond* k = makeCond(3);
  std::atomic<Errno> rc{-1};
  std::thread t([&] {
    ASSERT_EQ(k->m.kAcquire(), E_OK);
    rc = k->c.kWait(0, "test");
  });
  until([&] { return k->c.condvarEventWordP != nullptr; });
  EXPECT_EQ(kxThreadInitOrTerm(1), 0);
  t.join();
  EXPECT_EQ(rc.load(), E_DAEMON_DEATH);
  EXPECT_EQ(k->c.waitCount, 1);          // the sleeper did not come back
  EXPECT_EQ(k->m.lockWord, 0u);          // and does not hold the mutex
  // Later waits fail at once; a contended acquire too.
  ASSERT_EQ(k->m.kAcquire(), E_OK);
  EXPECT_EQ(k->c.kWait(0, "test"), E_DAEMON_DEATH);
  k->m.lockWord = 2 << 2 | LW_KERNEL;
  EXPECT_EQ(k->m.kAcquire(), E_DAEMON_DEATH);
  k->m.lockWord = 0;
  k->c.waitCount = 0;
}

TEST_F(KernelSynch, WithoutPinnedMemoryTwoMutexesShareTheOverflowEvent)
{
  NotGlobalMutexClass* m1 = record<NotGlobalMutexClass>(4);
  NotGlobalMutexClass* m2 = record<NotGlobalMutexClass>(5);
  ASSERT_EQ(m1->synchState(), m2->synchState());
  m1->init(29);
  m2->init(29);
  // Every block of the state is freed: each sleeper needs a new one.
  ASSERT_EQ(kxThreadInitOrTerm(2), 0);
  ASSERT_EQ(m1->kAcquire(), E_OK);
  ASSERT_EQ(m2->kAcquire(), E_OK);
  std::atomic<int> got1{0}, got2{0};
  cxiFailMallocPinnedAfter(1);
  std::thread s1([&] {
    m1->kAcquire();
    got1++;
    m1->release();
  });
  until([&] { return m1->mutexEventWordP != nullptr; });
  cxiFailMallocPinnedAfter(1);
  std::thread s2([&] {
    m2->kAcquire();
    got2++;
    m2->release();
  });
  until([&] { return m2->mutexEventWordP != nullptr; });
  cxiFailMallocPinnedAfter(0);
  EXPECT_EQ(m1->mutexEventWordP, &SynchEventWordBlock::overflowEvent.event);
  EXPECT_EQ(m2->mutexEventWordP, m1->mutexEventWordP);
  // Releasing one wakes both sets; the other's sleeper goes back to sleep.
  m1->release();
  until([&] { return got1.load() == 1; });
  usleep(20000);
  EXPECT_EQ(got2.load(), 0);
  m2->release();
  s1.join();
  s2.join();
  EXPECT_EQ(got2.load(), 1);
  EXPECT_EQ(m1->lockWord | m2->lockWord, 0u);
}

TEST_F(KernelSynch, CondWaitersByEventBlock)
{
  BaseCondvarClass* out[EVENT_WORDS_PER_BLOCK];
  EXPECT_EQ(kxGetCondWaiters(0, (long)out), -1);   // no block yet
  NotGlobalMutexClass* m = record<NotGlobalMutexClass>(6);
  m->init(30);
  ASSERT_EQ(m->kAcquire(), E_OK);
  std::thread t([&] {
    m->kAcquire();
    m->release();
  });
  until([&] { return m->mutexEventWordP != nullptr; });
  // Only a mutex sleeper: the block exists and names no condition variable.
  EXPECT_EQ(SynchEventWordBlock::getCondWaiters(0, out), 0);
  EXPECT_EQ(SynchEventWordBlock::getCondWaiters(1, out), -1);
  m->release();
  t.join();
  EXPECT_EQ(kxThreadPtrToThreadID(1, 2), 0);
}

}  // namespace

namespace {

void kernelIncrements(SyncPeerArea* a)
{
  for (int i = 0; i < SYNC_PEER_INCREMENTS; i++) {
    ASSERT_EQ(a->mutex.kAcquire(), E_OK);
    long v = a->counter;
    if (i % 8 == 0)
      sched_yield();
    a->counter = v + 1;
    a->mutex.release();
  }
}

// A daemon thread frees the word before its release call (17), which then
// only wakes a sleeper: a holder that took the freed mutex meanwhile keeps
// it, and the sleeper sleeps again.
TEST_F(KernelSynch, TheDaemonsReleaseCallLeavesANewHolderItsMutex)
{
  NotGlobalMutexClass* m = record<NotGlobalMutexClass>(7);
  m->init(31);
  ASSERT_EQ(m->kAcquire(), E_OK);
  uint64_t sleeps = mutexNameStat(31).sleeps;
  std::atomic<int> got{0};
  std::thread s([&] {
    EXPECT_EQ(m->kAcquire(), E_OK);
    got = 1;
    m->release();
  });
  until([&] { return mutexNameStat(31).sleeps >= sleeps + 1; });
  uintptr_t held = m->lockWord;
  EXPECT_EQ(m->wakeAfterDaemonRelease(), E_OK);
  until([&] { return mutexNameStat(31).sleeps >= sleeps + 2; });
  EXPECT_EQ(m->lockWord, held);
  EXPECT_EQ(got.load(), 0);
  m->release();
  s.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(m->lockWord, 0u);
}

// A daemon thread's sleep for a mutex (16) ends with 4 at the release, the
// mutex left free for that thread to take on its own processor, not taken
// for it while its reply waits to be run.
TEST_F(KernelSynch, ADaemonSleeperIsWokenToTakeTheMutexItself)
{
  NotGlobalMutexClass* m = record<NotGlobalMutexClass>(8);
  m->init(32);
  ASSERT_EQ(m->kAcquire(), E_OK);
  uint64_t sleeps = mutexNameStat(32).sleeps;
  const uintptr_t daemonStackBase = 0x7f0000040000;
  std::atomic<int> rc{-1};
  std::thread d([&] { rc = m->internalAcquire(daemonStackBase); });
  until([&] { return mutexNameStat(32).sleeps >= sleeps + 1; });
  m->release();
  d.join();
  EXPECT_EQ(rc.load(), E_INTR);
  EXPECT_EQ(m->lockWord, 0u);
  EXPECT_EQ(m->mutexEventWordP, nullptr);
}

// The tasking tests' peer role FILTER, registered with this host as its
// daemon.
pid_t startPeer(const char* filter)
{
  pid_t peer = fork();
  if (peer == 0) {
    setenv("KARV_TEST_DEVICE", host::devicePath().c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::string f = std::string("--gtest_filter=") + filter;
    execl(KARV_TASKING_TESTS, "karv_tasking_tests", "--gtest_also_run_disabled_tests", f.c_str(),
          (char*)nullptr);
    _exit(127);
  }
  return peer;
}

// A FUSE thread that signals a daemon thread's wait keeps its answer only
// until it lets the mutex go: what it does next may wait outside the
// module's calls (the kernel's lock of a page that a read through that very
// daemon thread holds) and must not hold the daemon thread with it.
void expectAnswerAtTheRelease(SyncPeerArea* a)
{
  // The waiter has let the mutex go inside its wait: it sleeps here.
  until([&] {
    a->mutex.kAcquire();
    bool asleep = a->cond.waitCount == 1;
    a->mutex.release();
    return asleep;
  });
  bool wokeBeforeTheRequestEnded = false;
  std::thread fuseThread([&] {
    host::KernelThread* kt = host::currentKernelThread();
    kt->owesAnswers = true;
    ASSERT_EQ(a->mutex.kAcquire(), E_OK);
    a->go = 1;
    a->cond.broadcast(0);
    a->mutex.release();
    for (int i = 0; i < 5000 && !a->woken; i++)
      usleep(1000);
    wokeBeforeTheRequestEnded = a->woken.load() != 0;
    host::giveOwedAnswers(kt);   // the request's end
    kt->owesAnswers = false;
  });
  fuseThread.join();
  EXPECT_TRUE(wokeBeforeTheRequestEnded);
  until([&] { return a->woken.load() != 0; });
}

// The daemon is another process (the tasking tests in their peer role),
// registered with this host; its threads sleep here through codes 16, 17, 2,
// and its waiter hears a kernel thread's signal (see above).
TEST_F(KernelSynch, DaemonAndKernelThreadsShareOneMutexUntilTheDaemonDies)
{
  pid_t peer = startPeer("SyncPeer.DISABLED_Increment*");
  SyncPeerArea* a = (SyncPeerArea*)SYNC_PEER_AREA;
  until([&] { return cxiSharedMemoryContains(SYNC_PEER_AREA, sizeof *a) && a->ready.load(); });
  // Both sides' threads begin with the mutex held here and it is let go
  // once each side has slept for it, however the machine schedules them.
  uint64_t daemonSleeps = ThreadStatsP->counter[tsAcqGeneralD];
  uint64_t kernelSleeps = ThreadStatsP->counter[tsAcqGeneralK];
  uint64_t sleeps = ThreadStatsP->mutexStat[25].sleeps;
  ASSERT_EQ(a->mutex.kAcquire(), E_OK);
  a->start = 1;
  std::vector<std::thread> ts;
  for (int i = 0; i < SYNC_PEER_KERNEL_THREADS; i++)
    ts.emplace_back(kernelIncrements, a);
  until([&] {
    return ThreadStatsP->counter[tsAcqGeneralD] > daemonSleeps &&
           ThreadStatsP->counter[tsAcqGeneralK] > kernelSleeps &&
           ThreadStatsP->mutexStat[25].sleeps > sleeps;
  });
  a->mutex.release();
  for (auto& t : ts)
    t.join();
  for (int i = 0; i < 30000 && !a->daemonDone; i++)
    usleep(1000);
  ASSERT_TRUE(a->daemonDone.load());
  EXPECT_EQ(a->counter, long(SYNC_PEER_INCREMENTS) *
                            (SYNC_PEER_DAEMON_THREADS + SYNC_PEER_KERNEL_THREADS));
  a->kernelDone = 1;
  expectAnswerAtTheRelease(a);

  // A kernel thread waits beside the daemon's waiter; the daemon dies.
  std::atomic<Errno> rc{-1};
  std::thread w([&] {
    ASSERT_EQ(a->mutex.kAcquire(), E_OK);
    rc = a->cond.kWait(0, "test");
  });
  until([&] { return a->cond.waitCount == 2 && a->cond.condvarEventWordP != nullptr; });
  usleep(20000);
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  w.join();
  EXPECT_EQ(rc.load(), E_DAEMON_DEATH);
  ASSERT_EQ(a->mutex.kAcquire(), E_OK);
  EXPECT_EQ(a->cond.kWait(0, "test"), E_DAEMON_DEATH);
}

}  // namespace
