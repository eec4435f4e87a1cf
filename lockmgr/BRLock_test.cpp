// Byte-range locks on one file with a stand-in range token: slots, modes,
// the one fetch that overlapping lockers share, granules and mapped pages.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "lockmgr/BRLockTestFile.h"
#include "lockmgr/BrObj.h"
#include "lockmgr/LockTestFixture.h"
#include "tasking/Cleanup.h"

namespace {

class BRLockTest : public LockTest {
 protected:
  void SetUp() override
  {
    LockTest::SetUp();
    ASSERT_EQ(BRLock::brClassInit(), E_OK);
  }
  static ByteRange R(uint64_t s, uint64_t e) { return ByteRange{s, e}; }
};

Errno lockNB(BRTestFile& f, ByteRange r, int lm, void** h, int flags = BR_NONBLOCK)
{
  return f.brl.brLock(r, lm, h, flags | BR_NOTOKEN, 0, nullptr);
}

TEST_F(BRLockTest, ModesConflictAsRoXwAndSxRequire)
{
  struct Case { int held; ByteRange hr; int want; ByteRange wr; Errno res; } cases[] = {
      {BRLock::ro, R(0, 99), BRLock::ro, R(50, 150), E_OK},
      {BRLock::ro, R(0, 99), BRLock::xw, R(99, 150), E_WOULDBLOCK},
      {BRLock::ro, R(0, 99), BRLock::xw, R(100, 150), E_OK},
      {BRLock::xw, R(0, 99), BRLock::ro, R(10, 20), E_WOULDBLOCK},
      {BRLock::xw, R(0, 99), BRLock::xw, R(100, 200), E_OK},
      {BRLock::ro, R(0, 9), BRLock::sx, R(1000, 2000), E_WOULDBLOCK},
      {BRLock::sx, R(0, 9), BRLock::ro, R(1000, 2000), E_WOULDBLOCK},
      {BRLock::sx, R(0, 9), BRLock::xw, R(1000, 2000), E_WOULDBLOCK},
      {BRLock::sx, R(0, 9), BRLock::sx, R(0, 9), E_OK},
  };
  for (auto& c : cases) {
    BRTestFile f;
    void *h1, *h2;
    ASSERT_EQ(lockNB(f, c.hr, c.held, &h1), E_OK);
    EXPECT_EQ(lockNB(f, c.wr, c.want, &h2), c.res) << c.held << " " << c.want;
    if (c.res == E_OK)
      f.brl.brUnlock(c.wr, c.want, h2);
    f.brl.brUnlock(c.hr, c.held, h1);
    f.brl.CleanBRL();
  }
}

TEST_F(BRLockTest, AFifthLockTakesAGlobalSlotAndTheLockerAfter256Waits)
{
  BRTestFile f;
  std::vector<void*> hs(4 + nGlobalBRLocks);
  for (int i = 0; i < 4 + nGlobalBRLocks; i++) {
    ASSERT_EQ(lockNB(f, R(i * 10, i * 10 + 9), BRLock::ro, &hs[i]), E_OK);
    EXPECT_EQ(((BRLock*)hs[i])->isGlobal, i >= 4 ? 1 : 0);
  }
  std::atomic<bool> got{false};
  void* last = nullptr;
  std::thread t([&] {
    ASSERT_EQ(lockNB(f, R(1, 1), BRLock::ro, &last, 0), E_OK);
    got = true;
    f.brl.brUnlock(R(1, 1), BRLock::ro, last);
  });
  usleep(50000);
  EXPECT_FALSE(got);
  f.obj.mutex.acquire();
  EXPECT_EQ(f.brl.ll.nSlotWaiters, 1);
  f.obj.mutex.release();
  f.brl.brUnlock(R(20, 29), BRLock::ro, hs[2]);   // an own slot frees the waiter
  t.join();
  EXPECT_TRUE(got);
  for (int i = 0; i < 4 + nGlobalBRLocks; i++)
    if (i != 2)
      f.brl.brUnlock(R(i * 10, i * 10 + 9), BRLock::ro, hs[i]);
  EXPECT_GE(brGlobal().stats.nSlotAllocWaits, 1u);
  f.brl.CleanBRL();
}

TEST_F(BRLockTest, OneFetchServesOverlappingLockers)
{
  BRTestFile f;
  f.gate = false;
  void *h1 = nullptr, *h2 = nullptr;
  std::thread a([&] {
    ASSERT_EQ(f.brl.brLock(R(5000, 6000), BRLock::xw, &h1, 0, 0, nullptr), E_OK);
    f.brl.brUnlock(R(5000, 6000), BRLock::xw, h1);
  });
  while (f.fetches == 0)
    usleep(1000);
  std::thread b([&] {
    ASSERT_EQ(f.brl.brLock(R(4100, 4200), BRLock::ro, &h2, 0, 0, nullptr), E_OK);
    f.brl.brUnlock(R(4100, 4200), BRLock::ro, h2);
  });
  usleep(20000);
  void* h3;
  f.gate = true;
  a.join();
  b.join();
  EXPECT_EQ(f.fetches, 1);
  EXPECT_EQ(f.covered.start, 4096u);   // the stretched range
  EXPECT_EQ(f.covered.end, 8191u);
  EXPECT_EQ(f.brl.fetchingThread, 0);
  // Never-fetch outside the token's range.
  EXPECT_EQ(f.brl.brLock(R(9000, 9001), BRLock::ro, &h3, BR_NOFETCH, 0, nullptr), E_WOULDBLOCK);
  f.brl.CleanBRL();
}

TEST_F(BRLockTest, StretchAndAdjustRangeFollowTheGranules)
{
  BRTestFile f;
  ByteRange s = f.brl.stretch(R(5000, 6000));
  EXPECT_EQ(s.start, 4096u);
  EXPECT_EQ(s.end, 8191u);
  s = f.brl.stretch(R(0, ByteRange::infinity));
  EXPECT_EQ(s.end, ByteRange::infinity);
  struct Case { unsigned fw, rv; ByteRange in, out; } cases[] = {
      {1, 0, R(5000, 9000), R(4096, 8191)},
      {0, 1, R(5000, 9000), R(8192, 12287)},
      {0, 0, R(5000, 9000), R(4096, 12287)},
      {1, 0, R(10, 20), R(0, 4095)},
      {1, 0, R(5000, 8191), R(4096, 8191)},
      {0, 1, R(4096, ByteRange::infinity), R(4096, ByteRange::infinity)},
      {0, 0, R(9000, 100), R(8192, 12287)},    // an end below the start
  };
  for (auto& c : cases) {
    ByteRange r = f.brl.adjustRange(c.in, c.fw, c.rv);
    EXPECT_EQ(r.start, c.out.start) << c.in.start << "-" << c.in.end << " " << c.fw << c.rv;
    EXPECT_EQ(r.end, c.out.end) << c.in.start << "-" << c.in.end << " " << c.fw << c.rv;
  }
}

TEST_F(BRLockTest, AFailedMappedPageFlushUndoesTheLockAndReturnsItsError)
{
  BRTestFile f;
  f.mapped = true;
  f.flushResult = E_NOMEM;
  void* h = nullptr;
  EXPECT_EQ(lockNB(f, R(0, 99), BRLock::xw, &h), E_NOMEM);
  EXPECT_EQ(f.flushes, 1);
  EXPECT_EQ(lockNB(f, R(0, 99), BRLock::ro, &h), E_OK);   // ro flushes nothing
  EXPECT_EQ(f.flushes, 1);
  f.brl.brUnlock(R(0, 99), BRLock::ro, h);
  f.flushResult = E_OK;
  EXPECT_EQ(lockNB(f, R(0, 99), BRLock::sx, &h, BR_NOMMAPFLUSH), E_OK);
  EXPECT_EQ(f.flushes, 1);
  f.brl.brUnlock(R(0, 99), BRLock::sx, h);
  f.brl.CleanBRL();   // nothing left held
}

TEST_F(BRLockTest, ARevokeLockTrimsItsDesiredRangeToTheNeighbours)
{
  BRTestFile f;
  void *h1, *h2, *h3;
  ASSERT_EQ(lockNB(f, R(100, 199), BRLock::ro, &h1), E_OK);
  ASSERT_EQ(lockNB(f, R(20000, 20099), BRLock::ro, &h2), E_OK);
  ByteRange des = R(0, ByteRange::infinity);
  ASSERT_EQ(f.brl.brLock(R(8192, 8300), BRLock::xw, &h3, BR_REVOKE, 7, &des), E_OK);
  BRLock* bP = (BRLock*)h3;
  EXPECT_EQ(bP->range.start, 4096u);    // aligned inwards to whole granules
  EXPECT_EQ(bP->range.end, 16383u);
  // The caller gets the recorded range back: a revoke gives up whole granules.
  EXPECT_EQ(des.start, 4096u);
  EXPECT_EQ(des.end, 16383u);
  f.brl.brUnlock(bP->range, BRLock::xw, h3);
  f.brl.brUnlock(R(100, 199), BRLock::ro, h1);
  f.brl.brUnlock(R(20000, 20099), BRLock::ro, h2);
}

// A file whose BR range token is its BrObj.
struct TokenFile : CacheObj {
  BrObj br;
  BRL brl;
  TokenFile() : CacheObj(47), br(this, otBR), brl(this, &BRL::brTokenOps) { brl.granul = 4096; }
};

TEST_F(BRLockTest, TheRangeTokenIsAskedAndGivingRangesBackAlwaysSucceeds)
{
  {
    TokenFile probe;
    SharedHashTab::registerObjType(ocFile, otBR, (int)((char*)&probe.br - (char*)&probe), 1);
  }
  TokenFile f;
  void* h = nullptr;
  EXPECT_EQ(f.brl.brLock(R(0, 99), BRLock::ro, &h, BR_NOFETCH, 0, nullptr), E_WOULDBLOCK);
  ByteRange g{7, 7};
  for (int flags : {CTM_A_EXACT, CTM_A_RELINQUISH}) {
    // Every give-back tells a reader of the file's blocks that they may
    // have changed.
    const uint32_t changes = f.brl.nXLocksOrRelinquishes;
    EXPECT_EQ(f.brl.AcquireBRToken(R(0, 4095), R(0, 4095), g, BRLock::nl, flags, nullptr), E_OK);
    EXPECT_EQ(g.start, 7u);   // nothing granted
    EXPECT_EQ(f.brl.nXLocksOrRelinquishes, changes + 1) << "flags " << flags;
  }
  EXPECT_DEATH(f.brl.AcquireBRToken(R(0, 1), R(0, 1), g, BRLock::ro, CTM_A_EXACT, nullptr), "");
  f.brl.CleanBRL();
}

// A lock that may not fetch, which the fetch test turns down, takes a range
// the node's token covers after all, and still fails on one it does not.
TEST_F(BRLockTest, ALockThatMayNotFetchTakesARangeTheHeldTokenCovers)
{
  static BRFileOps heldOps = BRTestFile::ops;
  heldOps.testRange = [](BRL*, const ByteRange&, int) -> Errno { return E_BR_NOTCOVERED; };
  BRTestFile f;
  f.brl.opsP = &heldOps;
  f.covered = R(0, 8191);
  f.coveredMode = BRLock::xw;
  struct Case { const char* what; bool withHeld; ByteRange r; int lm; Errno res; } cases[] = {
      {"held xw", true, R(100, 199), BRLock::xw, E_OK},
      {"ro under a held xw", true, R(0, 4095), BRLock::ro, E_OK},
      {"past the held range", true, R(8000, 8300), BRLock::xw, E_WOULDBLOCK},
      {"no held test", false, R(100, 199), BRLock::xw, E_WOULDBLOCK},
  };
  for (auto& c : cases) {
    heldOps.testHeld = c.withHeld ? BRTestFile::ops.testRange : nullptr;
    void* h = nullptr;
    EXPECT_EQ(f.brl.brLock(c.r, c.lm, &h, BR_NOFETCH, 0, nullptr), c.res) << c.what;
    if (c.res == E_OK)
      f.brl.brUnlock(c.r, c.lm, h);
  }
  EXPECT_EQ(f.fetches.load(), 0);
  f.brl.CleanBRL();
}

TEST_F(BRLockTest, CleanWithALockHeldIsAnAssertion)
{
  EXPECT_DEATH({
    BRTestFile f;
    void* h;
    lockNB(f, R(0, 1), BRLock::ro, &h);
    f.brl.CleanBRL();
  }, "");
}

// What lockers leave when the daemon leaves the module under them: the
// module's token request fails with 307, so its fetch mark stays, and a
// lock whose unlock cannot take the file's mutex back stays held.
void leaveLockersMidway(BRTestFile& f)
{
  static BRFileOps leaving = BRTestFile::ops;
  leaving.acquireBRT = [](BRL*, const ByteRange&, const ByteRange&, int) -> Errno {
    return E_DAEMON_DEATH;
  };
  f.brl.opsP = &leaving;
  void *held = nullptr, *fetching = nullptr;
  ASSERT_EQ(lockNB(f, ByteRange{0, 99}, BRLock::ro, &held), E_OK);
  ASSERT_EQ(f.brl.brLock(ByteRange{8192, 9000}, BRLock::xw, &fetching, 0, 0, nullptr),
            E_DAEMON_DEATH);
  ASSERT_NE(f.brl.fetchingThread, 0);
}

// An unmount that still runs in the daemon's end cleans such a file (once
// the end has begun, whichever way); while the daemon runs they are faults.
TEST_F(BRLockTest, WhatLockersLeftAtTheDaemonsEndIsCleanedWithoutAnAssertion)
{
  struct Case { const char* way; int* flagP; } cases[] = {
      {"pre-cleaning", &DaemonPrecleaning},
      {"shutting down", &DaemonShuttingDown},
  };
  for (const Case& c : cases)
    EXPECT_EXIT({
      *c.flagP = 1;
      BRTestFile f;
      leaveLockersMidway(f);
      f.brl.CleanBRL();
      std::exit(0);
    }, testing::ExitedWithCode(0), "") << c.way;
  EXPECT_DEATH({
    BRTestFile f;
    leaveLockersMidway(f);
    f.brl.CleanBRL();
  }, "");
}

// Many threads lock overlapping and disjoint ranges of one file, with
// fetches and slot waits; a lost wake-up leaves a thread asleep for good.
TEST_F(BRLockTest, ManyThreadsOnOneFileLoseNoWakeUp)
{
  BRTestFile f;
  constexpr int nThreads = 12, nRounds = 3000;
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::thread watchdog([&] {
    long last = -1;
    for (int quiet = 0; !stop; usleep(100000)) {
      long d = done;
      quiet = d == last ? quiet + 1 : 0;
      last = d;
      if (quiet > 100) {
        fprintf(stderr, "no progress for 10 s\n");
        abort();
      }
    }
  });
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < nThreads; t++)
    ts.emplace_back([&, t] { bad += brTestRounds(&f, t * 131 + 7, nRounds, &done, t < 2); });
  for (auto& t : ts)
    t.join();
  stop = true;
  watchdog.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(f.fetches.load(), 1);
  f.brl.CleanBRL();
  EXPECT_EQ(brFreeGlobalSlots(), nGlobalBRLocks);
}

}  // namespace
