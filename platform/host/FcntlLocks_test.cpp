// The host's record-lock tables: conflicts between owners, what F_GETLK
// reports, the owner's own locks split and joined, blocked requests told
// once they may be granted, and the BSD locks' waits.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <atomic>
#include <thread>

#include "platform/host/Cxi.h"
#include "platform/host/KernelThread.h"

namespace {

// Value initialisation leaves l_whence at 0, the one base that toRange accepts. The default pid of
// 100 matters to the cleanup: cxiFcntlReset(100) finds the locks by pid, so a test that passes
// another pid has to reset that one.
cxiFlock_t desc(int16_t type, int64_t start, int64_t len, uint32_t owner, uint32_t pid = 100)
{
  cxiFlock_t d{};
  d.l_type = type;
  d.l_start = start;
  d.l_len = len;
  d.l_owner = owner;
  d.l_pid = pid;
  d.l_sysid = 7;
  return d;
}

// The description is passed by value, so one can be used for several calls. F_SETLK answers a
// conflict with 11 at once and queues nothing, so it needs neither callback nor record.
int setlk(void* obj, cxiFlock_t d) { return cxiFcntlLock(obj, CXI_F_SETLK, &d, nullptr, nullptr); }

TEST(FcntlLocks, OwnersConflictOnlyOverAWriteInTheirOverlap)
{
  // Owner 1 holds type held from hs for hl bytes, then owner 2 asks for want from ws for wl bytes.
  // In the second row the ranges are 0-9 and 9-9, which share byte 9, hence 11; in the third they
  // are 0-9 and 10-14, hence 0.
  struct Case {
    int16_t held;
    int64_t hs, hl;
    int16_t want;
    int64_t ws, wl;
    int rc;
  } cases[] = {
      {CXI_F_RDLCK, 0, 10, CXI_F_RDLCK, 5, 10, 0},   // readers share
      {CXI_F_RDLCK, 0, 10, CXI_F_WRLCK, 9, 1, 11},   // last byte overlaps
      {CXI_F_WRLCK, 0, 10, CXI_F_RDLCK, 10, 5, 0},   // adjacent, no overlap
      {CXI_F_WRLCK, 100, 0, CXI_F_WRLCK, 1000000, 1, 11},  // 0 runs to the end
      {CXI_F_WRLCK, 0, 10, CXI_F_UNLCK, 0, 0, 0},    // another's unlock never conflicts
  };
  for (const Case& c : cases) {
    // Only the address of obj counts, as the key into the tables; its value is never read.
    int obj;
    ASSERT_EQ(setlk(&obj, desc(c.held, c.hs, c.hl, 1)), 0);
    EXPECT_EQ(setlk(&obj, desc(c.want, c.ws, c.wl, 2)), c.rc) << c.ws;
    EXPECT_EQ(setlk(&obj, desc(c.want, c.ws, c.wl, 1)), 0) << "an owner never conflicts with itself";
    // Drops the locks of both owners, as both carry pid 100. The next round's obj may have the
    // same address and would otherwise meet them.
    cxiFcntlReset(100);
  }
}

TEST(FcntlLocks, BadDescriptionsAreRefusedAndAnUnlockNeverWaits)
{
  int obj;
  for (cxiFlock_t d : {desc(CXI_F_WRLCK, -1, 1, 1), desc(CXI_F_WRLCK, 0, -5, 1), desc(3, 0, 1, 1)})
    EXPECT_EQ(setlk(&obj, d), 22);
  cxiFlock_t w = desc(CXI_F_WRLCK, 0, 1, 1);
  w.l_whence = 1;
  EXPECT_EQ(setlk(&obj, w), 22);
  cxiFlock_t d = desc(CXI_F_WRLCK, 0, 1, 1);
  // Refused although the object is free: the missing place for a record is checked before any
  // conflict is looked for.
  EXPECT_EQ(cxiFcntlLock(&obj, CXI_F_SETLKW, &d, nullptr, nullptr), 22);
  // An unlock never waits: F_SETLKW's (lockf's) needs no record to answer.
  ASSERT_EQ(setlk(&obj, d), 0);
  cxiFlock_t u = desc(CXI_F_UNLCK, 0, 1, 1);
  EXPECT_EQ(cxiFcntlLock(&obj, CXI_F_SETLKW, &u, nullptr, nullptr), 0);
  EXPECT_EQ(setlk(&obj, desc(CXI_F_WRLCK, 0, 1, 2)), 0) << "the unlock gave the byte up";
  cxiFcntlReset(100);
}

TEST(FcntlLocks, GetlkReportsTheHolderAndItsRangeOrNone)
{
  int obj;
  // Length 0 is stored as a range up to the largest offset and must come back as 0, not as a byte
  // count.
  ASSERT_EQ(setlk(&obj, desc(CXI_F_WRLCK, 20, 0, 1, 4242)), 0);
  cxiFlock_t probe = desc(CXI_F_RDLCK, 0, 30, 2);
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_GETLK, &probe, nullptr, nullptr), 0);
  EXPECT_EQ(probe.l_type, CXI_F_WRLCK);
  EXPECT_EQ(probe.l_pid, 4242u);
  EXPECT_EQ(probe.l_sysid, 7u);
  EXPECT_EQ(probe.l_start, 20);
  EXPECT_EQ(probe.l_len, 0);
  EXPECT_EQ(probe.l_owner, 1u);
  // The answer overwrote the probe, so it is built anew. Bytes 0-19 end just before the lock at
  // 20, and then only l_type is changed.
  probe = desc(CXI_F_RDLCK, 0, 20, 2);
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_GETLK, &probe, nullptr, nullptr), 0);
  EXPECT_EQ(probe.l_type, CXI_F_UNLCK);
  cxiFcntlReset(4242);
}

