// The records of data shipping's service: what a peer sends is read back
// field for field, in either byte order, and short or inconsistent bodies
// are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/mnode/DataShip.h"

namespace {

// The bytes of fsId and gen all differ, so a swapped or shifted field shows up in a comparison.
DsFileId fileId()
{
  DsFileId f;
  for (int i = 0; i < 8; i++)
    f.fsId[i] = uint8_t(0xA0 + i);
  f.inodeNum = 4711;
  f.gen = 0x01020304;
  f.snapId = 0;
  return f;
}

TEST(DataShipMsg, ModeChangeKeepsIdsAndSwapsNumbersForTheOtherByteOrder)
{
  DsChgModeInfo c;
  c.f = fileId();
  c.dsId = 0x1122334455667788ull;
  c.mode = inDataShippingMode;
  c.err = 233;
  c.partitionSize = 1 << 20;
  c.agents = {1, 2, 3};
  // One of the two orders is foreign to the machine that runs the test, so swapping is exercised
  // on either kind.
  for (bool big : {false, true}) {
    ByteWriter w(big);
    dsPutChgMode(w, dsBegin, c);
    // Three agents of 4 bytes each follow the fixed part.
    EXPECT_EQ(w.len(), DS_CHG_MODE + 12);
    ByteReader r(w.data(), (uint32_t)w.len(), big);
    DsChgModeInfo d;
    ASSERT_TRUE(dsGetChgMode(r, dsBegin, &d));
    EXPECT_EQ(std::memcmp(d.f.fsId, c.f.fsId, 8), 0);
    EXPECT_EQ(d.dsId, c.dsId);
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.err, c.err);
    EXPECT_EQ(d.agents, c.agents);
  }
}

TEST(DataShipMsg, ShortOrInconsistentBodiesAreRefused)
{
  DsChgModeInfo c;
  c.f = fileId();
  c.mode = inDataShippingMode;
  c.partitionSize = 65536;
  c.agents = {1, 2};
  ByteWriter w(false);
  dsPutChgMode(w, dsBegin, c);
  // The full record is DS_CHG_MODE + 8 bytes. Cuts of 1 and 4 leave one whole agent, 8 leaves none
  // while the count still says 2, and the last leaves 9 bytes, too few for the file id.
  for (int cut : {1, 4, 8, DS_CHG_MODE - 1}) {
    ByteReader r(w.data(), (uint32_t)(w.len() - cut), false);
    DsChgModeInfo d;
    EXPECT_FALSE(dsGetChgMode(r, dsBegin, &d)) << cut;
  }
  // A count of agents that the body cannot hold.
  std::string s = w.s;
  uint32_t huge = 100000;
  // Offset 48 is the agent count: 24 bytes of file id, 8 of dsId and four words come before it. On
  // a big-endian machine the reader sees a negative count, which is refused as well.
  std::memcpy(&s[48], &huge, 4);
  ByteReader r(s.data(), (uint32_t)s.size(), false);
  DsChgModeInfo d;
  EXPECT_FALSE(dsGetChgMode(r, dsBegin, &d));

  DsHintRequest h;
  h.f = fileId();
  h.nInstances = 3;
  h.partitionSize = 0;
  h.agents = {1};
  ByteWriter hw(false);
  dsPutHint(hw, h);   // an agent list always carries its partition size
  ByteReader hr(hw.data(), (uint32_t)hw.len(), false);
  DsHintRequest hd;
  EXPECT_FALSE(dsGetHint(hr, &hd));
}

TEST(DataShipMsg, TransferHeadersRoundTrip)
{
  DsRWRequest q;
  q.f = fileId();
  q.dsId = 42;
  q.op = 1;
  q.offset = 5 << 20;
  q.bufLen = 8192;
  q.partition = 5;
  unsigned char buf[DS_RW_HDR];
  dsPutRW(buf, q);
  // dsPutRW writes in this machine's order, so the reader is told the same.
  ByteReader r(buf, DS_RW_HDR, std::endian::native == std::endian::big);
  DsRWRequest d;
  ASSERT_TRUE(dsGetRW(r, &d));
  EXPECT_EQ(d.offset, q.offset);
  EXPECT_EQ(d.bufLen, q.bufLen);
  EXPECT_EQ(d.partition, 5);
  // One byte short cuts into the last prefetch slot, which is read even though nPrefetch is 0.
  ByteReader shortR(buf, DS_RW_HDR - 1, false);
  EXPECT_FALSE(dsGetRW(shortR, &d));

  DsRWReply a{100, 1100};
  unsigned char out[DS_RW_REPLY];
  dsPutReply(out, a);
  ByteReader rr(out, DS_RW_REPLY, std::endian::native == std::endian::big);
  DsRWReply b;
  ASSERT_TRUE(dsGetReply(rr, &b));
  EXPECT_EQ(b.nBytesXfered, 100);
  EXPECT_EQ(b.appendOffset, 1100);
}

}  // namespace
