// Shared mutexes and condition variables of daemon threads against the real
// host: contention sleeps in the host, broadcasts hand their error to every
// waiter, the daemon's termination fails waits with 307.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <new>

#include "tasking/TaskingTestEnv.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/KernelCalls.h"

namespace {

struct Counter {
  ThMutex m{20};
  long value = 0;
  std::atomic<int> started{0};
  int nThreads = 0;
};

void addMany(int, void* arg)
{
  Counter* c = (Counter*)arg;
  c->started++;
  while (c->started < c->nThreads)
    sched_yield();
  for (int i = 0; i < 1000; i++) {
    c->m.acquire();
    long v = c->value;
    if (i % 16 == 0)
      sched_yield();   // meet the others at the held mutex
    c->value = v + 1;
    c->m.release();
  }
}

TEST(ThMutex, ContendedIncrementsAreExactAndCounted)
{
  Counter* c = new (testSegmentArea(sizeof(Counter))) Counter;
  uint64_t general = ThreadStatsP->counter[tsAcqGeneralD];
  uint64_t relGeneral = ThreadStatsP->counter[tsRelGeneralD];
  c->nThreads = 16;
  runOnThreads(16, addMany, c);
  EXPECT_EQ(c->value, 16 * 1000);
  EXPECT_GT(ThreadStatsP->counter[tsAcqGeneralD], general);
  EXPECT_GT(ThreadStatsP->counter[tsRelGeneralD], relGeneral);
  EXPECT_GT(mutexNameStat(20).misses, 0u);
  EXPECT_EQ(c->m.lockWord, 0u);
  c->~Counter();
}

TEST(ThMutex, PrivateMutexesServeDaemonThreadsToo)
{
  Counter* c = new Counter;   // daemon memory, beyond the host's reach
  c->nThreads = 8;
  runOnThreads(8, addMany, c);
  EXPECT_EQ(c->value, 8 * 1000);
  delete c;
}

TEST(ThMutex, UncontendedPathsMakeNoCall)
{
  ThMutex* m = new (testSegmentArea(sizeof(ThMutex))) ThMutex(22);
  ThreadStats before = *ThreadStatsP;
  m->acquire();
  EXPECT_TRUE(m->isLockedBySelf());
  m->release();
  EXPECT_EQ(ThreadStatsP->counter[tsAcqGeneralD], before.counter[tsAcqGeneralD]);
  EXPECT_EQ(ThreadStatsP->counter[tsRelGeneralD], before.counter[tsRelGeneralD]);
  EXPECT_EQ(m->tryAcquire(), 1);
  EXPECT_EQ(m->tryAcquire(), 0);
  m->release();
  m->~ThMutex();
}

TEST(ThMutexDeathTest, ReacquiringAHeldMutexAsserts)
{
  ThMutex* m = new (testSegmentArea(sizeof(ThMutex))) ThMutex(23);
  EXPECT_DEATH(
      {
        m->acquire();
        m->acquire();
      },
      "isLockedBySelf");
}

TEST(ThMutex, TheMainThreadIsNamedByItsRegisteredStackBase)
{
  // The main thread's stack is not 256 KB aligned; its holder value is the
  // base it registered.
  EXPECT_EQ(syncHolder(), TH.mainP->holderValue());
  ThMutex* m = new (testSegmentArea(sizeof(ThMutex))) ThMutex(24);
  m->acquire();
  EXPECT_TRUE(m->isLockedBySelf());
  m->release();
}

// ---- condition variables ----

struct CondFixture {
  ThMutex m{30};
  ThCond c{&m, 40};
  int waiting = 0;
  int go = 0;
  std::atomic<int> results[8];
};

void waitForGo(int i, void* arg)
{
  CondFixture* f = (CondFixture*)arg;
  f->m.acquire();
  f->waiting++;
  Errno rc = 0;
  while (!f->go)
    rc = f->c.wait(0, "test wait");
  f->results[i] = rc;
  f->m.release();
}

struct Broadcaster {
  CondFixture* f;
  int n;
  Errno err;
};

void broadcastWhenAllWait(int, void* arg)
{
  Broadcaster* b = (Broadcaster*)arg;
  for (;;) {
    b->f->m.acquire();
    if (b->f->waiting == b->n && b->f->c.waitCount == b->n)
      break;
    b->f->m.release();
    usleep(1000);
  }
  b->f->go = 1;
  b->f->c.broadcast(b->err);
  b->f->m.release();
}

void waitersAndBroadcast(int i, void* arg)
{
  Broadcaster* b = (Broadcaster*)arg;
  if (i < b->n)
    waitForGo(i, b->f);
  else
    broadcastWhenAllWait(i, b);
}

void expectBroadcastError(CondFixture* f, Errno err)
{
  Broadcaster b{f, 5, err};
  for (auto& r : f->results)
    r = -1;
  runOnThreads(6, waitersAndBroadcast, &b);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(f->results[i], err) << "waiter " << i;
  EXPECT_EQ(f->c.waitCount, 0);
}

TEST(ThCond, BroadcastHandsItsErrorToEveryWaiter)
{
  expectBroadcastError(new (testSegmentArea(sizeof(CondFixture))) CondFixture, 5);
  expectBroadcastError(new (testSegmentArea(sizeof(CondFixture))) CondFixture, 0);
  // Private condition variables keep the same contract.
  expectBroadcastError(new CondFixture, 5);
}

// A waiter that frees its condition variable as soon as it is woken: the
// host answers the wait before its kernel thread wakes, and nothing of the
// wait may touch the record after that.
struct FreedOnWake {
  ThMutex m{33};
  alignas(ThCond) unsigned char slot[sizeof(ThCond)];
  ThCond* c = nullptr;
  int go = 0;
  int round = 0;
  std::atomic<int> damaged{0};
};

constexpr int kFreedRounds = 200;

void waitThenFree(FreedOnWake* f)
{
  for (int r = 0; r < kFreedRounds; r++) {
    f->m.acquire();
    f->c = new (f->slot) ThCond(&f->m, 42);
    f->round = r + 1;
    while (!f->go)
      f->c->wait(0, "test wait");
    f->go = 0;
    f->c->~ThCond();
    f->c = nullptr;
    std::memset(f->slot, 0xA5, sizeof f->slot);
    f->m.release();
    usleep(200);
    for (unsigned char b : f->slot)
      if (b != 0xA5) {
        f->damaged++;
        break;
      }
  }
}

void signalEachRound(FreedOnWake* f)
{
  for (int r = 1; r <= kFreedRounds;) {
    f->m.acquire();
    if (f->round == r && f->c && f->c->waitCount > 0) {
      f->go = 1;
      f->c->signal();
      r++;
    }
    f->m.release();
    sched_yield();
  }
}

void freedOnWakeSide(int i, void* arg)
{
  if (i == 0)
    waitThenFree((FreedOnWake*)arg);
  else
    signalEachRound((FreedOnWake*)arg);
}

TEST(ThCond, AWaiterMayFreeItsConditionVariableOnceWoken)
{
  FreedOnWake* f = new (testSegmentArea(sizeof(FreedOnWake))) FreedOnWake;
  runOnThreads(2, freedOnWakeSide, f);
  EXPECT_EQ(f->damaged, 0);
}

TEST(ThCond, SignalWithoutWaitersMakesNoCall)
{
  CondFixture* f = new (testSegmentArea(sizeof(CondFixture))) CondFixture;
  f->m.acquire();
  f->c.signal();
  f->c.broadcast(0);
  f->m.release();
  EXPECT_EQ(f->c.condvarEventWordP, nullptr);
}

// ---- the daemon's termination ----

struct RawWait {
  ThMutex m{31};
  ThCond c{&m, 41};
  std::atomic<int> result{-1};
  std::atomic<int> later{-1};
};

void rawWaiter(RawWait* w)
{
  w->m.acquire();
  w->c.waitCount++;
  w->result = kxWaitCondvar(&w->c);
  // The kernel module released the mutex; a later wait fails at once.
  w->m.acquire();
  w->later = kxWaitCondvar(&w->c);
}

TEST(ThCondDeathTest, TerminationWakesWaitersWith307)
{
  // In a child of its own: afterwards every contended wait of the process
  // parks, so plain threads do the waiting.
  RawWait* w = new (testSegmentArea(sizeof(RawWait))) RawWait;
  EXPECT_EXIT(
      {
        std::thread t(rawWaiter, w);
        while (w->c.condvarEventWordP == nullptr)
          usleep(1000);
        int rc = kxThreadInitOrTerm(1);
        t.join();
        _exit(rc == 0 && w->result == E_DAEMON_DEATH && w->later == E_DAEMON_DEATH ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- the wrappers without the device ----

TEST(KernelCalls, SleepsWithoutTheDeviceAreNeverGranted)
{
  int saved = kxDeviceFd;
  kxDeviceFd = -1;
  ThMutex m(32);
  errno = 0;
  int acq = kxAcquireMutex(&m, 4);
  int wait = kxWaitCondvar(&m);
  int rel = kxReleaseMutex(&m);
  int clear = kxClearPageoutThread();
  kxDeviceFd = saved;
  EXPECT_LT(acq, 0);
  EXPECT_LT(wait, 0);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(rel, 0);
  EXPECT_EQ(clear, -1);
}

}  // namespace

namespace {

void noteSignal(int) {}

struct Interrupted {
  ThMutex m{37};
  ThCond c{&m, 48};
  std::atomic<Thread*> waiter{nullptr};
  std::atomic<int> result{-1};
  int wakeups = 0;
};

void waitOnce(void* arg)
{
  Interrupted* s = (Interrupted*)arg;
  s->m.acquire();
  s->waiter = Thread::currentThP();
  s->result = s->c.wait(0, "interrupted wait");
  s->wakeups++;
  EXPECT_TRUE(s->m.isLockedBySelf());
  s->m.release();
}

TEST(ThCond, AWaitInterruptedBySignalReturns0HoldingTheMutex)
{
  struct sigaction sa = {};
  sa.sa_handler = noteSignal;   // no SA_RESTART: the sleep is interrupted
  sigaction(SIGUSR1, &sa, nullptr);
  Interrupted* s = new (testSegmentArea(sizeof(Interrupted))) Interrupted;
  ASSERT_NE(newThread(thnTestThread, waitOnce, s, ThPoolNone), nullptr);
  for (int i = 0; i < 5000 && !(s->waiter && s->c.condvarEventWordP); i++)
    usleep(1000);
  ASSERT_NE(s->c.condvarEventWordP, nullptr);
  usleep(10000);
  ASSERT_EQ(s->waiter.load()->wakeup(), 0);
  for (int i = 0; i < 5000 && s->result < 0; i++)
    usleep(1000);
  EXPECT_EQ(s->result, 0);
  s->m.acquire();
  EXPECT_EQ(s->wakeups, 1);
  EXPECT_EQ(s->c.waitCount, 0);
  s->m.release();
}

// A timed wait on a private condition variable: the time-out, or the
// signal that comes first, and the mutex held again either way.
struct TimedWait {
  ThMutex m{mtxTestMutex};
  ThCond c{&m, cvTestCondvar};
  std::atomic<int> result{-1};
};

void waitAMinute(void* arg)
{
  TimedWait* s = (TimedWait*)arg;
  s->m.acquire();
  s->result = s->c.timedWait(60000, 0, "timed wait");
  EXPECT_TRUE(s->m.isLockedBySelf());
  s->m.release();
}

TEST(ThCond, ATimedWaitEndsAtItsTimeOutOrAtTheSignal)
{
  TimedWait quiet;
  quiet.m.acquire();
  EXPECT_EQ(quiet.c.timedWait(20, 0, "timed wait"), E_TIMEDOUT);
  EXPECT_TRUE(quiet.m.isLockedBySelf());
  EXPECT_EQ(quiet.c.waitCount, 0);
  quiet.m.release();

  static TimedWait signalled;   // outlives the waiter's last step
  TimedWait* s = &signalled;
  ASSERT_NE(newThread(thnTestThread, waitAMinute, s, ThPoolNone), nullptr);
  for (int i = 0; i < 5000; i++) {
    s->m.acquire();
    bool waiting = s->c.waitCount > 0;
    if (waiting)
      s->c.signal();
    s->m.release();
    if (waiting)
      break;
    usleep(1000);
  }
  for (int i = 0; i < 5000 && s->result < 0; i++)
    usleep(1000);
  EXPECT_EQ(s->result, E_OK);
}

}  // namespace
