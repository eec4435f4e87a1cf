// The token server's byte-range decisions driven directly: shared ranges,
// trimming of the desired range, copysets with their transition node and
// the fast track beside it, the second tell, the share-exclusive switch,
// and the error results that replace assertions on peer input.
#include <gtest/gtest.h>

#include "lockmgr/LockModes.h"
#include "tm/TmServerTestSupport.h"

namespace {
using BR = BRLockModes;

TmTestReq br(int node, int mode, int64_t seq, TmByteRange r, TmByteRange d, uint32_t flags = 0)
{
  TmTestReq q;
  q.node = node;
  q.mode = mode;
  q.seq = seq;
  q.flags = flags;
  q.tokType = OT_BR;
  q.range = r;
  q.desired = d;
  return q;
}
const TmByteRange whole = zero2infinity;

BRSubToken* brOf(TmServerFixture& f)
{
  Token* t = f.find(br(0, 0, 0, whole, whole));
  return t ? &static_cast<SuperToken*>(t)->stBR : nullptr;
}
std::vector<int> nodesOf(const TmReply& r)
{
  std::vector<int> v;
  for (auto& e : r.cs) v.push_back(e.node);
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

TEST(TmServerBR, SharedRangesAndTrimming)
{
  TmServerFixture f(0x2001);
  TmReply a = f.tell(br(1, BR::ro, 1, {100, 199}, {0, 999}));
  TmReply b = f.tell(br(2, BR::ro, 1, {150, 249}, {0, 999}));
  ASSERT_EQ(a.head.result, 0);
  ASSERT_EQ(b.head.result, 0);
  EXPECT_EQ(a.range.start, 0u);
  EXPECT_EQ(a.range.end, 999u);
  EXPECT_EQ(b.range.start, 0u);
  EXPECT_EQ(b.range.end, 999u);

  // A write request in untouched bytes stops short of the others' ranges.
  TmReply c = f.tell(br(3, BR::xw, 1, {2000, 2099}, {500, 5000}));
  ASSERT_EQ(c.head.result, 0);
  EXPECT_EQ(c.range.start, 1000u);
  EXPECT_EQ(c.range.end, 5000u);
  EXPECT_EQ(brOf(f)->stGetState(), STABLE);
  EXPECT_EQ(f.tc->tcStats.ServerRanges, (int)brOf(f)->stBRTreeP->btNRanges);
}

TEST(TmServerBR, CopysetTransitionFastTrackAndSecondTell)
{
  TmServerFixture f(0x2002);
  ASSERT_EQ(f.tell(br(1, BR::ro, 1, {0, 99}, {0, 99})).head.result, 0);
  ASSERT_EQ(f.tell(br(2, BR::ro, 1, {50, 149}, {50, 149})).head.result, 0);
  TmReply c = f.tell(br(3, BR::xw, 1, {60, 79}, {0, 999}));
  ASSERT_EQ(c.head.result, 3);
  EXPECT_EQ(nodesOf(c), (std::vector<int>{1, 2}));
  EXPECT_EQ(c.csMode, BR::xw);
  for (auto& e : c.cs) EXPECT_EQ(e.seqNum, 1);
  BRSubToken* st = brOf(f);
  EXPECT_EQ(st->stGetState(), COPYSET);
  BRTreeNode* tn = st->stBRTreeP->btFastTrackP;
  ASSERT_NE(tn, nullptr);
  EXPECT_EQ(tn->btnStart, 60u);
  EXPECT_EQ(tn->btnEnd, 79u);
  EXPECT_EQ(tn->btnGetMode(1), BR::ro);
  EXPECT_EQ(tn->btnGetMode(2), BR::ro);

  // A third node away from the transition is decided at once.
  TmReply d = f.tell(br(4, BR::xw, 1, {5000, 5099}, {5000, 5099}));
  EXPECT_EQ(d.head.result, 0);
  EXPECT_EQ(f.tc->tcStats.tryFastTrack, 1u);
  EXPECT_EQ(f.tc->tcStats.gotFastTrack, 1u);
  EXPECT_EQ(st->stGetState(), COPYSET);
  // One of the transition's holders waits, whatever it asks.
  EXPECT_EQ(f.tell(br(1, BR::ro, 2, {9000, 9001}, {9000, 9001})).len, -1);

  // The second tell: the holders' reported downgrades are applied first;
  // a report older than what the server has of node 2 is ignored.
  TmTestReq second = br(3, BR::xw, 2, {60, 79}, {0, 999}, CTM_A_SECOND_TELL_REQUEST);
  second.brRevokes = {{1, BR::nl, 1, {60, 79}}, {2, BR::nl, 0, {60, 79}}};
  TmReply g = f.tell(second);
  EXPECT_EQ(g.head.result, 3);   // node 2's range was kept: still a conflict
  EXPECT_EQ(nodesOf(g), (std::vector<int>{2}));
  second.seq = 3;
  second.brRevokes = {{2, BR::nl, 1, {60, 79}}};
  g = f.tell(second);
  ASSERT_EQ(g.head.result, 0);
  EXPECT_LE(g.range.start, 60u);
  EXPECT_GE(g.range.end, 79u);
  EXPECT_EQ(st->stGetState(), STABLE);
  EXPECT_EQ(st->stBRTreeP->btFastTrackP, nullptr);
  // Node 1's queued request runs again and is granted.
  std::vector<TmReply> later = f.runReady();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].head.result, 0);
}

