// The control-device transport against a host server in this process with a
// dispatcher of its own: results and errno, one connection per thread, and an
// interrupted wait.
#include "tasking/linux/QdDevice.h"
#include "tasking/linux/QdWireTestSupport.h"

#include "classes/basic/KxRequestCodes.h"
#include "platform/host/Cxi.h"
#include "platform/host/QdServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

cxiWaitEvent_t sleepers;
std::atomic<int> waiting{0};
std::atomic<bool> postedGo{false}, postedDone{false};
std::atomic<long> postedWord{0};
std::vector<long> taken;  // the words of code 6, as the host took them

int testDispatch(unsigned code, unsigned long arg)
{
  switch (code) {
    case 1: {  // an interruptible wait
      waiting++;
      int rc = cxiWaitEventWait(&sleepers, nullptr, 1);
      waiting--;
      return rc;
    }
    case 2:  // "-1 with errno"
      cxiSetErrno(int(arg));
      return -1;
    case 3:  // the caller's thread id, as the layer sees it
      return cxiGetCallerTid();
    case 4:  // the caller is signalled as its request arrives, then waits
      pthread_kill(pthread_t(arg), SIGUSR2);
      waiting++;
      {
        int rc = cxiWaitEventWait(&sleepers, nullptr, 1);
        waiting--;
        return rc;
      }
    case 5:  // reads its argument block once the test lets it go (or after
             // two seconds, so that a caller held until the end fails the test)
      for (int i = 0; i < 2000 && !postedGo; i++)
        usleep(1000);
      postedWord = reinterpret_cast<const QdArgs*>(arg)->w[0];
      postedDone = true;
      cxiSetErrno(22);
      return -1;
    case 6:  // notes its argument block's first word
      taken.push_back(reinterpret_cast<const QdArgs*>(arg)->w[0]);
      return 0;
    case 7: {  // reads its block as the module does; with w[1] set, writes
               // ten times w[0] over w[0] and reads that back
      long w[5];
      if (cxiCopyIn(reinterpret_cast<void*>(arg), w, sizeof w) != 0)
        return -1;
      if (w[1] != 0) {
        long v = w[0] * 10;
        if (cxiCopyOut(&v, reinterpret_cast<void*>(arg), sizeof v) != 0 ||
            cxiCopyIn(reinterpret_cast<void*>(arg), w, sizeof w[0]) != 0)
          return -1;
      }
      return int(w[0]);
    }
    default:
      return -1;
  }
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    path = "/tmp/karv-qd-" + std::to_string(getpid());
    ASSERT_EQ(server.open(path), 0);
    server.serve(testDispatch);
    QdDevice::setPath(path.c_str());
  }
  void TearDown() override
  {
    QdDevice::closeThread();
    server.close();
  }
  std::string path;
  host::QdServer server;
};

TEST_F(TransportTest, ResultErrnoAndThreadIdentity)
{
  errno = 0;
  EXPECT_EQ(QdDevice::ioctl(KX_WAIT_CONDVAR, 22), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(QdDevice::transportError(), 0);
  EXPECT_EQ(QdDevice::ioctl(KX_THREAD_INIT_OR_TERM, 0), gettid());
  int other = 0;
  std::thread([&] { other = int(QdDevice::ioctl(KX_THREAD_INIT_OR_TERM, 0)); }).join();
  EXPECT_NE(other, gettid());

  // A path where another server answers is not taken over.
  host::QdServer second;
  EXPECT_EQ(second.open(path), EADDRINUSE);
}

void onSignal(int) {}

TEST_F(TransportTest, InterruptEndsAnInterruptibleWait)
{
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the wait sees the signal
  sigaction(SIGUSR2, &sa, nullptr);
  pthread_t self = pthread_self();
  std::atomic<bool> returned{false};
  // Signals go on until the call returns: the interrupted result is what
  // counts here (one at any point of the call is enough, see below).
  std::thread poker([&] {
    while (waiting == 0)
      usleep(1000);
    while (!returned) {
      pthread_kill(self, SIGUSR2);
      usleep(1000);
    }
  });
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, 0), WAKE_INTERRUPTED);
  returned = true;
  poker.join();

  // A wake-up with a code reaches the caller unchanged.
  // The dispatcher counts itself waiting before it is queued on the event;
  // a broadcast in between would wake no one, so the wakers wait for the
  // queue.
  std::thread waker([] {
    while (!cxiWaitEventHasWaiters(&sleepers))
      usleep(1000);
    cxiWaitEventBroadcastRC(&sleepers, 0x1000 + 307);
  });
  EXPECT_EQ(QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, 0), 0x1000 + 307);
  waker.join();

  // An interrupt noted before the host has taken its request still counts;
  // one of an earlier request does not.
  RawQdConnection raw;
  ASSERT_EQ(raw.open(path), 0);
  qdwire::store(&raw.area->interrupt, raw.seq + 1);
  int err = 0;
  EXPECT_EQ(raw.call(1, 0, &err), WAKE_INTERRUPTED);
  std::thread late([] {
    while (!cxiWaitEventHasWaiters(&sleepers))
      usleep(1000);
    cxiWaitEventBroadcastRC(&sleepers, 0);
  });
  EXPECT_EQ(raw.call(1, 0, &err), 0);
  late.join();
}

