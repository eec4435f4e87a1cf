// Look-up with hold, holds and the last release: creation, reuse of free
// objects up to the table's limit, and the kernel's four requests.
#include <thread>
#include <vector>

#include "lockmgr/HashRequestParms.h"
#include "lockmgr/LockTestFixture.h"
#include "pagemgr/PoolTestFixture.h"   // capturedDump

namespace {

using HashTest = LockTest;

TEST_F(HashTest, LookupCreatesAHeldObjectThatIsNotCached)
{
  makeTable(0);
  CacheObj* cP = nullptr;
  EXPECT_EQ(htP->lookupAndHold(&cP, key(7), sg(), 0), E_NOENT);
  EXPECT_EQ(cP, nullptr);

  ASSERT_EQ(htP->lookupAndHold(&cP, key(7), sg(), LO_CREAT), E_OK);
  EXPECT_TRUE(cP->mutex.isLockedBySelf());
  EXPECT_EQ(cP->holdCount, 1);
  EXPECT_FALSE(cP->cached);
  EXPECT_EQ(cP->getObjClass(), ocAlloc);
  EXPECT_EQ(cP->getObjList(), 0);
  EXPECT_EQ(cP->sgP, sg());
  LkObj* loP = cP->lkObjP(otAlloc);
  EXPECT_EQ(loP->status, LkObj::invalid);
  EXPECT_EQ(loP->eff_token_mode, LkObj::xw);   // no tokens: everything is local
  EXPECT_EQ(loP->ctSeqNum, 0);
  cP->mutex.release();

  // Present but not cached: without LO_CREAT it is not found and untouched.
  CacheObj* again = nullptr;
  EXPECT_EQ(htP->lookupAndHold(&again, key(7), nullptr, 0), E_NOENT);
  EXPECT_EQ(cP->holdCount, 1);
  // Cached: found, held once more, moved to the new end of list 0.
  cP->cached = 1;
  TestObj* eight = hold(8);
  ASSERT_EQ(htP->lookupAndHold(&again, key(7), nullptr, 0), E_OK);
  EXPECT_EQ(again, cP);
  EXPECT_EQ(cP->holdCount, 2);
  EXPECT_EQ(htP->lruListHead[0].lruPrevP, cP);
  cP->mutex.release();
  cP->cached = 0;
  release(cP);
  release(cP);
  release(eight);
  EXPECT_EQ(htP->nRegularInUse, 0);
}

TEST_F(HashTest, TokenTablesStartLockObjectsWithoutATokenAtTheHighestSequenceNumber)
{
  makeTable(1);
  EXPECT_EQ(htP->need_token, 1);
  htP->maxAcqSeqNo = 41;
  TestObj* o = hold(1);
  EXPECT_EQ(o->lk.eff_token_mode, LkObj::nl);
  EXPECT_EQ(o->lk.ctSeqNum, 41);
  release(o);
}

TEST_F(HashTest, LastReleaseRecyclesUpToTheLimitAndLookupReusesFreeObjects)
{
  makeTable(0, /*maxFree*/ 2);
  TestObj* o[4];
  for (int i = 0; i < 4; i++)
    o[i] = hold(i);
  EXPECT_EQ(htP->nRegularInUse, 4);
  for (TestObj* p : o)
    release(p);
  EXPECT_EQ(htP->nRegularInUse, 0);
  EXPECT_EQ(htP->nRegularFree, 2);
  EXPECT_EQ(htP->stats[hsDestroyed], 2u);
  EXPECT_EQ(testObjsLive.load(), 2);
  EXPECT_EQ(htP->lruCount[0], 0);

  uint32_t created = htP->stats[hsCreated], reused = htP->stats[hsReused];
  TestObj* r = hold(9);
  EXPECT_EQ(htP->stats[hsReused], reused + 1);
  EXPECT_EQ(htP->stats[hsCreated], created);
  EXPECT_EQ(r->lk.status, LkObj::invalid);
  release(r);
}

TEST_F(HashTest, TwoThreadsCreatingOneKeyGetOneObject)
{
  makeTable(0, 4);
  CacheObj* got[2] = {};
  std::thread a([&] { got[0] = hold(5); });
  std::thread b([&] { got[1] = hold(5); });
  a.join();
  b.join();
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->holdCount, 2);
  EXPECT_EQ(htP->nRegularInUse, 1);
  release(got[0]);
  release(got[1]);
  EXPECT_EQ(htP->nRegularInUse, 0);
}

