// The kernel's side of cached objects, run on host threads acting as
// kernel threads: its look-up (reusing free objects, asking the daemon when
// there are none), its lock modes on lock objects and its hash requests.
// The daemon's answers come from a stand-in that records what was sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "kernext/KernelCalls.h"
#include "kernext/linux/HashRequestStandIn.h"
#include "kernext/linux/ModuleEachSuite.h"
#include "kernext/KernelHashRequests.h"
#include "kernext/KernelState.h"
#include "kernext/ModulePhase.h"
#include "kernext/SharedMemory.h"
#include "lockmgr/HashRequestParms.h"
#include "lockmgr/BRLockTestFile.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/LockPeerArea.h"
#include "lockmgr/RevokeTab.h"
#include "lockmgr/SharedHashTab.h"
#include "platform/host/Cxi.h"
#include "platform/host/Host.h"

std::vector<Sent> sent;
CacheObj* daemonAnswer = nullptr;
std::function<Errno(MBHashFetchParms*)> fetchAnswer;

// The daemon, as far as these tests need it: it records each request and
// answers a look-up with daemonAnswer, held once more.
// Requests of any test of the program that reached the stand-in.
int hashRequestsSent = 0;

// Requests of several kernel threads at once are recorded one at a time.
std::mutex sentLock;

Errno kSendHashRequest(void*, int msgType, void* parms, int, int)
{
  std::unique_lock<std::mutex> g(sentLock);
  hashRequestsSent++;
  if (msgType == mbHashLookup) {
    auto* p = (MBHashLookupParms*)parms;
    sent.push_back({msgType, daemonAnswer, 0, 0});
    p->cP = daemonAnswer;
    p->result = daemonAnswer ? E_OK : E_NOMEM;
    if (daemonAnswer)
      daemonAnswer->holdCount++;
  } else if (msgType == mbHashRelease) {
    sent.push_back({msgType, ((MBHashReleaseParms*)parms)->cP, 0, 0});
  } else {
    auto* p = (MBHashFetchParms*)parms;
    sent.push_back({msgType, p->cP, p->lockMode, p->kernelTid, p->flags, p->argLen});
    g.unlock();
    p->result = fetchAnswer ? fetchAnswer(p) : E_OK;
  }
  return E_OK;
}

void startModuleOnce()
{
  if (karvInitState == 0) {
    std::string path = "/tmp/karv-klock-test-" + std::to_string(getpid()) + ".qd";
    unlink(path.c_str());
    host::setDevicePath(path);
    ASSERT_EQ(init_module(), 0);
    unloadModuleAtSuiteEnd();
  }
}

namespace {

struct KObj : CacheObj {
  LkObj lk;
  KObj() : CacheObj(47), lk(this, otAlloc) {}
};

void until(const std::function<bool()>& done)
{
  for (int i = 0; i < 5000 && !done(); i++)
    usleep(1000);
  ASSERT_TRUE(done());
}

struct KernelLock : testing::Test {
  static void SetUpTestSuite() { startModuleOnce(); }
  void SetUp() override
  {
    SharedSegmentBase = 0;
    ASSERT_EQ(kxThreadInitOrTerm(2), 0);
    ASSERT_EQ(kxThreadInitOrTerm(0), 0);
    sent.clear();
    daemonAnswer = nullptr;
    fetchAnswer = nullptr;
    clearObjTab();
    KObj probe;
    initObjTab(ocAlloc, otAlloc, (int)((char*)&probe.lk - (char*)&probe), 0);
    // The table as the daemon lays it out, with no token needed.
    std::memset(tabSpace, 0, sizeof tabSpace);
    htP = (SharedHashTab*)tabSpace;
    htP->obj_class = ocAlloc;
    htP->htMutex.init(45);
    htP->htCond.init(&htP->htMutex, 13);
    htP->nbuckets = 7;
    htP->buckets = buckets;
    std::memset(buckets, 0, sizeof buckets);
    htP->maxFree = 4;
    for (int i = 0; i < nLruLists; i++) {
      htP->lruListHead[i].setClassByte(ocAlloc, i);
      htP->lruListHead[i].lruNextP = htP->lruListHead[i].lruPrevP = &htP->lruListHead[i];
    }
  }
  void TearDown() override
  {
    for (KObj* o : objs)
      delete o;
    objs.clear();
  }
  // An object on the daemon's free list.
  KObj* freeObject()
  {
    KObj* o = new KObj;
    objs.push_back(o);
    o->setClassByte(ocAlloc, lruNoList);
    htP->pushFree(o);
    return o;
  }
  // A cached object with a valid lock object and token mode tm.
  KObj* cachedObject(uint32_t k, int tm = LkObj::xw)
  {
    freeObject();
    CacheObj* cP = nullptr;
    EXPECT_EQ(htP->lookupAndHold(&cP, key(k), sg(), 0), E_OK);
    KObj* o = (KObj*)cP;
    o->cached = 1;
    o->lk.status = LkObj::valid;
    o->lk.eff_token_mode = (uint8_t)tm;
    o->mutex.release();
    return o;
  }
  static ObjKey key(uint32_t n) { return ObjKey{{9, 8, 7, n}}; }
  StripeGroup* sg() { return (StripeGroup*)&sgStandIn; }
  Errno lockM(KObj* o, int mode, int flags = 0)
  {
    EXPECT_EQ(o->mutex.kAcquire(), E_OK);
    Errno e = o->lk.lock_vfs_m(o, mode, flags);
    o->mutex.release();
    return e;
  }

