// The token server's whole-object decisions driven directly: grants, early
// grants, copysets and the queued answer behind a transition, the second
// tell, the error results, multi-acquire rows, the metanode rules, holder
// queries, and the give-up and sequence-number checks on peer input.
#include <gtest/gtest.h>

#include "lockmgr/LockModes.h"
#include "tm/TmServerTestSupport.h"

namespace {
using LM = LockModes;

TmTestReq req(int node, int mode, int64_t seq, uint32_t flags = 0, uint8_t type = OT_Inode)
{
  TmTestReq q;
  q.node = node;
  q.mode = mode;
  q.seq = seq;
  q.flags = flags;
  q.tokType = type;
  return q;
}
TmCopysetRevokeEntry revoked(int node, int mode, int64_t seqAtPos0)
{
  TmCopysetRevokeEntry e{};
  e.node = (uint16_t)node;
  e.mode = (uint8_t)mode;
  e.revokeSeq[0] = seqAtPos0;
  return e;
}
std::vector<int> nodesOf(const TmReply& r)
{
  std::vector<int> v;
  for (auto& e : r.cs) v.push_back(e.node);
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

TEST(TmServer, ConflictGivesCopysetQueuesOthersAndSecondTellGrants)
{
  TmServerFixture f(0x1001);
  ASSERT_NE(f.tc, nullptr);
  EXPECT_EQ(f.tell(req(1, LM::ro, 1)).head.result, 0);
  TmReply b = f.tell(req(2, LM::ro, 1));   // early grant at the first holder
  EXPECT_EQ(b.head.result, 0);
  EXPECT_EQ(b.head.mode, LM::ro);

  TmReply c = f.tell(req(3, LM::xw, 1));
  ASSERT_EQ(c.head.result, 3);
  EXPECT_EQ(nodesOf(c), (std::vector<int>{1, 2}));
  for (auto& e : c.cs) {
    EXPECT_EQ(e.mode, LM::ro);
    EXPECT_EQ(e.seqNum, 1);
  }
  Token* tok = f.find(req(3, 0, 0));
  SubToken* st = &tok->tSubToken;
  EXPECT_EQ(st->stGetState(), COPYSET);
  EXPECT_EQ(st->stTransNode, 3);

  // Another node meanwhile waits; no answer yet.
  EXPECT_EQ(f.tell(req(4, LM::ro, 1)).len, -1);
  EXPECT_TRUE(f.runReady().empty());

  TmTestReq second = req(3, LM::xw, 2, CTM_A_SECOND_TELL_REQUEST);
  second.revokes = {revoked(1, LM::nl, 1), revoked(2, LM::nl, 1)};
  TmReply g = f.tell(second);
  EXPECT_EQ(g.head.result, 0);
  EXPECT_EQ(g.head.mode, LM::xw);
  EXPECT_EQ(f.modeOf(req(0, 0, 0), 1), -1);   // unused records are gone
  EXPECT_EQ(f.modeOf(req(0, 0, 0), 2), -1);
  EXPECT_EQ(f.modeOf(req(0, 0, 0), 3), LM::xw);
  EXPECT_EQ(st->stGetState(), STABLE);

  // The queued request runs again and now meets the new holder.
  std::vector<TmReply> later = f.runReady();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].head.result, 3);
  EXPECT_EQ(nodesOf(later[0]), (std::vector<int>{3}));
}

TEST(TmServer, ErrorResults)
{
  TmServerFixture f(0x1002);
  TmServerFixture other(0x1003, 5);   // served by node 5
  ASSERT_EQ(f.tell(req(1, LM::ro, 4)).head.result, 0);

  struct Case {
    const char* what;
    TmServerFixture* fx;
    TmTestReq q;
    int result;
  } cases[] = {
    {"same sequence number", &f, req(1, LM::wf, 4), 242},
    {"older sequence number", &f, req(1, LM::wf, 3), 242},
    {"not the server", &other, req(1, LM::ro, 1), 301},
    {"exact with a mode", &f, req(2, LM::ro, 1, CTM_A_EXACT), 22},
    {"mode out of range", &f, req(2, 12, 1), 22},
    {"no sub-token type", &f, req(2, LM::ro, 1, 0, OT_Data), 22},
  };
  for (auto& c : cases) EXPECT_EQ(c.fx->tell(c.q).head.result, c.result) << c.what;

  TmServerFixture unknown(0x1004);
  TmTestReq q = req(1, LM::ro, 1);
  std::vector<uint8_t> body = unknown.encode(q);
  body[0] ^= 0xFF;   // a file system the server has no domain for
  EXPECT_EQ(unknown.run(body, 1).head.result, 2);

  // Relinquishing a token the server never had makes none.
  TmTestReq rel = req(1, LM::nl, 1);
  rel.key2 = 0x999;
  EXPECT_EQ(f.tell(rel).head.result, 0);
  EXPECT_EQ(f.find(rel), nullptr);

  f.tc->tcRecoveryState = tcInRecovery;
  EXPECT_EQ(f.tell(req(2, LM::ro, 1)).head.result, 85);
  f.tc->tcRecoveryState = tcNormal;
  f.tc->tcRecovering[f.tc->tcNRecovering++] = 2;
  EXPECT_EQ(f.tell(req(2, LM::ro, 1)).head.result, 5);
  f.tc->tcNRecovering = 0;
}

