// Benchmark of the road of a host thread acting as a kernel thread to a
// cached object of the daemon's table: the kernel's look-up and hold, a
// lock mode taken in place, unlock, release; alone and with other host
// threads on other objects of the same table.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "platform/host/Host.h"

extern "C" int init_module();
extern "C" void cleanup_module();

namespace {

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

struct KObj : CacheObj {
  LkObj lk;
  KObj() : CacheObj(47), lk(this, otAlloc) {}
};

alignas(SharedHashTab) char tabSpace[sizeof(SharedHashTab)];
BaseCacheObj* buckets[1024];
int sgStandIn;

// The table as the daemon lays it out, its free list holding n objects.
SharedHashTab* makeTable(int n)
{
  SharedHashTab* htP = (SharedHashTab*)tabSpace;
  htP->obj_class = ocAlloc;
  htP->htMutex.init(45);
  htP->htCond.init(&htP->htMutex, 13);
  htP->nbuckets = 1024;
  htP->buckets = buckets;
  htP->maxFree = n;
  for (int i = 0; i < nLruLists; i++) {
    htP->lruListHead[i].setClassByte(ocAlloc, i);
    htP->lruListHead[i].lruNextP = htP->lruListHead[i].lruPrevP = &htP->lruListHead[i];
  }
  for (int i = 0; i < n; i++) {
    KObj* o = new KObj;
    o->setClassByte(ocAlloc, lruNoList);
    htP->pushFree(o);
  }
  return htP;
}

void road(SharedHashTab* htP, uint32_t k, int mode, long n)
{
  ObjKey key{{1, 2, 3, k}};
  for (long i = 0; i < n; i++) {
    CacheObj* cP = nullptr;
    htP->lookupAndHold(&cP, key, nullptr, 0);
    LkObj* loP = cP->lkObjP(otAlloc);
    loP->lock_vfs_m(cP, mode, 0);
    loP->unlock_vfs_m(cP, mode);
    cP->cacheObjReleM();
  }
}

}  // namespace

int main()
{
  std::string path = "/tmp/karv-klock-bench-" + std::to_string(getpid()) + ".qd";
  host::setDevicePath(path);
  if (init_module() != 0)
    return 1;
  kxThreadInitOrTerm(0);
  KObj probe;
  initObjTab(ocAlloc, otAlloc, (int)((char*)&probe.lk - (char*)&probe), 0);
  SharedHashTab* htP = makeTable(8);
  for (uint32_t k = 0; k < 8; k++) {   // cached and valid, with the owner's hold
    CacheObj* cP = nullptr;
    htP->lookupAndHold(&cP, ObjKey{{1, 2, 3, k}}, (StripeGroup*)&sgStandIn, 0);
    cP->cached = 1;
    cP->lkObjP(otAlloc)->status = LkObj::valid;
    cP->mutex.release();
  }
  const long n = 2000000;
  for (int mode : {LkObj::ro, LkObj::xw}) {
    double t = now();
    road(htP, 0, mode, n);
    std::printf("host thread, one object, %s: %6.1f ns per look-up/lock/unlock/release\n",
                mode == LkObj::ro ? "ro" : "xw", (now() - t) / n);
  }
  for (int nThreads : {2, 4, 8}) {
    std::vector<std::thread> ts;
    double t = now();
    for (int i = 0; i < nThreads; i++)
      ts.emplace_back([&, i] { road(htP, i, LkObj::ro, n / 4); });
    for (auto& th : ts)
      th.join();
    std::printf("%d host threads, own objects, ro:  %6.1f ns per round per thread\n", nThreads,
                (now() - t) / (n / 4));
  }
  cleanup_module();
  unlink(path.c_str());
  return 0;
}
