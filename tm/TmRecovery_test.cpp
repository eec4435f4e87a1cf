// Token recovery at the server: blocking and unblocking failed nodes,
// forgetting what they held, answering their held requests, and the old
// server discarding its tokens when the server moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tm/TmRecovery.h"
#include "tm/TmServerTestSupport.h"

namespace {

struct Sent {
  int node;
  std::vector<uint8_t> payload;
};
std::vector<Sent> sent;
Errno captureSend(int32_t node, const struct iovec* iov, int iovcnt, uint32_t, uint32_t)
{
  Sent c{node, {}};
  for (int i = 1; i < iovcnt; i++)
    c.payload.insert(c.payload.end(), (const uint8_t*)iov[i].iov_base,
                     (const uint8_t*)iov[i].iov_base + iov[i].iov_len);
  sent.push_back(c);
  return 0;
}

// Replies sent while it lives go to `sent` instead of the network.
struct CaptureReplies {
  VrcTransportFn old;
  CaptureReplies() : old(vrcTransport)
  {
    vrcTransport = captureSend;
    sent.clear();
  }
  ~CaptureReplies() { vrcTransport = old; }
};

int resultTo(int node)
{
  for (auto& s : sent)
    if (s.node == node && s.payload.size() >= 4) return (int)tmfmt::ld32(s.payload.data(), false);
  return -1;
}

Errno phase(TokenClass* tc, int p, std::initializer_list<int> nodes)
{
  std::vector<int> v(nodes);
  return tc->FailureCleanup(p, v.data(), (int)v.size());
}

TmTestReq req(int node, int mode, int64_t seq, uint8_t type = OT_Inode)
{
  TmTestReq q;
  q.node = node, q.mode = mode, q.seq = seq, q.tokType = type;
  return q;
}

TmTestReq rangeReq(int node, int mode, int64_t seq, uint64_t start, uint64_t end)
{
  TmTestReq q = req(node, mode, seq, OT_BR);
  q.range = q.desired = {start, end};
  return q;
}

}  // namespace

TEST(TmRecovery, PhasesMarkAndClearRecoveringNodes)
{
  TmServerFixture f(0x4100, 5);   // node 5 serves, this node is a client
  TokenClass* tc = f.tc;
  EXPECT_EQ(phase(tc, TM_PHASE_BLOCK, {3}), 0);
  EXPECT_EQ(tc->tcRecoveryState, tcNormal);   // not the server
  EXPECT_TRUE(tc->tcIsRecovering(3));
  EXPECT_EQ(phase(tc, TM_PHASE_BLOCK, {3, 4}), 0);   // named again: listed once
  EXPECT_EQ(tc->tcNRecovering, 2);
  // A clean-up request's end of recovery takes only its node out.
  EXPECT_EQ(phase(tc, TM_PHASE_CLEANUP_DONE, {3}), 0);
  EXPECT_FALSE(tc->tcIsRecovering(3));
  EXPECT_TRUE(tc->tcIsRecovering(4));

  EXPECT_EQ(phase(tc, TM_PHASE_BLOCK, {5}), 0);
  EXPECT_EQ(tc->tcRecoveryState, tcInRecovery);   // the server failed
  tc->tcPctMaxFilesToCache = 10;
  tc->tcNodeStats[7] = {3, 4, 20};
  EXPECT_EQ(phase(tc, TM_PHASE_UNBLOCK, {5}), 0);
  EXPECT_EQ(tc->tcRecoveryState, tcNormal);
  EXPECT_EQ(tc->tcNRecovering, 0);
  EXPECT_EQ(tc->tcPctMaxFilesToCache, 100);
  EXPECT_EQ(tc->tcNodeStats[7].ReqCount, 0u);
  EXPECT_EQ(tc->tcNodeStats[7].StealCount, 0u);
  EXPECT_EQ(tc->tcNodeStats[7].cliMaxFilesToCache, 100u);

  EXPECT_EQ(phase(tc, 6, {3}), E_INVAL);
  EXPECT_EQ(phase(tc, -1, {3}), E_INVAL);
}