  alignas(SharedHashTab) char tabSpace[sizeof(SharedHashTab)];
  BaseCacheObj* buckets[7];
  SharedHashTab* htP = nullptr;
  std::vector<KObj*> objs;
  int sgStandIn = 0;
};

TEST_F(KernelLock, LookupReusesAFreeObjectAndAsksTheDaemonOnlyWhenThereIsNone)
{
  KObj* f = freeObject();
  CacheObj* cP = nullptr;
  ASSERT_EQ(htP->lookupAndHold(&cP, key(1), sg(), 0), E_OK);
  EXPECT_EQ(cP, f);
  EXPECT_TRUE(cP->mutex.isLockedBySelf());
  EXPECT_EQ(cP->holdCount, 1);
  EXPECT_EQ(cP->getObjList(), 0);
  EXPECT_EQ(f->lk.status, LkObj::invalid);
  EXPECT_EQ(f->lk.eff_token_mode, LkObj::xw);
  EXPECT_EQ(htP->nRegularFree, 0);
  EXPECT_EQ(htP->stats[hsReused], 1u);
  EXPECT_TRUE(sent.empty());
  cP->mutex.release();

  // Found again: one more hold.
  CacheObj* again = nullptr;
  ASSERT_EQ(htP->lookupAndHold(&again, key(1), nullptr, 0), E_OK);
  EXPECT_EQ(again, f);
  EXPECT_EQ(f->holdCount, 2);
  again->cacheObjReleM();
  EXPECT_EQ(f->holdCount, 1);

  // Absent with an empty free list: one message 20, and the daemon's object
  // comes back with its mutex taken.
  EXPECT_EQ(htP->lookupAndHold(&cP, key(2), sg(), LO_NOFETCH), E_NEEDS_FETCH);
  EXPECT_EQ(cP, nullptr);
  daemonAnswer = new KObj;
  objs.push_back((KObj*)daemonAnswer);
  ASSERT_EQ(htP->lookupAndHold(&cP, key(2), sg(), 0), E_OK);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, mbHashLookup);
  EXPECT_EQ(cP, daemonAnswer);
  EXPECT_TRUE(cP->mutex.isLockedBySelf());
  cP->mutex.release();

  // The last hold goes back to the daemon.
  sent.clear();
  f->mutex.kAcquire();
  f->cacheObjReleM();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, mbHashRelease);
  EXPECT_EQ(sent[0].cP, f);
}

TEST_F(KernelLock, InvalidContentOrAWeakTokenIsRefusedForTheDaemonToFetch)
{
  KObj* o = cachedObject(1, LkObj::rf);
  struct Case { bool valid; int mode; int flags; Errno e; } cases[] = {
    {false, LkObj::xw, 0, E_NEEDS_FETCH},
    {false, LkObj::xw, LO_NONBLOCK, E_WOULDBLOCK},
    {true, LkObj::wf, 0, E_NEEDS_FETCH},   // rf permits ro and rf, not wf
    {true, LkObj::rf, 0, E_OK},
    {false, LkObj::lx, 0, E_OK},
  };
  for (const Case& c : cases) {
    o->lk.status = c.valid ? LkObj::valid : LkObj::invalid;
    EXPECT_EQ(lockM(o, c.mode, c.flags), c.e) << c.mode;
    if (c.e == E_OK)
      o->lk.unlock_vfs(o, c.mode);
    EXPECT_EQ(o->lk.lock_state, 0u);
    EXPECT_EQ(o->holdCount, 1);
  }
  // lock_vfs_v takes lx on invalid content, unless told not to.
  o->lk.status = LkObj::invalid;
  int got = -1;
  o->mutex.kAcquire();
  EXPECT_EQ(o->lk.lock_vfs_v(o, LkObj::ro, 0, &got), E_OK);
  EXPECT_EQ(got, LkObj::lx);
  EXPECT_EQ(o->lk.writer, cxiGetThreadId());
  o->lk.unlock_vfs_m(o, LkObj::lx);
  EXPECT_EQ(o->lk.lock_vfs_v(o, LkObj::ro, LO_NOMAKEVALID, &got), E_OK);
  EXPECT_EQ(got, LkObj::ro);
  o->lk.unlock_vfs_m(o, LkObj::ro);
  o->mutex.release();
  EXPECT_TRUE(sent.empty());
}

