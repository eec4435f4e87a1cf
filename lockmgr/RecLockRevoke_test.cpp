// An fcntl range revoke against a scripted kernel and range token: which
// kernel calls are made, how the range token is answered and what the
// requesting node is told; the kernel's retry; reset, reclaim and the pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/cache/FileRequestParms.h"
#include "fs/cache/KernelRequests.h"
#include "kernext/RecLocks.h"
#include "lockmgr/RecLockRevoke.h"
#include "lockmgr/RecLockService.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tm/ClientRangeToken.h"
#include "tm/TokenClass.h"

namespace {

constexpr uint64_t INF = ByteRange::infinity;
constexpr int32_t kRequester = 3;
// The value is wider than 32 bits, so a path that cut the cookie down to 32 bits would deliver
// 0xBEEF and fail the comparisons below.
constexpr uint64_t kCookie = 0xFEED0000BEEFull;
constexpr int32_t kSeq = 41;

// A message as the requester would read it: fakeSend decodes the wire bytes into m, so the checks
// cover the encoding as well as the values.
struct Sent {
  int32_t node;
  int type;
  RecLockMsg m;
};

// What the fakes saw, in order, and what the kernel answers.
struct Script {
  // Only some fakes add a word here. The lock-list look-up, the range count and the send leave
  // none, so the expected strings do not show them.
  std::vector<std::string> calls;
  std::vector<cxiFlock_t> locks;       // descriptions handed to commonReclock
  std::vector<int> cmds;
  std::vector<uint32_t> acquireFlags;
  std::vector<int> acquireModes;
  std::vector<int> answers;
  std::vector<Sent> sent;
  std::vector<RecLockSleeper> queued;  // copies handed to the kernel
  // The addresses themselves, beside the copies: the copy shows the record as it was when queued,
  // while the address is handed back later as the kernel's retry.
  std::vector<RecLockSleeper*> queuedP;
  void* queuedRecord = nullptr;
  Errno lookupRc = E_OK;
  int lockRevokeRc = 0;
  bool hasLockList = true;
  // The kernel's answers to successive commonReclock calls; 0 after them.
  std::vector<int> reclockRc;
  // Each F_GETLK takes one entry from the front; once the list is empty, the answer is an unlock
  // type, meaning no conflict.
  std::vector<cxiFlock_t> found;       // what F_GETLK reports, in turn
  int nRanges = 0;
} sc;

CacheObj* theFile;
int lockListWord;

// On success the file comes back held and with its mutex taken, as the look-up's contract says. On
// an error neither is taken and *cPP is left alone, so the caller has nothing to release.
Errno fakeLookup(const ObjKey&, StripeGroup*, CacheObj** cPP)
{
  sc.calls.push_back("lookup");
  if (sc.lookupRc) return sc.lookupRc;
  theFile->mutex.acquire();
  theFile->cacheObjHoldM();
  *cPP = theFile;
  return E_OK;
}
// The address serves only as an identity that fakeReclock compares; nothing reads a lock list
// through it.
void* fakeLockList(CacheObj*) { return sc.hasLockList ? &lockListWord : nullptr; }
int fakeLockRevoke(CacheObj*)
{
  sc.calls.push_back("block");
  return sc.lockRevokeRc;
}
int fakeUnlockRevoke(CacheObj*)
{
  sc.calls.push_back("unblock");
  return 0;
}
// Plays the kernel for both tests and changes of locks: the result comes from reclockRc by call
// number, and for F_GETLK the caller's description is overwritten with the lock found.
int fakeReclock(void* list, cxiFlock_t* d, int cmd, void** recordP)
{
  EXPECT_EQ(list, &lockListWord);
  sc.calls.push_back("reclock");
  // Copied before the F_GETLK answer overwrites *d, so sc.locks holds what was asked and not what
  // was found.
  sc.locks.push_back(*d);
  sc.cmds.push_back(cmd);
  int rc = 0;
  // The command was just pushed, so the first call has index 0. With reclockRc = {E_AGAIN} the
  // first call conflicts and a second would return 0.
  size_t i = sc.cmds.size() - 1;
  if (i < sc.reclockRc.size()) rc = sc.reclockRc[i];
  if (cmd == CXI_F_GETLK) {
    if (!sc.found.empty()) {
      *d = sc.found.front();
      sc.found.erase(sc.found.begin());
    } else {
      d->l_type = CXI_F_UNLCK;
    }
  }
  // A blocked request exists only on E_AGAIN. The address of sc is just a recognisable value that
  // must turn up again in fakeWaitForFlock.
  if (rc == E_AGAIN && recordP) *recordP = &sc;
  return rc;
}
int fakeWaitForFlock(RecLockSleeper* s, void* record)
{
  sc.calls.push_back("queue");
  sc.queued.push_back(*s);
  sc.queuedP.push_back(s);
  sc.queuedRecord = record;
  return 0;
}
// Records mode and flags but not the range, so tests that use it say nothing about which bytes
// were given up.
Errno fakeAcquire(CacheObj* cP, int mode, uint32_t flags, const ByteRange&, RevokeReq*)
{
  EXPECT_TRUE(cP->mutex.isLockedBySelf()) << "range-token calls need the file's mutex";
  sc.calls.push_back("token");
  sc.acquireModes.push_back(mode);
  sc.acquireFlags.push_back(flags);
  return E_OK;
}
void fakeWaitSeqNo(CacheObj*, int64_t, const ByteRange&, int) { sc.calls.push_back("waitSeq"); }
int fakeNRanges(CacheObj*) { return sc.nRanges; }
Errno fakeAnswer(RevokeReq*, int result)
{
  sc.calls.push_back("answer");
  sc.answers.push_back(result);
  return E_OK;
}
int fakeSend(int32_t node, int type, const void* body, int len)
{
  Sent s{node, type, {}};
  // Sender and receiver are the same host here, so the sender's byte order is the one this test
  // was built for. The decoder also rejects a body too short for its type.
  EXPECT_TRUE(recLockDecode(type, body, uint32_t(len), __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, &s.m));
  sc.sent.push_back(s);
  return 0;
}

class RecLockRevokeTest : public ::testing::Test {
 protected:
  // Taken when the fixture is constructed, not in SetUp: several tests call SetUp again, which
  // would otherwise save the fakes as the real table.
  RecLockRevokeOps saved = recLockRevokeOps;
  CacheObj file{47};
  TokenClass domain;
  // Only passed along and never read by the fakes, so any non-null address will do.
  RevokeReq* const someRevoke = reinterpret_cast<RevokeReq*>(&lockListWord);