TEST(FcntlLocks, AnUnlockInTheMiddleSplitsAndARelockJoins)
{
  int obj;
  ASSERT_EQ(setlk(&obj, desc(CXI_F_WRLCK, 0, 30, 1)), 0);
  // Carves 10-19 out of 0-29 and leaves 0-9 and 20-29; the refusals at bytes 9 and 20 below check
  // both edges.
  ASSERT_EQ(setlk(&obj, desc(CXI_F_UNLCK, 10, 10, 1)), 0);
  EXPECT_EQ(setlk(&obj, desc(CXI_F_WRLCK, 10, 10, 2)), 0);
  EXPECT_EQ(setlk(&obj, desc(CXI_F_RDLCK, 9, 1, 3)), 11);
  EXPECT_EQ(setlk(&obj, desc(CXI_F_RDLCK, 20, 1, 3)), 11);
  ASSERT_EQ(setlk(&obj, desc(CXI_F_UNLCK, 0, 0, 2)), 0);
  // 0-9 ends right before 10, giving 0-19, and 20 follows 19, giving 0-29. Left unjoined, the
  // probe would report the first piece with length 10.
  ASSERT_EQ(setlk(&obj, desc(CXI_F_WRLCK, 10, 10, 1)), 0);
  cxiFlock_t probe = desc(CXI_F_RDLCK, 0, 0, 2);
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_GETLK, &probe, nullptr, nullptr), 0);
  EXPECT_EQ(probe.l_start, 0);
  EXPECT_EQ(probe.l_len, 30) << "the three pieces are one lock again";
  cxiFcntlReset(100);
}

std::atomic<uintptr_t> retried{0};
std::atomic<int> retries{0};
// Runs on the thread whose unlock or reset freed the range, after the table's lock is released. It
// gets nothing but the handle, so the results go to globals, and a test sets retries to 0 before
// it counts.
int noteRetry(void* rec)
{
  retried = reinterpret_cast<uintptr_t>(rec);
  retries++;
  return 0;
}

TEST(FcntlLocks, ABlockedRequestIsToldOnceWhenItsLastBlockerGoes)
{
  int obj;
  retries = 0;
  ASSERT_EQ(setlk(&obj, desc(CXI_F_RDLCK, 0, 10, 1)), 0);
  ASSERT_EQ(setlk(&obj, desc(CXI_F_RDLCK, 5, 10, 3)), 0);
  cxiFlock_t want = desc(CXI_F_WRLCK, 0, 0, 2);
  void* rec = nullptr;
  // F_SETLKW does not sleep here: it queues the request, returns 11 and hands out a handle, which
  // is never null because the ids start at 1.
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_SETLKW, &want, noteRetry, &rec), 11);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(setlk(&obj, desc(CXI_F_UNLCK, 0, 0, 1)), 0);
  EXPECT_EQ(retries.load(), 0) << "owner 3 still blocks";
  ASSERT_EQ(setlk(&obj, desc(CXI_F_UNLCK, 0, 0, 3)), 0);
  EXPECT_EQ(retries.load(), 1);
  EXPECT_EQ(retried.load(), reinterpret_cast<uintptr_t>(rec));
  // This lock and unlock make the request grantable a second time. It is still queued, but its
  // callback was cleared when it was told, so the count stays at 1.
  ASSERT_EQ(setlk(&obj, desc(CXI_F_RDLCK, 0, 1, 3)), 0);
  ASSERT_EQ(setlk(&obj, desc(CXI_F_UNLCK, 0, 1, 3)), 0);
  EXPECT_EQ(retries.load(), 1);
  cxiFcntlUnblock(rec);
  cxiFcntlUnblock(rec);  // a stale handle is only looked up
  EXPECT_EQ(cxiFcntlLock(&obj, CXI_F_SETLKW, &want, noteRetry, &rec), 0);
  cxiFcntlReset(100);
}

