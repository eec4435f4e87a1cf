// Token domains: concurrent creation of one file system's domain, reuse of
// an enabled domain, revival of a disabled one, the option-table rows that
// clear byte-range and DMAPI grants, and the prefetch level.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tm/TmServerTestSupport.h"

namespace {
// A file-system record whose id is id:"DOMS".
std::unique_ptr<StripeGroup> makeSg(uint32_t id)
{
  auto sg = std::make_unique<StripeGroup>();
  std::memcpy(sg->uidBytes(), &id, 4);
  std::memcpy(sg->uidBytes() + 4, "DOMS", 4);
  return sg;
}
int entriesFor(const StripeGroup& sg)
{
  int n = 0;
  for (int i = 0; i < tmClassTableHWM; i++)
    if (tmClassTableP[i].tcP && std::memcmp(tmClassTableP[i].tcP->tcDomainId, sg.uidBytes(), 8) == 0) n++;
  return n;
}
}  // namespace

// Racing creators all get the one registered, initialised domain (before,
// a loser could get an object that was neither entered nor initialised).
TEST(TokenClass, ConcurrentCreationGivesOneDomain)
{
  tmTestInitClassTable();
  for (uint32_t round = 0; round < 20; round++) {
    auto sgHolder = makeSg(0x3000 + round);
  StripeGroup& sg = *sgHolder;
    std::atomic<int> go{0};
    TokenClass* got[8];
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
      ts.emplace_back([&, i] {
        while (!go.load()) {}
        got[i] = AddNewDomain(&sg, 0);
      });
    go = 1;
    for (auto& t : ts) t.join();
    for (int i = 0; i < 8; i++) {
      ASSERT_NE(got[i], nullptr);
      EXPECT_EQ(got[i], got[0]);
    }
    EXPECT_EQ(entriesFor(sg), 1);
    EXPECT_NE(got[0]->tcTableP, nullptr);
    EXPECT_EQ(got[0]->tcRecoveryState, tcNormal);
  }
}

TEST(TokenClass, ExistingDomainKeptAndDisabledRevivedInPlace)
{
  tmTestInitClassTable();
  auto sgHolder = makeSg(0x3100);
  StripeGroup& sg = *sgHolder;
  TokenClass* a = AddNewDomain(&sg, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(AddNewDomain(&sg, 2), a);
  EXPECT_EQ(a->tcServerNode, 1);
  ClassTableEntry* entry = a->tcEntryP;
  a->DisableDomain();
  TokenClass* b = AddNewDomain(&sg, 3);
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->tcEntryP, entry);
  EXPECT_EQ(b->tcServerNode, 3);
  EXPECT_EQ(b->nTokens, 0);
  EXPECT_EQ(b->tcRecoveryState, tcNormal);
  EXPECT_EQ(AddNewDomain(&sg, tmMaxNodes), nullptr);   // beyond the node table
}

TEST(TokenClass, OptionRowsAndPrefetchLevel)
{
  tmTestInitClassTable();
  auto modeOf = [](OptReqRow* tab, int row, int type) { return tab[row][type - 2].mode; };
  EXPECT_EQ(modeOf(multi_req, 1, OT_BR), 1);
  EXPECT_EQ(modeOf(multi_req, 17, OT_BR), 0);
  EXPECT_EQ(modeOf(multi_req, 17, OT_DMAPI), 3);
  EXPECT_EQ(modeOf(multi_req, 33, OT_DMAPI), 0);
  EXPECT_EQ(modeOf(multi_req, 33, OT_BR), 1);
  EXPECT_EQ(modeOf(multi_req, 49, OT_BR) + modeOf(multi_req, 49, OT_DMAPI), 0);
  EXPECT_EQ(modeOf(multi_req_agr, 49, OT_Inode), 8);

  auto sgHolder = makeSg(0x3200);
  StripeGroup& sg = *sgHolder;
  sg.sgDesc.tokenPrefetchLevel = 3;
  TokenClass* tc = AddNewDomain(&sg, 0);
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->opt_list, multi_req_agr);
  for (int level : {0, 5}) {
    sg.sgDesc.tokenPrefetchLevel = level;
    tc->setTokenPrefetchLevel();
    EXPECT_EQ(tc->opt_list, multi_req_agr);
  }
  sg.sgDesc.tokenPrefetchLevel = 1;
  tc->setTokenPrefetchLevel();
  EXPECT_EQ(tc->opt_list, multi_req_none);
}

