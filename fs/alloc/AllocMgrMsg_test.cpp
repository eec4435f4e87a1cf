// The allocation manager's message parts: their bytes as a sender writes
// them, a peer of the other byte order converted, and malformed requests
// and replies refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/alloc/AllocMgrMsg.h"

using namespace almmsg;
using llmsg::ld32;

namespace {

const NodeChar bigEndianPeer = {700, 32, 1, 1};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Builds a request of the exact length its counts call for, with the header filled in and every
// part left zero. The counts size the buffer, so they must be small and not negative.
std::vector<uint8_t> request(const Counts& c)
{
  std::vector<uint8_t> m(hLen + c.nFI * fiLen + c.nOWN * ownLen + c.nSEGI * sgLen +
                         c.nICLI * icLen);
  const uint8_t uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The 5 for wantSegment lets a test see that the encoder reduces any non-zero value to 1.
  putHeader(m.data(), uid, 5, 0, 10, 3, c);
  return m;
}

TEST(AllocMgrMsg, PartsAreWrittenAtTheirOffsetsWithNothingElse)
{
  std::vector<uint8_t> m = request(Counts{0, 1, 0, 0});
  EXPECT_EQ(ld32(m.data(), hWantSegment), 1) << "a Boolean is 0 or 1";
  EXPECT_EQ(ld32(m.data(), hNSubblocks), 10);
  EXPECT_EQ(ld32(m.data(), hSegIndex), 3);
  EXPECT_EQ(ld32(m.data(), hNSEGI), 1);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[7], 8);
  putSEGI(m.data() + hLen, 2, 7, HiResTime(11u, 12u), 100, 200, 4, OWNED, 1);
  // Nine words of four bytes cover all 36 bytes of the part, so a field written at the wrong
  // offset shows up.
  const int32_t want[] = {2, 7, 11, 12, 100, 200, 4, OWNED, 1};
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(ld32(m.data() + hLen, 4 * i), want[i]) << "word " << i;
  uint8_t reply[rLen];
  // The buffer is filled with a non-zero pattern so that a byte putReply leaves unset cannot pass
  // for zero.
  std::memset(reply, 0xEE, sizeof reply);
  // A value above 32 bits shows that the free-space totals keep their full width.
  putReply(reply, 1, 2, 1LL << 40, 3, 4, 5);
  EXPECT_EQ(llmsg::ld64(reply, rFreeData), 1LL << 40);
  EXPECT_EQ(ld32(reply, rNumDisks), 5);
  EXPECT_EQ(ld32(reply, 36), 0) << "the padding is zero";
}

TEST(AllocMgrMsg, APeerOfTheOtherByteOrderIsConverted)
{
  std::vector<uint8_t> m(hLen + sgLen, 0);
  // Writes the most significant byte first, as the peer would.
  auto put = [&](int off, uint32_t v) {
    for (int i = 0; i < 4; i++)
      m[off + i] = uint8_t(v >> (24 - 8 * i));
  };
  // Stored as bytes 01 00 00 00, this reads as 1 on a little-endian node. An ordinary swap would
  // turn it into 0x01000000 and fail the check for 1 below.
  put(hWantSegment, 0x01000000);   // any non-zero word means true
  put(hSegIndex, 3);
  put(hNSEGI, 1);
  put(hLen + sgR, 9);
  put(hLen + sgSec, 1000);
  put(hLen + sgState, OWNED);
  rpc_almMsgServerSegments h{{&bigEndianPeer, uint32_t(m.size()), m.data()}};
  Counts c{};
  ASSERT_EQ(h.cnvmsg(&c), E_OK);
  EXPECT_EQ(ld32(m.data(), hWantSegment), 1);
  EXPECT_EQ(ld32(m.data(), hSegIndex), 3);
  EXPECT_EQ(c.nSEGI, 1);
  // The view points into the same buffer, just past the header, whose converter left this part in
  // the peer's order.
  rpc_almMsgServerSegmentsSEGI s{{&bigEndianPeer, sgLen, m.data() + hLen}};
  ASSERT_EQ(s.cnvmsg(), E_OK);
  EXPECT_EQ(ld32(m.data() + hLen, sgR), 9);
  EXPECT_EQ(getTime(m.data() + hLen, sgSec).seconds, 1000u);
  EXPECT_EQ(ld32(m.data() + hLen, sgState), OWNED);
  EXPECT_EQ(be32(m.data()), 0u) << "the file-system id is never converted";
}

TEST(AllocMgrMsg, MalformedRequestsAndRepliesAreRefused)
{
  struct Case {
    const char* what;
    Counts c;
    int cut;   // bytes missing at the end
  };
  // In the last case 0x7FFFFFFF * 12 wraps to -12 in 32 bits, which a check made after the
  // multiplication could take for a fit.
  const Case cases[] = {
      {"more FI parts than a file system has disks", {0, 0, 0, 2049}, 0},
      {"a negative count", {-1, 0, 0, 0}, 0},
      {"a SEGI part cut short", {0, 1, 0, 0}, 1},
      {"an ICLI part missing", {1, 0, 1, 0}, icLen},
      {"counts whose product overflows", {0x7FFFFFFF, 0, 0, 0}, 0},
  };
  for (const Case& k : cases) {
    // Counts that are negative or too large cannot size a buffer, so those cases get a bare header
    // and their counts are written into it afterwards.
    std::vector<uint8_t> m = request(k.c.nOWN < 0 || k.c.nOWN > 100 || k.c.nFI > 100
                                         ? Counts{0, 0, 0, 0}
                                         : k.c);
    Counts c = k.c;
    llmsg::st32(m.data(), hNOWN, c.nOWN);
    llmsg::st32(m.data(), hNFI, c.nFI);
    rpc_almMsgServerSegments h{{&myNodeChar, uint32_t(m.size() - k.cut), m.data()}};
    // The length passed is reduced, not the buffer. The missing ICLI part leaves 40 + 12 = 52 of
    // 76 bytes.
    Counts got{};
    EXPECT_EQ(h.cnvmsg(&got), E_INVAL) << k.what;
  }
  uint8_t shortHeader[hLen - 1] = {};
  rpc_almMsgServerSegments h{{&myNodeChar, sizeof shortHeader, shortHeader}};
  Counts got{};
  EXPECT_EQ(h.cnvmsg(&got), E_INVAL) << "a header cut short";

  // A reply naming more disks than any file system has is an error, not an
  // assertion of the receiver; a whole one passes.
  std::vector<uint8_t> r(rLen + ssiLen + 2 * fiLen, 0);
  // The buffer holds 40 + 56 + 16 = 112 bytes, enough for two disks.
  putReply(r.data(), 0, 0, 0, 0, 0, 2049);
  rpc_almReplyServerSegments bad{{&myNodeChar, uint32_t(r.size()), r.data()}};
  EXPECT_EQ(bad.cnvmsg(), E_INVAL);
  putReply(r.data(), 0, 0, 0, 0, 0, 2);
  rpc_almReplyServerSegments good{{&myNodeChar, uint32_t(r.size()), r.data()}};
  EXPECT_EQ(good.cnvmsg(), E_OK);
  // One byte less cuts into the last FI part, so even the end of the final part is checked.
  rpc_almReplyServerSegments cut{{&myNodeChar, uint32_t(r.size() - 1), r.data()}};
  EXPECT_EQ(cut.cnvmsg(), E_INVAL);
}

}  // namespace
