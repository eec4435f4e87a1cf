// The quota client's local side: charges within the share held, their
// confirmation and cancellation, credits, what is not counted, and the
// answers to the manager's revokes, usage queries and quota on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fs/meta/FileLifeTestEnv.h"
#include "fs/quota/QuotaClient.h"

namespace {

class QuotaClientLocal : public FileLifeTestEnv {
 protected:
  QuotaClient* c = nullptr;
  void SetUp() override
  {
    setUpLife();
    Errno e = E_OK;
    c = new QuotaClient(sg(), &e);
    ASSERT_EQ(e, E_OK);
    c->quotaInstalled[0] = 1;
  }
  void TearDown() override
  {
    delete c;
    tearDownLife();
  }
  QuotaEntry* share(uint32_t id, int64_t blocks, int32_t inodes)
  {
    Errno err = E_OK;
    QuotaEntry* e = c->entryTable[0]->findInsertAndHold((int)id, &err, nullptr);
    e->blockHardLimit = blocks;
    e->inodeHardLimit = inodes;
    return e;
  }
};

TEST_F(QuotaClientLocal, ChargesWithinTheShareAreReservedThenConfirmedOrCancelled)
{
  QuotaEntry* e = share(1001, 1000, 50);
  ASSERT_EQ(c->GetLocalQuota(1001, 0, 100, 1, 20, 0), E_OK);
  EXPECT_EQ(e->blockNA, 100);
  EXPECT_EQ(e->inodeNA, 1);
  ASSERT_EQ(c->FixLocalQuota(1001, 0, 100, 1, 1), E_OK);
  EXPECT_EQ(e->blockNA, 0);
  EXPECT_EQ(e->blockUsage, 100);
  EXPECT_EQ(e->blockHardLimit, 900) << "the charged part leaves the share";
  EXPECT_EQ(e->inodeHardLimit, 49);
  ASSERT_EQ(c->GetLocalQuota(1001, 0, 40, 0, 20, 0), E_OK);
  ASSERT_EQ(c->FixLocalQuota(1001, 0, 40, 0, 0), E_OK);
  EXPECT_EQ(e->blockUsage, 100) << "a cancelled charge counts nothing";
  EXPECT_EQ(e->blockHardLimit, 900);
  ASSERT_EQ(c->FreeLocalQuota(1001, 0, 30, 1, 20, 0), E_OK);
  EXPECT_EQ(e->blockUsage, 70);
  EXPECT_EQ(e->blockHardLimit, 930);
  EXPECT_EQ(e->inodeUsage, 0);
  EXPECT_EQ(c->FixLocalQuota(4242, 0, 1, 0, 1), E_INVAL) << "no reservation of that id";
}

TEST_F(QuotaClientLocal, QuotaFilesTheAclFileSnapshotsAndTypesNotEnabledAreNotCharged)
{
  sg()->sgDesc.userQFInode = 9;
  struct { int type, inode, snap; Errno want; } cases[] = {
      {0, 9, 0, E_NOT_COUNTED}, {0, 4, 0, E_NOT_COUNTED}, {0, 20, 1, E_NOT_COUNTED},
      {1, 20, 0, E_OK},         {0, 20, 0, E_OK},
  };
  share(7, 100, 10);
  for (const auto& k : cases)
    EXPECT_EQ(c->GetLocalQuota(7, k.type, 1, 0, k.inode, k.snap), k.want) << k.inode << " " << k.type;
  EXPECT_EQ(c->entryTable[1]->find(7, 0), nullptr) << "nothing kept for a type not enabled";
}

TEST_F(QuotaClientLocal, ARevokeNeverTakesWhatChargesInProgressReserved)
{
  struct { int64_t share, charged; int percent; uint32_t forced; int64_t given; } cases[] = {
      {2000, 0, 50, 0, 1000},   {1000, 500, 50, 0, 0},  {1000, 500, 100, 1, 500},
      {1500, 100, 50, 0, 700},  {300, 400, 100, 1, 0},
  };
  uint32_t id = 100;
  for (const auto& k : cases) {
    QuotaEntry* e = share(++id, k.share, 0);
    e->blockNA = k.charged;
    e->blockUsage = 12;
    QuRevokeRequest rq{id, 0, k.forced, k.percent};
    QuotaShare out;
    ASSERT_EQ(c->Revoke(&rq, &out), E_OK);
    EXPECT_EQ(out.blockShare, k.given) << id;
    EXPECT_EQ(e->blockHardLimit, k.share - k.given) << id;
    EXPECT_EQ(out.blockUsage, 12) << id;
    EXPECT_EQ(e->blockLastUsage, 12) << id;
  }
  QuRevokeRequest unknown{9999, 0, 1, 100};
  QuotaShare out;
  EXPECT_EQ(c->Revoke(&unknown, &out), E_INVAL);
  EXPECT_EQ(c->WantUpdate(0, 9999, &out), E_INVAL);
}

TEST_F(QuotaClientLocal, QuotaOnGivesBackEveryUnchargedShareWithTheUsage)
{
  QuotaEntry* a = share(1, 700, 20);
  a->blockNA = 100, a->blockUsage = 5;
  share(2, 0, 0);
  c->quotaOn[0] = 0;
  QuotaShare* shares = nullptr;
  int n = 0;
  unsigned allocated = 0;
  ASSERT_EQ(c->QuotaOn(0, &shares, &n, &allocated), E_OK);
  EXPECT_EQ(c->quotaOn[0], 1u);
  ASSERT_EQ(n, 2);
  int64_t returned = 0, usage = 0;
  for (int i = 0; i < n; i++)
    returned += shares[i].blockShare, usage += shares[i].blockUsage;
  EXPECT_EQ(returned, 600);
  EXPECT_EQ(usage, 5);
  EXPECT_EQ(a->blockHardLimit, 100) << "the charged part stays";
  std::free(shares);
}

// The manager's answer to a question asked while the client was told the
// next region: an inode of the region asked about that the scan has left
// counts as checked, and the client's view never moves back.
TEST_F(QuotaClientLocal, TheScansAnswerIsJudgedAgainstTheInodesOwnPlace)
{
  struct Case {
    int view[3];     // region, segment, index the client holds after the ask
    int asked[3];    // the inode's region, segment, index
    int32_t pos[3];  // the answer: index, region, segment
    unsigned notYet;
    int after[3];    // the view afterwards
  } cases[] = {
      {{3, 1, -1}, {2, 1, 5}, {-1, 3, 1}, 0, {3, 1, -1}},   // the next region began meanwhile
      {{3, 1, -1}, {2, 1, 5}, {4, 3, 1}, 0, {3, 1, 4}},
      {{3, 1, 7}, {2, 1, 5}, {9, 2, 1}, 0, {3, 1, 7}},      // an answer older than the view
      {{2, 1, 1}, {2, 1, 5}, {3, 2, 1}, 1, {2, 1, 3}},      // not reached yet
      {{2, 1, 1}, {2, 1, 5}, {5, 2, 1}, 0, {2, 1, 5}},      // the inode itself was counted
      {{2, 1, 1}, {2, 1, 5}, {0, 0, 2}, 0, {0, 2, 0}},      // a later segment
  };
  for (const Case& k : cases) {
    c->currCheckRegion = k.view[0], c->currCheckSegment = k.view[1];
    c->currCheckInodeIndex = k.view[2];
    EXPECT_EQ(c->takeCheckAnswer(k.asked[0], k.asked[1], k.asked[2], k.pos), k.notYet)
        << k.pos[1] << " " << k.pos[0];
    EXPECT_EQ(c->currCheckRegion, k.after[0]);
    EXPECT_EQ(c->currCheckSegment, k.after[1]);
    EXPECT_EQ(c->currCheckInodeIndex, k.after[2]);
  }
}

}  // namespace

