// The module's record-lock sleepers and revoke lock: posts that come before
// the wait or name an old sleep, cookies that name no queued sleeper, a
// local blocker's release retrying the waiter, signals, and what the
// daemon's placed lock and revoke lock become when its channel goes down.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kernext/KernelCalls.h"
#include "kernext/RecLocks.h"
#include "platform/host/KernelThread.h"

namespace {

// Drives the sleeper and revoke-lock calls directly, with ordinary threads of the test process
// standing for the kernel's and the daemon's side. Each test starts with the module initialised
// and the daemon's channel open. Teardown closes the channel before destroying the mutexes,
// because the close still takes one of them. Sleepers made by fresh belong to the test, which
// frees them once they are off their queue.
class RecLocks : public ::testing::Test {
 protected:
  void SetUp() override
  {
    RecLocModuleInit();
    RecLocModuleReset(1);
  }
  void TearDown() override
  {
    RecLocModuleReset(0);
    // Some tests end with locks still placed under this process's pid.
    cxiFcntlReset(int(getpid()));
    RecLocModuleTerm();
  }
  // The memory is cleared first because RecLockSleeperInit does not set the lock request.
  RecLockSleeper* fresh()
  {
    auto* s = static_cast<RecLockSleeper*>(cxiMallocPinned(sizeof(RecLockSleeper)));
    std::memset(s, 0, sizeof *s);
    RecLockSleeperInit(s);
    return s;
  }
};

// Start and length stay 0, which covers the whole file, so two such locks with different owners
// conflict although their pid is the same.
cxiFlock_t writeLock(uint32_t owner)
{
  cxiFlock_t d{};
  d.l_type = CXI_F_WRLCK;
  d.l_pid = uint32_t(getpid());
  d.l_owner = owner;
  return d;
}

uint64_t cookie(RecLockSleeper* s) { return reinterpret_cast<uintptr_t>(s); }

TEST_F(RecLocks, APostBeforeTheWaitIsKeptAndAStalePostIsIgnored)
{
  RecLockSleeper* s = fresh();
  ASSERT_EQ(waitForFlock(s, nullptr, opEnqueTokenVfs, nullptr), 0);
  // Saved now because the post sets the sleeper's own number to 0.
  int32_t seq = s->seq;
  cxiFlock_t conflict = writeLock(9);
  conflict.l_start = 40;
  EXPECT_EQ(sendFlock(cookie(s), seq + 1, nullptr, 5), 0);
  EXPECT_FALSE(s->state & rlsPosted) << "another sleep's number";
  EXPECT_EQ(sendFlock(cookie(s), seq, &conflict, 11), 0);
  // The post left rlsPosted behind, so Wait skips its sleep; if the bit were lost, this call would
  // hang.
  EXPECT_EQ(waitForFlock(s, nullptr, opWaitTokenVfs, nullptr), 0) << "returns without sleeping";
  EXPECT_EQ(s->result, 11);
  EXPECT_EQ(s->lock.l_start, 40);
  EXPECT_EQ(s->queue, rlqNone);
  EXPECT_EQ(s->state, rlsNew);
  // Cleared so that a result written by the repeated post would show.
  s->result = 0;
  EXPECT_EQ(sendFlock(cookie(s), seq, nullptr, 3), 0);
  EXPECT_EQ(s->result, 0) << "a dequeued sleeper is not posted again";
  cxiFreePinned(s);
}

TEST_F(RecLocks, ACookieThatNamesNoQueuedSleeperIsNeverFollowed)
{
  // What looks like a sleeper but is none: a post through its address
  // must leave every byte as it was.
  alignas(RecLockSleeper) unsigned char decoy[sizeof(RecLockSleeper)];
  std::memset(decoy, 0x5A, sizeof decoy);
  unsigned char before[sizeof decoy];
  std::memcpy(before, decoy, sizeof decoy);
  // Equals the decoy's own seq bytes, and its state bytes of 0x5A include the rlsSleep bit 0x40.
  // Code that followed the address would therefore pass both checks and write to it.
  int32_t seq = 0x5A5A5A5A;
  cxiFlock_t conflict = writeLock(1);
  int32_t result = 11;
  for (uint64_t c : {uint64_t(reinterpret_cast<uintptr_t>(decoy)), uint64_t(0),
                     uint64_t(0xDEADBEEF00000008ull)})
    EXPECT_EQ(kxSendFlock(long(c), long(&seq), long(&conflict), long(&result)), 0);
  EXPECT_EQ(std::memcmp(decoy, before, sizeof decoy), 0);
}

TEST_F(RecLocks, AWaiterBlockedByALocalLockIsRetriedWhenTheBlockerGoes)
{
  int obj;
  cxiFlock_t held = writeLock(1);
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_SETLK, &held, nullptr, nullptr), 0);
  RecLockSleeper* s = fresh();
  unsigned long retryId = 0;
  // Queued without a record, since the host supplies one only when the lock request blocks.
  ASSERT_EQ(waitForFlock(s, nullptr, opEnqueLockVfs, &retryId), 0);
  EXPECT_EQ(retryId, reinterpret_cast<unsigned long>(s));
  cxiFlock_t want = writeLock(2);
  void* record = nullptr;
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_SETLKW, &want, PelorRetry, &record), 11);
  // Ties the sleeper to the blocked request; PelorRetry finds it by this value.
  s->filockp = record;
  std::atomic<int> rc{-1};
  // The unlock may run before or after this thread falls asleep, and both orders must end with 0.
  std::thread waiter([&] { rc = waitForFlock(s, record, opWaitLockVfs, nullptr); });
  cxiFlock_t unlock = held;
  unlock.l_type = CXI_F_UNLCK;
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_SETLK, &unlock, nullptr, nullptr), 0);
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
  cxiFcntlUnblock(record);
  // Waking does not grant the lock, so the waiter drops its blocked request and asks again.
  EXPECT_EQ(cxiFcntlLock(&obj, CXI_F_SETLK, &want, nullptr, nullptr), 0);
  cxiFreePinned(s);
}