TEST(TmServerBR, ShareExclusiveSwitch)
{
  TmServerFixture f(0x2003);
  TmReply a = f.tell(br(1, BR::xw, 1, {0, 9}, {0, 9}, CTM_A_BR_SHARE_EXCL));
  TmReply b = f.tell(br(2, BR::xw, 1, {0, 9}, {0, 9}, CTM_A_BR_SHARE_EXCL));
  EXPECT_EQ(a.head.result, 0);
  EXPECT_EQ(b.head.result, 0);   // no range checks between share-exclusive holders
  EXPECT_TRUE(brOf(f)->stFlags & stfShareExcl);
  // An ordinary request revokes every holder, in xw.
  TmReply c = f.tell(br(3, BR::ro, 1, {500, 599}, {500, 599}));
  ASSERT_EQ(c.head.result, 3);
  EXPECT_EQ(nodesOf(c), (std::vector<int>{1, 2}));
  EXPECT_EQ(c.csMode, BR::xw);
}

TEST(TmServerBR, ExactNlEmptiesTheTreeAndDropsItsHold)
{
  TmServerFixture f(0x2004);
  ASSERT_EQ(f.tell(br(1, BR::xw, 1, {0, 99}, {0, 99})).head.result, 0);
  Token* t = f.find(br(0, 0, 0, whole, whole));
  int refs = t->tRefCount;
  TmReply r = f.tell(br(1, BR::nl, 2, whole, whole, CTM_A_EXACT));
  EXPECT_EQ(r.head.result, 0);
  EXPECT_EQ(r.head.kind, RETURNABLE_RANGE);
  // The tree's and the record's holds are gone: the token went with them.
  EXPECT_LT(refs, 3);
  EXPECT_EQ(f.find(br(0, 0, 0, whole, whole)), nullptr);
}

TEST(TmServerBR, PeerInputGetsErrorsNotAssertions)
{
  TmServerFixture f(0x2005);
  ASSERT_EQ(f.tell(br(1, BR::ro, 5, {0, 9}, {0, 9})).head.result, 0);
  struct Case {
    const char* what;
    TmTestReq q;
    int result;
  } cases[] = {
    {"give-up older than recorded", br(1, BR::nl, 4, {0, 9}, {0, 9}, CTM_A_GIVEUP), 242},
    {"exact with a mode", br(1, BR::ro, 6, {0, 9}, {0, 9}, CTM_A_EXACT), 22},
    {"mode out of range", br(2, 7, 1, {0, 9}, {0, 9}), 22},
    {"range backwards", br(2, BR::ro, 1, {9, 0}, {0, 9}), 22},
    {"desired range inside required", br(2, BR::ro, 1, {0, 99}, {10, 20}), 22},
    {"recovery transfer older than recorded", br(1, BR::ro, 3, {0, 9}, {0, 9}, CTM_A_RECOVERY_REQ), 242},
  };
  for (auto& c : cases) EXPECT_EQ(f.tell(c.q).head.result, c.result) << c.what;

  // A second tell whose copyset is cut short.
  ASSERT_EQ(f.tell(br(2, BR::xw, 1, {0, 9}, {0, 9})).head.result, 3);
  TmTestReq second = br(2, BR::xw, 2, {0, 9}, {0, 9}, CTM_A_SECOND_TELL_REQUEST);
  second.brRevokes = {{1, BR::nl, 5, {0, 9}}};
  std::vector<uint8_t> body = f.encode(second);
  body.resize(body.size() - 10);
  EXPECT_EQ(f.run(body, 2).head.result, 22);
}

// When no range node can be had for the transition, the request gets 12
// and the sub-token stays stable (before, the node was used unchecked).
TEST(TmServerBR, NoTransitionNodeIsAnError)
{
  TmServerFixture f(0x2006);
  ASSERT_EQ(f.tell(br(1, BR::ro, 1, {0, 9}, {0, 9})).head.result, 0);
  tmSubpoolSetLimit(spServerBRTreeNode, tmSubpoolInUse(spServerBRTreeNode));
  TmReply r = f.tell(br(2, BR::xw, 1, {0, 9}, {0, 9}));
  tmSubpoolSetLimit(spServerBRTreeNode, -1);
  EXPECT_EQ(r.head.result, 12);
  EXPECT_EQ(brOf(f)->stGetState(), STABLE);
  EXPECT_EQ(brOf(f)->stBRTreeP->btFastTrackP, nullptr);
  EXPECT_EQ(f.tell(br(2, BR::xw, 2, {0, 9}, {0, 9})).head.result, 3);   // and it works again
}

TEST(TmServerBR, QueryTestsShareExclusiveMismatchAsXw)
{
  TmServerFixture f(0x2007);
  ASSERT_EQ(f.tell(br(1, BR::ro, 1, {0, 9}, {0, 9})).head.result, 0);
  auto query = [&](int mode, uint32_t flags) {
    std::vector<uint8_t> body = f.encode(br(3, mode, 0, {0, 9}, {0, 9}, flags));
    TmWireRequest r;
    tmDecodeRequest(body.data(), (int)body.size(), false, &r);
    tmDecodeRangePart(body.data(), (int)body.size(), false, &r);
    static uint8_t buf[tmCopysetHeadLen + tmMaxCopysetEntries * tmCopysetEntryLen];
    return tmTestDecodeReply(buf, HandleQueryRequestInterface(&r, buf));
  };
  EXPECT_EQ(query(BR::ro, 0).head.result, 0);
  EXPECT_EQ(query(BR::ro, CTM_A_BR_SHARE_EXCL).head.result, 3);
  EXPECT_EQ(query(BR::xw, 0).head.result, 3);
}