// A signal that lands while the caller has not gone to sleep yet (it still
// spins for the reply, or is on its way to the sleep) interrupts the call as
// one during the sleep does.  Past a deadline the wait is ended with another
// code, so that a lost signal fails the test instead of hanging it.
TEST_F(TransportTest, ASignalBeforeTheCallersSleepInterruptsTheWait)
{
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGUSR2, &sa, nullptr);
  constexpr int kLost = 0x1000 + 99;
  for (int i = 0; i < 50; i++) {
    std::atomic<bool> returned{false};
    std::thread deadline([&] {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!returned && std::chrono::steady_clock::now() < end)
        usleep(1000);
      while (!returned) {
        cxiWaitEventBroadcastRC(&sleepers, kLost);
        usleep(1000);
      }
    });
    long rc = QdDevice::ioctl(4, (unsigned long)pthread_self());
    returned = true;
    deadline.join();
    ASSERT_EQ(rc, WAKE_INTERRUPTED) << "call " << i;
  }
}

// A posted call returns before the host has run it; the thread's next call,
// its settle or its end returns only after it, with its own result and
// errno.
TEST_F(TransportTest, APostedCallIsAnsweredBeforeTheThreadGoesOn)
{
  for (bool bySettle : {true, false}) {
    postedGo = postedDone = false;
    postedWord = 0;
    ASSERT_EQ(QdDevice::post(5, QdArgs{{bySettle ? 41 : 42, 0, 0, 0, 0}}), 0);
    EXPECT_FALSE(postedDone);
    std::thread go([] {
      usleep(50000);
      postedGo = true;
    });
    errno = 7;
    if (bySettle) {
      QdDevice::settle();
      EXPECT_EQ(errno, 7);
    } else {
      EXPECT_EQ(QdDevice::ioctl(KX_THREAD_INIT_OR_TERM, 0), gettid());
    }
    EXPECT_TRUE(postedDone);
    EXPECT_EQ(postedWord, bySettle ? 41 : 42);
    go.join();
  }
  QdDevice::settle();  // nothing posted: returns at once

  // A thread that ends after posting a call waits for it: the host may
  // otherwise see the connection close before it takes the request.
  postedGo = true;
  for (int i = 0; i < 200; i++) {
    postedDone = false;
    std::thread posts([] { ASSERT_EQ(QdDevice::post(5, QdArgs{{80, 0, 0, 0, 0}}), 0); });
    posts.join();
    ASSERT_TRUE(postedDone) << "thread " << i;
  }
}

// A thread that waits only for calls it posted sleeps on the event word
// itself: the host's event wakes it there and leaves its eventfd unrung,
// which would otherwise wake its next sleep for nothing.
TEST(CallArea, AnEventWakesACallerAsleepOnTheWordAndRingsNothing)
{
  qdwire::QdCallArea a{};
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  std::atomic<int> rc{-1};
  std::thread sleeper([&] {
    qdwire::SpinBudget noSpin{0, 1};
    rc = qdwire::awaitChange(&a.event, 0, &a.callerSleeping, 10000, noSpin,
                             qdwire::kCallerOnWord);
  });
  while (qdwire::load(&a.callerSleeping) != qdwire::kCallerOnWord)
    usleep(100);
  qdwire::publishRinging(&a.event, 1, &a.callerSleeping, efd);
  sleeper.join();
  EXPECT_EQ(rc, 0);
  uint64_t rings = 0;
  EXPECT_EQ(read(efd, &rings, sizeof rings), -1);   // EAGAIN: never rung
  close(efd);
}