TEST_F(KernelLock, The257thRoWaitsAndAStarvingXwBlocksNewReaders)
{
  KObj* o = cachedObject(1);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(lockM(o, LkObj::ro), E_OK);
  EXPECT_EQ(lockM(o, LkObj::ro, LO_NONBLOCK), E_WOULDBLOCK);
  std::atomic<bool> got{false};
  std::thread t([&] { EXPECT_EQ(lockM(o, LkObj::ro), E_OK); got = true; });
  usleep(30000);
  EXPECT_FALSE(got.load());
  o->lk.unlock_vfs(o, LkObj::ro);
  t.join();
  for (int i = 0; i < 255; i++)
    o->lk.unlock_vfs(o, LkObj::ro);
  EXPECT_EQ(lsHolderCount(o->lk.lock_state, LkObj::ro), 1);   // one reader stays

  // A writer behind readers that come and go reserves xw on its 16th try.
  std::atomic<bool> gotXw{false};
  std::thread w([&] {
    EXPECT_EQ(lockM(o, LkObj::xw), E_OK);
    gotXw = true;
    o->lk.unlock_vfs(o, LkObj::xw);
  });
  uint64_t reserved = 0;
  for (int i = 0; i < 2000 && reserved == 0; i++) {
    ASSERT_EQ(lockM(o, LkObj::ro), E_OK);
    o->lk.unlock_vfs(o, LkObj::ro);
    usleep(500);
    o->mutex.kAcquire();
    reserved = o->lk.xlock_state;
    o->mutex.release();
  }
  ASSERT_EQ(reserved, ls_update_table[LkObj::xw]);
  EXPECT_EQ(lockM(o, LkObj::ro, LO_NONBLOCK), E_WOULDBLOCK);   // behind the wanted xw
  EXPECT_FALSE(gotXw.load());
  o->lk.unlock_vfs(o, LkObj::ro);
  w.join();
  EXPECT_TRUE(gotXw.load());
  EXPECT_EQ(o->lk.xlock_state, 0u);
  EXPECT_EQ(o->lk.lock_state, 0u);
}

TEST_F(KernelLock, ModifyChangeAndDowngrade)
{
  KObj* o = cachedObject(1, LkObj::wf);
  ASSERT_EQ(lockM(o, LkObj::ro), E_OK);
  o->mutex.kAcquire();
  EXPECT_EQ(o->lk.modify_lock_vfs(o, LkObj::ro, LkObj::xw, 0), E_OK);   // its own ro is no conflict
  EXPECT_EQ(o->lk.lock_state, lsXwLock);
  EXPECT_EQ(o->lk.writer, cxiGetThreadId());
  o->mutex.release();
  EXPECT_EQ(o->lk.downgrade_lock_vfs(o, LkObj::xw, LkObj::ro), E_OK);
  EXPECT_EQ(o->lk.writer, -1);
  EXPECT_EQ(o->lk.change_lock_vfs(o, LkObj::ro, LkObj::wf, 0), E_OK);
  EXPECT_EQ(o->lk.change_lock_vfs(o, LkObj::wf, LkObj::xw, 0), E_NEEDS_FETCH);   // wf token
  EXPECT_EQ(o->lk.lock_state, ls_update_table[LkObj::wf]);
  o->lk.unlock_vfs(o, LkObj::wf);
  EXPECT_EQ(o->holdCount, 1);
}

