// The daemon's lock operations: modes on invalid content, the holder
// guard, non-blocking misses, the acquire-pending protocol with its one
// change-token call, the own downgrade of an incomparable token, the
// starvation reservation, and downgrade, unlock and hand-over.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lockmgr/LockTestFixture.h"
#include "tasking/Cleanup.h"

namespace {

struct LkObjTest : LockTest {
  void SetUp() override
  {
    LockTest::SetUp();
    changeCalls = 0;
    revokeCalls = 0;
  }
  // Locks `mode` on a fresh hold of o; returns the mode got.
  int lock(TestObj* o, int mode, int flags = 0, Errno* eP = nullptr)
  {
    int got = -1;
    o->mutex.acquire();
    Errno e = o->lk.lock_pelor_m(o, mode, &got, flags, 0);
    o->mutex.release();
    if (eP)
      *eP = e;
    else
      EXPECT_EQ(e, E_OK);
    return got;
  }
  static inline std::atomic<int> changeCalls{0};
  static inline std::atomic<int> revokeCalls{0};
  static inline int lastChangeMode = -1;
  static inline uint64_t stateInRevoke = 0;
  static inline uint16_t flagsInRevoke = 0;
  static inline int proposedDowngrade = -1;
  // A token server that grants what is asked, after a pause in which the
  // object mutex is free.
  static Errno grantingChange(CacheObj* cP, LkObj* loP, int tm, int, int*)
  {
    changeCalls++;
    lastChangeMode = tm;
    EXPECT_TRUE(loP->lock_state & lsAcqPend);
    cP->mutex.release();
    usleep(20000);
    cP->mutex.acquire();
    loP->eff_token_mode = (uint8_t)tm;
    return E_OK;
  }
  static Errno ownRevoke(CacheObj*, LkObj* loP, int, uint32_t, int, void*, unsigned, int* newModeP,
                         int*)
  {
    revokeCalls++;
    stateInRevoke = loP->lock_state;
    flagsInRevoke = loP->lock_flags;
    proposedDowngrade = *newModeP;
    return E_OK;
  }
};

TEST_F(LkObjTest, AnUpgradeOnInvalidContentGetsLxUnlessForbidden)
{
  makeTable(0);
  struct Case { bool valid; int want; int flags; int got; } cases[] = {
    {false, LkObj::rf, 0, LkObj::lx},
    {false, LkObj::rf, LF_NOLX, LkObj::rf},
    {true, LkObj::rf, 0, LkObj::rf},
    {false, LkObj::lx, 0, LkObj::lx},
    {false, LkObj::xw, LF_HOLDRO, LkObj::lx},   // still an upgrade from nl
    {true, LkObj::xw, LF_HOLDRO, LkObj::ro},
  };
  for (const Case& c : cases) {
    TestObj* o = hold(1);
    o->lk.status = c.valid ? LkObj::valid : LkObj::invalid;
    EXPECT_EQ(lock(o, c.want, c.flags), c.got) << c.want << " flags " << c.flags;
    EXPECT_EQ(o->holdCount, 2);
    o->lk.unlock_pelor(o, c.got);
    EXPECT_EQ(o->lk.lock_state, 0u);
    release(o);
  }
  EXPECT_EQ(htP->nRegularInUse, 0);
  // Content that must be valid: 205, nothing taken.
  TestObj* o = hold(2);
  Errno e;
  lock(o, LkObj::ro, LF_NEEDVALID, &e);
  EXPECT_EQ(e, E_INVALID_OBJ);
  EXPECT_EQ(o->holdCount, 1);
  release(o);
}

TEST_F(LkObjTest, The257thRoHolderWaitsAndANonBlockingRequestMisses)
{
  makeTable(0);
  TestObj* o = hold(1);
  o->lk.status = LkObj::valid;
  for (int i = 0; i < 256; i++)
    lock(o, LkObj::ro);
  EXPECT_EQ(lsHolderCount(o->lk.lock_state, LkObj::ro), 256);
  uint64_t misses = lockStatsOf(otAlloc)->misses;
  Errno e;
  EXPECT_EQ(lock(o, LkObj::ro, LF_NONBLOCK, &e), LkObj::nl);
  EXPECT_EQ(e, E_WOULDBLOCK);
  EXPECT_EQ(lockStatsOf(otAlloc)->misses, misses + 1);
  EXPECT_EQ(o->holdCount, 257);

  std::atomic<bool> got{false};
  std::thread t([&] { lock(o, LkObj::ro); got = true; });
  usleep(50000);
  EXPECT_FALSE(got.load());
  o->lk.unlock_pelor(o, LkObj::ro);
  t.join();
  EXPECT_TRUE(got.load());
  for (int i = 0; i < 256; i++)
    o->lk.unlock_pelor(o, LkObj::ro);
  EXPECT_EQ(o->lk.lock_state, 0u);
  release(o);
}

TEST_F(LkObjTest, AnUpgradeBeyondTheTokenCallsChangeTokenOnceWhileAcquirePending)
{
  makeTable(1);
  SharedHashTab::registerCallbacks(otAlloc, grantingChange, nullptr);
  TestObj* o = hold(1);
  o->lk.status = LkObj::valid;
  o->lk.eff_token_mode = LkObj::ro;
  EXPECT_EQ(lock(o, LkObj::ro), LkObj::ro);   // permitted: no call
  EXPECT_EQ(changeCalls.load(), 0);

  o->mutex.acquire();
  int got = -1;
  EXPECT_EQ(o->lk.change_lock_pelor_m(o, LkObj::ro, LkObj::xw, &got, 0, 0), E_OK);
  EXPECT_EQ(got, LkObj::xw);
  EXPECT_EQ(o->lk.lock_state, lsXwLock);   // lsAcqPend cleared again
  EXPECT_EQ(o->lk.writer, LkObj::myWriterId());
  o->mutex.release();
  o->lk.unlock_pelor(o, LkObj::xw);
  EXPECT_EQ(changeCalls.load(), 1);
  EXPECT_EQ(lastChangeMode, LkObj::xw);

  // Two threads need xw at once: one becomes the acquirer, the other waits
  // for it and then finds the token strong enough.
  o->lk.eff_token_mode = LkObj::ro;
  auto takeXw = [&] {
    TestObj* p = hold(1);
    EXPECT_EQ(lock(p, LkObj::xw), LkObj::xw);
    p->lk.unlock_pelor(p, LkObj::xw);
    release(p);
  };
  std::thread a(takeXw), b(takeXw);
  a.join();
  b.join();
  EXPECT_EQ(changeCalls.load(), 2);
  EXPECT_EQ(lastChangeMode, LkObj::xw);
  o->lk.eff_token_mode = LkObj::nl;
  release(o);
}

// The acquirer of a token must not keep its acquire-pending flag while it
// waits for a conflicting holder that itself waits for the flag in order to
// upgrade: each would wait for the other.  The scenario runs in a child that
// an alarm ends should it hang.
TEST_F(LkObjTest, APendingAcquireAndAConflictingHoldersUpgradeBothGoOn)
{
  EXPECT_EXIT(
      {
        alarm(10);
        makeTable(1);
        static TestObj* obj;
        // Grants the token once the holder below waits for the flag.
        auto grantAfterUpgraderWaits = [](CacheObj* cP, LkObj* loP, int tm, int, int*) -> Errno {
          cP->mutex.release();
          while (!loP->hasWaiters())
            usleep(1000);
          cP->mutex.acquire();
          loP->eff_token_mode = (uint8_t)tm;
          return E_OK;
        };
        SharedHashTab::registerCallbacks(otAlloc, grantAfterUpgraderWaits, nullptr);
        obj = hold(1);
        obj->lk.status = LkObj::valid;
        obj->lk.eff_token_mode = LkObj::ro;
        lock(obj, LkObj::ro);   // the holder's mode, permitted by the token
        std::thread acquirer([&] {
          TestObj* p = hold(1);
          lock(p, LkObj::xw);   // needs the token, then waits for the holder's ro
          p->lk.unlock_pelor(p, LkObj::xw);
          release(p);
        });
        while (!(obj->lk.lock_state & lsAcqPend))
          usleep(1000);
        obj->mutex.acquire();
        int got = -1;
        Errno e = obj->lk.change_lock_pelor_m(obj, LkObj::ro, LkObj::xw, &got, 0, 0);
        obj->mutex.release();
        obj->lk.unlock_pelor(obj, got);
        acquirer.join();
        _exit(e == E_OK && got == LkObj::xw ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Makes m contended for good: one thread holds it and another sleeps for it.
void contendForGood(ThMutex& m)
{
  static std::atomic<bool> held{false};
  std::thread([&m] {
    m.acquire();
    held = true;
    for (;;)
      pause();
  }).detach();
  while (!held)
    usleep(1000);
  std::thread([&m] { m.acquire(); }).detach();
  while (!(lockWordRead(&m.lockWord) & LW_WAITERS))
    usleep(1000);
}

// Once the daemon shuts down, a thread that was not parked (a revoke worker
// after the logged shutdown that followed a shutdown signal) goes through the
// object's contended mutex without it and changes its lock: that is no
// fault.  While the daemon runs, a change without the mutex is one.
TEST_F(LkObjTest, AChangeLetThroughTheMutexOnceTheDaemonShutsDownIsNoFault)
{
  makeTable(0);
  TestObj* o = hold(1);
  o->lk.status = LkObj::valid;
  lock(o, LkObj::ro);
  EXPECT_EXIT(
      {
        alarm(10);
        contendForGood(o->mutex);
        DaemonShuttingDown = 1;
        int got = -1;
        Errno e = o->lk.change_lock_pelor(o, LkObj::ro, LkObj::xw, &got, 0, 0);
        _exit(e == E_OK && got == LkObj::xw ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_DEATH(
      {
        int got = -1;
        o->lk.change_lock_pelor_m(o, LkObj::ro, LkObj::xw, &got, 0, 0);
      },
      "isLockedBySelf");
  o->lk.unlock_pelor(o, LkObj::ro);
  release(o);
}

TEST_F(LkObjTest, AnIncomparableTokenIsDowngradedFirst)
{
  makeTable(1);
  SharedHashTab::registerCallbacks(otAlloc, grantingChange, ownRevoke);
  TestObj* o = hold(1);
  o->lk.status = LkObj::valid;
  o->lk.eff_token_mode = LkObj::wf;   // wf and rf: only ro lies below both
  EXPECT_EQ(lock(o, LkObj::rf), LkObj::rf);
  EXPECT_EQ(revokeCalls.load(), 1);
  EXPECT_EQ(proposedDowngrade, LkObj::ro);
  // Under the revoke lock mode RevokeLockMode[wf][ro] = rs, with frv set.
  EXPECT_EQ(stateInRevoke, ls_update_table[LkObj::rs] | lsAcqPend);
  EXPECT_TRUE(flagsInRevoke & lfOwnDowngrade);
  EXPECT_EQ(changeCalls.load(), 1);
  EXPECT_EQ(lastChangeMode, LkObj::rf);
  EXPECT_EQ(o->lk.eff_token_mode, LkObj::rf);
  EXPECT_EQ(o->lk.lock_flags, 0);
  o->lk.unlock_pelor(o, LkObj::rf);
  o->lk.eff_token_mode = LkObj::nl;
  release(o);
}

TEST_F(LkObjTest, AFailedTokenRequestLeavesTheCallerAtItsMode)
{
  makeTable(1);   // the default callback asks the token manager, not here yet
  TestObj* o = hold(1);
  o->lk.status = LkObj::valid;
  Errno e;
  EXPECT_EQ(lock(o, LkObj::ro, 0, &e), LkObj::nl);
  EXPECT_NE(e, E_OK);
  EXPECT_EQ(o->lk.lock_state, 0u);   // lsAcqPend cleared again
  EXPECT_EQ(o->holdCount, 1);
  EXPECT_EQ(lock(o, LkObj::ro, LF_NONBLOCK, &e), LkObj::nl);
  EXPECT_EQ(e, E_WOULDBLOCK);        // a token would be needed
  EXPECT_EQ(lock(o, LkObj::ro, LF_NOTOKEN), LkObj::ro);   // purely local
  o->lk.unlock_pelor(o, LkObj::ro);
  release(o);
}

// A non-blocking request that may fetch its token asks for it with a
// conditional revoke, and still never waits here: not for a local holder,
// not for another thread's acquire.
TEST_F(LkObjTest, ATryTokenRequestFetchesConditionallyAndNeverWaits)
{
  static int tflagsSeen;
  static Errno answer;
  makeTable(1);
  SharedHashTab::registerCallbacks(
      otAlloc,
      [](CacheObj*, LkObj* loP, int tm, int tflags, int*) -> Errno {
        changeCalls++;
        tflagsSeen = tflags;
        if (answer == E_OK)
          loP->eff_token_mode = (uint8_t)tm;
        return answer;
      },
      nullptr);
  TestObj* o = hold(1);
  o->lk.status = LkObj::valid;
  const int tryFlags = LF_NONBLOCK | LF_TRYTOKEN;
  answer = E_OK;
  EXPECT_EQ(lock(o, LkObj::xw, tryFlags), LkObj::xw);
  EXPECT_EQ(changeCalls.load(), 1);
  EXPECT_TRUE(tflagsSeen & CTM_A_TRY_REVOKE);
  o->lk.unlock_pelor(o, LkObj::xw);

  struct Case { const char* what; int eff; uint64_t state; Errno answer; Errno want; int calls; };
  const Case cases[] = {
      {"a holder elsewhere that uses the token", LkObj::nl, 0, E_BUSY, E_BUSY, 1},
      {"a local holder", LkObj::xw, 0, E_OK, E_WOULDBLOCK, 0},
      {"another thread's acquire", LkObj::nl, lsAcqPend, E_OK, E_WOULDBLOCK, 0},
  };
  for (const Case& c : cases) {
    changeCalls = 0;
    answer = c.answer;
    o->lk.eff_token_mode = (uint8_t)c.eff;
    TestObj* local = nullptr;
    if (c.eff == LkObj::xw) {
      local = hold(1);
      lock(local, LkObj::ro);
    }
    o->lk.lock_state |= c.state;
    Errno e;
    EXPECT_EQ(lock(o, LkObj::xw, tryFlags, &e), LkObj::nl) << c.what;
    EXPECT_EQ(e, c.want) << c.what;
    EXPECT_EQ(changeCalls.load(), c.calls) << c.what;
    o->lk.lock_state &= ~c.state;
    if (local != nullptr) {
      local->lk.unlock_pelor(local, LkObj::ro);
      release(local);
    }
    EXPECT_EQ(o->lk.lock_state, 0u) << c.what;
  }
  // Plain non-blocking requests still fetch no token.
  o->lk.eff_token_mode = LkObj::nl;
  changeCalls = 0;
  Errno e;
  EXPECT_EQ(lock(o, LkObj::xw, LF_NONBLOCK, &e), LkObj::nl);
  EXPECT_EQ(e, E_WOULDBLOCK);
  EXPECT_EQ(changeCalls.load(), 0);
  release(o);
}

TEST_F(LkObjTest, AStarvingXwReservesItsModeAndBlocksNewRoRequests)
{
  makeTable(0);
  TestObj* o = hold(1);
  o->lk.status = LkObj::valid;
  lock(o, LkObj::ro);   // a long-lived reader
  std::atomic<bool> gotXw{false};
  std::thread writer([&] {
    TestObj* p = hold(1);
    EXPECT_EQ(lock(p, LkObj::xw, LF_HONOURRESERVE), LkObj::xw);
    gotXw = true;
    p->lk.unlock_pelor(p, LkObj::xw);
    release(p);
  });
  // Readers come and go; each leaving wakes the writer, which conflicts
  // again, until its 16th wait reserves xw.
  uint64_t reserved = 0;
  for (int i = 0; i < 2000 && reserved == 0; i++) {
    lock(o, LkObj::ro, LF_HONOURRESERVE);
    o->lk.unlock_pelor(o, LkObj::ro);
    usleep(500);
    o->mutex.acquire();
    reserved = o->lk.xlock_state;
    o->mutex.release();
  }
  ASSERT_EQ(reserved, ls_update_table[LkObj::xw]);
  Errno e;
  EXPECT_EQ(lock(o, LkObj::ro, LF_HONOURRESERVE | LF_NONBLOCK, &e), LkObj::nl);
  EXPECT_EQ(e, E_WOULDBLOCK);                    // ro now waits behind xw
  EXPECT_EQ(lock(o, LkObj::ro), LkObj::ro);      // unless it ignores reservations
  o->lk.unlock_pelor(o, LkObj::ro);
  EXPECT_FALSE(gotXw.load());
  o->lk.unlock_pelor(o, LkObj::ro);              // the reader leaves
  writer.join();
  EXPECT_TRUE(gotXw.load());
  EXPECT_EQ(o->lk.xlock_state, 0u);
  release(o);
}

TEST_F(LkObjTest, DowngradeUnlockAndHandOver)
{
  makeTable(0);
  TestObj* o = hold(1);
  o->lk.status = LkObj::valid;
  lock(o, LkObj::xw);
  EXPECT_EQ(o->lk.writer, LkObj::myWriterId());
  EXPECT_TRUE(o->lk.lock_flags & lfDaemonWriter);
  int now = -1;
  o->lk.downgrade_lock_pelor(o, LkObj::xw, LkObj::ro, &now);
  EXPECT_EQ(now, LkObj::ro);
  EXPECT_EQ(o->lk.lock_state, ls_update_table[LkObj::ro]);
  EXPECT_EQ(o->lk.writer, -1);
  EXPECT_EQ(o->lk.lock_flags, 0);

  // ro to ww by the daemon, then handed to kernel thread 9.
  o->mutex.acquire();
  o->lk.xfer_lock_to_vfs(o, LkObj::ro, LkObj::ro, 9);   // count modes need no change
  int got = -1;
  EXPECT_EQ(o->lk.change_lock_pelor_m(o, LkObj::ro, LkObj::ww, &got, 0, 0), E_OK);
  o->lk.xfer_lock_to_vfs(LkObj::ww, 9);
  EXPECT_EQ(o->lk.writer, 9);
  EXPECT_EQ(o->lk.lock_flags & lfDaemonWriter, 0);
  o->mutex.release();
  // (the kernel thread's unlock)
  o->lk.lock_state = 0;
  o->lk.writer = -1;
  o->holdCount--;

  // Downgrade to nl drops the hold: here the last one, so the object goes.
  TestObj* p = hold(2);
  lock(p, LkObj::lx);
  release(p);                      // the look-up's hold; the lock's remains
  EXPECT_EQ(htP->nRegularInUse, 2);
  p->lk.downgrade_lock_pelor(p, LkObj::lx, LkObj::nl, &now);
  EXPECT_EQ(htP->nRegularInUse, 1);
  release(o);
  EXPECT_EQ(htP->nRegularInUse, 0);
}

}  // namespace
