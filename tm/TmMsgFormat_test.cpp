// The token service's records in both byte orders, and the length checks
// that turn short or overlong records into 22 instead of reads beyond them.
#include <gtest/gtest.h>

#include "tm/TmMsgFormat.h"

// Builds records by hand or with the encoders and checks what the decoders make of them. The first
// test reads a big-endian request field by field, then sends the result through the encoders and
// back. The second feeds lengths just below each limit and copyset counts that do not fit. The
// third turns an encoded copyset-revoke into its big-endian twin and expects the same values from
// both.
TEST(TmMsgFormat, RequestFromABigEndianSender)
{
  uint8_t b[tmRangeRequestLen] = {};
  std::memcpy(b, "FSIDFSID", 8);
  const uint8_t key[8] = {0, 0, 0, 0x12, 0, 0, 0, 0x34};   // key words 2, 3 big-endian
  std::memcpy(b + 8, "K0K1", 4);
  std::memcpy(b + 12, "K1K1", 4);
  std::memcpy(b + 16, key, 8);
  b[24] = 1;   // majType, not converted
  b[28] = 7;   // tokType
  b[32 + 1] = 2;                  // mode 2
  b[34 + 1] = 9;                  // node 9
  b[36] = 0x01; b[39] = 0x04;     // flags 0x01000004
  b[47] = 77;                     // sequence number
  // The low byte of a big-endian 64-bit field is at offset 7, so the first three values are small
  // numbers. 0xFF at offset 80 is instead the top byte of desired.end, which shows that the high
  // end is not lost.
  b[56 + 7] = 100; b[64 + 7] = 200; b[72 + 7] = 50; b[80] = 0xFF;
  TmWireRequest r;
  // The request goes first because its decode clears r, including the range fields.
  ASSERT_EQ(tmDecodeRequest(b, tmRequestLen, true, &r), 0);
  ASSERT_EQ(tmDecodeRangePart(b, tmRangeRequestLen, true, &r), 0);
  EXPECT_EQ(std::memcmp(r.domainId, "FSIDFSID", 8), 0);
  // Key words 0 and 1 are compared as bytes, since they are never converted.
  EXPECT_EQ(std::memcmp(r.tid.key, "K0K1K1K1", 8), 0);
  EXPECT_EQ(r.tid.key[2], 0x12u);
  EXPECT_EQ(r.tid.key[3], 0x34u);
  EXPECT_EQ(r.tid.majType, 1);
  EXPECT_EQ(r.tid.tokType, 7);
  EXPECT_EQ(r.mode, 2);
  EXPECT_EQ(r.node, 9);
  EXPECT_EQ(r.flags, 0x01000004u);
  EXPECT_EQ(r.seqNum, 77);
  EXPECT_EQ(r.range.start, 100u);
  EXPECT_EQ(r.range.end, 200u);
  EXPECT_EQ(r.desired.start, 50u);
  EXPECT_EQ(r.desired.end >> 56, 0xFFu);

  // Our own encoding reads back unchanged.
  uint8_t out[tmRangeRequestLen];
  tmEncodeRequest(r, out);
  tmEncodeRangePart(r, out);
  TmWireRequest r2;
  // Decoded with big false, as the encoders store little-endian by default.
  ASSERT_EQ(tmDecodeRequest(out, tmRequestLen, false, &r2), 0);
  ASSERT_EQ(tmDecodeRangePart(out, tmRangeRequestLen, false, &r2), 0);
  EXPECT_EQ(r2.tid.key[2], 0x12u);
  EXPECT_EQ(r2.range.end, 200u);
  EXPECT_EQ(r2.flags, r.flags);
}

