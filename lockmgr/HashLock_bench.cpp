// Benchmark of the road of a daemon thread to a cached object: look up and
// hold, lock ro (or xw), unlock, release, on one object that stays cached;
// alone and with threads on other objects of the same table.
#include <time.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "lockmgr/LockTestEnv.h"

namespace {

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

void road(SharedHashTab* htP, StripeGroup* sgP, uint32_t k, int mode, long n)
{
  ObjKey key{{1, 2, 3, k}};
  for (long i = 0; i < n; i++) {
    CacheObj* cP = nullptr;
    htP->lookupAndHold(&cP, key, sgP, 0);
    LkObj* loP = cP->lkObjP(otAlloc);
    int got;
    loP->lock_pelor_m(cP, mode, &got, 0, 0);
    loP->unlock_pelor_m(cP, got);
    cP->cacheObjReleM();
  }
}

// A cached, valid object that keeps its owner's hold.
void cache(SharedHashTab* htP, StripeGroup* sgP, uint32_t k)
{
  CacheObj* cP = nullptr;
  htP->lookupAndHold(&cP, ObjKey{{1, 2, 3, k}}, sgP, LO_CREAT);
  cP->cached = 1;
  cP->lkObjP(otAlloc)->status = LkObj::valid;
  cP->mutex.release();
}

void uncache(SharedHashTab* htP, uint32_t k)
{
  CacheObj* cP = nullptr;
  htP->lookupAndHold(&cP, ObjKey{{1, 2, 3, k}}, nullptr, 0);
  cP->cached = 0;
  cP->holdCount--;
  cP->cacheObjReleM();
}

}  // namespace

int main()
{
  LockTestEnv env;
  if (!env.setUp())
    return 1;
  env.makeTable(0, 32, 1024);
  const long n = 2000000;
  for (uint32_t k = 0; k < 8; k++)
    cache(env.htP, env.sg(), k);
  for (int mode : {LkObj::ro, LkObj::xw}) {
    double t = now();
    road(env.htP, env.sg(), 0, mode, n);
    std::printf("daemon thread, one object, %s: %6.1f ns per look-up/lock/unlock/release\n",
                mode == LkObj::ro ? "ro" : "xw", (now() - t) / n);
  }
  for (int nThreads : {2, 4, 8}) {
    std::vector<std::thread> ts;
    double t = now();
    for (int i = 0; i < nThreads; i++)
      ts.emplace_back([&, i] { road(env.htP, env.sg(), i, LkObj::ro, n / 4); });
    for (auto& th : ts)
      th.join();
    std::printf("%d daemon threads, own objects, ro:  %6.1f ns per round per thread\n", nThreads,
                (now() - t) / (n / 4));
  }
  for (uint32_t k = 0; k < 8; k++)
    uncache(env.htP, k);
  env.tearDown();
  return 0;
}
