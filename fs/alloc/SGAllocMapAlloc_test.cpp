// The mounted map's allocation search over the map test environment: a
// sweep of the disk's regions, the owned list that serves afterwards, the
// manager's offers, and the callers' limits of reads and tries.
#include <gtest/gtest.h>

#include "fs/alloc/AllocMapTestEnv.h"
#include "fs/alloc/AllocMgrTestSupport.h"
#include "fs/ll/LLAllocMap.h"

namespace {

// The manager answers each report with its canned reply.
AlmTestManager& manager = almTestManager;

class SGAllocMapAllocTest : public AllocMapTestEnv, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override
  {
    manager = AlmTestManager();
    ASSERT_TRUE(setUpMap(GetParam()));
    ASSERT_EQ(formatWholeDisks(), E_OK);
  }
  void TearDown() override { tearDownMap(); }

  struct Got {
    Errno e;
    DiskAddr48 da;
    int region;
  };
  Got alloc(short disk, int n, int reads = 0x7FFFFFFF, int tries = 100, unsigned isData = 1)
  {
    long long lsn = UNLOGGED_ALLOC_LSN;
    Got g{E_OK, DiskAddr48(), -1};
    g.e = mapP->alloc(disk, n, &g.da, &lsn, &reads, &tries, isData);
    if (g.e == E_OK) {
      unsigned r;
      int p;
      SGAllocMap::diskSector2AllocSubblk((int)g.da.getSector(), (short)g.da.getDiskNum(),
                                         &sg()->sgDesc, r, p);
      g.region = (int)r;
    }
    return g;
  }
  int total(AllocMgrServer::Stat s) const { return almsvP->statTotal[s]; }
  // Takes every free subblock of the disk in region r's segment.
  void fillRegion(int r, short disk)
  {
    AllocSegment* seg = mapP->segment(r, 0);
    int p = 0;
    for (int i = 0; p != -1 && i <= bitsPerRegion; i++) {
      long long lsn = UNLOGGED_ALLOC_LSN;
      ASSERT_EQ(seg->alloc(disk, 1, &p, &lsn, nullptr), E_OK);
    }
    ASSERT_EQ(p, -1);
  }
};

TEST_P(SGAllocMapAllocTest, TheFirstRunSweepsTheDiskAndTheOwnedSegmentServesTheNext)
{
  Got a = alloc(0, 8);
  ASSERT_EQ(a.e, E_OK);
  EXPECT_EQ(a.da.getDiskNum(), 1);
  EXPECT_EQ(mapP->curRegion, a.region);
  EXPECT_EQ(manager.calls, 1);
  EXPECT_EQ(manager.requestWord(almmsg::hWantSegment), 1);
  EXPECT_EQ(manager.requestWord(almmsg::hForData), 1);
  EXPECT_EQ(manager.requestWord(almmsg::hSegIndex), 0);
  EXPECT_EQ(total(AllocMgrServer::statDesperateOk), 1);

  // The segment read for it is now this node's, at the head of the list.
  ASSERT_NE(almsvP->headOWN, nullptr);
  EXPECT_EQ(almsvP->headOWN->segP->regNo, a.region);
  EXPECT_EQ(almsvP->headOWN->state, OWNED);
  EXPECT_TRUE(almsvP->IsInOwnedList(a.region, 0));

  Got b = alloc(0, 8);
  ASSERT_EQ(b.e, E_OK);
  EXPECT_EQ(b.region, a.region);
  EXPECT_NE(b.da.getSector(), a.da.getSector());
  EXPECT_EQ(total(AllocMgrServer::statOwnedOk), 1);
  EXPECT_EQ(manager.calls, 1);
  // The client record follows both runs and is due for the next report.
  EXPECT_EQ(almsvP->modAllocSegsCount, 1);
  EXPECT_GE(almsvP->headOWN->dFree, 0);
}

TEST_P(SGAllocMapAllocTest, TheManagersOfferIsTriedAndBecomesOwned)
{
  manager.offerRegion = 2;
  Got a = alloc(1, 4, 0x7FFFFFFF, 100, 0);
  ASSERT_EQ(a.e, E_OK);
  EXPECT_EQ(a.region, 2);
  EXPECT_EQ(manager.requestWord(almmsg::hWantSegment), 1);
  EXPECT_EQ(manager.requestWord(almmsg::hForData), 0) << "metadata asked for";
  EXPECT_EQ(total(AllocMgrServer::statServerOk), 1);
  // Owned now, so the offer is spent.
  EXPECT_EQ(almsvP->currentSeg.r, -1);
  EXPECT_TRUE(almsvP->IsInOwnedList(2, 0));
}

TEST_P(SGAllocMapAllocTest, RefusedSearches)
{
  sg()->sgDesc.diskDataPP[2]->allocSegNum = -1;
  Got noArea = alloc(2, 1);
  EXPECT_EQ(noArea.e, E_NOSPC);
  EXPECT_EQ(noArea.da, *DiskAddr48::invalidDiskAddrP);
  EXPECT_EQ(total(AllocMgrServer::statNoSpace), 1);

  // No try left and nothing owned: 252, and the manager is not asked.
  Got noTries = alloc(0, 1, 0x7FFFFFFF, 0);
  EXPECT_EQ(noTries.e, E_REGION_BUDGET);
  EXPECT_EQ(noTries.da, *DiskAddr48::invalidDiskAddrP);
  EXPECT_EQ(manager.calls, 0);
}

