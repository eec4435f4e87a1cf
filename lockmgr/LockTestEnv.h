// A private stand-in for the shared segment with its unpinned pool, and
// one table of class Alloc whose objects carry one lock object of type
// Alloc, for the lock layer's tests and benchmark.  The table's fetch makes
// the content valid and takes the wanted mode, as an owner's fetch does.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <new>
#include <cstdlib>
#include <cstring>

#include "karvd/ConfigSettings.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/SharedSeg.h"

struct TestObj : CacheObj {
  LkObj lk;
  TestObj() : CacheObj(47), lk(this, otAlloc) {}
};

inline std::atomic<int> testObjsLive{0};
inline std::atomic<int> testFetches{0};
inline Errno testFetchResult = E_OK;

inline CacheObj* testNewEntry(SharedHashTab*)
{
  testObjsLive++;
  return new TestObj;
}
inline void testDeleteEntry(SharedHashTab*, CacheObj* cP)
{
  testObjsLive--;
  delete static_cast<TestObj*>(cP);
}
inline Errno testFetch(SharedHashTab*, CacheObj* cP, unsigned short otype, int mode, int flags,
                       void*, int)
{
  testFetches++;
  if (testFetchResult)
    return testFetchResult;
  LkObj* loP = cP->lkObjP(otype);
  cP->mutex.acquire();
  loP->status = LkObj::valid;
  Errno e = E_OK;
  if (mode != LkObj::nl)
    e = loP->lock_pelor_m(cP, mode, nullptr, flags, 0);
  cP->mutex.release();
  return e;
}
inline const SharedHashTabOps testOps = {testFetch, nullptr, testNewEntry, testDeleteEntry, nullptr};

// The same objects in the shared segment's unpinned pool, where a kernel
// module reaches them.
inline CacheObj* sharedNewEntry(SharedHashTab*)
{
  void* p = shAlloc(sizeof(TestObj), 1, 0, nullptr, "test object");
  if (p == nullptr)
    return nullptr;
  testObjsLive++;
  return new (p) TestObj;
}
inline void sharedDeleteEntry(SharedHashTab*, CacheObj* cP)
{
  testObjsLive--;
  static_cast<TestObj*>(cP)->~TestObj();
  shFree(cP, 0);
}
inline const SharedHashTabOps sharedOps = {testFetch, nullptr, sharedNewEntry, sharedDeleteEntry,
                                           nullptr};

// Registers the one lock-object type of the test objects.
inline void registerTestType()
{
  clearObjTab();
  TestObj probe;
  SharedHashTab::registerObjType(ocAlloc, otAlloc, (int)((char*)&probe.lk - (char*)&probe), 0);
  ObjTypeCallbackTab[otAlloc].token_revoke = nullptr;
}


struct LockTestEnv {
  static constexpr long RangeLen = 4L << 20;
  char* range = nullptr;
  SharedSeg* seg = nullptr;
  ContigStoragePoolAllocator alloc;
  SharedHashTab* htP = nullptr;
  StripeGroup sgStandIn{};

  bool setUp()
  {
    range = (char*)mmap(nullptr, RangeLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (range == MAP_FAILED)
      return false;
    seg = (SharedSeg*)std::calloc(1, sizeof(SharedSeg));
    alloc.initContigPool(range, RangeLen, 0);
    seg->unpinnedMallocPool.initPool(2, &alloc, 131072);
    seg->ready = 1;
    SharedSegmentBase = seg;
    registerTestType();
    testFetchResult = E_OK;
    testFetches = 0;
    return true;
  }
  void makeTable(int needToken, int maxFree = 32, int nBuckets = 64)
  {
    multiNode = needToken;
    htP = new SharedHashTab(&testOps, ocAlloc, needToken, nBuckets, maxFree, 0);
  }
  void tearDown()
  {
    if (htP) {
      htP->destroy();
      delete htP;
      htP = nullptr;
    }
    SharedSegmentBase = nullptr;
    std::free(seg);
    munmap(range, RangeLen);
    multiNode = 1;
  }
  StripeGroup* sg() { return &sgStandIn; }
};
