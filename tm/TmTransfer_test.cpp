// The transfer of this node's token state to a new token server: batches
// of at most 1170 entries, none when nothing is held, a range tree split
// across batches without losing or repeating a range, and a grant of the
// old server that arrives around the transfer.  This node is the new
// server, so the batches go through the token service to itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "classes/vrcomm/VrcTestPeers.h"
#include "lockmgr/CacheObj.h"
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

// A range granted by the old server (node 5) whose answer the acquiring
// thread has checked when the server fails and this node, the new server,
// rebuilds the domain's table from its transfer: the transfer cannot hold
// the range yet, so the grant is asked of the new server again.  Taken as
// it came, the new server knew nothing of it and granted the same range to
// node 2 as well, and the next transfer refused one of the two copies.
namespace {
std::atomic<int> raceStep{0};   // 1 answered, 2 mutex taken, 3 the acquire ended
VrcTransportFn realTransport = nullptr;

// Node 5 grants the range, then holds its answer back until the other
// thread has the file's mutex.
Errno grantingOldServer(int32_t node, const struct iovec* iov, int iovcnt, uint32_t a, uint32_t b)
{
  VrcMsgHeader in = VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false);
  if (node != 5) return realTransport(node, iov, iovcnt, a, b);
  if (in.service != tmServiceNo || in.msg_type != tmMsgTellServer || raceStep != 0) return E_CONN_BROKE;
  uint8_t body[tmReplyBufLen];
  int len = tmEncodeRetRange({0, (int16_t)BRLockModes::xw, RETURNABLE_RANGE, -1}, {0, 99}, body);
  vrcTestFileReply(in, 5, VRC_REPLY, body, (uint32_t)len);
  raceStep = 1;
  while (raceStep != 2) std::this_thread::yield();
  return 0;
}
}  // namespace

TEST(TmTransfer, AGrantOfAServerThatFailedMeanwhileIsAskedOfTheNewOne)
{
  TmServerFixture f(0x6A00, 5);
  f.sg.stcP = f.tc;
  CacheObj file(mtxInodeCacheObj);
  TokenID_t tid = tidOf(f, 0x30, OT_BR);
  for (int i = 0; i < 4; i++) file.key.w[i] = tid.key[i];
  file.sgP = &f.sg;
  ClientRangeToken brt(OT_BR, &file.mutex);
  Held h;
  h.ranges.push_back({tid, &brt});
  held = &h;
  // The transfer walk runs while the other thread holds the file's mutex.
  const TmHeldTokenWalk walk = {walkBegin,
                                [](void* wP, TokenClass*, TmTransferBatch* batchP) {
                                  Held* hP = (Held*)wP;
                                  if (hP->next++ > 0) return 2;
                                  crtTransferStateBR(hP->ranges[0].second, hP->ranges[0].first, &hP->resume, batchP);
                                  return 0;
                                },
                                walkEnd};
  SelfServer self(&walk);
  realTransport = vrcTransport;
  vrcTransport = grantingOldServer;
  raceStep = 0;

  std::thread recovery([&] {
    while (raceStep != 1)
      if (raceStep == 3) return;   // node 5 was never asked: the failure shows below
      else std::this_thread::yield();
    file.mutex.acquire();
    raceStep = 2;
    // The acquiring thread has checked the answer and waits for the mutex.
    while (!(lockWordRead(&file.mutex.lockWord) & LW_WAITERS)) std::this_thread::yield();
    int failed = 5, newServer = 0;
    EXPECT_EQ(f.tc->FailureCleanup(TM_PHASE_BLOCK, &failed, 1), 0);
    EXPECT_EQ(f.tc->FailureCleanup(TM_PHASE_TRANSFER, &newServer, 1), 0);
    EXPECT_EQ(f.tc->FailureCleanup(TM_PHASE_UNBLOCK, &failed, 1), 0);
    file.mutex.release();
  });
  file.mutex.acquire();
  int got = -1;
  ByteRange want = {0, 99}, gr = {0, 0};
  Errno rc = brt.crtAcquire(&file, BRLockModes::xw, &got, 0, want, want, &gr, nullptr, 0, nullptr);
  file.mutex.release();
  int asked = raceStep.exchange(3);
  recovery.join();
  EXPECT_EQ(asked, 2) << "node 5 was not asked; the acquire gave " << rc;
  vrcTransport = realTransport;

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, BRLockModes::xw);
  EXPECT_EQ(f.tc->tcServerNode, 0);
  // The new server knows the range is held here: node 2 must have it revoked.
  TmTestReq q;
  q.node = 2, q.mode = BRLockModes::xw, q.seq = 1, q.tokType = OT_BR, q.key2 = 0x30, q.key3 = 0;
  q.range = q.desired = {0, 99};
  TmReply r = f.tell(q);
  EXPECT_EQ(r.head.result, 3);
  ASSERT_EQ(r.cs.size(), 1u);
  EXPECT_EQ(r.cs[0].node, 0);
  brt.crtCleanup(&file);
}
