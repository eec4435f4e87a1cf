// Concurrent holds, locks, releases and look-ups on a few keys: the table
// and object mutexes are taken in their order, so nothing deadlocks, and
// every object ends on the free list or destroyed, none lost.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "lockmgr/LockTestFixture.h"

namespace {

using StressTest = LockTest;

constexpr int nKeys = 12;
constexpr int nThreads = 8;
constexpr int nRounds = 20000;

void oneRound(SharedHashTab* htP, StripeGroup* sgP, std::mt19937& rng)
{
  unsigned r = rng();
  ObjKey k{{1, 2, 3, r % nKeys}};
  CacheObj* cP = nullptr;
  if ((r >> 8) % 5 == 0) {   // a look-up of cached objects only
    if (htP->lookupAndHold(&cP, k, nullptr, 0) == E_OK)
      cP->cacheObjReleM();
    return;
  }
  ASSERT_EQ(htP->lookupAndHold(&cP, k, sgP, LO_CREAT), E_OK);
  // The owner's own hold comes and goes with the cached flag.
  if (!cP->cached && (r >> 12) % 4 == 0) {
    cP->cached = 1;
    cP->holdCount++;
  } else if (cP->cached && (r >> 12) % 4 == 1) {
    cP->cached = 0;
    cP->holdCount--;
  }
  LkObj* loP = cP->lkObjP(otAlloc);
  loP->status = LkObj::valid;
  int mode = ((r >> 16) % 3 == 0) ? LkObj::xw : LkObj::ro;
  int got = -1;
  ASSERT_EQ(loP->lock_pelor_m(cP, mode, &got, LF_HONOURRESERVE, 0), E_OK);
  cP->mutex.release();
  loP->unlock_pelor(cP, got);
  cP->mutex.acquire();
  cP->cacheObjReleM();
}

TEST_F(StressTest, ConcurrentHoldsReleasesAndLookupsLoseNothing)
{
  makeTable(0, /*maxFree*/ 3, /*buckets*/ 5);
  std::atomic<long> done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < nThreads; t++)
    ts.emplace_back([&, t] {
      std::mt19937 rng(t * 7919 + 1);
      for (int i = 0; i < nRounds; i++) {
        oneRound(htP, sg(), rng);
        done++;
      }
    });
  long last = -1;
  for (int quiet = 0; done < (long)nThreads * nRounds;) {
    usleep(100000);
    quiet = (done == last) ? quiet + 1 : 0;
    last = done;
    if (quiet > 100) {   // ten seconds without a step: a deadlock
      std::fprintf(stderr, "no progress after %ld rounds\n", last);
      std::abort();
    }
  }
  for (auto& t : ts)
    t.join();

  // Clear what the owners left cached; every object then leaves the table.
  for (uint32_t k = 0; k < nKeys; k++) {
    CacheObj* cP = nullptr;
    if (htP->lookupAndHold(&cP, ObjKey{{1, 2, 3, k}}, nullptr, 0) != E_OK)
      continue;
    EXPECT_TRUE(cP->cached);
    EXPECT_EQ(cP->holdCount, 2);
    EXPECT_EQ(cP->lkObjP(otAlloc)->lock_state, 0u);
    cP->cached = 0;
    cP->holdCount--;
    cP->cacheObjReleM();
  }
  EXPECT_EQ(htP->nRegularInUse, 0);
  EXPECT_EQ(htP->lruCount[0], 0);
  EXPECT_EQ(htP->nRegularFree, testObjsLive.load());
  EXPECT_EQ(htP->stats[hsCreated] - htP->stats[hsDestroyed], (uint32_t)testObjsLive.load());
  EXPECT_EQ(htP->stats[hsInserts], htP->stats[hsRemoves]);
  for (int b = 0; b < htP->nbuckets; b++)
    EXPECT_EQ(htP->buckets[b], nullptr);
}

}  // namespace