TEST(TmMsgFormat, ShortAndOverlongRecords)
{
  uint8_t b[200] = {};
  TmWireRequest r;
  TmRetHead h;
  // The calls run while the table is built. Each length is one byte under its minimum, except for
  // the null body.
  struct { const char* what; int rc; } cases[] = {
    {"request of 55 bytes", tmDecodeRequest(b, 55, false, &r)},
    {"no body", tmDecodeRequest(nullptr, 0, false, &r)},
    {"range part of 119", tmDecodeRangePart(b, 119, false, &r)},
    {"prefetch part of 103", tmDecodePrefetchPart(b, 103, false, &r)},
    {"reply of 3 bytes", tmDecodeRetHead(b, 3, false, &h)},
  };
  for (auto& c : cases) EXPECT_EQ(c.rc, 22) << c.what;

  // A reply of 4 bytes is a head with its result only.
  tmfmt::st32(b, 301);
  ASSERT_EQ(tmDecodeRetHead(b, 4, false, &h), 0);
  EXPECT_EQ(h.result, 301);
  EXPECT_EQ(h.node, -1);
  TmByteRange range;
  // A result-only reply leaves the kind at RETURNABLE_OBJECT, so the missing range is not reported
  // as a short record.
  EXPECT_EQ(tmDecodeRetRange(b, 4, false, &h, &range), 0);

  // Copyset counts beyond the room or beyond the bytes received.
  static TmCopysetEntry e[tmMaxCopysetEntries];
  uint8_t flag;
  int n;
  TmRetHead head = {3, 0, COPYSET_OBJECT, -1};
  // Two entries encode to 17 + 2 * 32 = 81 bytes, so one byte less must fail.
  int len = tmEncodeCopyset(head, 2, 2, e, b);
  EXPECT_EQ(tmDecodeCopyset(b, len, false, &h, &flag, &n, e), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(tmDecodeCopyset(b, len - 1, false, &h, &flag, &n, e), 22);
  // Overwrites the count at offset 12 with 2049, one more than a copyset may hold.
  tmfmt::st32(b + 12, tmMaxCopysetEntries + 1);
  EXPECT_EQ(tmDecodeCopyset(b, 200, false, &h, &flag, &n, e), 22);
}

TEST(TmMsgFormat, CopysetRevokeBothOrders)
{
  // The second entry is a deleted one; 0xFFFF reads the same in both byte orders.
  TmCopysetRevokeEntry e[2] = {{5, 1, 2, {1, 2, 3, 4, 5, 6}}, {0xFFFF, 0, 0, {}}};
  uint8_t b[200];
  int len = tmEncodeCopysetRevoke({3, 0, COPYSET_REVOKE_OBJECT, -1}, 0, 2, e, b);
  EXPECT_EQ(len, 17 + 2 * 56);
  // The same record from a big-endian sender: swap the converted fields.
  uint8_t bb[200];
  std::memcpy(bb, b, len);
  // Reverses one field in place. The flag byte, mode and relOption are single bytes and need no
  // swap.
  auto swapAt = [&](int off, int n) { std::reverse(bb + off, bb + off + n); };
  swapAt(0, 4); swapAt(4, 2); swapAt(6, 2); swapAt(8, 4); swapAt(12, 4);
  for (int i = 0; i < 2; i++) {
    swapAt(17 + 56 * i, 2);
    for (int k = 0; k < 6; k++) swapAt(17 + 56 * i + 8 + 8 * k, 8);
  }
  for (const uint8_t* p : {(const uint8_t*)b, (const uint8_t*)bb}) {
    TmRetHead h;
    uint8_t flag;
    int n;
    TmCopysetRevokeEntry out[tmMaxCopysetEntries];
    // p == bb selects the byte order, so the big flag is true just for the swapped copy.
    ASSERT_EQ(tmDecodeCopysetRevoke(p, len, p == bb, &h, &flag, &n, out), 0);
    EXPECT_EQ(h.kind, COPYSET_REVOKE_OBJECT);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(out[0].node, 5);
    EXPECT_EQ(out[0].relOption, 2);
    EXPECT_EQ(out[0].revokeSeq[5], 6);
    EXPECT_EQ(out[1].node, 0xFFFF);
  }
}
