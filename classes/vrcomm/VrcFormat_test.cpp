// Wire records: the message header in both byte orders and the handshake
// records byte for byte.
#include "classes/vrcomm/VrcFormat.h"

#include <gtest/gtest.h>

// Records are encoded into byte arrays, compared with bytes written out by hand, and decoded
// again, so a field moved in both encode and decode alike is still noticed. The message header
// goes through both byte orders, while the handshake records have one fixed order. A further test
// pins down the swap helper on its own values.
TEST(VrcFormat, HeaderRoundTripsInBothByteOrders)
{
  VrcMsgHeader h;
  h.service = 13;
  h.version = 1;
  h.sourceNode = 0x01020304;
  h.msg_id = 0xA1B2C3D4;
  h.msg_type = 255;
  h.replyFlags = 1;
  h.msg_len = 0x00ABCDEF;
  for (bool big : {false, true}) {
    uint8_t b[32];
    // The 0xEE fill proves that the zeros expected at 16 and at 24 to 31 were written by encode
    // and were not there by chance.
    memset(b, 0xEE, sizeof b);
    h.encode(b, big);
    VrcMsgHeader d = VrcMsgHeader::decode(b, big);
    EXPECT_EQ(d.magic, VRCOMM_MAGIC);
    EXPECT_EQ(d.service, 13);
    EXPECT_EQ(d.sourceNode, 0x01020304u);
    EXPECT_EQ(d.msg_id, 0xA1B2C3D4u);
    EXPECT_EQ(d.msg_type, 255);
    EXPECT_EQ(d.replyFlags, 1);
    EXPECT_EQ(d.msg_len, 0x00ABCDEFu);
    EXPECT_EQ(b[16], 0);
    EXPECT_EQ(b[17], 255);
    for (int i = 24; i < 32; i++)
      EXPECT_EQ(b[i], 0) << i;
    // Magic bytes as the sender's order lays them down.
    const uint8_t be[4] = {0xF3, 0x68, 0x90, 0x38}, le[4] = {0x38, 0x90, 0x68, 0xF3};
    EXPECT_EQ(memcmp(b, big ? be : le, 4), 0);
    // Decoding in the wrong order gives a bad magic, which the receiver refuses.
    EXPECT_NE(VrcMsgHeader::decode(b, !big).magic, VRCOMM_MAGIC);
  }
}

TEST(VrcFormat, ConvertersSwapOnlyForTheOtherOrder)
{
  EXPECT_EQ(swapIf<uint32_t>(0x11223344, false), 0x11223344u);
  EXPECT_EQ(swapIf<uint32_t>(0x11223344, true), 0x44332211u);
  EXPECT_EQ(swapIf<uint16_t>(0x1122, true), 0x2211);
}

TEST(VrcFormat, ConnectionRequestIs100Bytes)
{
  uint8_t b[ConnRequest::SIZE + HS_CHAR_ITEM_LEN];
  ConnRequest r;
  const uint8_t from[4] = {10, 1, 2, 3}, to[4] = {10, 1, 2, 4};
  memcpy(r.fromAddr, from, 4);
  memcpy(r.toAddr, to, 4);
  r.encode(b);
  encodeCharItem(b + ConnRequest::SIZE, MY_CHARACTERISTICS);
  // 700 is 0x02BC, hence the bytes 0, 0, 2, 0xBC. The item head starts at 28 and the
  // characteristics word at 28 + 8 + 8 = 44, where 0x02000020 gives 2, 0, 0, 0x20.
  const uint8_t head[48] = {0xF3, 0x68, 0x90, 0x38, 10, 1, 2, 3, 10, 1, 2, 4, 0, 0, 2, 0xBC,
                            0, 0, 2, 0xBC, 0, 0, 0, 72, 0, 0, 0, 0, 0, 0, 0, 2,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0x20};
  ASSERT_EQ(sizeof b, 100u);
  EXPECT_EQ(memcmp(b, head, sizeof head), 0);
  for (int i = 48; i < 100; i++)
    EXPECT_EQ(b[i], 0) << i;
  ConnRequest d = ConnRequest::decode(b);
  EXPECT_EQ(d.version, 700u);
  EXPECT_EQ(d.compatVersion, 700u);
  EXPECT_EQ(d.extLen, 72u);
  EXPECT_EQ(memcmp(d.fromAddr, from, 4), 0);
}

TEST(VrcFormat, ConnectionReply)
{
  uint8_t b[ConnReply::SIZE];
  ConnReply r;
  // Only the code differs from the defaults, so the expected bytes also fix the version 700 and
  // the zero extension length.
  r.code = CONN_NOT_IN_LIST;
  r.encode(b);
  const uint8_t want[20] = {0xF3, 0x68, 0x90, 0x38, 0, 0, 0, 5, 0, 0, 2, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(b, want, 20), 0);
  ConnReply d = ConnReply::decode(b);
  EXPECT_EQ(d.code, 5u);
  EXPECT_EQ(d.my_version, 700u);
}
