// The module's fcntl commands on a file: their ranges, local conflicts and
// waits on one node, and on a node among others the fcntl range token asked
// of the daemon (the receiver in its place) with another node's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "fs/cache/FileRequestParms.h"
#include "fs/cache/OpenFile.h"
#include "kernext/FcntlAcquire.h"
#include "kernext/FcntlCommand.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/RequestTestSupport.h"
#include "lockmgr/BRLock.h"
#include "tm/ClientRangeToken.h"
#include "platform/host/KernelThread.h"

namespace {

// The end fcntlRange gives a range whose length is zero, and so the end of a token that covers a
// whole file.
constexpr uint64_t INF = ByteRange::infinity;
// Both owners act from one process, so conflicts between them rest on the owner set before each
// command. The pids in the lock descriptions only show whose lock a test reports.
constexpr uint64_t OWNER_A = 0xA1, OWNER_B = 0xB2;

// The number the daemon records for this node in its client trees, which
// the module does not know and does not compare.
constexpr int DAEMONS_OWN_NUMBER = 9;

// The file's fcntl range token holds r, and only r, in mode: a client tree
// of one range in the daemon's records, as a grant leaves it (one block,
// the tree first; the records have nothing of their own to free).
void holdToken(OpenFile* of, ByteRange r, int mode)
{
  // The tree has to start the block, because it is later released with a plain std::free through
  // crtTreeP and no destructor runs.
  char* mem = static_cast<char*>(std::malloc(sizeof(BRTree) + sizeof(BRTreeNode)));
  auto* tree = ::new (mem) BRTree(1);
  auto* range = ::new (mem + sizeof(BRTree)) BRTreeNode(r.start, r.end, mode, DAEMONS_OWN_NUMBER, 1);
  // All links of the single node end at the tree's own btNil and not at null. They point into this
  // block, so the tree must not be copied elsewhere.
  range->btnParentP = range->btnLeftP = range->btnRightP = &tree->btNil;
  tree->btRootP = range;
  tree->btNRanges = 1;
  // The old tree goes only once the new one is complete. In a freshly set up fixture the pointer
  // is null, which std::free accepts.
  std::free(of->fcntlLk.crtTreeP);
  of->fcntlLk.crtTreeP = tree;
}

// A pid of 0 stands for this process. TearDown resets the host's table for this process, 101 and
// 202 only, so a test that locks under another pid must add it there.
cxiFlock_t lockOf(int16_t type, int64_t start, int64_t len, int16_t whence = 0, uint32_t pid = 0)
{
  cxiFlock_t d{};
  d.l_type = type;
  d.l_whence = whence;
  d.l_start = start;
  d.l_len = len;
  d.l_pid = pid ? pid : uint32_t(getpid());
  return d;
}

// Every case is worked out from offset 1000 and size 5000. Start -100 from the offset gives 900,
// and 10 bytes end at 909. Length -10 at start 10 covers 0 to 9, while -11 would begin at -1 and
// is refused.
TEST(FcntlCommand, RangesFollowWhenceAndRefuseWhatNamesNoBytes)
{
  struct Case {
    const char* what;
    cxiFlock_t lck;
    Errno rc;
    // Compared only when rc is E_OK; the refused cases leave it empty.
    ByteRange want;
  } cases[] = {
      {"from the start", lockOf(1, 10, 5), E_OK, {10, 14}},
      {"to the end of the file", lockOf(1, 10, 0), E_OK, {10, INF}},
      {"from the current offset", lockOf(1, -100, 10, 1), E_OK, {900, 909}},
      {"from the end of the file", lockOf(1, 0, 1, 2), E_OK, {5000, 5000}},
      {"a negative length locks the bytes before", lockOf(1, 100, -10), E_OK, {90, 99}},
      {"a negative length back to 0", lockOf(1, 10, -10), E_OK, {0, 9}},
      {"a negative length before 0", lockOf(1, 10, -11), E_INVAL, {}},
      {"the smallest length", lockOf(1, 10, INT64_MIN), E_INVAL, {}},
      {"a negative start", lockOf(1, -1, 1), E_INVAL, {}},
      {"before the start of the file from the offset", lockOf(1, -1001, 1, 1), E_INVAL, {}},
      {"an unknown whence", lockOf(1, 0, 1, 3), E_INVAL, {}},
      {"a length past the largest offset", lockOf(1, 10, INT64_MAX), E_INVAL, {}},
      {"a start past the largest offset from the end", lockOf(1, INT64_MAX, 1, 2), E_INVAL, {}},
      {"a length of zero before the start", lockOf(1, 0, -1), E_INVAL, {}},
  };
  for (const Case& c : cases) {
    // No case wants 1 to 1, so a call that returned E_OK without storing a range would be noticed.
    ByteRange r{1, 1};
    EXPECT_EQ(fcntlRange(c.lck, 1000, 5000, &r), c.rc) << c.what;
    if (c.rc != E_OK) continue;
    EXPECT_EQ(r.start, c.want.start) << c.what;
    EXPECT_EQ(r.end, c.want.end) << c.what;
  }
}

// Runs fcntlCommand against the host's lock table with the message receiver in the daemon's place.
// Tests start in single-node mode with no token tree; a test that needs tokens sets multiNode
// itself and installs a tree with holdToken.
class FcntlCommandTest : public RequestFixture {
 protected:
  void SetUp() override
  {
    RequestFixture::SetUp();
    RecLocModuleInit();
    RecLocModuleReset(1);
    // multiNode is a global that the kernel code reads, so its value is kept here and put back in
    // TearDown for the tests that follow.
    savedMultiNode = multiNode;
    // With 0, fcntlAcquire grants the asked mode without looking at the token tree.
    multiNode = 0;
    // The OpenFile is never constructed, so whatever the commands touch in it has to work from
    // zeroed bytes.
    std::memset(ofMem, 0, sizeof ofMem);
    of->metadata.inode.h.fileSize = 4096;
    // Without this flag a blocked F_SETLKW would return E_NOT_MOUNTED after it is woken instead of
    // trying again.
    vfs.vfsFlags = VFS_MOUNTED;
  }
  void TearDown() override
  {
    cxiSetRequestLockOwner(0);
    cxiFcntlReset(int(getpid()));
    for (uint32_t pid : {101u, 202u}) cxiFcntlReset(int(pid));
    // Nothing destroys the OpenFile, so a tree left by holdToken has to be freed here.
    dropToken();
    multiNode = savedMultiNode;
    RecLocModuleReset(0);
    RecLocModuleTerm();
    RequestFixture::TearDown();
  }
  // One command as owner, on the test's object.
  Errno run(uint64_t owner, int cmd, cxiFlock_t* lck, KernelOperation* k = nullptr)
  {
    cxiSetRequestLockOwner(owner);
    cxiFlock_t fl{};
    WhatLocked wl;
    // The current offset is always 1000, so a description with whence 1 counts from there.
    return fcntlCommand(k ? k : &kop, &vfs, of, &wl, &obj, &fl, lck, cmd, 1000, nullptr);
  }
  // The description is local and its answer is lost, so an F_GETLK whose result matters goes
  // through run.
  Errno set(uint64_t owner, int cmd, int16_t type, int64_t start, int64_t len, uint32_t pid = 0,
            KernelOperation* k = nullptr)
  {
    cxiFlock_t l = lockOf(type, start, len, 0, pid);
    return run(owner, cmd, &l, k);
  }