TEST_F(RecLocks, ASignalEndsTheWaitWithEintr)
{
  // Nobody posts this sleeper, so only the signal can end its wait.
  RecLockSleeper* s = fresh();
  ASSERT_EQ(waitForFlock(s, nullptr, opEnqueTokenVfs, nullptr), 0);
  std::atomic<host::KernelThread*> kt{nullptr};
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    kt = host::currentKernelThread();
    rc = waitForFlock(s, nullptr, opWaitTokenVfs, nullptr);
  });
  while (!kt.load() || !(s->state & rlsWaiting)) std::this_thread::yield();
  // The waiting flag is set under the mutex the wait gives up asleep.
  cxiBlockingMutexAcquire(&s->mutex);
  cxiBlockingMutexRelease(&s->mutex);
  host::interruptKernelThread(kt.load());
  waiter.join();
  EXPECT_EQ(rc.load(), E_INTR);
  // An interrupted wait still takes the sleeper off its queue, which makes the free below
  // possible.
  EXPECT_EQ(s->queue, rlqNone);
  cxiFreePinned(s);
}

TEST_F(RecLocks, TheDaemonsRevokeLockWaitsForTheKernelsAndIsRefusedWhenDisabled)
{
  RLlockRevoke(nullptr);
  std::atomic<int> rc{-1};
  std::thread daemon([&] { rc = kxRLlockRevoke(0); });
  // Holds whether or not the thread has reached its wait yet, because the kernel side has the
  // lock.
  EXPECT_EQ(rc.load(), -1);
  RLunLockRevoke(nullptr);
  daemon.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(kxRLunLockRevoke(0), 0);
  RecLocModuleReset(0);
  // The lock is free here, so the refusal comes from the closed channel alone.
  EXPECT_EQ(kxRLlockRevoke(0), E_DAEMON_DEATH);
  int obj;
  cxiFlock_t d = writeLock(1);
  // Refused before the check that the daemon holds the revoke lock, which it does not.
  EXPECT_EQ(kxCommonReclock(long(&obj), long(&d), CXI_F_SETLK, 0), E_DAEMON_DEATH);
}

TEST_F(RecLocks, TheChannelGoingDownUndoesTheDaemonsPlacedLockAndRevokeLock)
{
  int obj;
  ASSERT_EQ(kxRLlockRevoke(0), 0);
  cxiFlock_t d = writeLock(7);
  // Starts as non-null so that the null read back proves the call wrote it.
  void* record = reinterpret_cast<void*>(1);
  // 13 - 7 = 6, a non-blocking request, so no blocked record is returned.
  ASSERT_EQ(kxCommonReclock(long(&obj), long(&d), 13, long(&record)), 0) << "13 is F_SETLK";
  EXPECT_EQ(record, nullptr);
  cxiFlock_t other = writeLock(8);
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_GETLK, &other, nullptr, nullptr), 0);
  // The test request comes back describing the conflicting lock, here the daemon's with owner 7.
  EXPECT_EQ(other.l_owner, 7u);
  std::atomic<bool> got{false};
  // Cannot get the lock while the daemon holds it, so the join below depends on the reset
  // releasing it.
  std::thread kernel([&] {
    RLlockRevoke(nullptr);
    got = true;
    RLunLockRevoke(nullptr);
  });
  RecLocModuleReset(0);
  kernel.join();
  EXPECT_TRUE(got.load());
  // Built again because the earlier test request overwrote it with the conflict.
  other = writeLock(8);
  EXPECT_EQ(cxiFcntlLock(&obj, CXI_F_SETLK, &other, nullptr, nullptr), 0) << "the placed lock went";
}

TEST_F(RecLocks, TheDaemonsBlockedTestQueuesItsRecordAndTheReleaseHandsItBack)
{
  int obj;
  cxiFlock_t held = writeLock(1);
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_SETLK, &held, nullptr, nullptr), 0);
  // kxCommonReclock requires the daemon to hold the revoke lock while the channel is open.
  ASSERT_EQ(kxRLlockRevoke(0), 0);
  cxiFlock_t d = writeLock(2);
  void* record = nullptr;
  ASSERT_EQ(kxCommonReclock(long(&obj), long(&d), CXI_F_SETLKW, long(&record)), E_AGAIN);
  ASSERT_NE(record, nullptr);
  RecLockSleeper daemonCopy{};
  daemonCopy.lock = d;
  // Any node but -1 makes the sleeper remote, so Retry takes it off the queue and frees it instead
  // of posting it.
  daemonCopy.toNode = 3;
  daemonCopy.seq = 1;
  ASSERT_EQ(kxWaitForFlock(long(&daemonCopy), long(record), opEnqueRevoke, 0), 0);
  // Even the permitted caller may use only operation 0 here.
  EXPECT_EQ(kxWaitForFlock(long(&daemonCopy), long(record), opWaitLockVfs, 0), E_INVAL);
  EXPECT_EQ(kxRLunLockRevoke(0), 0);
  // The release retries the remote record: it leaves the queue and the
  // daemon is asked to tell the waiting node (no daemon serves it here).
  cxiFlock_t unlock = held;
  unlock.l_type = CXI_F_UNLCK;
  // Runs PelorRetry with the saved record, which matches the queued copy's filockp.
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_SETLK, &unlock, nullptr, nullptr), 0);
  EXPECT_EQ(kxRecLockReset(0), 0);
}

}  // namespace
