// The transfer of this node's token state to a new token server: batches
// of at most 1170 entries, none when nothing is held, and a range tree
// split across batches without losing or repeating a range.  This node is
// the new server, so the batches go through the token service to itself.
#include <gtest/gtest.h>

#include <vector>

#include "tm/ClientRangeToken.h"
#include "tm/TmRecovery.h"
#include "tm/TmSelfServerTestSupport.h"


namespace {

// What the test walk hands out: whole-object tokens, then range tokens.
struct Held {
  std::vector<TokenID_t> objects;
  std::vector<std::pair<TokenID_t, ClientRangeToken*>> ranges;
  size_t next = 0;
  uint64_t resume = 0;
  long entries = 0;
};
Held* held = nullptr;
ThMutex fileMutex(mtxInodeCacheObj);

void* walkBegin(TokenClass*)
{
  held->next = 0;
  held->resume = 0;
  return held;
}

int walkNext(void* wP, TokenClass*, TmTransferBatch* batchP)
{
  Held* h = (Held*)wP;
  size_t nObj = h->objects.size();
  if (h->next >= nObj + h->ranges.size()) return 2;
  int before = batchP->count();
  if (h->next < nObj) {
    static ClientRangeToken holder(OT_Inode, &fileMutex);   // a client token in ro
    holder.ctMode = 1;
    holder.ctSeqNum = 1;
    ctTransferState(&holder, h->objects[h->next++], batchP);
  } else {
    auto& r = h->ranges[h->next - nObj];
    fileMutex.acquire();
    crtTransferStateBR(r.second, r.first, &h->resume, batchP);
    fileMutex.release();
    if (h->resume == 0) h->next++;
  }
  h->entries += batchP->count() - before;
  return 0;
}

void walkEnd(void*) {}

const TmHeldTokenWalk testWalk = {walkBegin, walkNext, walkEnd};

TokenID_t tidOf(const TmServerFixture& f, uint32_t key, uint8_t type)
{
  TokenID_t t = tmTestTid(key, 0, type);
  std::memcpy(t.key, f.sg.uidBytes(), 8);
  return t;
}

// Runs the failure of server node 5 and this node's transfer to itself.
Errno transferTo0(TmServerFixture& f, Held& h)
{
  held = &h;
  int failed = 5, newServer = 0;
  EXPECT_EQ(f.tc->FailureCleanup(TM_PHASE_BLOCK, &failed, 1), 0);
  EXPECT_EQ(f.tc->tcRecoveryState, tcInRecovery);
  Errno rc = f.tc->FailureCleanup(TM_PHASE_TRANSFER, &newServer, 1);
  EXPECT_EQ(f.tc->tcServerNode, 0);
  EXPECT_EQ(f.tc->FailureCleanup(TM_PHASE_UNBLOCK, &failed, 1), 0);
  return rc;
}

}  // namespace

TEST(TmTransfer, BatchesOfAtMost1170Entries)
{
  SelfServer self(&testWalk);
  struct {
    int nTokens;
    long batches;
  } cases[] = {{0, 0}, {1, 1}, {1170, 1}, {1171, 2}, {2341, 3}};
  uint32_t fs = 0x6100;
  for (auto& c : cases) {
    TmServerFixture f(fs++, 5);
    Held h;
    for (int i = 0; i < c.nTokens; i++) h.objects.push_back(tidOf(f, 0x1000 + i, OT_Inode));
    long before = tmTransferBatchesSent;
    uint32_t counter = f.tc->tcServerChangeCounter;
    EXPECT_EQ(transferTo0(f, h), 0);
    EXPECT_EQ(tmTransferBatchesSent - before, c.batches) << c.nTokens << " tokens";
    EXPECT_EQ(f.tc->tcServerChangeCounter, counter + 1);
    EXPECT_EQ(f.tc->nTokens, c.nTokens);
    EXPECT_EQ(f.tc->tcRecoveryState, tcNormal);
    TmTestReq q;
    q.key2 = 0x1000 + (uint32_t)c.nTokens - 1, q.key3 = 0;
    if (c.nTokens > 0) {
      EXPECT_EQ(f.modeOf(q, 0), 1);
    }
  }
}

TEST(TmTransfer, RangeTreeSplitAcrossBatches)
{
  SelfServer self(&testWalk);
  TmServerFixture f(0x6200, 5);
  Held h;
  for (int i = 0; i < 1000; i++) h.objects.push_back(tidOf(f, 0x2000 + i, OT_Inode));
  ClientRangeToken brt(OT_BR, &fileMutex);
  brt.ctSeqNum = 3;
  brt.crtTreeP = new (1u) BRTree(1);
  ASSERT_NE(brt.crtTreeP, nullptr);
  int32_t clientRanges = 0;
  const int nRanges = 1500;
  for (int i = 0; i < nRanges; i++)
    ASSERT_EQ(brt.crtTreeP->btInsertRange(20ull * i, 20ull * i + 9, i % 2 ? BRLockModes::xw : BRLockModes::ro, 0,
                                          &clientRanges),
              0);
  h.ranges.push_back({tidOf(f, 0x7777, OT_BR), &brt});
  long before = tmTransferBatchesSent;
  EXPECT_EQ(transferTo0(f, h), 0);
  EXPECT_EQ(tmTransferBatchesSent - before, 3);   // 1000 + 170 | 1170 | 160
  EXPECT_EQ(h.entries, 1000 + nRanges);           // no range repeated
  EXPECT_EQ(f.tc->tcStats.ServerRanges, nRanges);  // none lost
  TmTestReq q;
  q.tokType = OT_BR, q.key2 = 0x7777, q.key3 = 0;
  EXPECT_EQ(f.modeOf(q, 0), 1);
  BRTree::btFreeTree(brt.crtTreeP);
  brt.crtTreeP = nullptr;
}
