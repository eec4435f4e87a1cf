// Word-level bit routines used by the bitmaps and the subblock suballocator.
// Positions count from the most significant bit, as in every bitmap of the
// system.  These stand in for the shared bit-operation tables (BitOps.h)
// until the two are joined; the names carry a "bw" prefix so both can live
// side by side meanwhile.
#pragma once

#include <cstdint>

// Number of leading zero bits of w; 32 for 0.
inline int bwCntlz32(uint32_t w)
{
  return w == 0 ? 32 : __builtin_clz(w);
}

inline int bwNumberOfOneBits(uint32_t w)
{
  return __builtin_popcount(w);
}

// Length (0 to 32) of the longest run of one bits of w.
inline int bwMaxConsecutiveOneBits(uint32_t w)
{
  int n = 0;
  while (w != 0) {
    w &= w << 1;
    n++;
  }
  return n;
}

// For 1 <= n <= 31 a word whose bit i is set exactly when bits i .. i-n+1 of
// w are all set; for n = 32, 0x80000000 when w is all ones; else 0.  The
// leading zeros of a non-zero result give where the first run of n ones
// begins, counted from the most significant bit.
inline uint32_t bwConsecutiveBitScan(uint32_t w, int n)
{
  if (n < 1 || n > 32)
    return 0;
  if (n == 32)
    return w == 0xFFFFFFFFu ? 0x80000000u : 0;
  // Doubling steps: afterwards bit i is set when bits i .. i-have+1 are.
  int have = 1;
  while (have * 2 <= n) {
    w &= w << have;
    have *= 2;
  }
  if (have < n)
    w &= w << (n - have);
  return w;
}

// Position (0 to 31, from the most significant bit) of the i-th one bit of
// w, i counted from 1; -1 when w has fewer than i ones.
inline int bwPosOfIthOneBit(int i, uint32_t w)
{
  if (i < 1)
    return -1;
  for (int pos = 0; w != 0; pos++, w <<= 1) {
    if ((w & 0x80000000u) && --i == 0)
      return pos;
  }
  return -1;
}

// One call of the platform's random() under the process-wide random lock.
long bwLockedRandom();