TEST(FcntlLocks, AWithdrawnRequestIsNeverTold)
{
  int obj;
  retries = 0;
  ASSERT_EQ(setlk(&obj, desc(CXI_F_WRLCK, 0, 0, 1)), 0);
  cxiFlock_t want = desc(CXI_F_WRLCK, 0, 0, 2);
  void* rec = nullptr;
  ASSERT_EQ(cxiFcntlLock(&obj, CXI_F_SETLKW, &want, noteRetry, &rec), 11);
  // Must come before the reset, which looks for grantable requests after dropping the holder's
  // lock and would tell this one.
  cxiFcntlUnblock(rec);
  ASSERT_EQ(cxiFcntlReset(100), 0);
  EXPECT_EQ(retries.load(), 0);
  EXPECT_EQ(setlk(&obj, want), 0) << "the reset dropped the holder's lock";
  cxiFcntlReset(100);
}

TEST(FcntlLocks, OwnerWordsDifferPerFuseOwnerAndStayPerOwner)
{
  // Both owners have the same low 32 bits, so cutting the 64-bit value down to a word would make
  // them equal.
  cxiSetRequestLockOwner(0xAAAA000000000001ull);
  uint32_t a = cxiGetFcntlOwner(nullptr);
  cxiSetRequestLockOwner(0xBBBB000000000001ull);
  uint32_t b = cxiGetFcntlOwner(nullptr);
  cxiSetRequestLockOwner(0xAAAA000000000001ull);
  EXPECT_EQ(cxiGetFcntlOwner(nullptr), a);
  EXPECT_NE(a, b);
  // The owner is kept per thread; 0 makes later calls on this thread fall back to the process.
  cxiSetRequestLockOwner(0);
  cxiFlock_t d = desc(CXI_F_RDLCK, 0, 1, 77);
  EXPECT_EQ(cxiGetFcntlOwner(&d), 77u);
}

TEST(FcntlLocks, BsdLocksShareReadersAndRefuseWithoutWaiting)
{
  int obj;
  EXPECT_EQ(cxiFlockLock(&obj, 1, LOCK_SH), 0);
  EXPECT_EQ(cxiFlockLock(&obj, 2, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(cxiFlockLock(&obj, 3, LOCK_EX | LOCK_NB), 11);
  EXPECT_EQ(cxiFlockLock(&obj, 1, LOCK_UN), 0);
  EXPECT_EQ(cxiFlockLock(&obj, 2, LOCK_EX | LOCK_NB), 0) << "the only holder converts";
  EXPECT_EQ(cxiFlockLock(&obj, 1, LOCK_SH | LOCK_NB), 11);
  EXPECT_EQ(cxiFlockLock(&obj, 2, LOCK_UN), 0);
  EXPECT_EQ(cxiFlockLock(&obj, 2, 0), 22);
}

TEST(FcntlLocks, ABsdWaitEndsAtTheUnlockOrAnInterrupt)
{
  int obj;
  ASSERT_EQ(cxiFlockLock(&obj, 1, LOCK_EX), 0);
  std::atomic<host::KernelThread*> waiter{nullptr};
  std::atomic<int> rc{-1};
  std::thread t([&] {
    // Published before the lock call, so the unlock below may come before or during the wait; the
    // result is 0 in both cases.
    waiter = host::currentKernelThread();
    rc = cxiFlockLock(&obj, 2, LOCK_EX);
  });
  while (!waiter.load()) std::this_thread::yield();
  EXPECT_EQ(cxiFlockLock(&obj, 1, LOCK_UN), 0);
  t.join();
  EXPECT_EQ(rc.load(), 0);

  rc = -1;
  // Without this the loop below could look at the first thread, which has ended, instead of the
  // new one.
  waiter = nullptr;
  std::thread t2([&] {
    waiter = host::currentKernelThread();
    rc = cxiFlockLock(&obj, 3, LOCK_SH);
  });
  while (!waiter.load() || !waiter.load()->waiting) std::this_thread::yield();
  // Sent only once the thread is marked as waiting, so that it ends a wait that has begun. Owner
  // 2's exclusive lock from the first half is what blocks owner 3.
  host::interruptKernelThread(waiter.load());
  t2.join();
  EXPECT_EQ(rc.load(), 4);
  EXPECT_EQ(cxiFlockLock(&obj, 2, LOCK_UN), 0);
  EXPECT_EQ(cxiFlockLock(&obj, 3, LOCK_EX | LOCK_NB), 0) << "the interrupted request took nothing";
  EXPECT_EQ(cxiFlockLock(&obj, 3, LOCK_UN), 0);
}

}  // namespace
