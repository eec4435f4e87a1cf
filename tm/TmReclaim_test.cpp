// Token storage reclaim: the threshold check on measured storage, the
// choice of domains, scheduling (at most one reclaim at a time), the
// file-cache shares that a server computes, their receiving side, and the
// placement figures.
#include <gtest/gtest.h>

#include "cfgmgr/CCMsgFormat.h"
#include "karvd/ConfigSettings.h"
#include "tm/TmFsMgrView.h"
#include "tm/TmMsg.h"
#include "tm/TmReclaim.h"
#include "tm/TmServerTestSupport.h"

namespace {

// Storage of M = 10000 bytes (1 percent = 100 bytes) with R percent in
// server range trees, T percent in super tokens and U percent of the pool
// in use, every subpool full (no reserve).
TmStorageFigures figures(int U, int R, int T)
{
  TmStorageFigures f{};
  f.tokenPool = {10000, U * 100, 9000, 9500, 0, 0};
  f.unpinnedPool = {10000, U * 100, 9000, 9500, 0, 0};
  for (auto& s : f.sub) s = {0, 0, 100};
  f.sub[spServerBRTreeNode] = {R, R, 100};
  f.sub[spSuperToken] = {T, T, 100};
  f.sub[spClientBRTreeNode] = {R, R, 100};
  return f;
}

struct FiguresSet {
  explicit FiguresSet(const TmStorageFigures& f) { tmSetStorageFigures(&f); }
  ~FiguresSet() { tmSetStorageFigures(nullptr); }
};

// Drains a scheduled reclaim as the monitor thread would.
void endReclaim()
{
  GlobalClassTableMutex.acquire();
  ReclaimInProgress = 0;
  GlobalClassTableMutex.release();
}

}  // namespace

TEST(TmReclaim, ThresholdBits)
{
  const TmWatermarks none{};
  struct {
    int U, R, T, flags;
    TmWatermarks w;
    int want;
  } cases[] = {
    {65, 5, 10, 0, none, 0x10},    // plenty: clients may cache more
    {65, 5, 13, 0, none, 0},       // ... but not with tokens above L/2
    {85, 15, 10, 0, none, 0x66},   // ranges high, then very high with tokens
    {85, 5, 15, 0, none, 0},       // S below L - 1
    {95, 3, 0, 0, none, 0x06},     // pool nearly full: even a small range share
    {85, 15, 10, CT_WATERMARK, {0x02, 84, 0, 16, 0}, 0x6E},   // ranges unchanged since
    {85, 15, 10, CT_WATERMARK | CT_CLIENT, {0x02, 86, 0, 0, 14}, 0x6E},
    {85, 15, 10, CT_WATERMARK, {0x02, 82, 0, 15, 0}, 0x66},   // storage moved
    {65, 5, 10, CT_WATERMARK, {0, 65, 11, 0, 0}, 0x90},       // tokens unchanged
  };
  for (auto& c : cases)
    EXPECT_EQ(tmThresholdBits(c.U, c.R, c.T, 25, c.flags, &c.w), c.want)
        << "U " << c.U << " R " << c.R << " T " << c.T << " flags " << c.flags;
}