// The host's kernel thread, asleep, is woken once however many requests
// come before it runs again, and only for the word it sleeps on: a request
// that comes while it sleeps for the answer to its ask leaves that sleep
// to the answer, which must still wake it.
TEST(CallArea, AHostAsleepIsWokenOnceAndOnlyForItsOwnWord)
{
  qdwire::QdCallArea a{};
  qdwire::store(&a.hostSleeping, qdwire::kHostOnRequest);
  EXPECT_TRUE(qdwire::publish(&a.request, 2, &a.hostSleeping, qdwire::kHostOnRequest));
  EXPECT_EQ(qdwire::load(&a.hostSleeping), 0u) << "the waker takes the flag";
  EXPECT_FALSE(qdwire::publish(&a.request, 3, &a.hostSleeping, qdwire::kHostOnRequest));

  std::atomic<int> rc{-1};
  std::thread asker([&] {
    qdwire::SpinBudget noSpin{0, 1};
    rc = qdwire::awaitFlaggedChange(&a.answered, 0, &a.hostSleeping, 10000, noSpin,
                             qdwire::kHostOnAnswered);
  });
  while (qdwire::load(&a.hostSleeping) != qdwire::kHostOnAnswered)
    usleep(100);
  EXPECT_FALSE(qdwire::publish(&a.request, 4, &a.hostSleeping, qdwire::kHostOnRequest));
  EXPECT_EQ(qdwire::load(&a.hostSleeping), qdwire::kHostOnAnswered);
  EXPECT_TRUE(qdwire::publish(&a.answered, 1, &a.hostSleeping, qdwire::kHostOnAnswered));
  asker.join();
  EXPECT_EQ(rc, 0);
}

// Whether thread tid of this process sleeps in a futex call now (one that
// returns at once never shows asleep).
bool sleepsInFutex(pid_t tid)
{
  std::string task = "/proc/self/task/" + std::to_string(tid);
  long nr = -1;
  char state = '?';
  if (FILE* f = fopen((task + "/syscall").c_str(), "r")) {
    if (fscanf(f, "%ld", &nr) != 1)
      nr = -1;
    fclose(f);
  }
  if (FILE* f = fopen((task + "/stat").c_str(), "r")) {
    if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
      state = '?';
    fclose(f);
  }
  return nr == SYS_futex && state == 'S';
}

qdwire::QdCallArea* lateArea;
std::atomic<bool> lateWakerDone{false};

// The waker of a request the host already took comes late: its take of the
// flag and its wake-up land after the host armed its next sleep and before
// that sleep began.  The sleep must not go on without its flag, or the next
// request, finding none, would leave the host asleep with the request
// waiting (the caller then waits for its answer for ever).
TEST(CallArea, ALateWakerLeavesTheHostsNextSleepToTheNextRequest)
{
  qdwire::QdCallArea a{};
  lateArea = &a;
  qdwire::store(&a.request, 2);   // taken by the host already
  qdwire::beforeFlaggedSleep = [] {
    qdwire::beforeFlaggedSleep = nullptr;
    qdwire::publish(&lateArea->request, 2, &lateArea->hostSleeping, qdwire::kHostOnRequest);
    lateWakerDone = true;
  };
  std::atomic<pid_t> tid{0};
  std::atomic<int> rc{-1};
  std::thread host([&] {
    tid = pid_t(syscall(SYS_gettid));
    qdwire::SpinBudget noSpin{0, 1};
    int r;
    do
      r = qdwire::awaitFlaggedChange(&a.request, 2, &a.hostSleeping, 20000, noSpin,
                                     qdwire::kHostOnRequest);
    while (r == EAGAIN);
    rc = r;
  });
  while (!lateWakerDone || !sleepsInFutex(tid))
    usleep(100);
  EXPECT_EQ(qdwire::load(&a.hostSleeping), qdwire::kHostOnRequest) << "asleep without its flag";
  EXPECT_TRUE(qdwire::publish(&a.request, 3, &a.hostSleeping, qdwire::kHostOnRequest));
  host.join();
  EXPECT_EQ(rc, 0);
  qdwire::beforeFlaggedSleep = nullptr;
}