namespace {
struct Captured {
  int node;
  std::vector<uint8_t> payload;
};
std::vector<Captured> captured;
Errno captureSend(int32_t node, const struct iovec* iov, int iovcnt, uint32_t, uint32_t)
{
  Captured c{node, {}};
  for (int i = 1; i < iovcnt; i++)
    c.payload.insert(c.payload.end(), (const uint8_t*)iov[i].iov_base,
                     (const uint8_t*)iov[i].iov_base + iov[i].iov_len);
  captured.push_back(c);
  return 0;
}
}  // namespace

// Disabling a domain answers the requests that wait in it (85), and
// trashing it drops every token with its holders.
TEST(TokenClass, DisableAnswersWaitersAndTrashEmptiesTheDomain)
{
  TmServerFixture f(0x3300);
  TmTestReq q;
  q.node = 1, q.mode = 1, q.seq = 1;
  ASSERT_EQ(f.tell(q).head.result, 0);
  q.node = 2, q.mode = 8;
  ASSERT_EQ(f.tell(q).head.result, 3);
  q.node = 3, q.mode = 1;
  ASSERT_EQ(f.tell(q).len, -1);

  VrcTransportFn old = vrcTransport;
  vrcTransport = captureSend;
  captured.clear();
  f.tc->DisableDomain();
  vrcTransport = old;
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].node, 3);
  TmRetHead h;
  ASSERT_EQ(tmDecodeRetHead(captured[0].payload.data(), (int)captured[0].payload.size(), false, &h), 0);
  EXPECT_EQ(h.result, 85);

  EXPECT_EQ(f.tc->Trash_Domain(0), 0);
  EXPECT_EQ(f.tc->nTokens, 0);
  EXPECT_EQ(f.find(q), nullptr);
  EXPECT_EQ(AddNewDomain(&f.sg, 0), f.tc);   // revived
  EXPECT_EQ(f.tell(q).head.result, 0);
}

// A failed node's waiting requests are answered with 5 and dropped with
// their holds; another node's request stays queued.
TEST(TokenClass, CleanupOfAFailedNodesQueuedRequests)
{
  TmServerFixture f(0x3400);
  TmTestReq q;
  q.node = 1, q.mode = 8, q.seq = 1;
  ASSERT_EQ(f.tell(q).head.result, 0);
  q.node = 2;
  ASSERT_EQ(f.tell(q).head.result, 3);
  Token* tok = f.find(q);
  int refs = tok->tRefCount;
  q.node = 3, q.mode = 1;
  ASSERT_EQ(f.tell(q).len, -1);
  q.seq = 2;
  ASSERT_EQ(f.tell(q).len, -1);
  q.node = 4;
  ASSERT_EQ(f.tell(q).len, -1);
  tmMsgQueue_t& tq = f.tc->tcTransitionQueues[tok->tTransBucket()];
  ASSERT_EQ(tq.tmCount(), 3);

  VrcTransportFn old = vrcTransport;
  vrcTransport = captureSend;
  captured.clear();
  tmCleanup(f.tc, 3);
  vrcTransport = old;
  ASSERT_EQ(captured.size(), 2u);
  for (auto& c : captured) {
    EXPECT_EQ(c.node, 3);
    ASSERT_EQ(c.payload.size(), 4u);
    EXPECT_EQ(tmfmt::ld32(c.payload.data(), false), 5u);
  }
  ASSERT_EQ(tq.tmCount(), 1);
  EXPECT_EQ(tq.headP, tq.tailP);
  EXPECT_EQ((int)tq.headP->hdr.sourceNode, 4);
  EXPECT_EQ(tok->tRefCount, refs + 1);   // only node 4's request still holds it
}

// The domain lock nests for its holder and stays held until the outermost
// release; another thread gets it only then.
TEST(TokenClass, DomainLockNestsForItsHolder)
{
  tmTestInitClassTable();
  auto sgHolder = makeSg(0x3300);
  TokenClass* tc = AddNewDomain(sgHolder.get(), 1);
  ASSERT_NE(tc, nullptr);
  auto othersGet = [tc] {
    bool got = false;
    std::thread([&] {
      got = tc->tcLockMutex.tryAcquire() != 0;
      if (got) tc->tcLockMutex.release();
    }).join();
    return got;
  };
  tc->tcLock();
  tc->tcLock();
  EXPECT_EQ(tc->tcLockDepth, 2);
  tc->tcUnlock();
  EXPECT_EQ(tc->tcLockHolderP, tmCurrentThread());
  EXPECT_FALSE(othersGet());
  tc->tcUnlock();
  EXPECT_EQ(tc->tcLockHolderP, nullptr);
  EXPECT_TRUE(othersGet());
}