TEST(TmReclaim, MeasuredStorageAndThePickedDomains)
{
  ASSERT_EQ(TokenMgrStorageUse, 25);
  TmServerFixture a(0x5100), b(0x5101);
  a.tc->tcStats.ServerRanges = 100000;
  b.tc->tcStats.ServerRanges = 200000;
  TokenClass* x;
  TokenClass* y;
  {
    FiguresSet fs(figures(85, 15, 10));
    EXPECT_EQ(CheckThresholds(&x, &y, 0), 0x66);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(CheckThresholds(&x, &y, CT_PICK), 0x66);
    EXPECT_EQ(x, b.tc);   // the most server ranges
  }
  {
    FiguresSet fs(figures(95, 15, 20));
    // Clients measure their own range trees and see the range bits only.
    EXPECT_EQ(CheckThresholds(&x, &y, CT_PICK_HIGH | CT_CLIENT), 0x06);
    EXPECT_NE(x, nullptr);
  }
  {
    FiguresSet fs(figures(65, 5, 10));
    a.tc->tcPctMaxFilesToCache = 20;
    EXPECT_EQ(CheckThresholds(&x, &y, CT_PICK_GROW), 0x10);
    EXPECT_EQ(y, a.tc);   // the lowest share grows
    EXPECT_NE(x, b.tc);   // picking for growth takes the fewest ranges
    a.tc->tcPctMaxFilesToCache = 100;
  }
  // Above the pool's limit the fullest subpool of each kind stands for its
  // kind; subpools without objects count as unused.
  TmStorageFigures f = figures(0, 0, 0);
  f.tokenPool.inUse = 9200;
  f.sub[spServerBRTreeNode] = {5, 10, 200};   // half full: 1000 bytes
  f.sub[spSuperToken] = {10, 40, 100};        // a quarter: 1000 bytes
  FiguresSet fs(f);
  // R = 10, T = 10, reserve = 0.5 * (2000 + 4000) = 3000, U = 62.
  EXPECT_EQ(CheckThresholds(&x, &y, 0), tmThresholdBits(62, 10, 10, 25, 0, nullptr));
  a.tc->tcStats.ServerRanges = b.tc->tcStats.ServerRanges = 0;
}

TEST(TmReclaim, SchedulingRunsOneReclaimAtATime)
{
  TmServerFixture a(0x5200), c(0x5201);
  {
    FiguresSet fs(figures(75, 20, 10));   // pool 70-79 percent: nothing
    ReclaimIfNeeded(0, false);
    EXPECT_EQ(ReclaimInProgress, 0);
  }
  ReclaimIfNeeded(3, true);
  ASSERT_EQ(ReclaimInProgress, 1);
  EXPECT_EQ(ReclaimParams.level, 3);
  EXPECT_TRUE(ReclaimParams.client);
  EXPECT_EQ(statAgrLevel, 3);
  ReclaimIfNeeded(2, false);   // dropped while one is pending
  EXPECT_EQ(ReclaimParams.level, 3);
  ScheduleTheReclaim(a.tc, nullptr, 0x06, 0, false);
  EXPECT_EQ(ReclaimParams.rangeTcP, nullptr);
  DriveReclaimStorage(ReclaimParams);   // client side, every domain at level 3
  EXPECT_EQ(ReclaimInProgress, 0);

  // Very high range storage at level 0 schedules with a picked domain (the
  // allocator's check picks the one with the fewest server ranges).
  a.tc->tcStats.ServerRanges = 300000;
  {
    FiguresSet fs(figures(95, 20, 2));
    ReclaimIfNeeded(0, false);
    ASSERT_EQ(ReclaimInProgress, 1);
    EXPECT_NE(ReclaimParams.rangeTcP, nullptr);
    EXPECT_NE(ReclaimParams.rangeTcP, a.tc);
    EXPECT_EQ(ReclaimParams.level, 0);
    EXPECT_TRUE(ReclaimParams.result & CT_RANGES_VERY_HIGH);
  }
  endReclaim();
  a.tc->tcStats.ServerRanges = 0;
}

TEST(TmReclaim, CacheShares)
{
  struct Case {
    std::vector<uint32_t> share, steal;
    int d;
    int rc, domainShare;
    std::vector<int> want;
  } cases[] = {
    {{5, 5}, {0, 0}, -5, -1, 10, {}},            // shrinking below 10 in sum: limit
    {{100, 100}, {3, 0}, 5, -1, 100, {}},        // growing at 100: limit
    // Three cut by twice the step, one keeps its share and gets the
    // excess of the cut back.
    {{50, 50, 50, 50}, {100, 0, 0, 0}, -5, 0, 0, {60, 40, 40, 40}},
    {{50, 20}, {0, 200}, 5, 0, 0, {50, 30}},     // the node that steals grows
    {{50, 20}, {0, 0}, -5, 0, 0, {45, 15}},      // nothing stolen: the plain step
    {{50, 20}, {0, 0}, 5, 0, 0, {55, 25}},
  };
  for (auto& c : cases) {
    std::vector<TmShareNode> n;
    for (size_t i = 0; i < c.share.size(); i++) n.push_back({(int32_t)i, c.share[i], c.steal[i], 0});
    int domainShare = 0;
    EXPECT_EQ(tmComputeCacheShares(n.data(), (int)n.size(), c.d, &domainShare), c.rc);
    if (c.rc < 0) {
      EXPECT_EQ(domainShare, c.domainShare);
      continue;
    }
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(n[i].newShare, c.want[i]) << "node " << i;
  }
}