TEST_P(SGAllocMapAllocTest, OwnedOnlyModeEndsAtTheFirstOwnedFailure)
{
  Got a = alloc(0, 1);
  ASSERT_EQ(a.e, E_OK);
  // Full on disk, though the client record still counts free space.
  fillRegion(a.region, 0);
  almsvP->headOWN->dFree = bitsPerRegion;
  int calls = manager.calls;
  Got b = alloc(0, 1, 0, -1);
  EXPECT_EQ(b.e, E_REGION_BUDGET);
  EXPECT_EQ(total(AllocMgrServer::statOwnedFail), 1);
  EXPECT_EQ(manager.calls, calls);
}

TEST_P(SGAllocMapAllocTest, AFullDiskGivesNoSpaceAndTheSweepIsShortWhenAlmostFull)
{
  for (int r = 0; r < nRegions; r++)
    fillRegion(r, 0);
  int reads = 0x7FFFFFFF, tries = 100;
  long long lsn = UNLOGGED_ALLOC_LSN;
  DiskAddr48 da;
  EXPECT_EQ(mapP->alloc(0, 1, &da, &lsn, &reads, &tries, 1), E_NOSPC);
  EXPECT_EQ(da, *DiskAddr48::invalidDiskAddrP);
  EXPECT_EQ(total(AllocMgrServer::statNoSpace), 1);
  // The free-space view here has nothing, so the disk counts as almost
  // full: one request to the manager, then three quarters of the regions
  // (all owned by now, so skipped without a read).
  ASSERT_EQ(mapP->isDiskAlmostFull(0), 1);
  EXPECT_EQ(100 - tries, 1 + 3);
}

TEST_P(SGAllocMapAllocTest, AServingOwnedSegmentWithAFullBlockFreeMovesToTheHead)
{
  manager.offerRegion = 1;
  ASSERT_EQ(alloc(0, 1).region, 1);
  manager.offerRegion = 3;
  fillRegion(1, 0);   // region 1 cannot serve, so region 3 is offered
  ASSERT_EQ(alloc(0, 1).region, 3);
  ASSERT_EQ(almsvP->headOWN->segP->regNo, 3);
  // Region 1 gets a full block back and serves from behind the head.
  AllocSegment* seg1 = mapP->segment(1, 0);
  int first = SGAllocMap::allocSubblk2DiskSector(1, 64, 1, &sg()->sgDesc);
  ASSERT_EQ(seg1->access(LkObj::xw, 1, 1, nullptr, 0), E_OK);
  Errno e = seg1->markSectorRange(0, first, 32, 1);
  seg1->unlock(LkObj::xw);
  ASSERT_EQ(e, E_OK);
  seg1->alm.csi.dFree = 64;
  seg1->alm.csi.tryForData = 1;
  mapP->segment(3, 0)->alm.csi.dFree = 0;
  ASSERT_EQ(alloc(0, 1).region, 1);
  EXPECT_EQ(almsvP->headOWN->segP->regNo, 1);
}

// A page pool that keeps one segment's contents: every read of the map takes
// the buffers of the others, for the first readLimit reads.
struct OneSegmentPool {
  static inline SGAllocMap* mapP = nullptr;
  static inline int reads = 0;
  static constexpr int readLimit = 200;   // ends an endless search all the same

  static Errno readRep(StripeGroup* sg, const RepDiskAddr& rda, int n, Buffer& buf, int pri,
                       int off, int dataFile, long long block, BlockValidator v, void* arg)
  {
    if (++reads <= readLimit) {
      for (int r = 0; r < mapP->nRegions(); r++) {
        AllocSegment* seg = mapP->segment(r, 0);
        if (seg->dataP != nullptr && seg->dataP->bufP != &buf)
          StealAllocSegmentBufferCallback(seg->dataP->bufP, seg, 0, 1, nullptr);
      }
    }
    return AllocMapTestEnv::readRep(sg, rda, n, buf, pri, off, dataFile, block, v, arg);
  }
};

TEST_P(SGAllocMapAllocTest, OwnedSegmentsThatCannotServeAreReadOncePerSearch)
{
  // Regions 0-2 are owned with full blocks free on disks 0 and 2 only.
  for (int r = 0; r < 3; r++)
    fillRegion(r, 1);
  ASSERT_EQ(almsvP->headOWN->segP->regNo, 2);
  manager.offerRegion = 3;
  OneSegmentPool::mapP = mapP.get();
  OneSegmentPool::reads = 0;
  llDiskIO.readRep = OneSegmentPool::readRep;
  for (int r = 0; r < 3; r++) {
    AllocSegment* seg = mapP->segment(r, 0);
    ASSERT_EQ(StealAllocSegmentBufferCallback(seg->dataP->bufP, seg, 0, 1, nullptr), E_OK);
  }
  int readsBefore = mapP->nReads;
  Got g = alloc(1, 32);
  llDiskIO.readRep = AllocMapTestEnv::readRep;
  EXPECT_LT(OneSegmentPool::reads, OneSegmentPool::readLimit) << "the search read on and on";
  ASSERT_EQ(g.e, E_OK);
  EXPECT_EQ(g.region, 3);
  EXPECT_EQ(g.da.getDiskNum(), 2);
  EXPECT_EQ(mapP->nReads - readsBefore, nRegions);
}

INSTANTIATE_TEST_SUITE_P(MapTypes, SGAllocMapAllocTest, testing::Values(0, 1));

}  // namespace
