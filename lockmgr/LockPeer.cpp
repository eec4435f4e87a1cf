// The daemon's side of the cross-process stress tests (run by the kernel
// module's tests as program karv_lockmgr_peer): daemon threads hold, lock,
// release and look up objects of a table in the shared segment while the
// host's kernel threads look up and lock the objects it keeps cached; and
// daemon threads take byte-range locks on a file beside kernel threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "lockmgr/BRLockTestFile.h"
#include "lockmgr/LockPeerArea.h"
#include "lockmgr/LockTestEnv.h"
#include "tasking/TaskingTestEnv.h"

namespace {

StripeGroup* peerSg = (StripeGroup*)&testFetches;

void daemonRounds(int t, void* arg)
{
  LockPeerArea* a = (LockPeerArea*)arg;
  std::mt19937 rng(t * 7919 + 3);
  for (int i = 0; i < LOCK_PEER_ROUNDS; i++, a->daemonRounds++) {
    unsigned r = rng();
    ObjKey k{{1, 2, 3, r % LOCK_PEER_KEYS}};
    CacheObj* cP = nullptr;
    if ((r >> 8) % 5 == 0) {
      if (a->htP->lookupAndHold(&cP, k, nullptr, 0) == E_OK)
        cP->cacheObjReleM();
      continue;
    }
    if (a->htP->lookupAndHold(&cP, k, peerSg, LO_CREAT) != E_OK)
      continue;
    LkObj* loP = cP->lkObjP(otAlloc);
    loP->status = LkObj::valid;
    int got = -1;
    int mode = ((r >> 16) % 3 == 0) ? LkObj::xw : LkObj::ro;
    if (loP->lock_pelor_m(cP, mode, &got, 0, 0) == E_OK) {
      cP->mutex.release();
      loP->unlock_pelor(cP, got);
      cP->mutex.acquire();
    }
    cP->cacheObjReleM();
  }
}

TEST(LockPeer, DISABLED_ChurnBesideTheHostsThreads)
{
  LockPeerArea* a = (LockPeerArea*)testSegmentArea(sizeof(LockPeerArea));
  ASSERT_EQ((uint64_t)a, LOCK_PEER_AREA);
  // A private pool record whose pieces lie in the shared segment.
  static SharedSeg seg;
  static ContigStoragePoolAllocator alloc;
  alloc.initContigPool(testSegmentArea(1 << 20), 1 << 20, 0);
  seg.unpinnedMallocPool.initPool(2, &alloc, 65536);
  seg.ready = 1;
  SharedSegmentBase = &seg;
  registerTestType();
  multiNode = 0;
  void* tabP = shAlloc(sizeof(SharedHashTab), 3, 0, nullptr, "peer table");
  ASSERT_NE(tabP, nullptr);
  a->htP = new (tabP) SharedHashTab(&sharedOps, ocAlloc, 0, 5, 3, 0);
  // The kernel threads' keys stay cached, with their owner's hold.
  for (uint32_t k = 0; k < LOCK_PEER_KERNEL_KEYS; k++) {
    CacheObj* cP = nullptr;
    ASSERT_EQ(a->htP->lookupAndHold(&cP, ObjKey{{1, 2, 3, k}}, peerSg, LO_CREAT), E_OK);
    cP->cached = 1;
    cP->lkObjP(otAlloc)->status = LkObj::valid;
    cP->mutex.release();
  }
  a->ready = 1;
  runOnThreads(6, daemonRounds, a);
  a->daemonDone = 1;
  while (!a->kernelDone)
    usleep(1000);
  // Every churned object is back on the free list or destroyed; only the
  // kernel's keys remain, each with just its owner's hold.
  bool whole = a->htP->nRegularInUse == LOCK_PEER_KERNEL_KEYS &&
               a->htP->nRegularFree == testObjsLive - LOCK_PEER_KERNEL_KEYS;
  for (uint32_t k = 0; k < LOCK_PEER_KERNEL_KEYS; k++) {
    CacheObj* cP = nullptr;
    whole = whole && a->htP->lookupAndHold(&cP, ObjKey{{1, 2, 3, k}}, nullptr, 0) == E_OK &&
            cP->holdCount == 2 && cP->lkObjP(otAlloc)->lock_state == 0;
    if (cP)
      cP->cacheObjReleM();
  }
  a->verdict = whole ? 1 : 2;
  for (;;)
    pause();   // until the host's test ends this process
}

void brlRounds(int t, void* arg)
{
  BRLPeerArea* a = (BRLPeerArea*)arg;
  a->daemonBad += brTestRounds(a->fileP, t * 131 + 7, BRL_PEER_ROUNDS, &a->daemonRounds, t == 0);
}

TEST(LockPeer, DISABLED_BRLocksBesideTheHostsThreads)
{
  BRLPeerArea* a = (BRLPeerArea*)testSegmentArea(sizeof(BRLPeerArea));
  ASSERT_EQ((uint64_t)a, LOCK_PEER_AREA);
  // The segment header (with the anchor) and the pool of the global slots.
  SharedSeg* seg = new (testSegmentArea(sizeof(SharedSeg))) SharedSeg();
  static ContigStoragePoolAllocator alloc;
  alloc.initContigPool(testSegmentArea(1 << 20), 1 << 20, 0);
  seg->unpinnedMallocPool.initPool(2, &alloc, 65536);
  seg->ready = 1;
  SharedSegmentBase = seg;
  ASSERT_EQ(BRLock::brClassInit(), E_OK);
  a->segP = seg;
  a->fileP = new (testSegmentArea(sizeof(BRTestFile))) BRTestFile();
  a->ready = 1;
  runOnThreads(BRL_PEER_THREADS, brlRounds, a);
  a->daemonDone = 1;
  while (!a->kernelDone)
    usleep(1000);
  BRL& brl = a->fileP->brl;
  bool whole = a->daemonBad == 0 && brFreeGlobalSlots() == nGlobalBRLocks &&
               brl.fetchingThread == 0 && brl.ll.nSlotWaiters == 0;
  for (int m = BRLock::ro; m <= BRLock::sx; m++)
    whole = whole && brl.ll.heldListHeadPP[m] == nullptr;
  a->verdict = whole ? 1 : 2;
  for (;;)
    pause();
}

}  // namespace
