// The mounted map's life over the map test environment: built over the map
// file with its allocation manager object and a first report, written,
// relinquished and found clean, rebuilt after a disk change, and the online
// check's hooks set and cleared.
#include <gtest/gtest.h>

#include <memory>

#include "fs/alloc/AllocMapTestEnv.h"
#include "fs/alloc/AllocMgrTestSupport.h"
#include "fs/ll/LLAllocMap.h"

namespace {

// The -1 defaults are values that no successful callback in these tests delivers. Nothing resets
// this object between tests, so the counts checked below hold because a single test triggers
// callbacks.
struct Notified {
  int calls = 0, checker = -1, disk = -1, region = -1, subblock = -1, n = -1;
} notified;

void notify(int checker, StripeGroup*, int disk, int region, int subblock, int n)
{
  // The whole record is replaced, with only the call count carried over, so no field can remain
  // from an earlier callback.
  notified = Notified{notified.calls + 1, checker, disk, region, subblock, n};
}

class SGAllocMapInitTest : public AllocMapTestEnv {
 protected:
  std::unique_ptr<SGAllocMap> map;
  void SetUp() override
  {
    ASSERT_TRUE(setUpMap(0));
    ASSERT_EQ(formatWholeDisks(), E_OK);
    // The formatted records must reach the map file before the segments are dropped, since the
    // second map is built over that file.
    ASSERT_EQ(mapP->flush(), E_OK);
    // The map below takes the segments and the map file over.
    mapP->releaseSegments();
    mapP.reset();
    delete mapFileP;
    mapFileP = nullptr;
    sg()->almServerCond.init(&sg()->almServerMutex, cvInitializedSSI);
    almTestManager = AlmTestManager();
    // init turns E_NOTREADY from the first report into E_OK, so the constructor still succeeds.
    // Any other error would reach e.
    almTestManager.refuse = E_NOTREADY;   // the manager is not there yet
    // The constructor returns at once unless the error it is handed is already E_OK.
    Errno e = E_OK;
    map.reset(new SGAllocMap(sg(), nullptr, inodeFileP, &e));
    ASSERT_EQ(e, E_OK);
    // Borrowed: the map deletes this file object in its destructor, so TearDown clears the pointer
    // before it resets the map.
    mapFileP = map->allocFileP;
    almTestManager.refuse = E_OK;
  }
  void TearDown() override
  {
    // The map's destructor does not delete its manager object. The pointer is saved while the map
    // exists and deleted after it; map is null if SetUp stopped early.
    AllocMgrServer* sv = map != nullptr ? map->almsvP : nullptr;
    mapFileP = nullptr;
    map.reset();
    delete sv;
    tearDownMap();
  }
  Errno alloc(short disk, int n)
  {
    int reads = 0x7FFFFFFF, tries = 100;
    // The map was built with a null log, so there is no log record for an allocation to name.
    long long lsn = UNLOGGED_ALLOC_LSN;
    DiskAddr48 da;
    return map->alloc(disk, n, &da, &lsn, &reads, &tries, 1);
  }
};

TEST_F(SGAllocMapInitTest, TheMapIsBuiltOverItsFileWithAManagerObjectAndAFirstReport)
{
  EXPECT_EQ(almTestManager.calls, 1) << "the first report was sent; its 125 counts as success";
  ASSERT_NE(map->almsvP, nullptr);
  EXPECT_EQ(map->almsvP->allocMapP, map.get());
  EXPECT_EQ(map->nSegments(), 1);
  EXPECT_EQ(map->curRegion, -1);
  EXPECT_EQ(map->get_total_subblks(), int64_t(MemDisks::nDisks) * diskSectors /
                                          sg()->sgDesc.sectorsPerSubblock);
  almTestManager.offerRegion = 1;
  ASSERT_EQ(alloc(0, 4), E_OK);
  EXPECT_EQ(map->curRegion, 1);
}

TEST_F(SGAllocMapInitTest, FlushedAndRelinquishedTheMapIsClean)
{
  almTestManager.offerRegion = 2;
  ASSERT_EQ(alloc(0, 4), E_OK);
  EXPECT_FALSE(map->isClean()) << "a segment still has its contents";
  EXPECT_EQ(map->flush(), E_OK);
  // flush writes the segments but leaves their contents in memory; isClean also needs the contents
  // and tokens gone, which this step does.
  EXPECT_EQ(map->relinquishAll(), E_OK);
  EXPECT_EQ(map->segment(2, 0)->dataP, nullptr);
  EXPECT_TRUE(map->isClean());
  // The allocation survived on disk.
  int taken = 0;
  for (int sb = 0; sb < diskSectors / sg()->sgDesc.sectorsPerSubblock; sb++) {
    unsigned r;
    int p;
    // Disk numbers are one-based here, while alloc and isFreeOnDisk take the zero-based index:
    // disk 1 is index 0.
    SGAllocMap::diskSector2AllocSubblk(sb * sg()->sgDesc.sectorsPerSubblock, 1, &sg()->sgDesc, r,
                                       p);
    if (r == 2 && !isFreeOnDisk(0, sb))
      taken++;
  }
  // A lower bound, because the loop counts every subblock of region 2 that is not free, whoever
  // took it.
  EXPECT_GE(taken, 4);
}

TEST_F(SGAllocMapInitTest, AfterADiskChangeTheMapIsRebuiltAndReportsAgain)
{
  almTestManager.offerRegion = 3;
  ASSERT_EQ(alloc(0, 4), E_OK);
  ASSERT_NE(map->almsvP->headOWN, nullptr);
  int calls = almTestManager.calls;
  ASSERT_EQ(map->reInitialize(), E_OK);
  EXPECT_EQ(map->almsvP->headOWN, nullptr) << "nothing is owned after the rebuild";
  EXPECT_EQ(map->almsvP->recreateServer, 1) << "the manager's tables are to be refreshed";
  EXPECT_EQ(almTestManager.calls, calls + 1);
  EXPECT_EQ(map->segment(3, 0)->dataP, nullptr);
  ASSERT_EQ(alloc(0, 4), E_OK) << "the rebuilt map allocates";
}

TEST_F(SGAllocMapInitTest, TheOnlineCheckHooksCoverTheirRegionsOnly)
{
  // First region 3 lies above last region 2, so the loop over regions never runs.
  map->allocMapCheckBegin(4, 3, 2, notify);
  for (int r = 0; r < nRegions; r++)
    EXPECT_EQ(map->segment(r, 0)->checkRtn, nullptr) << "an empty range changes nothing";
  map->allocMapCheckBegin(4, 1, 2, notify);
  EXPECT_EQ(map->segment(0, 0)->checkRtn, nullptr);
  EXPECT_EQ(map->segment(3, 0)->checkRtn, nullptr);
  // Region 2, subblock 5 becomes a sector, which callNotifyRtn converts back to the same pair to
  // find the segment's hook.
  int sector = SGAllocMap::allocSubblk2DiskSector(2, 5, 1, &sg()->sgDesc);
  EXPECT_EQ(map->callNotifyRtn(1, sector, 3), E_OK);
  EXPECT_EQ(notified.calls, 1);
  EXPECT_EQ(notified.checker, 4);
  EXPECT_EQ(notified.region, 2);
  EXPECT_EQ(notified.subblock, 5);
  EXPECT_EQ(notified.n, 3);
  map->allocMapCheckEnd();
  EXPECT_EQ(map->segment(2, 0)->checkRtn, nullptr);
  EXPECT_EQ(map->segment(2, 0)->checkerNode, -1);
  // With no hook set the call still returns E_OK, and the count stays at 1.
  EXPECT_EQ(map->callNotifyRtn(1, sector, 3), E_OK);
  EXPECT_EQ(notified.calls, 1);
}

}  // namespace