TEST_F(KernelLock, RequestsCarryTheKernelThreadAndRefuseLongArguments)
{
  KObj* o = cachedObject(1);
  char args[81] = {};
  EXPECT_EQ(kShHashFetch(nullptr, o, otAlloc, LkObj::xw, 0, args, 81), E_INVAL);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(kShHashFetch(nullptr, o, otAlloc, LkObj::xw, 0, args, 80), E_OK);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, mbHashFetch);
  EXPECT_EQ(sent[0].lockMode, LkObj::xw);
  EXPECT_EQ(sent[0].kernelTid, cxiGetThreadId());
}

TEST_F(KernelLock, TypeRegistrationFromTheDaemon)
{
  clearObjTab();
  EXPECT_EQ(kxRegisterObjType(2, 2, 332, 0), 0);
  EXPECT_EQ(kxRegisterObjType(2, 7, 496, 1), 0);
  EXPECT_EQ(ObjTypeClassTab[2], 2);
  EXPECT_EQ(LkObjCountTab[2], 1);
  EXPECT_EQ(BrObjOffsetsTab[2][0], 496);
  EXPECT_EQ(kxRegisterObjType(2, 2, 332, 0), 0);   // a repeat changes nothing
  EXPECT_EQ(LkObjCountTab[2], 1);
  EXPECT_EQ(kxRegisterObjType(0, 2, 332, 0), E_INVAL);
  EXPECT_EQ(kxRegisterObjType(2, 13, 332, 0), E_INVAL);
}

// The daemon is another process (karv_lockmgr_peer) registered with this
// host: its threads churn objects of a table in its segment, taking the
// table and object mutexes and sleeping here for them, while kernel threads
// look up and lock the objects it keeps cached.  Nothing deadlocks and no
// object is lost.
// An earlier peer's segment is still mapped here: it goes first, as a
// daemon's cleanup of its predecessor's segment would do.
pid_t startPeer(const char* filter)
{
  kxFreeAllMappings();
  pid_t peer = fork();
  if (peer == 0) {
    setenv("KARV_TEST_DEVICE", host::devicePath().c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(KARV_LOCKMGR_PEER, "karv_lockmgr_peer", "--gtest_also_run_disabled_tests",
          filter, (char*)nullptr);
    _exit(127);
  }
  return peer;
}

// Waits until finished(); ten seconds without a round on either side is a
// deadlock or a lost wake-up, and ends the test program.
void watchRounds(pid_t peer, const std::atomic<long>& daemonRounds,
                 const std::atomic<long>& kernelRounds, const std::function<bool()>& finished)
{
  long lastD = -1, lastK = -1;
  for (int quiet = 0; !finished();) {
    usleep(100000);
    quiet = (daemonRounds == lastD && kernelRounds == lastK) ? quiet + 1 : 0;
    lastD = daemonRounds;
    lastK = kernelRounds;
    if (quiet > 100) {
      kill(peer, SIGKILL);
      std::fprintf(stderr, "no progress: daemon %ld kernel %ld rounds\n", lastD, lastK);
      std::abort();
    }
  }
}

TEST_F(KernelLock, DaemonAndKernelThreadsShareOneTableWithoutDeadlock)
{
  pid_t peer = startPeer("--gtest_filter=LockPeer.DISABLED_Churn*");
  LockPeerArea* a = (LockPeerArea*)LOCK_PEER_AREA;
  until([&] { return cxiSharedMemoryContains(LOCK_PEER_AREA, sizeof *a) && a->ready.load(); });
  SharedHashTab* tab = a->htP;
  std::atomic<long> kernelRounds{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      std::mt19937 rng(t + 11);
      while (!a->daemonDone.load() || kernelRounds < 3 * LOCK_PEER_ROUNDS) {
        unsigned r = rng();
        CacheObj* cP = nullptr;
        if (tab->lookupAndHold(&cP, ObjKey{{1, 2, 3, r % LOCK_PEER_KERNEL_KEYS}}, nullptr, 0))
          continue;
        LkObj* loP = cP->lkObjP(otAlloc);
        int mode = (r >> 8) % 3 == 0 ? LkObj::xw : LkObj::ro;
        if (loP->lock_vfs_m(cP, mode, 0) == E_OK)
          loP->unlock_vfs_m(cP, mode);
        cP->cacheObjReleM();
        kernelRounds++;
      }
    });
  watchRounds(peer, a->daemonRounds, kernelRounds,
              [&] { return a->daemonDone.load() && kernelRounds >= 3 * LOCK_PEER_ROUNDS; });
  for (auto& t : ts)
    t.join();
  a->kernelDone = 1;
  until([&] { return a->verdict.load() != 0; });
  EXPECT_EQ(a->verdict.load(), 1);
  EXPECT_TRUE(sent.empty());   // the cached objects' holds never ran out
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
}