  void SetUp() override
  {
    // Clears the record and the scripted answers, which is what lets a test call SetUp between its
    // cases. Answers must therefore be set after SetUp.
    sc = Script{};
    theFile = &file;
    file.mutex.acquire();
    file.cacheObjHoldM();   // the cache's own hold: the handling never frees it
    file.mutex.release();
    // Filled by position, so the order must follow the fields of RecLockRevokeOps.
    recLockRevokeOps = {fakeLookup, fakeLockList, fakeLockRevoke, fakeUnlockRevoke, fakeReclock,
                        fakeWaitForFlock, fakeAcquire, fakeWaitSeqNo, fakeNRanges, fakeAnswer, fakeSend};
  }
  void TearDown() override { recLockRevokeOps = saved; }

  // Runs one request directly, without the pool, in the state a worker would have given it. The
  // request lives on this stack frame, so nothing may keep a pointer to it after the return. Both
  // ends of the range are included: {100, 199} is 100 bytes.
  Errno handle(int mode, uint32_t flags, ByteRange r = {100, 199})
  {
    RecLockRevokeRequest q{};
    q.tcP = &domain;
    q.rrP = someRevoke;
    q.mode = mode;
    q.range = r;
    q.tmSeq = 9;
    q.flags = flags;
    q.uword = kCookie;
    q.node = kRequester;
    q.rlseq = kSeq;
    q.state = RecLockRevokeRequest::lrrProcessing;
    Errno e = q.handle();
    // Checked for each call, so a request must end as done on the error paths too.
    EXPECT_EQ(q.state, RecLockRevokeRequest::lrrDone);
    return e;
  }
  static std::string calls()
  {
    std::string s;
    for (const std::string& c : sc.calls) s += (s.empty() ? "" : " ") + c;
    return s;
  }
};

// With no file there is nothing to block or unblock and no token to call on, so the revoke is
// answered directly, and handle returns the same error.
TEST_F(RecLockRevokeTest, AFileNoLongerCachedIsAnsweredWithTheLookupErrorAndNoKernelCall)
{
  sc.lookupRc = E_NOENT;
  EXPECT_EQ(handle(BR_XW, 0), E_NOENT);
  EXPECT_EQ(calls(), "lookup answer");
  EXPECT_EQ(sc.answers, std::vector<int>{E_NOENT});
}

// Requests that the local locks let through give the range up; a lock the
// daemon placed for the test is removed after the range is gone.
TEST_F(RecLockRevokeTest, RequestsWithoutALocalConflictGiveTheRangeUp)
{
  struct Case {
    const char* what;
    int mode;
    uint32_t flags;
    ByteRange range;
    bool hasList;
    const char* calls;
    int cmd;                 // of the test, -1 none
    int16_t type;
    // The length is end - start + 1, so {100, 199} gives 100 and {0, 0} gives 1. A range that runs
    // to infinity gives 0, which in fcntl terms means through the end of the file.
    int64_t len;
    // The mode this node may keep: a reader leaves it read-only, a writer leaves it nothing.
    int keep;
  } cases[] = {
    {"waiting read over local read locks", BR_RO, 0, {100, 199}, true,
     "lookup block waitSeq reclock token reclock unblock", CXI_F_SETLKW, CXI_F_RDLCK, 100, BR_RO},
    {"waiting write to the end of the file", BR_XW, 0, {4096, INF}, true,
     "lookup block waitSeq reclock token reclock unblock", CXI_F_SETLKW, CXI_F_WRLCK, 0, BR_NL},
    {"write that does not wait", BR_XW, rlfNoWait, {0, 0}, true,
     "lookup block waitSeq reclock token reclock unblock", CXI_F_SETLK, CXI_F_WRLCK, 1, BR_NL},
    {"give-up flag skips the local locks", BR_XW, rlfGiveUp, {0, 9}, true,
     "lookup block token unblock", -1, 0, 0, BR_NL},
    {"a file without kernel locks", BR_RO, 0, {0, 9}, false, "lookup block token unblock", -1, 0, 0,
     BR_RO},
  };
  for (const Case& c : cases) {
    SetUp();
    sc.hasLockList = c.hasList;
    EXPECT_EQ(handle(c.mode, c.flags, c.range), E_OK) << c.what;
    EXPECT_EQ(calls(), c.calls) << c.what;
    ASSERT_EQ(sc.acquireFlags.size(), 1u) << c.what;
    EXPECT_EQ(sc.acquireFlags[0], rlaGiveUp) << c.what;
    EXPECT_EQ(sc.acquireModes[0], c.keep) << c.what;
    EXPECT_TRUE(sc.sent.empty()) << c.what;
    // Cases that make no kernel test stop here, since sc.cmds and sc.locks are empty and must not
    // be indexed.
    if (c.cmd < 0) continue;
    ASSERT_EQ(sc.cmds.size(), 2u) << c.what;
    EXPECT_EQ(sc.cmds[0], c.cmd) << c.what;
    EXPECT_EQ(sc.locks[0].l_type, c.type) << c.what;
    EXPECT_EQ(sc.locks[0].l_start, int64_t(c.range.start)) << c.what;
    EXPECT_EQ(sc.locks[0].l_len, c.len) << c.what;
    // The test is made in the daemon's own name, so the lock it may place belongs to this process.
    EXPECT_EQ(sc.locks[0].l_pid, uint32_t(getpid())) << c.what;
    // The removal uses the non-waiting command even when the test itself was a waiting one.
    EXPECT_EQ(sc.cmds[1], CXI_F_SETLK) << c.what;
    EXPECT_EQ(sc.locks[1].l_type, CXI_F_UNLCK) << c.what << ": the test's own lock removed";
  }
}

// There are two ways to answer: the no-wait request gets E_BUSY directly and the token is not
// called, while the others go through the token with a keep flag. In each case the requester also
// gets one message with its cookie and attempt.
TEST_F(RecLockRevokeTest, ALocalConflictTellsTheRequesterAsItsFlagsSay)
{
  // Bytes 150 to 159, inside the requested 100 to 199. The fields not checked by value below are 0
  // or the owner, so the host id in the message has to be filled in on the way out.
  cxiFlock_t holder = {CXI_F_WRLCK, 0, 0, 4242, 0, 150, 10, 7};
  struct Case {
    const char* what;
    uint32_t flags;
    int rc;
    bool conflict;           // the test finds holder
    const char* calls;
    std::vector<uint32_t> acquired;
    std::vector<int> answers;
    int msg;                 // -1 none
    int result;
  } cases[] = {
    {"no-wait request: busy, retry with 16", rlfNoWait, E_AGAIN, false,
     "lookup block waitSeq reclock answer unblock", {}, {E_BUSY}, rlmRetry, E_BUSY},
    {"test finds the holder", rlfTest, 0, true, "lookup block waitSeq reclock token unblock",
     {rlaKeepBusy}, {}, rlmFlock, 0},
    {"test finds nothing: told so", rlfTest, 0, false, "lookup block waitSeq reclock token unblock",
     {rlaKeep}, {}, rlmFlock, 0},
    {"waiting request, other kernel error", 0, E_NOMEM, false,
     "lookup block waitSeq reclock token unblock", {rlaKeepBusy}, {}, rlmRetry, E_NOMEM},
  };
  for (const Case& c : cases) {
    SetUp();
    sc.reclockRc = {c.rc};
    // Without a holder the list stays empty and fakeReclock reports an unlock type. The return
    // code is 0 both ways, so only the type tells the two tests apart.
    if (c.conflict) sc.found = {holder};
    handle(BR_XW, c.flags);
    EXPECT_EQ(calls(), c.calls) << c.what;
    EXPECT_EQ(sc.acquireFlags, c.acquired) << c.what;
    EXPECT_EQ(sc.answers, c.answers) << c.what;
    EXPECT_EQ(sc.cmds.size(), 1u) << c.what << ": no lock placed, none removed";
    if (c.msg < 0) {
      EXPECT_TRUE(sc.sent.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sc.sent.size(), 1u) << c.what;
    const Sent& s = sc.sent[0];
    EXPECT_EQ(s.node, kRequester) << c.what;
    EXPECT_EQ(s.type, c.msg) << c.what;
    EXPECT_EQ(s.m.cookie, kCookie) << c.what;
    EXPECT_EQ(s.m.seq, kSeq) << c.what;
    EXPECT_EQ(s.m.result, c.result) << c.what;
    // When nothing was found only the type carries meaning, so the other lock fields are not
    // compared.
    if (c.msg == rlmFlock && !c.conflict) {
      EXPECT_EQ(s.m.lock.type, CXI_F_UNLCK) << c.what;
    } else if (c.msg == rlmFlock) {
      EXPECT_EQ(s.m.lock.pid, 4242u);
      EXPECT_EQ(s.m.lock.type, CXI_F_WRLCK);
      EXPECT_EQ(s.m.lock.start, 150u);
      EXPECT_EQ(s.m.lock.length, 10u);
      EXPECT_EQ(s.m.lock.sysid, uint32_t(gethostid())) << "this host's id";
    }
  }
}

// A waiting write behind a local lock is queued in the kernel with its
// return address; the kernel's retry tells the requester to try again, once.
TEST_F(RecLockRevokeTest, AWaitingRequestIsQueuedAndToldToRetryWhenTheLocalLockGoes)
{
  sc.reclockRc = {E_AGAIN};
  handle(BR_XW, 0);
  // The request is queued before the token is answered, and the range stays here as busy. The
  // requester hears nothing more until the kernel's retry.
  EXPECT_EQ(calls(), "lookup block waitSeq reclock queue token unblock");
  EXPECT_EQ(sc.acquireFlags, std::vector<uint32_t>{rlaKeepBusy});
  EXPECT_TRUE(sc.sent.empty());
  ASSERT_EQ(sc.queued.size(), 1u);
  // This is the copy made at queueing time, so it stays valid after the daemon has dropped its
  // record.
  const RecLockSleeper& q = sc.queued[0];
  EXPECT_EQ(sc.queuedRecord, (void*)&sc) << "the kernel's blocked request goes with it";
  EXPECT_EQ(q.toNode, kRequester);
  EXPECT_EQ(q.returnAddr, kCookie);
  EXPECT_EQ(q.seq, kSeq);
  EXPECT_EQ(q.result, E_AGAIN);
  EXPECT_EQ(q.lock.l_type, CXI_F_WRLCK);
  EXPECT_EQ(q.state, rlsNew);

  // Zeroed memory leaves ready at 0, which gives the not-mounted case first.
  SharedSeg* seg = static_cast<SharedSeg*>(std::calloc(1, sizeof(SharedSeg)));
  SharedSeg* savedSeg = SharedSegmentBase;
  SharedSegmentBase = seg;
  alignas(8) unsigned char box[256] = {};
  KernelMailbox* mbP = reinterpret_cast<KernelMailbox*>(box);
  MBRemoteRetryParms* p = mbP->parms<MBRemoteRetryParms>();
  p->retryP = sc.queuedP[0];
  HandleMBRemoteRetry(mbP);
  EXPECT_EQ(p->result, E_NOT_MOUNTED) << "not ready: the record stays the kernel's";
  EXPECT_EQ(p->retryP, sc.queuedP[0]);
  EXPECT_TRUE(sc.sent.empty());

  // The same mailbox is sent again, which works because the refused call left retryP in place.
  seg->ready = 1;
  HandleMBRemoteRetry(mbP);
  EXPECT_EQ(p->result, E_OK);
  // A cleared pointer means the daemon has taken the record back; from here on the saved address
  // is stale.
  EXPECT_EQ(p->retryP, nullptr);
  ASSERT_EQ(sc.sent.size(), 1u);
  EXPECT_EQ(sc.sent[0].node, kRequester);
  EXPECT_EQ(sc.sent[0].type, rlmRetry);
  EXPECT_EQ(sc.sent[0].m.cookie, kCookie);
  EXPECT_EQ(sc.sent[0].m.seq, kSeq);
  EXPECT_EQ(sc.sent[0].m.result, 0);

  // A record the daemon no longer has (or never had) is not followed.
  for (void* stale : {(void*)sc.queuedP[0], (void*)&sc}) {
    // The first address was a record until the retry above, the second never was one. Both must be
    // turned down by comparing addresses, without reading through them, and still return E_OK.
    p->retryP = stale;
    HandleMBRemoteRetry(mbP);
    EXPECT_EQ(p->result, E_OK);
  }
  EXPECT_EQ(sc.sent.size(), 1u);
  // Put back before the free, so the global does not point at released memory.
  SharedSegmentBase = savedSeg;
  std::free(seg);
}

TEST_F(RecLockRevokeTest, ABlockFailureGivesTheRangeUpWithoutTestingAndFilesOverTheLimitReclaim)
{
  sc.lockRevokeRc = E_DAEMON_DEATH;
  // The block did not take, so no unblock follows. The range is still given up, and the kernel's
  // error is what handle returns.
  EXPECT_EQ(handle(BR_XW, 0), E_DAEMON_DEATH);
  EXPECT_EQ(calls(), "lookup block token");
  EXPECT_EQ(sc.acquireFlags, std::vector<uint32_t>{rlaGiveUp});

  // Over the file's range limit the revoke ends with a reclaim, which gives
  // back nothing of a file whose kernel keeps locks.
  SetUp();
  // One above the limit is the smallest count that sets off the reclaim.
  sc.nRanges = maxFcntlRangesPerFile + 1;
  handle(BR_XW, rlfGiveUp);
  // The second block and unblock are the reclaim's. No token call stands between them because the
  // file has a kernel lock list.
  EXPECT_EQ(calls(), "lookup block token unblock block unblock");
}

TEST_F(RecLockRevokeTest, ReclaimGivesBackTheWholeFileOnlyWithoutKernelLocks)
{
  // Starts at a value the reclaim does not produce, so the 1 below proves the count was written.
  int n = -1;
  sc.hasLockList = false;
  // Called without the file's mutex, while fakeAcquire expects it held: the reclaim has to take it
  // itself.
  RecLockReclaim(&file, {0, 99}, &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(calls(), "block token unblock");
  EXPECT_EQ(sc.acquireModes, std::vector<int>{BR_NL});
  EXPECT_EQ(sc.acquireFlags, std::vector<uint32_t>{1u});

  SetUp();
  sc.lockRevokeRc = E_DAEMON_DEATH;
  // n still holds 1 from the first call, so the 0 shows that the count is also written when the
  // block fails.
  RecLockReclaim(&file, {0, 99}, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(calls(), "block");
}

// The reset removes each lock the test finds, as its owner, until none.
TEST_F(RecLockRevokeTest, ResetRemovesEveryLockOfTheFile)
{
  // Two locks make five calls: find and remove the first, find and remove the second, then a last
  // test that finds nothing and ends the loop.
  sc.found = {{CXI_F_RDLCK, 0, 0, 11, 0, 5, 5, 0x111}, {CXI_F_WRLCK, 0, 0, 12, 0, 0, 0, 0x222}};
  RecLockReset(&file);
  ASSERT_EQ(sc.cmds, (std::vector<int>{CXI_F_GETLK, CXI_F_SETLK, CXI_F_GETLK, CXI_F_SETLK, CXI_F_GETLK}));
  // A write lock over the whole file conflicts with read and write locks alike, so the test can
  // find either kind.
  EXPECT_EQ(sc.locks[0].l_type, CXI_F_WRLCK);
  EXPECT_EQ(sc.locks[0].l_len, 0);
  // Calls 1 and 3 are the removals. Each covers the whole file and not just the bytes found, such
  // as the first lock's 5 bytes from 5.
  for (int i : {1, 3}) {
    EXPECT_EQ(sc.locks[i].l_type, CXI_F_UNLCK);
    EXPECT_EQ(sc.locks[i].l_start, 0);
    EXPECT_EQ(sc.locks[i].l_len, 0);
  }
  // Record locks belong to an owner, so a removal under another identity would leave the lock in
  // place and the next test would find it again.
  EXPECT_EQ(sc.locks[1].l_owner, 0x111u);
  EXPECT_EQ(sc.locks[3].l_pid, 12u);

  SetUp();
  sc.reclockRc = {E_DAEMON_DEATH};
  RecLockReset(&file);
  EXPECT_EQ(sc.cmds.size(), 1u) << "a failing test ends the reset";
  SetUp();
  sc.hasLockList = false;
  RecLockReset(&file);
  EXPECT_TRUE(sc.cmds.empty());
}

// Workers start on demand up to ten; the eleventh request waits for one.
TEST_F(RecLockRevokeTest, TheEleventhRevokeWaitsForOneOfTenWorkers)
{
  using R = RecLockRevokeRequest;
  // Static so that the lambda below can count without a capture; WorkerStarter is a plain function
  // pointer, which a capturing lambda cannot become.
  static int started;
  started = 0;
  R::WorkerStarter savedStarter = R::starter;
  // Claims that the worker runs but never calls its body, so no request is taken and all 11 remain
  // ready.
  R::starter = [](void (*)(void*)) { return ++started > 0; };
  std::vector<R> reqs(11);
  for (R& r : reqs) R::processRecLockRevokeRequest(&r);
  EXPECT_EQ(started, maxRecLockRevokeWorkers);
  EXPECT_EQ(R::nRecLockRevokeWorkers, maxRecLockRevokeWorkers);
  EXPECT_EQ(R::nRevokeReady, 11);
  EXPECT_EQ(R::highRecLockRevokeWorkers, maxRecLockRevokeWorkers);
  // The list links into reqs, which is destroyed at the end of this test, so the shared head must
  // be cleared first.
  R::revokeListP = nullptr;
  R::nRevokeReady = R::nRevokeTotal = R::nRecLockRevokeWorkers = 0;
  R::starter = savedStarter;
}

}  // namespace
