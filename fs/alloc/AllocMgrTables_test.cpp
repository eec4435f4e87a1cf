// The allocation manager's tables over the map test environment: refused
// off the manager without locks held, built from the map on the manager
// with the spacious segments first, and refreshed after a node failure
// with the owners kept.
#include <gtest/gtest.h>

#include "fs/alloc/AllocMapTestEnv.h"
#include "fs/ll/LLAllocMap.h"
#include "fs/ll/LLTestFs.h"

namespace {

// Exercises the table life cycle on a map formatted in the test environment. Each test picks the
// node's role by setting myNodeAddr and llTestFs.mgrNode, which initServerDataStructures compares.
// It then inspects the records through ssi and through the to-try list that starts at headTT. Both
// addresses are globals, so TearDown puts them back before it takes the map down.
class AllocMgrTablesTest : public AllocMapTestEnv {
 protected:
  int32_t savedNode = myNodeAddr;
  void SetUp() override
  {
    ASSERT_TRUE(setUpMap(0));
    ASSERT_EQ(formatWholeDisks(), E_OK);
    // Ties the condition to the server mutex, because building a table broadcasts on it and
    // waiting on it has to give that mutex up.
    sg()->almServerCond.init(&sg()->almServerMutex, cvInitializedSSI);
    almsvP->allocMapP = mapP.get();
  }
  void TearDown() override
  {
    myNodeAddr = savedNode;
    llTestFs.mgrNode = -1;
    tearDownMap();
  }
  // Equal addresses make this node the manager, which the build and deallocSSI both require.
  void beManager() { myNodeAddr = llTestFs.mgrNode = 0; }
  bool anyLockHeld()
  {
    return sg()->almServerMutex.isLockedBySelf() || mapP->allocMutex.isLockedBySelf();
  }
};

TEST_F(AllocMgrTablesTest, OffTheManagerTheTablesAreRefusedWithNoLockHeld)
{
  // Node 5 asks while node 0 is the manager, so the call is refused before any table is allocated.
  // releaseLocks is 0, yet an error must still release everything.
  myNodeAddr = 5;
  llTestFs.mgrNode = 0;
  EXPECT_EQ(almsvP->initServerDataStructures(0), E_NOT_MANAGER);
  EXPECT_FALSE(anyLockHeld());
  EXPECT_EQ(almsvP->ssi.rowsP, nullptr);
}

TEST_F(AllocMgrTablesTest, TheManagerBuildsItsRecordsFromTheMap)
{
  beManager();
  ASSERT_EQ(almsvP->initServerDataStructures(0), E_OK);
  EXPECT_TRUE(anyLockHeld()) << "a success with releaseLocks 0 keeps the three locks";
  // The success above left the locks with the test, which has to give them back.
  almsvP->releaseServerLocks();
  ASSERT_EQ(almsvP->ssi.nRegions, nRegions);
  int64_t sum = 0, n = 0;
  // Walking by next from the head counts each linked record, so a broken link or a missed segment
  // shows up in n. This map has one segment per region, hence nRegions records.
  for (server_segment_info* p = almsvP->headTT; p != nullptr; p = p->next, n++) {
    EXPECT_EQ(p->state, TO_TRY);
    EXPECT_EQ(p->owner, -1);
    sum += p->dFree;
  }
  EXPECT_EQ(n, nRegions) << "every record is on the to-try list once";
  EXPECT_EQ(sum, almsvP->total_free_data_space);
  int64_t view = 0;
  for (int i = 0; i < MemDisks::nDisks; i++)
    view += almsvP->serverView[i].full + almsvP->serverView[i].sub;
  EXPECT_EQ(view, sum) << "the per-disk view sums to the records";
  EXPECT_GT(almsvP->num_spacious_segments, 0);
  EXPECT_GT(almsvP->headTT->dFree, 96) << "spacious segments come first";
}

TEST_F(AllocMgrTablesTest, ANodeFailureRefreshesTheFreeSpaceAndKeepsTheOwners)
{
  beManager();
  ASSERT_EQ(almsvP->initServerDataStructures(1), E_OK);
  server_segment_info* p = almsvP->ssi.at(0, 2);
  int32_t before = p->dFree;
  p->state = OWNED;
  p->owner = 7;
  // A false figure, so that the later comparison with the value from before proves that the map
  // was really read again.
  p->dFree = 1;
  almsvP->handleNodeFailurePhase0();
  EXPECT_EQ(almsvP->recreateServer, 1);
  ASSERT_EQ(almsvP->initServerDataStructures(1), E_OK);
  // The same address shows that the refresh reused the record and did not build a new table.
  EXPECT_EQ(almsvP->ssi.at(0, 2), p) << "the records are kept";
  EXPECT_EQ(p->dFree, before) << "the free space is read again";
  EXPECT_EQ(p->state, OWNED);
  EXPECT_EQ(p->owner, 7);
  EXPECT_EQ(almsvP->recreateServer, 0);
  EXPECT_EQ(almsvP->deallocSSI(), E_OK);
  EXPECT_EQ(almsvP->ssi.rowsP, nullptr);
  EXPECT_EQ(almsvP->lastReportSyncCount, -2);
}

TEST_F(AllocMgrTablesTest, OneRecordMovedAgainAndAgainStaysAListOfOne)
{
  server_segment_info one{0, 0, HiResTime(), 0, 0, -1, TO_TRY, -1, nullptr, nullptr};
  for (int i = 0; i < 3; i++) {
    // Alternating head and tail moves a sole member, whose links are both null. If it were taken
    // for unlisted, it would end up linked to itself.
    almsvP->MoveToListHeadTT(&one);
    almsvP->MoveToListTailTT(&one);
  }
  EXPECT_EQ(almsvP->headTT, &one);
  EXPECT_EQ(almsvP->tailTT, &one);
  EXPECT_EQ(one.next, nullptr);
  EXPECT_EQ(one.prev, nullptr);
  // Taking out the sole member must clear both ends, which would otherwise still point at this
  // local record after the test.
  almsvP->RemoveFromListTT(&one);
  EXPECT_EQ(almsvP->headTT, nullptr);
  EXPECT_EQ(almsvP->tailTT, nullptr);
}

}  // namespace