// The server forgets a failed client's whole-object holdings and its byte
// ranges; what others hold stays, and the freed ranges are granted again.
TEST(TmRecovery, UnblockDropsAFailedClientsTokens)
{
  TmServerFixture f(0x4200);
  TmTestReq ino1 = req(1, 1, 1), ino2 = req(2, 1, 1);
  ASSERT_EQ(f.tell(ino1).head.result, 0);
  ASSERT_EQ(f.tell(ino2).head.result, 0);
  TmTestReq only1 = req(1, 8, 2);
  only1.key2 = 0x900;   // a token that only node 1 holds
  ASSERT_EQ(f.tell(only1).head.result, 0);
  ASSERT_EQ(f.tell(rangeReq(1, 2, 1, 0, 99)).head.result, 0);
  ASSERT_EQ(f.tell(rangeReq(2, 1, 1, 200, 299)).head.result, 0);
  ASSERT_EQ(f.tc->tcStats.ServerRanges, 2);
  int tokensBefore = f.tc->nTokens;

  ASSERT_EQ(phase(f.tc, TM_PHASE_BLOCK, {1}), 0);
  EXPECT_EQ(f.tell(req(1, 8, 3)).head.result, 5);   // a recovering requester
  ASSERT_EQ(phase(f.tc, TM_PHASE_UNBLOCK, {1}), 0);

  EXPECT_EQ(f.modeOf(ino1, 1), -1);
  EXPECT_EQ(f.modeOf(ino2, 2), 1);
  EXPECT_EQ(f.find(only1), nullptr);   // its last holder gone, the token is freed
  EXPECT_EQ(f.tc->nTokens, tokensBefore - 1);
  EXPECT_EQ(f.tc->tcStats.ServerRanges, 1);
  EXPECT_EQ(f.modeOf(rangeReq(1, 0, 0, 0, 0), 2), 1);   // node 2 keeps its range
  // Node 1's range is free: xw over it is granted without revokes, while
  // node 2's range still conflicts.
  EXPECT_EQ(f.tell(rangeReq(3, 2, 1, 0, 99)).head.result, 0);
  EXPECT_EQ(f.tell(rangeReq(3, 2, 2, 250, 260)).head.result, 3);
}

