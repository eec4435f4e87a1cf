// Word-level bit routines under the bitmaps, the subblock suballocator and
// the on-disk formats.  Inside a 32-bit value bit i counts from the least
// significant bit; a "position" counts from the most significant bit, as in
// bitmaps (position 0 is the top bit).  Table-driven per byte; no allocation.
#pragma once

#include <cstdint>

#include "classes/basic/ByteOrder.h"

// A table of 256 bytes, one per byte value.
struct ByteTable {
  unsigned char v[256];
  constexpr unsigned char operator[](unsigned int b) const { return v[b]; }
};

// Number of one bits of each byte value.
extern const ByteTable OnesTable;
// Each byte value with its 8 bits reversed.
extern const ByteTable revByte;
// Number of leading zero bits of each byte value (8 for 0).
extern const ByteTable LeadingZerosTable;
// Entry i (1-8): for each byte value, the position (0-7, from the byte's top
// bit) of its i-th one bit, or 8 when it has fewer; entry 0 is null.
extern const unsigned char* const OnesPosTablePP[9];

// For 1 <= n <= 32: bit i is set when bits i..i-n+1 of w are all set (so
// the leading zeros of a non-zero result give the position where the first
// run of n ones begins); 0 for any other n.
unsigned int ConsecutiveBitScan(unsigned int w, int n);

// Length (0-32) of the longest run of one bits in w.
int MaxConsecutiveOneBits(unsigned int w);

int NumberOfOneBits(unsigned int w);

// Position (0-31) of the i-th one bit of w, i from 1; -1 when w has fewer.
int PosOfIthOneBit(int i, unsigned int w);

// The lowest n bits of w (1 <= n <= 32) in reverse order, higher bits clear.
unsigned int reverseBits(unsigned int w, int n);

// Leading zero bits of w; 32 for 0.
int CNTLZ32(unsigned int w);

// v with the order of its eight bytes reversed.
inline long long _asm_swap64(long long v)
{
  return byteSwap(v);
}