  void dropToken()
  {
    std::free(of->fcntlLk.crtTreeP);
    // Cleared so that a second call, such as the one in TearDown, does not free the tree twice.
    of->fcntlLk.crtTreeP = nullptr;
  }

  int savedMultiNode = 1;
  alignas(OpenFile) char ofMem[sizeof(OpenFile)];
  OpenFile* of = reinterpret_cast<OpenFile*>(ofMem);
  zeltVfsData_t vfs{};
  int obj = 0;
};

// On one node the host's table alone decides, and the daemon is not asked.
TEST_F(FcntlCommandTest, OneNodeGrantsWithoutTheDaemonAndReportsTheHolder)
{
  ASSERT_EQ(set(OWNER_A, CXI_F_SETLK, CXI_F_WRLCK, 0, 100, 101), E_OK);
  // Bytes 50 to 59 lie within the holder's 0 to 99. A local conflict gives E_AGAIN, whereas one on
  // another node gives E_ACCES.
  EXPECT_EQ(set(OWNER_B, CXI_F_SETLK, CXI_F_WRLCK, 50, 10, 202), E_AGAIN);
  EXPECT_EQ(set(OWNER_B, CXI_F_SETLK, CXI_F_RDLCK, 100, 0, 202), E_OK) << "beyond the holder's range";
  // Offset 1000 less 990 names byte 10, inside the first owner's range. The answer comes back
  // counted from the start of the file.
  cxiFlock_t test = lockOf(CXI_F_WRLCK, -990, 1, 1, 202);
  ASSERT_EQ(run(OWNER_B, CXI_F_GETLK, &test), E_OK);
  EXPECT_EQ(test.l_type, CXI_F_WRLCK);
  EXPECT_EQ(test.l_pid, 101u);
  EXPECT_EQ(test.l_start, 0);
  EXPECT_EQ(test.l_len, 100);
  EXPECT_EQ(set(OWNER_A, CXI_F_SETLK, CXI_F_UNLCK, 0, 0, 101), E_OK);
  EXPECT_EQ(set(OWNER_B, CXI_F_SETLK, CXI_F_WRLCK, 50, 10, 202), E_OK) << "the holder unlocked";
  // modeOf has no mode for this type, so the command is refused before a sleeper is allocated or
  // the host is asked.
  cxiFlock_t bad = lockOf(7, 0, 1);
  EXPECT_EQ(run(OWNER_A, CXI_F_SETLK, &bad), E_INVAL) << "an unknown lock type";
  EXPECT_TRUE(RequestReceiver::sent.empty());
}

// F_SETLKW sleeps until the holder unlocks, and a signal ends the sleep.
TEST_F(FcntlCommandTest, AWaitEndsWhenTheHolderUnlocksOrOnASignal)
{
  ASSERT_EQ(set(OWNER_A, CXI_F_SETLK, CXI_F_WRLCK, 0, 0, 101), E_OK);
  // The order counts: the round that ends by unlocking must give the whole file back to the first
  // owner, or the signal round would have nothing to wait for.
  for (bool signal : {false, true}) {
    std::atomic<host::KernelThread*> kt{nullptr};
    std::atomic<int> rc{-1};
    std::thread waiter([&] {
      // The waiter needs its own operation, since the main thread uses the fixture's for the
      // unlock while this one sleeps.
      KernelOperation k;
      k.context = 1;
      // Published before the command starts, because the main thread needs it to see the sleep and
      // to interrupt it.
      kt = host::currentKernelThread();
      rc = set(OWNER_B, CXI_F_SETLKW, CXI_F_WRLCK, 10, 1, 202, &k);
    });
    // Unlocking or signalling before the thread sleeps would not test the wake-up, so this spins
    // until the thread is known and marked as waiting.
    while (!kt.load() || !__atomic_load_n(&kt.load()->waiting, __ATOMIC_ACQUIRE))
      std::this_thread::yield();
    EXPECT_EQ(rc.load(), -1) << "still waiting";
    if (signal)
      host::interruptKernelThread(kt.load());
    else
      EXPECT_EQ(set(OWNER_A, CXI_F_SETLK, CXI_F_UNLCK, 0, 0, 101), E_OK);
    waiter.join();
    EXPECT_EQ(rc.load(), signal ? E_INTR : E_OK) << signal;
    if (!signal) {
      EXPECT_EQ(set(OWNER_A, CXI_F_SETLK, CXI_F_WRLCK, 10, 1, 101), E_AGAIN) << "the waiter holds it";
      ASSERT_EQ(set(OWNER_B, CXI_F_SETLK, CXI_F_UNLCK, 0, 0, 202), E_OK);
      ASSERT_EQ(set(OWNER_A, CXI_F_SETLK, CXI_F_WRLCK, 0, 0, 101), E_OK);
    }
  }
  EXPECT_EQ(set(OWNER_A, CXI_F_SETLK, CXI_F_UNLCK, 0, 0, 101), E_OK);
  EXPECT_EQ(set(OWNER_B, CXI_F_SETLK, CXI_F_WRLCK, 0, 0, 202), E_OK) << "the interrupted wait left nothing";
}

// Among nodes: the token is asked of the daemon when the node lacks it, and
// another node that holds a conflicting lock answers through the sleeper
// the request carried (its cookie and sleep in the request's data).
TEST_F(FcntlCommandTest, AmongNodesTheTokenIsAskedAndAnotherNodesAnswerReachesTheWaiter)
{
  // Bytes 30 to 34 with a foreign pid and sysid differ from the one byte asked for, so a returned
  // description can only be this one.
  cxiFlock_t remote = lockOf(CXI_F_WRLCK, 30, 5, 0, 777);
  remote.l_sysid = 0x5151;
  cxiFlock_t none = lockOf(CXI_F_UNLCK, 0, 0);
  struct Case {
    const char* what;
    int cmd;
    // E_BUSY sends fcntlAcquire to wait on the sleeper; with other answers it takes the sleeper
    // off the queue itself.
    int daemonRc;            // the token request's answer
    bool post;               // the other node answers the sleeper
    int postResult;
    bool withLock;
    int held;                // the token's mode over the range before
    bool grants;             // the daemon records the range for this node
    Errno rc;
    // Zero also means that no request is expected, as every real request carries FCNTL_REQ_ALWAYS.
    uint32_t flags;
  } cases[] = {
      {"covered: no request", CXI_F_SETLK, 0, false, 0, false, BRLock::xw, false, E_OK, 0},
      {"granted, then covered", CXI_F_SETLK, 0, false, 0, false, BRLock::nl, true, E_OK,
       FCNTL_REQ_ALWAYS | FCNTL_REQ_NOWAIT},
      {"held for reading only", CXI_F_SETLK, 0, false, 0, false, BRLock::ro, true, E_OK,
       FCNTL_REQ_ALWAYS | FCNTL_REQ_NOWAIT},
      {"no-wait conflict elsewhere", CXI_F_SETLK, E_BUSY, true, E_AGAIN, false, BRLock::nl, false,
       E_ACCES, FCNTL_REQ_ALWAYS | FCNTL_REQ_NOWAIT},
      {"no-wait conflict elsewhere, as its daemon tells it", CXI_F_SETLK, E_BUSY, true, E_BUSY,
       false, BRLock::nl, false, E_ACCES, FCNTL_REQ_ALWAYS | FCNTL_REQ_NOWAIT},
      {"waiting conflict told to retry", CXI_F_SETLKW, E_BUSY, true, 0, false, BRLock::nl, true,
       E_OK, FCNTL_REQ_ALWAYS},
      {"waiting conflict that fails", CXI_F_SETLKW, E_BUSY, true, E_NOMEM, false, BRLock::nl, false,
       E_NOMEM, FCNTL_REQ_ALWAYS},
      {"test answered with the other lock", CXI_F_GETLK, E_BUSY, true, 0, true, BRLock::nl, false,
       E_OK, FCNTL_REQ_ALWAYS | FCNTL_REQ_TEST},
      {"test told of no lock elsewhere: local answer", CXI_F_GETLK, E_BUSY, true, 0, false,
       BRLock::nl, false, E_OK, FCNTL_REQ_ALWAYS | FCNTL_REQ_TEST},
      {"test the daemon cannot serve: local answer", CXI_F_GETLK, E_NOMEM, false, 0, false,
       BRLock::nl, false, E_OK, FCNTL_REQ_ALWAYS | FCNTL_REQ_TEST},
      {"a range limit passes unchanged", CXI_F_SETLK, E_FCNTL_RANGES, false, 0, false, BRLock::nl,
       false, E_FCNTL_RANGES, FCNTL_REQ_ALWAYS | FCNTL_REQ_NOWAIT},
      {"another failure is an interrupt", CXI_F_SETLK, E_NOMEM, false, 0, false, BRLock::nl, false,
       E_INTR, FCNTL_REQ_ALWAYS | FCNTL_REQ_NOWAIT},
  };
  multiNode = 1;
  for (const Case& c : cases) {
    RequestReceiver::reset();
    dropToken();
    if (c.held != BRLock::nl) holdToken(of, {30, 30}, c.held);
    // Runs while the request is out, when fcntlAcquire has let go of the revoke lock. The other
    // node's answer is posted before the reply, so it is already there when the command comes to
    // wait for it.
    RequestReceiver::handler = [&](MailboxMsgType type, char* body) {
      ASSERT_EQ(type, MBByteRange);
      auto* p = reinterpret_cast<MBByteRangeParms*>(body);
      uint64_t cookie;
      int32_t seq;
      // The offsets follow acquireData: eight bytes of cookie, then four of sleep number; the tag
      // after them is not read here.
      std::memcpy(&cookie, p->fcntlData, sizeof cookie);
      std::memcpy(&seq, p->fcntlData + 8, sizeof seq);
      if (c.post) {
        // A test needs a lock description even when there is no conflict, given as an unlock type.
        // The setting commands look only at the result.
        const cxiFlock_t* told = c.withLock ? &remote : c.cmd == CXI_F_GETLK ? &none : nullptr;
        EXPECT_EQ(sendFlock(cookie, seq, told, c.postResult), 0);
      }
      // In the case told to retry, the token arrives together with E_BUSY. The second attempt then
      // finds it covered, which is why one request is still all that is sent.
      if (c.grants) holdToken(of, p->wanted, p->mode);
      p->result = c.daemonRc;
      p->granted = p->wanted;
      // fcntlAcquire takes success with a mode below the one asked as no grant, so a granting
      // reply must name the full mode.
      p->lockState = c.daemonRc == 0 ? p->mode : 0;
    };
    cxiFlock_t l = lockOf(CXI_F_WRLCK, 30, 1);
    EXPECT_EQ(run(OWNER_A, c.cmd, &l), c.rc) << c.what;
    EXPECT_EQ(RequestReceiver::sent.size(), c.flags ? 1u : 0u) << c.what;
    if (c.flags != 0 && !RequestReceiver::sent.empty()) {
      const auto& p = RequestReceiver::sent[0].as<MBByteRangeParms>();
      EXPECT_EQ(p.flags, c.flags) << c.what;
      EXPECT_EQ(p.mode, BRLock::xw) << c.what;
      EXPECT_EQ(p.wanted.start, 30u) << c.what;
      EXPECT_EQ(p.wanted.end, 30u) << c.what;
    }
    if (c.withLock) {
      EXPECT_EQ(l.l_pid, 777u) << c.what;
      EXPECT_EQ(l.l_sysid, 0x5151u) << c.what;
      EXPECT_EQ(l.l_start, 30) << c.what;
      EXPECT_EQ(l.l_len, 5) << c.what;
    } else if (c.cmd == CXI_F_GETLK) {
      EXPECT_EQ(l.l_type, CXI_F_UNLCK) << c.what << ": no local lock";
    }
    set(OWNER_A, CXI_F_SETLK, CXI_F_UNLCK, 0, 0);
  }
  // Told of no lock elsewhere, a test still finds this node's own holders.
  dropToken();
  // A read token covers the other owner's read lock without a request, but not the write test
  // below, which therefore still goes to the daemon.
  holdToken(of, {0, INF}, BRLock::ro);
  ASSERT_EQ(set(OWNER_B, CXI_F_SETLK, CXI_F_RDLCK, 30, 1, 202), E_OK);
  RequestReceiver::handler = [&](MailboxMsgType, char* body) {
    auto* p = reinterpret_cast<MBByteRangeParms*>(body);
    uint64_t cookie;
    int32_t seq;
    std::memcpy(&cookie, p->fcntlData, sizeof cookie);
    std::memcpy(&seq, p->fcntlData + 8, sizeof seq);
    EXPECT_EQ(sendFlock(cookie, seq, &none, 0), 0);
    p->result = E_BUSY;
  };
  // A write lock is asked about because a read lock would not conflict with the local reader.
  cxiFlock_t l = lockOf(CXI_F_WRLCK, 30, 1);
  ASSERT_EQ(run(OWNER_A, CXI_F_GETLK, &l), E_OK);
  EXPECT_EQ(l.l_type, CXI_F_RDLCK);
  EXPECT_EQ(l.l_pid, 202u);
}

}  // namespace
