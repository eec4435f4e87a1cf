// The byte-order words and the bounds-checked cursor: every width in both
// orders against fixed bytes, and reads past a payload's end.
#include "classes/basic/ByteOrder.h"

#include <gtest/gtest.h>

TEST(ByteOrder, WordsInEitherOrderMatchFixedBytes)
{
  const unsigned char be[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const unsigned char le[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(getOrdered16(be, true), 0x1122u);
  EXPECT_EQ(getOrdered32(be, true), 0x11223344u);
  EXPECT_EQ(getOrdered64(be, true), 0x1122334455667788ull);
  EXPECT_EQ(getOrdered16(le + 6, false), 0x1122u);
  EXPECT_EQ(getOrdered32(le + 4, false), 0x11223344u);
  EXPECT_EQ(getOrdered64(le, false), 0x1122334455667788ull);

  unsigned char out[8] = {};
  putOrdered64(out, 0x1122334455667788ull, true);
  EXPECT_EQ(0, memcmp(out, be, 8));
  putOrdered64(out, 0x1122334455667788ull, false);
  EXPECT_EQ(0, memcmp(out, le, 8));

  EXPECT_EQ(swapIf<uint32_t>(0x11223344, true), 0x44332211u);
  EXPECT_EQ(swapIf<uint32_t>(0x11223344, false), 0x11223344u);
  EXPECT_EQ(byteSwap<uint16_t>(0x1122), 0x2211);
}

TEST(ByteOrder, TheWriterAndTheReaderAgreeInBothOrders)
{
  for (bool big : {true, false}) {
    ByteWriter w(big);
    w.u8(7);
    w.u16(0xBEEF);
    w.u32(0xDEADBEEF);
    w.u64(0x0102030405060708ull);
    w.cstr("fs1");
    ByteReader r(w.data(), (uint32_t)w.len(), big);
    EXPECT_EQ(r.u8(), 7u);
    EXPECT_EQ(r.u16(), 0xBEEFu);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_STREQ(r.cstr(), "fs1");
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(r.ok());
  }
}

TEST(ByteOrder, AReadPastTheEndGivesZeroAndMarksThePayloadBroken)
{
  const unsigned char p[6] = {0, 0, 0, 9, 'a', 'b'};
  ByteReader r(p, sizeof p, true);
  EXPECT_EQ(r.u32(), 9u);
  EXPECT_EQ(r.u32(), 0u);       // two bytes left
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.offset(), 4u);    // the failed read did not move the cursor
  EXPECT_EQ(r.cstr(), nullptr); // "ab" has no end within the payload
  unsigned char two[2];
  EXPECT_TRUE(r.bytes(two, 2));
  EXPECT_FALSE(r.skip(1));
  EXPECT_EQ(r.u8(), 0u);
}