// Daemon threads of the peer and kernel threads here take byte-range locks
// on one file in the daemon's segment: overlapping and disjoint ranges, slot
// waits on the global pool, fetches and fetch waits.  A lost wake-up stops
// the rounds; at the end every slot is free and every list empty.
TEST_F(KernelLock, DaemonAndKernelThreadsShareOneFilesByteRangeLocks)
{
  pid_t peer = startPeer("--gtest_filter=LockPeer.DISABLED_BRLocks*");
  BRLPeerArea* a = (BRLPeerArea*)LOCK_PEER_AREA;
  until([&] { return cxiSharedMemoryContains(LOCK_PEER_AREA, sizeof *a) && a->ready.load(); });
  SharedSegmentBase = (uint64_t)a->segP;
  brKernelFileOps = &BRTestFile::ops;
  std::atomic<long> kernelRounds{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < BRL_PEER_THREADS; t++)
    ts.emplace_back([&, t] {
      bad += brTestRounds(a->fileP, t * 977 + 5, BRL_PEER_ROUNDS, &kernelRounds, t == 0);
    });
  long total = 2L * BRL_PEER_THREADS * BRL_PEER_ROUNDS;
  watchRounds(peer, a->daemonRounds, kernelRounds,
              [&] { return a->daemonRounds + kernelRounds >= total; });
  for (auto& t : ts)
    t.join();
  a->kernelDone = 1;
  until([&] { return a->verdict.load() != 0; });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(a->verdict.load(), 1);
  EXPECT_GT(a->fileP->fetches.load(), 1);
  // A kernel locker waiting on a conflict when the daemon dies gets 307,
  // without the file's mutex.
  BRL& brl = a->fileP->brl;
  void* h = nullptr;
  ASSERT_EQ(brl.brLock(ByteRange{0, 9}, BRLock::xw, &h, BR_NOTOKEN, 0, nullptr), E_OK);
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    void* h2 = nullptr;
    rc = brl.brLock(ByteRange{5, 6}, BRLock::ro, &h2, BR_NOTOKEN, 0, nullptr);
  });
  until([&] { return brl.cond.waitCount > 0; });
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  waiter.join();
  EXPECT_EQ(rc.load(), E_DAEMON_DEATH);
  EXPECT_FALSE(a->fileP->obj.mutex.isLocked());
  brKernelFileOps = nullptr;
  SharedSegmentBase = 0;
}

}  // namespace

// The segment's layout, from a file that sees its record.
size_t testSegmentSize();
void testSetRevokeTable(void* segP, int type, RevokeTab* rtP);

// A revoke parked on a lock object goes back to its revoke table, ready for
// a worker, when a kernel thread releases the lock it waited for.
TEST_F(KernelLock, AKernelReleaseHandsAParkedRevokeBack)
{
  static std::vector<char> seg(testSegmentSize());
  static StaticThMutex revokeMutex;
  revokeMutex.init(46);
  KernelRevokeMutexP = &revokeMutex;
  alignas(RevokeTab) char rtSpace[sizeof(RevokeTab)] = {};
  RevokeTab* rtP = (RevokeTab*)rtSpace;
  ((StaticThCond*)&rtP->revokeCond)->init(&revokeMutex, 23);
  rtP->objType = otAlloc;
  testSetRevokeTable(seg.data(), otAlloc, rtP);
  SharedSegmentBase = (uint64_t)seg.data();
  KObj* o = cachedObject(1);
  ASSERT_EQ(lockM(o, LkObj::xw), E_OK);
  RevokeRequest r{};
  r.state = rrLockWait;
  rtP->nRevokePending = rtP->nRevokeWaiting = 1;
  o->mutex.kAcquire();
  o->lk.revokeP = &r;
  o->mutex.release();
  o->lk.unlock_vfs(o, LkObj::xw);
  EXPECT_EQ(o->lk.revokeP, nullptr);
  EXPECT_EQ(r.state, rrUnlocked);
  EXPECT_EQ(rtP->readyHeadP, &r);
  EXPECT_EQ(rtP->nRevokeReady, 1);
  EXPECT_EQ(rtP->nRevokeWaiting, 0);
  SharedSegmentBase = 0;
  KernelRevokeMutexP = nullptr;
}
