// The quota service's bodies: lengths checked, a sender of the other byte
// order converted, one of this node's order left alone, and the name framing.
#include "fs/quota/QuotaMsgFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/vrcomm/Vrc.h"

// Feeds hand-built bodies to the request and reply converters and to the name framing. Bodies are
// put in the other byte order by putSwapped32, by hand or by converting a record once, and go in
// with kOther; myNodeChar marks a sender of this node's order.
static const NodeChar kOther = {700, 32, 1, 1};

// Stores v as a node of the other order would: on a little-endian node 7 becomes the bytes 00 00
// 00 07.
static void putSwapped32(uint8_t* p, uint32_t v)
{
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

TEST(QuotaMsgFormat, ASwappedShareArrivesInThisNodesOrder)
{
  QuotaShare s{1001, 1, 640, -1, 20, -3};
  uint8_t b[32];
  std::memcpy(b, &s, 32);
  // This layout holds integers alone, so reversing it twice gives back the start: this call makes
  // the sender's form and the request call below undoes it.
  cnvQuotaShare(reinterpret_cast<QuotaShare*>(b));   // as the other order wrote it
  ASSERT_EQ(cnvQuotaRequest(quotaMsgRequestShare, b, 32, &kOther), E_OK);
  QuotaShare r;
  std::memcpy(&r, b, 32);
  EXPECT_EQ(r.quoId, 1001u);
  EXPECT_EQ(r.blockShare, 640);
  EXPECT_EQ(r.blockUsage, -1);
  EXPECT_EQ(r.inodeUsage, -3);
  // The same bytes from a node of this order are not touched.
  uint8_t c[32];
  std::memcpy(c, &s, 32);
  ASSERT_EQ(cnvQuotaRequest(quotaMsgRequestShare, c, 32, &myNodeChar), E_OK);
  EXPECT_EQ(std::memcmp(c, &s, 32), 0);
}

TEST(QuotaMsgFormat, BooleansAreNormalisedAndAddressesGetTheirFamily)
{
  uint8_t rv[16] = {};
  putSwapped32(rv, 7);
  uint32_t t = 0x01000000;
  std::memcpy(rv + 8, &t, 4);
  ASSERT_EQ(cnvQuotaRequest(quotaMsgRevoke, rv, 16, &kOther), E_OK);
  QuRevokeRequest q;
  std::memcpy(&q, rv, 16);
  EXPECT_EQ(q.quoId, 7u);
  EXPECT_EQ(q.forced, 1u);

  uint8_t chk[24] = {};
  chk[4] = 0, chk[5] = 2;    // family as the other order wrote it
  // The port is in network order on either kind of node, so its two bytes must come through
  // unchanged.
  chk[6] = 0x1F, chk[7] = 0x90;
  ASSERT_EQ(cnvQuotaRequest(quotaMsgSGCheck, chk, 24, &kOther), E_OK);
  uint16_t family;
  std::memcpy(&family, chk + 4, 2);
  EXPECT_EQ(family, 2);
  EXPECT_EQ(chk[6], 0x1F);
  EXPECT_EQ(chk[7], 0x90);
}

TEST(QuotaMsgFormat, ShortBodiesAndCountsThatDoNotFitAreRefused)
{
  // The lengths accepted for two records are exact sums: 72 is an 8-byte head and two 32-byte
  // shares, 68 a 4-byte count and two 32-byte records. Type 28 is one past the last.
  struct { bool request; int type; uint32_t len; int32_t count; Errno want; } cases[] = {
      {true, quotaMsgSyncClt, 71, 2, E_INVAL},     {true, quotaMsgSyncClt, 72, 2, E_OK},
      {true, quotaMsgSyncClt, 72, 0, E_INVAL},     {true, quotaMsgSyncClt, 72, -1, E_INVAL},
      {true, quotaMsgRequestShare, 31, 0, E_INVAL}, {true, quotaMsgSGEdit, 83, 0, E_INVAL},
      {true, quotaMsgOnlineQuotacheck, 4, 1, E_INVAL}, {true, quotaMsgOnlineQuotacheck, 4, 0, E_OK},
      {true, 28, 100, 0, E_INVAL},                 {false, quotaMsgOn, 67, 2, E_INVAL},
      {false, quotaMsgOn, 68, 2, E_OK},            {false, quotaMsgSGList, 135, 0, E_INVAL},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b(c.len + 4, 0);
    putSwapped32(b.data(), (uint32_t)c.count);
    Errno e = c.request ? cnvQuotaRequest(c.type, b.data(), c.len, &kOther)
                        : cnvQuotaReply(c.type, b.data(), c.len, &kOther);
    EXPECT_EQ(e, c.want) << c.type << " " << c.len;
  }
}

TEST(QuotaMsgFormat, TheReportsGroupArrayFollowsTheUserArray)
{
  std::vector<uint8_t> b(32 + 3 * 64, 0);
  // With no user entries the group array starts right after the 32-byte head; quoId is at byte 48
  // of an entry.
  putSwapped32(&b[8], 0);
  putSwapped32(&b[12], 3);
  for (int i = 0; i < 3; i++)
    putSwapped32(&b[32 + 64 * i + 48], 500 + i);
  ASSERT_EQ(cnvQuotaReply(quotaMsgSGReport, b.data(), (uint32_t)b.size(), &kOther), E_OK);
  RepReply r;
  std::memcpy(&r, b.data(), 32);
  EXPECT_EQ(r.nGroup, 3);
  for (int i = 0; i < 3; i++) {
    QuotaInfo q;
    std::memcpy(&q, &b[32 + 64 * i], 64);
    EXPECT_EQ(q.quoId, 500 + i);
  }
  // The length is checked even when no conversion is due. The call above left the counts in this
  // node's order.
  EXPECT_EQ(cnvQuotaReply(quotaMsgSGReport, b.data(), (uint32_t)b.size() - 1, &myNodeChar), E_INVAL);
}

TEST(QuotaMsgFormat, TheNameIsTakenAndTheBodyRealigned)
{
  uint8_t buf[64] = {};
  std::memcpy(buf, "fs1\0", 4);
  buf[4] = 0xAB;
  // Name and terminator take 4 of the 9 bytes.
  uint32_t len = 9;
  char name[257];
  ASSERT_EQ(takeQuotaRequestName(buf, &len, name), E_OK);
  EXPECT_STREQ(name, "fs1");
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(buf[0], 0xAB);
  uint8_t noZero[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  len = 8;
  EXPECT_EQ(takeQuotaRequestName(noZero, &len, name), E_INVAL);
  EXPECT_EQ(quotafmt::layoutSize(quotafmt::QuotaInfoL), 64);
  EXPECT_EQ(quotafmt::layoutSize(quotafmt::StartQuotaCltReplyL), 40);
}