TEST(TmReclaim, SendChangeCacheSizeOnlyOnTheManager)
{
  TmServerFixture f(0x5300);
  EXPECT_EQ(sendChangeCacheSize(f.tc, -5, 0), E_NOT_CC_MGR);
  int32_t dests[2] = {1, 2};
  tmSgSetMountDests(&f.sg, dests, 2);
  f.tc->tcNodeStats[1].cliMaxFilesToCache = 5;
  f.tc->tcNodeStats[2].cliMaxFilesToCache = 5;
  EXPECT_EQ(sendChangeCacheSize(f.tc, -5, 0), -1);   // nothing sent
  EXPECT_EQ(f.tc->tcPctMaxFilesToCache, 10);
  f.tc->tcPctMaxFilesToCache = 100;
  tmSgSetMountDests(&f.sg, nullptr, 0);
  EXPECT_EQ(sendChangeCacheSize(f.tc, 5, 0), 0);     // no node mounts it
  tmSgSetMountDests(&f.sg, nullptr, -1);
  EXPECT_FALSE(tmSgIsManagerHere(&f.sg));
}

TEST(TmReclaim, ReceivedShareIsRecorded)
{
  TmServerFixture a(0x5400), b(0x5401);
  uint32_t stolen = 7, now = 0;
  EXPECT_EQ(tmChangeMaxFilesToCache(a.sg.uidBytes(), 30, &stolen, &now), 0);
  EXPECT_EQ(a.tc->tcPctMaxFilesToCache, 30);
  EXPECT_EQ(stolen, 0u);
  EXPECT_EQ(now, 30u);   // the lowest over the file systems
  EXPECT_EQ(tmChangeMaxFilesToCache(b.sg.uidBytes(), 60, &stolen, &now), 0);
  EXPECT_EQ(now, 30u);
  EXPECT_EQ(tmChangeMaxFilesToCache(b.sg.uidBytes(), 5, &stolen, &now), 0);   // out of range
  EXPECT_EQ(b.tc->tcPctMaxFilesToCache, 60);
  EXPECT_EQ(now, 10u);
  uint8_t unknown[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(tmChangeMaxFilesToCache(unknown, 30, &stolen, &now), 2);
  a.tc->tcPctMaxFilesToCache = b.tc->tcPctMaxFilesToCache = 100;
}

TEST(TmReclaim, PlacementFigures)
{
  TmServerFixture f(0x5500);
  TmTestReq q;
  q.node = 1, q.mode = 1, q.seq = 1;
  ASSERT_EQ(f.tell(q).head.result, 0);
  f.tc->tcStats.ServerRanges = 3;
  FiguresSet fs(figures(40, 0, 0));
  SgNewHomeStats s{};
  ASSERT_EQ(setSGStats(&s, f.sg.uidBytes()), 0);
  EXPECT_EQ(s.tmSpace, 172LL * f.tc->nTokens + 128 * 3);
  EXPECT_EQ(s.freeSpace, 6000);
  uint8_t unknown[8] = {9, 9, 9, 9, 9, 9, 9, 8};
  EXPECT_EQ(setSGStats(&s, unknown), 2);
  newHomeStats n{};
  handleNewHomeQuery(&n);
  EXPECT_EQ(n.percentFree, 60);
  EXPECT_EQ(n.freeTokenSpace, 6000);
  EXPECT_EQ(percentFreeSpace(), 60);
  f.tc->tcStats.ServerRanges = 0;
}
