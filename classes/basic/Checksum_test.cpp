// The on-disk record checksum: known words, byte orders, the word count,
// and the stored value that marks a record without a checksum.
#include <gtest/gtest.h>

#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"

namespace {

// A record of big-endian words.
std::vector<unsigned char> record(std::initializer_list<unsigned int> words, int extraBytes = 0)
{
  std::vector<unsigned char> r(words.size() * 4 + extraBytes, 0xEE);
  int i = 0;
  for (unsigned int w : words)
    putBE32(&r[4 * i++], w);
  return r;
}

}  // namespace

TEST(Checksum, KnownWords)
{
  auto r = record({1, 2, 3, 0xDEADBEEF});  // the field's own value does not count
  EXPECT_EQ(CalcChecksum(r.data(), 16, 12), 0x5C2BE733u);
  EXPECT_EQ(CalcChecksumBs(r.data(), 16, 12), 0x5C2BE733u);
  // the field may sit anywhere; the sum wraps modulo 2^32
  auto w = record({0xFFFFFFFF, 7, 2});
  EXPECT_EQ(CalcChecksum(w.data(), 12, 4), 1u + 0x5C2BE72Du);
}

TEST(Checksum, LongRecordAndPartialLastWord)
{
  // 11 words: one step of eight and three single words; three trailing
  // bytes of a partial word are not summed.
  auto r = record({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 3);
  unsigned int want = 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 - 5 + 0x5C2BE72D;
  EXPECT_EQ(CalcChecksum(r.data(), static_cast<int>(r.size()), 16), want);
}

TEST(Checksum, HostOrderVariant)
{
  unsigned int host[4] = {1, 2, 3, 0};
  EXPECT_EQ(CalcChecksumNf(host, 16, 12), 0x5C2BE733u);
  EXPECT_NE(CalcChecksum(host, 16, 12), 0x5C2BE733u);
}

TEST(Checksum, Validity)
{
  auto r = record({0x12345678, 9, 0, 0xCAFE});
  EXPECT_FALSE(ChecksumIsValid(r.data(), 16, 8));
  putBE32(&r[8], CalcChecksum(r.data(), 16, 8));
  EXPECT_TRUE(ChecksumIsValid(r.data(), 16, 8));
  r[0] ^= 1;  // damage
  EXPECT_FALSE(ChecksumIsValid(r.data(), 16, 8));
  putBE32(&r[8], NoChecksum);  // accepted whatever the other words hold
  EXPECT_TRUE(ChecksumIsValid(r.data(), 16, 8));
}