// A give-up names the mode the holder keeps; one that would raise the
// holding, or one older than what the server recorded, is refused and the
// holding stays as it was (before, both were applied unchecked).
TEST(TmServer, GiveUpNeverRaisesAndOldNumbersAreRefused)
{
  TmServerFixture f(0x1005);
  ASSERT_EQ(f.tell(req(1, LM::ro, 5)).head.result, 0);
  ASSERT_EQ(f.tell(req(2, LM::ro, 5)).head.result, 0);
  EXPECT_EQ(f.tell(req(1, LM::xw, 6, CTM_A_GIVEUP)).head.result, 22);
  EXPECT_EQ(f.modeOf(req(0, 0, 0), 1), LM::ro);
  // Node 2 still holds ro, so a write request must go through a copyset.
  EXPECT_EQ(f.tell(req(3, LM::xw, 1)).head.result, 3);

  TmServerFixture g(0x1006);
  ASSERT_EQ(g.tell(req(1, LM::wf, 5)).head.result, 0);
  EXPECT_EQ(g.tell(req(1, LM::ro, 4, CTM_A_GIVEUP)).head.result, 242);
  EXPECT_EQ(g.tell(req(1, LM::nl, 4)).head.result, 242);
  EXPECT_EQ(g.tell(req(1, LM::wf, 3, CTM_A_RECOVERY_REQ)).head.result, 242);
  EXPECT_EQ(g.modeOf(req(0, 0, 0), 1), LM::wf);
  EXPECT_EQ(g.tell(req(1, LM::wf, 5, CTM_A_RECOVERY_REQ)).head.result, 0);   // equal: a transfer
  EXPECT_EQ(g.tell(req(1, LM::ro, 6, CTM_A_GIVEUP)).head.result, 0);
  EXPECT_EQ(g.modeOf(req(0, 0, 0), 1), LM::ro);
  EXPECT_EQ(g.tell(req(1, LM::nl, 6)).head.result, 0);
  EXPECT_EQ(g.modeOf(req(0, 0, 0), 1), -1);
}

TEST(TmServer, SecondTellReportOfAStrongerModeLeavesTheRecord)
{
  TmServerFixture f(0x1007);
  ASSERT_EQ(f.tell(req(1, LM::ro, 1)).head.result, 0);
  ASSERT_EQ(f.tell(req(2, LM::xw, 1)).head.result, 3);
  TmTestReq second = req(2, LM::xw, 2, CTM_A_SECOND_TELL_REQUEST);
  second.revokes = {revoked(1, LM::xw, 1)};   // claims node 1 holds more now
  EXPECT_EQ(f.tell(second).head.result, 3);
  EXPECT_EQ(f.modeOf(req(0, 0, 0), 1), LM::ro);
}

// Rows of the request-option table: READ grants each listed sub-token that
// conflicts with nobody; NO_BR (16) and NO_DM (32) clear their types; a
// sequence number of 0 or one not newer than recorded gets nothing.
TEST(TmServer, MultiAcquireFollowsTheOptionRows)
{
  TmServerFixture f(0x1008);
  struct Case {
    int option;
    int64_t seqs[6];
    uint8_t modes[6];   // positions: inode, mnode, DMAPI, SMB open, SMB oplock, byte range
  } cases[] = {
    {1, {0, 1, 1, 1, 1, 1}, {0, LM::ww, LM::rf, 0, LM::ro, 1}},
    {17, {0, 1, 1, 1, 1, 1}, {0, LM::ww, LM::rf, 0, LM::ro, 0}},
    {33, {0, 1, 1, 1, 1, 1}, {0, LM::ww, 0, 0, LM::ro, 1}},
    {49, {0, 1, 1, 1, 1, 1}, {0, LM::ww, 0, 0, LM::ro, 0}},
    {1, {0, 0, 1, 1, 1, 0}, {0, 0, LM::rf, 0, LM::ro, 0}},
  };
  uint32_t key = 0x500;
  for (auto& c : cases) {
    TmTestReq q = req(1, LM::rf, 1, CTM_A_MULTIACQUIRE | (uint32_t)c.option << 24);
    q.key2 = key++;
    std::memcpy(q.prefSeq, c.seqs, sizeof q.prefSeq);
    TmReply r = f.tell(q);
    ASSERT_EQ(r.head.result, 0);
    EXPECT_EQ(r.head.kind, RETURNABLE_MULTIACQUIRE);
    for (int k = 1; k < 6; k++) EXPECT_EQ(r.multi[k].mode, c.modes[k]) << "option " << c.option << " pos " << k;
  }

  // A second node with READ: the metanode is taken, so ro and the metanode named.
  TmTestReq q = req(2, LM::rf, 1, CTM_A_MULTIACQUIRE | 1u << 24);
  q.key2 = 0x500;
  for (auto& s : q.prefSeq) s = 1;
  TmReply r = f.tell(q);
  EXPECT_EQ(r.multi[1].mode, LM::ro);
  EXPECT_EQ(r.head.node, 1);
  // Repeating its numbers gets nothing new.
  q.seq = 2;
  r = f.tell(q);
  for (int k = 1; k < 6; k++) EXPECT_EQ(r.multi[k].mode, 0);
}