TEST_F(HashTest, KernelRequestsLookupFetchWithALockAndRelease)
{
  makeTable(0);
  MBHashLookupParms lk{};
  lk.sgP = sg();
  lk.obj_class = ocAlloc;
  lk.key = key(3);
  HandleMBHashLookup(&lk);
  ASSERT_EQ(lk.result, E_OK);
  CacheObj* cP = lk.cP;
  ASSERT_NE(cP, nullptr);
  EXPECT_FALSE(cP->mutex.isLocked());
  EXPECT_EQ(cP->holdCount, 1);
  LkObj* loP = cP->lkObjP(otAlloc);

  MBHashFetchParms f{};
  f.cP = cP;
  f.obj_type = otAlloc;
  f.lockMode = LkObj::nl;   // fetch only
  HandleMBHashFetch(&f);
  EXPECT_EQ(f.result, E_OK);
  EXPECT_EQ(loP->status, LkObj::valid);
  EXPECT_EQ(loP->lock_state, 0u);
  EXPECT_EQ(cP->holdCount, 1);

  f.lockMode = LkObj::xw;   // the lock goes to kernel thread 17, with its hold
  f.kernelTid = 17;
  HandleMBHashFetch(&f);
  EXPECT_EQ(f.result, E_OK);
  EXPECT_EQ(loP->lock_state, lsXwLock);
  EXPECT_EQ(loP->writer, 17);
  EXPECT_EQ(loP->lock_flags & lfDaemonWriter, 0);
  EXPECT_EQ(cP->holdCount, 2);

  testFetchResult = E_NOMEM;   // a failed fetch hands nothing over
  HandleMBHashFetch(&f);
  EXPECT_EQ(f.result, E_NOMEM);
  EXPECT_EQ(cP->holdCount, 2);
  testFetchResult = E_OK;

  MBHashFetchParms t = f;
  HandleMBHashAcquireToken(&t);
  EXPECT_EQ(t.result, 38);

  // The kernel thread gives its lock back (as its unlock would), then the
  // last hold through the release request recycles the object.
  loP->lock_state = 0;
  loP->writer = -1;
  cP->holdCount--;
  MBHashReleaseParms r{cP};
  HandleMBHashRelease(&r);
  EXPECT_EQ(htP->nRegularInUse, 0);
  EXPECT_EQ(htP->nRegularFree, 1);

  seg->ready = 0;
  HandleMBHashLookup(&lk);
  EXPECT_EQ(lk.result, 116);
  // The ready sequence serves the kernel already: a mount kept over a
  // restart is bound again there and looks its root up.
  seg->starting = 1;
  HandleMBHashLookup(&lk);
  EXPECT_EQ(lk.result, E_OK);
  seg->starting = 0;
  MBHashReleaseParms again{lk.cP};
  HandleMBHashRelease(&again);
}

TEST_F(HashTest, LookupOfAClassWithoutATableIsRefused)
{
  makeTable(0);
  for (int oclass : {0, 1, 7, 8, 200}) {
    MBHashLookupParms lk{};
    lk.sgP = sg();
    lk.obj_class = (uint16_t)oclass;
    lk.key = key(1);
    HandleMBHashLookup(&lk);
    EXPECT_EQ(lk.result, E_INVAL) << oclass;
    EXPECT_EQ(lk.cP, nullptr);
  }
}

TEST_F(HashTest, UnmountCheckCountsWhatRemains)
{
  makeTable(0);
  EXPECT_EQ(htP->verifyAllGone(sg()), E_OK);
  TestObj* o = hold(2);
  EXPECT_EQ(htP->verifyAllGone(sg()), E_BUSY);
  EXPECT_EQ(htP->verifyAllGone(nullptr), E_OK);
  release(o);
}

}  // namespace

namespace {

TEST_F(HashTest, DumpsByClassAndName)
{
  makeTable(0);
  TestObj* o = hold(3);
  std::string all = capturedDump([] { SharedHashTab::shtDump("Alloc", 0, 2); });
  EXPECT_NE(all.find("\nSharedHashTab for object class 4 'Alloc':\n"), std::string::npos);
  EXPECT_NE(all.find("  total no of regular objects 1 = 1 inUse + 0 free (max free 32)\n"),
            std::string::npos);
  EXPECT_NE(all.find(" key 00000001:00000002:00000003:00000003, addr"), std::string::npos);
  EXPECT_NE(all.find("lock state [ (no locks) ] x [] flags [ ]"), std::string::npos);
  o->cached = 1;   // detail 1 leaves cached objects out
  std::string some = capturedDump([] { SharedHashTab::shtDump((unsigned short)4, 0, 1); });
  EXPECT_EQ(some.find("hash bucket"), std::string::npos);
  o->cached = 0;
  EXPECT_EQ(capturedDump([] { SharedHashTab::shtDump("Nothing", 0, 2); }),
            "Unknown object class 'Nothing'\n");
  release(o);
}

}  // namespace

TEST_F(HashTest, HasCompactedSeesOnlyCompactedObjectsOfTheFileSystem)
{
  makeTable(0);
  TestObj* o = hold(4);
  EXPECT_FALSE(htP->hasCompacted(sg()));   // a full object does not count
  BaseCacheObj c{};
  c.key = key(5);
  c.cacheObjFlags = cofCompacted;
  c.sgP = sg();
  htP->htMutex.acquire();
  BaseCacheObj** headP = &htP->buckets[c.key.bucketOf(htP->nbuckets)];
  c.hashNextP = *headP;
  *headP = &c;
  htP->htMutex.release();
  EXPECT_TRUE(htP->hasCompacted(sg()));
  EXPECT_FALSE(htP->hasCompacted(nullptr));
  htP->htMutex.acquire();
  *headP = c.hashNextP;
  htP->htMutex.release();
  release(o);
}