// Each ring of a caller's eventfd ends one sleep, its next one or, when it
// comes between sleeps, the one after (seen there as a wake-up without a
// change), and no more: the count is never read back.
TEST(CallArea, EachRingEndsOneSleepOfTheCaller)
{
  qdwire::QdCallArea a{};
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int waitFd = qdwire::makeWaitSet(efd);
  ASSERT_GE(waitFd, 0);
  qdwire::SpinBudget noSpin{0, 1};
  auto sleepOnce = [&] {
    return qdwire::awaitChangeOrSignal(&a.event, 0, &a.callerSleeping, waitFd, 0, nullptr, noSpin);
  };
  for (int round = 0; round < 3; round++) {
    qdwire::store(&a.callerSleeping, qdwire::kCallerOnEventFd);
    qdwire::publishRinging(&a.event, 0, &a.callerSleeping, efd);   // a ring, no change
    EXPECT_EQ(sleepOnce(), EAGAIN) << "round " << round;
    EXPECT_EQ(sleepOnce(), ETIMEDOUT) << "round " << round;
  }
  close(waitFd);
  close(efd);
}

// A call goes beside a posted one that the host has not taken yet (each in
// a slot of its own): the host runs every call in the order the thread made
// them, each with its own argument block, and the last call's answer is its
// own.
TEST_F(TransportTest, CallsBesidePostedOnesRunInTheirOrder)
{
  postedGo = postedDone = false;
  taken.clear();
  ASSERT_EQ(QdDevice::post(5, QdArgs{{1, 0, 0, 0, 0}}), 0);   // held in the host
  std::thread go([] {
    usleep(50000);
    postedGo = true;
  });
  for (long w = 2; w <= 40; w++)
    ASSERT_EQ(QdDevice::post(6, QdArgs{{w, 0, 0, 0, 0}}), 0);
  errno = 7;
  EXPECT_EQ(QdDevice::ioctl(KX_THREAD_INIT_OR_TERM, 0), gettid());
  EXPECT_EQ(errno, 0);
  go.join();
  EXPECT_EQ(postedWord, 1);
  std::vector<long> want;
  for (long w = 2; w <= 40; w++)
    want.push_back(w);
  EXPECT_EQ(taken, want);
}

// The argument block travels with the request: the host reads the words
// that came with it, not the caller's memory, unless the request wrote
// over the block meanwhile; a request without them is read from memory.
TEST_F(TransportTest, ArgumentWordsTravelWithTheRequest)
{
  EXPECT_EQ(QdDevice::call(7, QdArgs{{5, 0, 0, 0, 0}}), 5);
  EXPECT_EQ(QdDevice::call(7, QdArgs{{6, 1, 0, 0, 0}}), 60);
  QdArgs inMemory{{6, 1, 0, 0, 0}};
  EXPECT_EQ(QdDevice::ioctl(7, reinterpret_cast<unsigned long>(&inMemory)), 60);
  EXPECT_EQ(inMemory.w[0], 60);

  RawQdConnection raw;
  ASSERT_EQ(raw.open(path), 0);
  QdArgs block{{1, 0, 0, 0, 0}};
  struct Case {
    uint32_t nWords;
    long want;
  } cases[] = {{qdwire::kInlineWords, 2}, {0, 1}, {3, 1}};
  for (const Case& c : cases) {
    uint32_t next = qdwire::nextRequest(raw.seq);
    qdwire::QdRequestSlot& slot = raw.area->slot[next & 1];
    slot.words[0] = 2;
    slot.nWords = c.nWords;
    int err;
    EXPECT_EQ(raw.call(7, reinterpret_cast<unsigned long>(&block), &err), c.want) << c.nWords;
  }
}

