// Revoke tables: the queue states and the start of revoke workers, which
// are bounded by 20 in all but never leave a table with work and no worker.
#include <gtest/gtest.h>

#include <vector>

#include "lockmgr/LockTestFixture.h"
#include "lockmgr/RevokeTab.h"
#include "tasking/SharedSeg.h"

namespace {

int started = 0;
bool startOk = true;
bool countingStarter(RevokeTab*, void (*)(void*))
{
  if (!startOk) return false;
  started++;
  return true;
}

struct RevokeTabTest : LockTest {
  std::vector<RevokeRequest*> reqs;
  void SetUp() override
  {
    LockTest::SetUp();
    makeTable(1);
    RevokeTab::starter = countingStarter;
    RevokeTab::nRevokeWorkersTotal = 0;
    started = 0;
    startOk = true;
  }
  void TearDown() override
  {
    for (RevokeRequest* r : reqs) delete r;
    RevokeTab::nRevokeWorkersTotal = 0;
    LockTest::TearDown();
  }
  RevokeRequest* queue(RevokeTab* rtP)
  {
    RevokeRequest* r = new RevokeRequest;
    *r = RevokeRequest{};
    r->state = rrNew;
    reqs.push_back(r);
    RevokeTab::disposeRevokeRequest(rtP, r, rrNew);
    return r;
  }
};

TEST_F(RevokeTabTest, QueueStatesKeepTheCounts)
{
  RevokeTab* rtP = RevokeTab::of(otAlloc);
  ASSERT_NE(rtP, nullptr);
  RevokeRequest* r = queue(rtP);
  EXPECT_EQ(rtP->nRevokePending, 1);
  EXPECT_EQ(rtP->nRevokeReady, 1);
  EXPECT_EQ(rtP->readyHeadP, r);
  // A worker takes it, it parks, a release hands it back as ready.
  rtP->readyHeadP = rtP->readyTailP = nullptr;
  rtP->nRevokeReady--;
  rtP->nRevokeProcessing++;
  r->state = rrProcessing;
  RevokeTab::disposeRevokeRequest(rtP, r, rrLockWait);
  EXPECT_EQ(rtP->nRevokeWaiting, 1);
  EXPECT_EQ(rtP->readyHeadP, nullptr);
  RevokeTab::disposeRevokeRequest(rtP, r, rrUnlocked);
  EXPECT_EQ(rtP->nRevokeReady, 1);
  EXPECT_EQ(rtP->nRevokeWaiting, 0);
  EXPECT_EQ(r->state, rrUnlocked);
  EXPECT_EQ(rtP->readyHeadP, r);
}

TEST_F(RevokeTabTest, AtMostTwentyWorkersYetNoTableLeftWithoutOne)
{
  RevokeTab* rtP = RevokeTab::of(otAlloc);
  for (int i = 0; i < 30; i++) queue(rtP);
  rtP->startRevokeWorker();
  EXPECT_EQ(started, 20);
  EXPECT_EQ(RevokeTab::nRevokeWorkersTotal, 20);
  // Another type's table with work but no worker still gets one.
  RevokeTab* otherP = new RevokeTab(htP, otInode);
  queue(otherP);
  otherP->startRevokeWorker();
  EXPECT_EQ(otherP->nRevokeWorkers, 1);
  EXPECT_EQ(RevokeTab::nRevokeWorkersTotal, 21);
  // A start that fails while workers run is given up at once: they drain
  // the queue (the revoke mutex is not held in a retry loop).
  RevokeTab::nRevokeWorkersTotal = 5;
  rtP->nRevokeWorkers = 5;
  startOk = false;
  rtP->startRevokeWorker();
  EXPECT_EQ(rtP->nRevokeWorkers, 5);
  EXPECT_EQ(RevokeTab::nRevokeWorkersTotal, 5);
  delete otherP;
}

}  // namespace