// A request held back because its holder recovers: the one from a node
// that failed is answered 5, the one from a live node runs after the end
// of recovery and is granted.
TEST(TmRecovery, HeldRequestsAreAnsweredOrRunAgain)
{
  TmServerFixture f(0x4300);
  TmTestReq q = req(4, 8, 1);
  ASSERT_EQ(f.tell(q).head.result, 0);
  ASSERT_EQ(phase(f.tc, TM_PHASE_BLOCK, {4}), 0);
  ASSERT_EQ(f.tell(req(1, 8, 1)).len, -1);
  ASSERT_EQ(f.tell(req(2, 1, 1)).len, -1);
  ASSERT_EQ(f.tc->tcRecoveryQueue.tmCount(), 2);
  ASSERT_EQ(phase(f.tc, TM_PHASE_BLOCK, {1}), 0);

  CaptureReplies cap;
  ASSERT_EQ(phase(f.tc, TM_PHASE_UNBLOCK, {4, 1}), 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(resultTo(1), 5);
  EXPECT_EQ(resultTo(2), 0);
  EXPECT_EQ(f.tc->tcRecoveryQueue.tmCount(), 0);
  EXPECT_EQ(f.modeOf(q, 4), -1);
  EXPECT_EQ(f.modeOf(q, 2), 1);
}

// A transition started by a node that fails ends; the request queued
// behind it runs and starts its own.
TEST(TmRecovery, TransitionsOfAFailedNodeEnd)
{
  TmServerFixture f(0x4400);
  TmTestReq q = req(1, 8, 1);
  ASSERT_EQ(f.tell(q).head.result, 0);
  ASSERT_EQ(f.tell(req(2, 8, 1)).head.result, 3);   // COPYSET for node 2
  ASSERT_EQ(f.tell(req(3, 8, 1)).len, -1);          // waits for the transition
  SubToken* st = &f.find(q)->tSubToken;
  ASSERT_EQ(st->stGetState(), COPYSET);

  CaptureReplies cap;
  ASSERT_EQ(phase(f.tc, TM_PHASE_BLOCK, {2}), 0);
  ASSERT_EQ(phase(f.tc, TM_PHASE_UNBLOCK, {2}), 0);
  EXPECT_EQ(resultTo(3), 3);   // node 3 now revokes node 1 itself
  EXPECT_EQ(st->stGetState(), COPYSET);
  EXPECT_EQ(st->stTransNode, 3);
  EXPECT_EQ(f.modeOf(q, 2), -1);
}

// The server moves away: the old server discards every token; requests
// are refused while the domain recovers.  A client just enters recovery.
TEST(TmRecovery, MigrateDiscardsTheOldServersTokens)
{
  TmServerFixture f(0x4500);
  ASSERT_EQ(f.tell(req(1, 8, 1)).head.result, 0);
  ASSERT_EQ(f.tell(rangeReq(2, 2, 1, 0, 9)).head.result, 0);
  ASSERT_EQ(f.tell(req(3, 8, 1)).head.result, 3);   // a transition in progress
  ASSERT_GT(f.tc->nTokens, 0);

  EXPECT_EQ(phase(f.tc, TM_PHASE_MIGRATE, {}), 0);
  EXPECT_EQ(f.tc->tcRecoveryState, tcInRecovery);
  EXPECT_EQ(f.tc->nTokens, 0);
  EXPECT_EQ(f.tc->tcStats.ServerRanges, 0);
  for (int b = 0; b < f.tc->tcTableP->thtNBuckets; b++) ASSERT_EQ(f.tc->tcTableP->thtBucketsPP[b], nullptr);
  EXPECT_EQ(f.tell(req(1, 1, 5)).head.result, 85);
  EXPECT_EQ(phase(f.tc, TM_PHASE_MIGRATE, {}), 0);   // not in state 1: nothing

  TmServerFixture client(0x4501, 6);
  EXPECT_EQ(phase(client.tc, TM_PHASE_MIGRATE, {}), 0);
  EXPECT_EQ(client.tc->tcRecoveryState, tcInRecovery);
}

// A disabled domain ignores the phases that would change it.
TEST(TmRecovery, DisabledDomainIsLeftAlone)
{
  TmServerFixture f(0x4600);
  ASSERT_EQ(f.tell(req(1, 8, 1)).head.result, 0);
  f.tc->DisableDomain();
  EXPECT_EQ(phase(f.tc, TM_PHASE_BLOCK, {1}), 0);
  EXPECT_FALSE(f.tc->tcIsRecovering(1));
  EXPECT_EQ(phase(f.tc, TM_PHASE_UNBLOCK, {1}), 0);
  EXPECT_EQ(f.tc->tcRecoveryState, tcDisabled);
  int node = 2;
  EXPECT_EQ(f.tc->STM_Transfer(&node, 1), -1);
}

// A domain served by a node other than the first: the server knows itself
// by its own node's address, so it takes requests and, in recovery, forgets
// the failed first node's tokens (with the own node left at 0 it refused
// both, taking the failed node for itself).
TEST(TmRecovery, ANodeOtherThanTheFirstServesAndRecoversItsDomain)
{
  for (int own : {1, 2}) {
    TmServerFixture f(0x4700 + own, own);
    tmSetOwnNode(own);
    TmTestReq held = req(0, 1, 1), kept = req(3, 1, 1);
    ASSERT_EQ(f.tell(held).head.result, 0) << own;
    ASSERT_EQ(f.tell(kept).head.result, 0) << own;
    ASSERT_EQ(phase(f.tc, TM_PHASE_BLOCK, {0}), 0);
    ASSERT_EQ(phase(f.tc, TM_PHASE_UNBLOCK, {0}), 0);
    EXPECT_EQ(f.modeOf(held, 0), -1) << own;
    EXPECT_EQ(f.modeOf(kept, 3), 1) << own;
  }
  tmSetOwnNode(0);
}

// The minimal transfer (phase 5) shrinks the file cache before it sends the
// held tokens, with failure clean-up marked meanwhile; the full transfer
// (phase 2) shrinks nothing.
namespace {
TokenClass* shrinkDomain = nullptr;
std::vector<std::string> transferSteps;
void recordShrink()
{
  transferSteps.push_back((shrinkDomain->tcFlags & tcfFailureCleanup) ? "shrink, clean-up marked" : "shrink");
}
void* recordWalkBegin(TokenClass*)
{
  transferSteps.push_back("traversal made");
  return &transferSteps;
}
int emptyWalkNext(void*, TokenClass*, TmTransferBatch*) { return 2; }
void emptyWalkEnd(void*) {}
}  // namespace

TEST(TmRecovery, MinimalTransferShrinksTheFileCacheFirst)
{
  TmServerFixture client(0x4800, 6);
  shrinkDomain = client.tc;
  const TmHeldTokenWalk walk = {recordWalkBegin, emptyWalkNext, emptyWalkEnd};
  tmSetHeldTokenWalk(&walk);
  tmSetTransferShrink(recordShrink);
  struct Case {
    int phase;
    std::vector<std::string> steps;
  } cases[] = {
    {TM_PHASE_TRANSFER, {"traversal made"}},
    {TM_PHASE_MIN_TRANSFER, {"traversal made", "shrink, clean-up marked"}},
  };
  for (const Case& c : cases) {
    transferSteps.clear();
    EXPECT_EQ(phase(client.tc, c.phase, {5}), 0) << c.phase;
    EXPECT_EQ(transferSteps, c.steps) << c.phase;
    EXPECT_EQ(client.tc->tcServerNode, 5) << c.phase;
    EXPECT_EQ(client.tc->tcFlags & tcfFailureCleanup, 0u) << c.phase;
  }
  tmSetTransferShrink(nullptr);
  tmSetHeldTokenWalk(nullptr);
}