namespace {

// During an online check: a change at an inode the scan has passed goes to
// the owners' shadow entries, one at an inode still ahead does not; the
// region the manager names restarts the index.
TEST_F(QuotaClientLocal, ShadowCountsTakeOnlyWhatTheScanHasPassed)
{
  c->onlineQuotacheckCltMutex.acquire();
  ASSERT_EQ(c->InitiateShadowTables(), E_OK);
  c->onlineQuotacheckRunning = 1;
  c->onlineQuotacheckCltMutex.release();
  ASSERT_EQ(c->LockInodeRegion(2, 1), E_OK);
  EXPECT_EQ(c->currCheckInodeIndex, -1);
  c->currCheckInodeIndex = 10;
  struct Case {
    int region, segment, index;
    unsigned notYet;
  } cases[] = {
      {1, 1, 50, 0},   // an earlier region of the segment
      {7, 0, 50, 0},   // an earlier segment
      {2, 1, 9, 0},    // before the index the scan stands at
      {3, 1, 0, 1},    // a later region
      {0, 2, 0, 1},    // a later segment
  };
  for (const Case& k : cases) {
    unsigned notYet = 7;
    EXPECT_EQ(c->beforeCurrentQuotacheckPos(k.region, k.segment, k.index, &notYet, 0), E_OK);
    EXPECT_EQ(notYet, k.notYet) << k.region << " " << k.segment << " " << k.index;
  }
  c->onlineQuotacheckCltMutex.acquire();
  EXPECT_EQ(c->FixShadowTable(3001, 4000, 64, 1, 1, 1, 0), E_OK);
  EXPECT_EQ(c->FixShadowTable(3001, 4000, 32, 1, 3, 1, 0), E_OK);   // still ahead
  EXPECT_EQ(c->FixShadowTable(3001, 4000, -16, 0, 2, 1, 3), E_OK);
  c->onlineQuotacheckCltMutex.release();
  QuotaEntry* u = c->shadowTable[0]->find(3001, 0);
  QuotaEntry* g = c->shadowTable[1]->find(4000, 0);
  ASSERT_NE(u, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(u->blockUsage, 48);
  EXPECT_EQ(u->inodeUsage, 1);
  EXPECT_EQ(g->blockUsage, 48);
  c->CleanCheckStructures();
  EXPECT_EQ(c->onlineQuotacheckRunning, 0u);
  EXPECT_EQ(c->shadowTable[0], nullptr);
  EXPECT_EQ(c->currCheckRegion, -1);
}

}  // namespace