// A call held back stays unsent while another object settles; the thread's
// settle about its own object, its settle, its next call or a hold of
// another object sends it, and so does the thread's end.  Taken back, it is
// the caller's and nothing goes.
TEST_F(TransportTest, AHeldCallGoesWithItsObjectOrTheThreadsNextCall)
{
  int mine = 0, other = 0;
  postedGo = true;
  enum Sender { SETTLE_MINE, SETTLE, NEXT_CALL, HOLD_OTHER };
  for (Sender by : {SETTLE_MINE, SETTLE, NEXT_CALL, HOLD_OTHER}) {
    postedDone = false;
    postedWord = 0;
    ASSERT_EQ(QdDevice::hold(5, QdArgs{{50 + by, 0, 0, 0, 0}}, &mine), 0);
    QdDevice::settleAbout(&other);
    usleep(20000);
    EXPECT_FALSE(postedDone) << by;
    QdArgs back{};
    switch (by) {
      case SETTLE_MINE: QdDevice::settleAbout(&mine); break;
      case SETTLE: QdDevice::settle(); break;
      case NEXT_CALL: EXPECT_EQ(QdDevice::ioctl(KX_THREAD_INIT_OR_TERM, 0), gettid()); break;
      case HOLD_OTHER:
        ASSERT_EQ(QdDevice::hold(5, QdArgs{{99, 0, 0, 0, 0}}, &other), 0);
        EXPECT_FALSE(QdDevice::takeHeld(5, &mine, &back));
        EXPECT_TRUE(QdDevice::takeHeld(5, &other, &back));
        EXPECT_EQ(back.w[0], 99);
        QdDevice::settle();
        break;
    }
    EXPECT_TRUE(postedDone) << by;
    EXPECT_EQ(postedWord, 50 + by);
  }
  postedDone = false;
  ASSERT_EQ(QdDevice::hold(5, QdArgs{{60, 0, 0, 0, 0}}, &mine), 0);
  QdArgs back{};
  EXPECT_FALSE(QdDevice::takeHeld(6, &mine, &back));
  ASSERT_TRUE(QdDevice::takeHeld(5, &mine, &back));
  EXPECT_EQ(back.w[0], 60);
  QdDevice::settle();
  EXPECT_FALSE(postedDone);
  // A thread that ends holding a call sends it as it goes.
  std::thread ends([&mine] { ASSERT_EQ(QdDevice::hold(5, QdArgs{{70, 0, 0, 0, 0}}, &mine), 0); });
  ends.join();
  EXPECT_TRUE(postedDone);
  EXPECT_EQ(postedWord, 70);
}

TEST(TransportHostDeath, ACallerWhoseHostDiesGetsAnErrorWithinASecond)
{
  std::string path = "/tmp/karv-qd-death-" + std::to_string(getpid());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t hostPid = fork();
  if (hostPid == 0) {
    host::QdServer s;
    if (s.open(path) != 0 || s.serve(testDispatch) != 0)
      _exit(1);
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  QdDevice::setPath(path.c_str());
  QdDevice::closeThread();
  ASSERT_EQ(QdDevice::ioctl(KX_THREAD_INIT_OR_TERM, 0), gettid());  // the host serves us

  // The host dies while our call sleeps in it.
  std::chrono::steady_clock::time_point killed;
  std::thread killer([&] {
    usleep(100000);
    killed = std::chrono::steady_clock::now();
    kill(hostPid, SIGKILL);
  });
  long rc = QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, 0);
  auto returned = std::chrono::steady_clock::now();
  killer.join();
  waitpid(hostPid, nullptr, 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(QdDevice::transportError(), ECONNRESET);
  EXPECT_LT(std::chrono::duration<double>(returned - killed).count(), 1.0);
  unlink(path.c_str());
  close(ready[0]);
  close(ready[1]);
}

TEST(TransportNoDevice, UnreachableDeviceIsATransportError)
{
  QdDevice::setPath("/tmp/karv-no-such-device");
  QdDevice::closeThread();
  EXPECT_EQ(QdDevice::ioctl(KX_NO_OP, 0), -1);
  EXPECT_EQ(QdDevice::transportError(), ENOENT);
}

// A place whose spins keep ending in a sleep stops spinning, but for a
// probe now and then (never with one processor), and spins again once a
// spin catches the change.
TEST(SpinBudget, SpinsThatMissStopUntilAProbeCatchesTheChange)
{
  qdwire::SpinBudget budget;
  int looks = 0;
  bool isReady = false;
  auto spun = [&] {
    looks = 0;
    (void)qdwire::spinUntil([&] { looks++; return isReady; }, budget);
    return looks > 1;
  };
  for (int i = 0; i < qdwire::kSpinScoreMax; i++)
    EXPECT_TRUE(spun()) << "miss " << i;
  int probes = 0;
  for (unsigned i = 0; i < 2 * qdwire::kProbeEvery; i++)
    probes += spun();
  EXPECT_EQ(probes, qdwire::severalProcessors() ? 2 : 0);
  if (!qdwire::severalProcessors())
    return;
  // The next probe catches the change as it spins.
  for (unsigned i = 1; i < qdwire::kProbeEvery; i++)
    EXPECT_FALSE(spun());
  looks = 0;
  EXPECT_TRUE(qdwire::spinUntil([&] { return ++looks > 3; }, budget));
  EXPECT_TRUE(spun()) << "spins again after a caught change";
}

}  // namespace