// Frees queued for a segment's owner and not shipped yet when the disks
// change: the rebuilt map's segment keeps them queued.
TEST_F(SGAllocMapInitTest, FreesQueuedForTheOwnerOutliveTheRebuild)
{
  AllocMgrServer* sv = map->almsvP;
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(map->segment(1, 0)->alm.pushDeallocFuncshipChain(0, 10 + i, 1), E_OK);
  ASSERT_EQ(sv->nTotDeallocFuncship, 3);
  ASSERT_EQ(map->reInitialize(), E_OK);
  // init reuses the existing manager object, so its totals carry across the rebuild.
  EXPECT_EQ(map->almsvP, sv);
  EXPECT_EQ(sv->nTotDeallocFuncship, 3);
  EXPECT_EQ(sv->num_dealloc_segs, 1);
  EXPECT_EQ(map->segment(1, 0)->alm.nSegDeallocFuncship, 3);
  // The chain is emptied by hand under both mutexes, the server's first. takeChain leaves the
  // total and the list of waiting segments to its caller, hence the two calls after it.
  sg()->almServerMutex.acquire();
  map->segment(1, 0)->alm.clientMutex.acquire();
  deallocFuncshipElement out[3];
  EXPECT_EQ(map->segment(1, 0)->alm.takeChain(out), 3);
  sv->update_nTotDeallocFuncship_count(-3, 1);
  sv->rm_from_dealloc_segments(0, 1, &map->segment(1, 0)->alm);
  map->segment(1, 0)->alm.clientMutex.release();
  sg()->almServerMutex.release();
  // Subblocks 10, 11 and 12 fit in one chain block, so they come out in the order pushed, even
  // after being detached and queued again.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(out[i].subblock, 10 + i);
}