TEST(TmServer, MetanodeRules)
{
  TmServerFixture f(0x1009);
  auto mn = [](int node, int mode, int64_t seq, uint32_t flags) {
    return req(node, mode, seq, flags | CTM_A_METANODE_ACQUIRE, OT_Mnode);
  };
  ASSERT_EQ(f.tell(mn(1, LM::ww, 1, 0)).head.result, 0);
  TmReply r = f.tell(mn(2, LM::ww, 1, 0));
  EXPECT_EQ(r.head.result, 0);
  EXPECT_EQ(r.head.mode, LM::ro);   // the metanode stays

  r = f.tell(mn(3, LM::ww, 1, CTM_A_METANODE_DO_REVOKE));
  ASSERT_EQ(r.head.result, 3);
  EXPECT_EQ(nodesOf(r), (std::vector<int>{1}));
  // Its second tell while node 1 still holds ww: ro, naming the metanode.
  TmTestReq second = mn(3, LM::ww, 2, CTM_A_SECOND_TELL_REQUEST);
  second.revokes = {revoked(1, LM::ww, 0)};
  r = f.tell(second);
  EXPECT_EQ(r.head.result, 0);
  EXPECT_EQ(r.head.mode, LM::ro);
  EXPECT_EQ(r.head.node, 1);

  TmServerFixture g(0x100A);
  ASSERT_EQ(g.tell(mn(1, LM::xw, 1, 0)).head.result, 0);
  ASSERT_EQ(g.tell(mn(2, LM::ww, 1, 0)).head.result, 3);
  TmTestReq blocked = mn(2, LM::ww, 2, CTM_A_SECOND_TELL_REQUEST);
  blocked.revokes = {revoked(1, LM::xw, 0)};
  EXPECT_EQ(g.tell(blocked).head.result, 16);
}

TEST(TmServer, HolderQuery)
{
  TmServerFixture f(0x100B);
  ASSERT_EQ(f.tell(req(1, LM::ro, 1)).head.result, 0);
  ASSERT_EQ(f.tell(req(2, LM::rf, 1)).head.result, 0);
  auto query = [&](int asker, uint32_t key2) {
    TmTestReq q = req(asker, 0, 0);
    q.key2 = key2;
    std::vector<uint8_t> body = f.encode(q);
    TmWireRequest r;
    tmDecodeRequest(body.data(), (int)body.size(), false, &r);
    static uint8_t buf[tmCopysetHeadLen + tmMaxCopysetEntries * tmCopysetEntryLen];
    return tmTestDecodeReply(buf, HandleQueryRequestInterface(&r, buf));
  };
  TmReply r = query(3, 0x100);
  ASSERT_EQ(r.head.result, 3);
  ASSERT_EQ(r.cs.size(), 2u);
  std::sort(r.cs.begin(), r.cs.end(), [](auto& a, auto& b) { return a.node < b.node; });
  EXPECT_EQ(r.cs[0].mode, LM::ro);
  EXPECT_EQ(r.cs[1].mode, LM::rf);
  EXPECT_EQ(query(3, 0x777).head.result, 0);   // a token the server does not know
  f.tc->tcRecovering[f.tc->tcNRecovering++] = 3;
  EXPECT_EQ(query(3, 0x100).head.result, 5);
  f.tc->tcNRecovering = 0;
}

TEST(TmServer, CleanupResults)
{
  TmServerFixture f(0x100C);
  TmWireRequest r{};
  uint8_t buf[tmReplyBufLen];
  TmRetHead h;
  std::memcpy(r.domainId, "nosuchfs", 8);
  tmDecodeRetHead(buf, HandleCleanupRequestInterface(&r, buf), false, &h);
  EXPECT_EQ(h.result, 2);
  std::memcpy(r.domainId, f.sg.uidBytes(), 8);
  tmDecodeRetHead(buf, HandleCleanupRequestInterface(&r, buf), false, &h);
  EXPECT_EQ(h.result, 0);
  f.tc->DisableDomain();
  tmDecodeRetHead(buf, HandleCleanupRequestInterface(&r, buf), false, &h);
  EXPECT_EQ(h.result, 85);
  EXPECT_EQ(f.tell(req(1, LM::ro, 1)).head.result, 85);
}
