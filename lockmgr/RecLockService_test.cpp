// The record-lock messages decode alike from senders of either byte order,
// and bodies shorter than their type's are found out.
#include <gtest/gtest.h>

#include "classes/basic/ByteOrder.h"
#include "lockmgr/RecLockService.h"

namespace {

// Builds a lock message body field by field in the asked byte order. The 0xEE filler stays in the
// bytes no field covers (32 to 39 and 56 to 63), so a decoder that read them would show it.
std::vector<unsigned char> flockBody(bool big)
{
  std::vector<unsigned char> b(RECLOCK_FLOCK_BYTES, 0xEE);
  putOrdered64(b.data() + 0, 0x1122334455667788ull, big);
  putOrdered32(b.data() + 8, uint32_t(-7), big);
  putOrdered32(b.data() + 12, 11, big);
  putOrdered16(b.data() + 16, 1, big);
  putOrdered16(b.data() + 18, 0, big);
  putOrdered32(b.data() + 20, 0xA0B0C0D0, big);
  // The pid travels as a 64-bit value, so its low half lies at offset 24 in little order and at 28
  // in big order. Decoding must read all eight bytes to get 4242 both ways.
  putOrdered64(b.data() + 24, uint64_t(int64_t(4242)), big);
  putOrdered64(b.data() + 40, 4096, big);
  putOrdered64(b.data() + 48, 0, big);
  return b;
}

TEST(RecLockService, BodiesDecodeTheSameFromEitherOrder)
{
  for (bool big : {false, true}) {
    std::vector<unsigned char> b = flockBody(big);
    RecLockMsg m;
    ASSERT_TRUE(recLockDecode(rlmFlock, b.data(), uint32_t(b.size()), big, &m)) << big;
    EXPECT_EQ(m.cookie, 0x1122334455667788ull);
    EXPECT_EQ(m.seq, -7);
    EXPECT_EQ(m.result, 11);
    EXPECT_EQ(m.lock.type, 1);
    EXPECT_EQ(m.lock.sysid, 0xA0B0C0D0u);
    EXPECT_EQ(m.lock.pid, 4242u);
    EXPECT_EQ(m.lock.start, 4096u);
    EXPECT_EQ(m.lock.length, 0u);
    EXPECT_EQ(m.lock.reserved1, 0u) << "the word the sender leaves unset is not taken";
    // The same m is used again: the pid of 0 below shows that a retry body leaves nothing of the
    // earlier lock behind.
    ASSERT_TRUE(recLockDecode(rlmRetry, b.data(), RECLOCK_RETRY_BYTES, big, &m));
    EXPECT_EQ(m.cookie, 0x1122334455667788ull);
    EXPECT_EQ(m.lock.pid, 0u);
  }
}

TEST(RecLockService, ShortBodiesAreRefused)
{
  std::vector<unsigned char> b = flockBody(false);
  RecLockMsg m;
  // The buffer still holds 64 bytes; the length argument alone makes the body short, here 63
  // against 64 and then 15 against 16.
  EXPECT_FALSE(recLockDecode(rlmFlock, b.data(), RECLOCK_FLOCK_BYTES - 1, false, &m));
  EXPECT_FALSE(recLockDecode(rlmRetry, b.data(), RECLOCK_RETRY_BYTES - 1, false, &m));
  EXPECT_FALSE(recLockDecode(rlmRetry, b.data(), 0, false, &m));
}

}  // namespace
