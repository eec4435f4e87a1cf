// The word routines, checked against the stated examples and against plain
// bit-by-bit references over edge words and pseudo-random words.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "classes/basic/BitOps.h"

namespace {

// Compares the word routines of BitOps.h with worked examples, with their byte tables entry by
// entry, and with slow references over many words. The references look at one bit at a time
// through bit(), which numbers from the least significant end, while refPos answers from the most
// significant end. sampleWords yields the same words on each run, so a failure can be repeated.
bool bit(unsigned int w, int i) { return (w >> i) & 1; }

unsigned int refScan(unsigned int w, int n)
{
  if (n < 1 || n > 32)
    return 0;
  unsigned int r = 0;
  // A run ends at bit i and extends downwards, so a lower start would hand bit() a negative shift.
  // For w = 0x0F and n = 4 only i = 3 qualifies, giving 0x08.
  for (int i = n - 1; i < 32; i++) {
    bool all = true;
    for (int k = 0; k < n; k++)
      all = all && bit(w, i - k);
    if (all)
      r |= 1u << i;
  }
  return r;
}

int refMaxRun(unsigned int w)
{
  int best = 0, run = 0;
  for (int i = 0; i < 32; i++) {
    run = bit(w, i) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

int refPos(int i, unsigned int w)
{
  // The short circuit lowers i only at a one bit. With i = 2 and w = 1, i stops at 1 and the
  // answer is -1.
  for (int p = 0; p < 32; p++)
    if (bit(w, 31 - p) && --i == 0)
      return p;
  return -1;
}

unsigned int refReverse(unsigned int w, int n)
{
  unsigned int r = 0;
  for (int k = 0; k < n; k++)
    if (bit(w, k))
      r |= 1u << (n - 1 - k);
  return r;
}

std::vector<unsigned int> sampleWords()
{
  std::vector<unsigned int> ws = {0,          1,          0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
                                  0x7FFFFFFF, 0xF0F0FF00, 0x0000000F, 0xAAAAAAAA, 0x00FFFF00};
  std::mt19937 gen(12345);
  for (int k = 0; k < 400; k++) {
    unsigned int a = gen(), b = gen();
    ws.push_back(a);
    ws.push_back(a | b);  // denser words give long runs
    ws.push_back(a & b);
  }
  return ws;
}

}  // namespace

TEST(BitOps, StatedExamples)
{
  EXPECT_EQ(ConsecutiveBitScan(0x0000000F, 4), 0x00000008u);
  EXPECT_EQ(CNTLZ32(ConsecutiveBitScan(0x0000000F, 4)), 28);
  EXPECT_EQ(ConsecutiveBitScan(0xFFFFFFFF, 0), 0u);
  EXPECT_EQ(ConsecutiveBitScan(0xFFFFFFFF, 33), 0u);
  EXPECT_EQ(ConsecutiveBitScan(0xFFFFFFFE, 32), 0u);
  EXPECT_EQ(ConsecutiveBitScan(0xFFFFFFFF, 32), 0x80000000u);
  EXPECT_EQ(MaxConsecutiveOneBits(0), 0);
  EXPECT_EQ(MaxConsecutiveOneBits(0xFFFFFFFF), 32);
  EXPECT_EQ(MaxConsecutiveOneBits(0xF0F0FF00), 8);
  EXPECT_EQ(PosOfIthOneBit(1, 0x00000001), 31);
  EXPECT_EQ(PosOfIthOneBit(2, 0x00000001), -1);
  EXPECT_EQ(reverseBits(1, 17), 0x00010000u);
  EXPECT_EQ(reverseBits(0x3, 4), 0xCu);
  EXPECT_EQ(CNTLZ32(0), 32);
  EXPECT_EQ(CNTLZ32(1), 31);
  EXPECT_EQ(_asm_swap64(0x0102030405060708LL), 0x0807060504030201LL);
}

TEST(BitOps, ByteTables)
{
  EXPECT_EQ(OnesPosTablePP[0], nullptr);
  for (unsigned int b = 0; b < 256; b++) {
    EXPECT_EQ(OnesTable[b], __builtin_popcount(b)) << b;
    EXPECT_EQ(revByte[b], refReverse(b, 8)) << b;
    // __builtin_clz is undefined for 0 and counts over 32 bits, hence the separate case and the 24
    // taken off: b = 1 gives 31 - 24 = 7.
    EXPECT_EQ(LeadingZerosTable[b], b ? __builtin_clz(b) - 24 : 8) << b;
    // Shifting the byte to the top makes refPos count from the byte's own first bit; the table
    // holds 8 where there are fewer than i ones.
    for (int i = 1; i <= 8; i++)
      EXPECT_EQ(OnesPosTablePP[i][b], refPos(i, b << 24) < 0 ? 8 : refPos(i, b << 24)) << b;
  }
}

TEST(BitOps, AgreeWithBitByBitReferences)
{
  for (unsigned int w : sampleWords()) {
    // The widths -1, 0 and 33 cover the out-of-range case, which must give 0.
    for (int n = -1; n <= 33; n++)
      ASSERT_EQ(ConsecutiveBitScan(w, n), refScan(w, n)) << std::hex << w << " n " << n;
    ASSERT_EQ(MaxConsecutiveOneBits(w), refMaxRun(w)) << std::hex << w;
    ASSERT_EQ(NumberOfOneBits(w), __builtin_popcount(w));
    ASSERT_EQ(CNTLZ32(w), w ? __builtin_clz(w) : 32);
    for (int i = 1; i <= 33; i++)
      ASSERT_EQ(PosOfIthOneBit(i, w), refPos(i, w)) << std::hex << w << " i " << i;
    for (int n = 1; n <= 32; n++)
      ASSERT_EQ(reverseBits(w, n), refReverse(w, n)) << std::hex << w << " n " << n;
  }
}
