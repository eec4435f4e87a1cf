// Client tokens without a server: compact words both ways, the range tree
// state, the cached-range test and the revoke answer records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lockmgr/BRLock.h"
#include "lockmgr/CacheObj.h"
#include "tm/ClientRangeToken.h"
#include "tm/ClientRecords.h"
#include "tm/TmServices.h"

namespace {

// Drives client range tokens, whole-object compact words and the revoke answer encoders directly,
// with no server or domain behind them. The fixture owns one cached object and two tokens on its
// mutex; hold() plants granted ranges straight in the byte-range tree, and the tests then compact,
// expand, query or print. A case that leaves a tree or an object flag behind has to clear it
// before the next one. The record test at the end needs no fixture and checks encoded bytes in
// both byte orders.
constexpr uint64_t INF = ByteRange::infinity;

// Node 3 is made the own node because hold() records its ranges under that number.
struct RangeTokenTest : ::testing::Test {
  CacheObj file{47};
  ClientRangeToken brt{otBR, &file.mutex};
  ClientRangeToken fcntl{otFcntl, &file.mutex};
  void SetUp() override { tmSetOwnNode(3); }
  void TearDown() override
  {
    brt.crtCleanup(&file);
    fcntl.crtCleanup(&file);
  }
  // Creates the tree on first use, so it also works after crtCompact has set crtTreeP to null. A
  // failing ASSERT leaves only this helper; the calling test runs on.
  void hold(uint64_t s, uint64_t e, int mode)
  {
    if (brt.crtTreeP == nullptr) brt.crtTreeP = new (1) BRTree(1);
    ASSERT_EQ(brt.crtTreeP->btInsertRange(s, e, mode, 3, nullptr), 0);
  }
};

TEST_F(RangeTokenTest, TreeStates)
{
  EXPECT_EQ(brt.crtGetTreeState(), TREE_NO_BR);
  hold(0, INF, BR_RO);
  EXPECT_EQ(brt.crtGetTreeState(), TREE_WHOLE_RO);
  brt.crtCleanup(&file);
  hold(0, INF, BR_XW);
  EXPECT_EQ(brt.crtGetTreeState(), TREE_WHOLE_XW);
  brt.crtCleanup(&file);
  // An exclusive range that stops at 4095 is not the whole object, so neither whole state fits,
  // even though the tree has a single range.
  hold(0, 4095, BR_XW);
  EXPECT_EQ(brt.crtGetTreeState(), TREE_MIXED);
  EXPECT_EQ(brt.crtGetNRanges(), 1);
}

TEST_F(RangeTokenTest, CompactWordsRoundTrip)
{
  // The second byte of the word is the tree state: 1 whole read, 2 whole exclusive, 3 for partial
  // ranges. The low byte is left to the token flags.
  struct Case {
    uint64_t start, end;
    int mode;
    uint32_t word;
  } cases[] = {
    {0, INF, BR_RO, 0x100}, {0, INF, BR_XW, 0x200}, {4096, 8191, BR_RO, 0x300},
  };
  for (const Case& c : cases) {
    hold(c.start, c.end, c.mode);
    // With a flag set, the round trip also shows that compaction moves the low byte out of the
    // token and expansion puts it back.
    brt.ctFlags = CTF_PREFETCH_HIT;
    uint32_t w = brt.crtCompact(&file, cofBRNoTree);
    EXPECT_EQ(w, c.word | CTF_PREFETCH_HIT);
    EXPECT_EQ(brt.crtTreeP, nullptr);
    EXPECT_EQ(brt.ctFlags, 0);
    ASSERT_EQ(brt.crtExpand(&file, w), 0);
    EXPECT_EQ(brt.ctFlags, CTF_PREFETCH_HIT);
    if (c.word == 0x300) {
      // Partial ranges are not kept: the next acquire drops them at the server.
      EXPECT_EQ(brt.crtGetTreeState(), TREE_NO_BR);
      EXPECT_TRUE(file.cacheObjFlags & cofBRNoTree);
    } else {
      EXPECT_EQ(brt.crtGetTreeState(), (int)(c.word >> 8));
    }
    // The partial case leaves cofBRNoTree set, which would otherwise leak into the next steps.
    file.cacheObjFlags = 0;
    brt.crtCleanup(&file);
  }
  // A pending bit marks the ranges as dropped; the fcntl token has its own.
  file.cacheObjFlags = cofFcntlNoTree;
  // This token has no tree, yet the pending bit alone yields 0x300. The bit moves into the word
  // and comes back on expansion, so it survives while the token is compacted.
  EXPECT_EQ(fcntl.crtCompact(&file, cofFcntlNoTree), 0x300u);
  EXPECT_EQ(file.cacheObjFlags, 0);
  ASSERT_EQ(fcntl.crtExpand(&file, 0x300), 0);
  EXPECT_EQ(file.cacheObjFlags, cofFcntlNoTree);
  char buf[32];
  EXPECT_STREQ(ClientRangeToken::crtToString(0, buf, 32), "-");
  EXPECT_STREQ(ClientRangeToken::crtToString(0x200, buf, 32), "[xw]");
  EXPECT_STREQ(ClientRangeToken::crtToString(0x310, buf, 32), "[mix 0x10]");
}

TEST_F(RangeTokenTest, WholeObjectCompactWord)
{
  ClientRangeToken& t = brt;   // the ClientToken part alone
  t.ctMode = 8;
  t.ctFlags = CTF_PREFETCH_MODE;
  uint32_t w = t.ctCompact(&file);
  EXPECT_EQ(w, (8u << 8) | CTF_PREFETCH_MODE);
  EXPECT_EQ(t.ctMode, 0);
  t.ctExpand(&file, w);
  EXPECT_EQ(t.ctMode, 8);
  EXPECT_EQ(t.ctFlags, CTF_PREFETCH_MODE);
  char buf[32];
  EXPECT_STREQ(ClientToken::ctToString(w, buf, 32), "[xw 0x10]");
  EXPECT_STREQ(ClientToken::ctToString(1u << 8, buf, 32), "[ro]");
}

TEST_F(RangeTokenTest, CachedRangeTest)
{
  hold(0, 4095, BR_XW);
  hold(4096, 8191, BR_RO);
  hold(20000, INF, BR_RO);
  // The grants leave 8192 to 19999 uncovered. A request may span adjoining grants, and an
  // exclusive grant also serves reads: 4000-4200 passes for BR_RO but fails for BR_XW, because
  // bytes from 4096 on are read only.
  struct Case {
    uint64_t s, e;
    int mode;
    Errno rc;
  } cases[] = {
    {0, 100, BR_XW, 0},           {0, 8191, BR_RO, 0},      {0, 8191, BR_XW, E_BR_NOTCOVERED},
    {8000, 9000, BR_RO, E_BR_NOTCOVERED}, {30000, INF, BR_RO, 0}, {20000, 20000, BR_RO, 0},
    {100, 50, BR_RO, E_INVAL},    {0, 10, 4, E_INVAL},
    {0, 10, BR_SX, E_BR_NOTCOVERED},   // not granted as share-exclusive
    {4000, 4200, BR_RO, 0},       {4000, 4200, BR_XW, E_BR_NOTCOVERED},
    {9000, 9000, BR_NL, E_BR_NOTCOVERED},   // in the gap
    {19999, 20000, BR_RO, E_BR_NOTCOVERED}, {8191, 8191, BR_RO, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(brt.crtTestRange(&file, {c.s, c.e}, c.mode), c.rc) << c.s << "-" << c.e << " mode " << c.mode;
  // The flag changes how the same exclusive range is read: it now covers BR_SX and no longer
  // covers BR_RO.
  brt.ctFlags |= CTF_BR_SHARE_EXCL;
  EXPECT_EQ(brt.crtTestRange(&file, {0, 10}, BR_SX), 0);
  EXPECT_EQ(brt.crtTestRange(&file, {0, 10}, BR_RO), E_BR_NOTCOVERED);
  EXPECT_FALSE(IsRangeCached(nullptr, {0, 0}, BR_RO));
}

// The walk follows the tree's order over many ranges, and the module, which
// cannot know the number the daemon records for its node, finds them too.
TEST_F(RangeTokenTest, TheCachedRangeTestWalksATreeOfManyRangesWhateverTheOwnNumber)
{
  // Range i covers 10i to 10i+9 with alternating modes, so the last one ends at 1999 and byte 2000
  // is just outside.
  for (uint64_t i = 0; i < 200; i++) hold(i * 10, i * 10 + 9, i % 2 ? BR_RO : BR_XW);
  ASSERT_EQ(brt.crtGetNRanges(), 200);
  tmSetOwnNode(5);
  EXPECT_EQ(brt.crtTestRange(&file, {5, 1994}, BR_RO), 0);
  EXPECT_EQ(brt.crtTestRange(&file, {5, 2000}, BR_RO), E_BR_NOTCOVERED);
  // 1200-1209 is range 120, even and so exclusive; byte 1210 belongs to range 121, which is read
  // only.
  EXPECT_EQ(brt.crtTestRange(&file, {1200, 1209}, BR_XW), 0);
  EXPECT_EQ(brt.crtTestRange(&file, {1200, 1210}, BR_XW), E_BR_NOTCOVERED);
}

TEST(ClientRecords, RevokeAnswersRoundTripInBothByteOrders)
{
  for (bool big : {false, true}) {
    uint8_t buf[64];
    int64_t seq[6] = {1, -2, 3, 4, 5, 0x123456789};
    int n = tmEncodeRetSeq({0x880000, 5, 0, -1}, seq, 3, buf);
    // A 12-byte head, six 8-byte numbers and one option byte make 61.
    ASSERT_EQ(n, 61);
    if (big) {
      // The same record as a node of the other byte order sends it.
      uint8_t sw[64];
      std::memcpy(sw, buf, 64);
      // Fields are reversed one by one: result and node are 4 bytes at 0 and 8, mode and kind 2
      // bytes at 4 and 6. The option at byte 60 is a single byte and stays.
      for (int off : {0, 8}) std::reverse(sw + off, sw + off + 4);
      std::reverse(sw + 4, sw + 6);
      std::reverse(sw + 6, sw + 8);
      for (int i = 0; i < 6; i++) std::reverse(sw + 12 + 8 * i, sw + 20 + 8 * i);
      std::memcpy(buf, sw, 64);
    }
    TmRetHead h;
    int64_t out[6];
    uint8_t opt;
    ASSERT_EQ(tmDecodeRetSeq(buf, n, big, &h, out, &opt), 0);
    EXPECT_EQ(h.result, 0x880000);
    EXPECT_EQ(h.mode, 5);
    EXPECT_EQ(opt, 3);
    for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], seq[i]);
  }
  // A 4-byte result word is a head with only its result; a short record 22.
  uint8_t word[4] = {0, 0, 0, 16};
  TmRetHead h;
  int64_t out[6];
  uint8_t opt;
  EXPECT_EQ(tmDecodeRetSeq(word, 4, true, &h, out, &opt), 0);
  EXPECT_EQ(h.result, 16);
  uint8_t rr[40];
  int n = tmEncodeRetRangeRevoke({0x880000, 0, 0, -1}, {4096, INF}, 7, rr);
  ASSERT_EQ(n, 36);
  TmByteRange r;
  int64_t s;
  ASSERT_EQ(tmDecodeRetRangeRevoke(rr, n, false, &h, &r, &s), 0);
  EXPECT_EQ(h.kind, RETURNABLE_RANGE_REVOKE);
  EXPECT_EQ(r.start, 4096u);
  EXPECT_EQ(r.end, INF);
  EXPECT_EQ(s, 7);
  // 20 bytes hold the complete head, which announces a range answer, but not the 36 bytes of the
  // record.
  EXPECT_EQ(tmDecodeRetRangeRevoke(rr, 20, false, &h, &r, &s), E_INVAL);
}

}  // namespace
