// The byte tables and the word routines built on them.
#include "classes/basic/BitOps.h"

#include "logger/Assert.h"

namespace {

constexpr ByteTable makeOnes()
{
  ByteTable t{};
  for (int b = 0; b < 256; b++)
    for (int k = 0; k < 8; k++)
      t.v[b] += (b >> k) & 1;
  return t;
}

constexpr ByteTable makeRev()
{
  ByteTable t{};
  for (int b = 0; b < 256; b++)
    for (int k = 0; k < 8; k++)
      if (b & (1 << k))
        t.v[b] |= static_cast<unsigned char>(0x80 >> k);
  return t;
}

constexpr ByteTable makeLeadingZeros()
{
  ByteTable t{};
  for (int b = 0; b < 256; b++) {
    int n = 0;
    while (n < 8 && !(b & (0x80 >> n)))
      n++;
    t.v[b] = static_cast<unsigned char>(n);
  }
  return t;
}

// Position, from the byte's top bit, of the i-th one bit of each byte.
constexpr ByteTable makeOnesPos(int i)
{
  ByteTable t{};
  for (int b = 0; b < 256; b++) {
    int seen = 0, pos = 8;
    for (int p = 0; p < 8 && pos == 8; p++)
      if ((b & (0x80 >> p)) && ++seen == i)
        pos = p;
    t.v[b] = static_cast<unsigned char>(pos);
  }
  return t;
}

constexpr ByteTable onesPos[8] = {makeOnesPos(1), makeOnesPos(2), makeOnesPos(3),
                                  makeOnesPos(4), makeOnesPos(5), makeOnesPos(6),
                                  makeOnesPos(7), makeOnesPos(8)};

}  // namespace

const ByteTable OnesTable = makeOnes();
const ByteTable revByte = makeRev();
const ByteTable LeadingZerosTable = makeLeadingZeros();
const unsigned char* const OnesPosTablePP[9] = {
    nullptr,       onesPos[0].v, onesPos[1].v, onesPos[2].v, onesPos[3].v,
    onesPos[4].v,  onesPos[5].v, onesPos[6].v, onesPos[7].v};

// Shift-and-AND: w & (w << k) keeps the bits that end a run of k+1 ones.
// Doubling the run covered each step reaches any n in at most five steps.
unsigned int ConsecutiveBitScan(unsigned int w, int n)
{
  if (n < 1 || n > 32)
    return 0;
  unsigned int r = w;
  int len = 1;
  while (len < n) {
    int step = (n - len < len) ? n - len : len;
    r &= r << step;
    len += step;
  }
  return r;
}

// Binary search over run lengths: runs[k] marks the ends of runs of 2^k
// ones, and each step tries to extend the longest run found so far.
int MaxConsecutiveOneBits(unsigned int w)
{
  if (w == 0xFFFFFFFFu)
    return 32;
  unsigned int runs[5];
  runs[0] = w;
  for (int k = 1; k < 5; k++)
    runs[k] = runs[k - 1] & (runs[k - 1] << (1 << (k - 1)));
  unsigned int r = 0xFFFFFFFFu;
  int len = 0;
  for (int k = 4; k >= 0; k--) {
    unsigned int t = r & (runs[k] << len);
    if (t != 0) {
      r = t;
      len += 1 << k;
    }
  }
  return len;
}

int NumberOfOneBits(unsigned int w)
{
  return OnesTable[w & 0xFF] + OnesTable[(w >> 8) & 0xFF] +
         OnesTable[(w >> 16) & 0xFF] + OnesTable[w >> 24];
}

int PosOfIthOneBit(int i, unsigned int w)
{
  ASSERT(i >= 1);
  for (int byte = 0; byte < 4; byte++) {
    unsigned int b = (w >> (24 - 8 * byte)) & 0xFF;
    int ones = OnesTable[b];
    if (i <= ones)
      return 8 * byte + OnesPosTablePP[i][b];
    i -= ones;
  }
  return -1;
}

// Reverses a field of 8, 16 or 32 bits byte by byte, then drops the field's
// bits above n.
unsigned int reverseBits(unsigned int w, int n)
{
  ASSERT(n >= 1 && n <= 32);
  int field = (n <= 8) ? 8 : (n <= 16) ? 16 : 32;
  unsigned int r = 0;
  for (int k = 0; k < field / 8; k++)
    r = (r << 8) | revByte[(w >> (8 * k)) & 0xFF];
  return r >> (field - n);
}

int CNTLZ32(unsigned int w)
{
  for (int byte = 0; byte < 4; byte++) {
    unsigned int b = (w >> (24 - 8 * byte)) & 0xFF;
    if (b != 0)
      return 8 * byte + LeadingZerosTable[b];
  }
  return 32;
}
