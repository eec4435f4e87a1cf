// The on-disk record checksum.
#include "classes/basic/Checksum.h"

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "logger/Assert.h"

namespace {

// Sums the 32-bit words of a record with wraparound, leaves out the word at off that holds the
// stored checksum, and adds ChecksumSeed. CalcChecksum and CalcChecksumBs swap the bytes of each
// word first, CalcChecksumNf takes them as they lie, and ChecksumIsValid compares the swapped
// form.
inline uint32_t loadWord(const unsigned char* p, bool bigEndian)
{
  uint32_t w;
  std::memcpy(&w, p, sizeof(w));
  return swapIf(w, bigEndian);
}

// Sums eight words per step, then the rest one by one.
uint32_t sumWords(const void* rec, int len, int off, bool bigEndian)
{
  ASSERT(len >= 0 && off >= 0 && off + 4 <= len);
  const unsigned char* p = static_cast<const unsigned char*>(rec);
  int nWords = len / 4;
  uint32_t sum = 0;
  int i = 0;
  for (; i + 8 <= nWords; i += 8)
    for (int k = 0; k < 8; k++)
      sum += loadWord(p + 4 * (i + k), bigEndian);
  for (; i < nWords; i++)
    sum += loadWord(p + 4 * i, bigEndian);
  // Taking the word off again keeps the loops free of a test; unsigned wraparound makes this exact
  // even after the sum has overflowed, provided off is a multiple of 4.
  return sum - loadWord(p + off, bigEndian) + ChecksumSeed;
}

}  // namespace

unsigned int CalcChecksum(const void* rec, int len, int off)
{
  return sumWords(rec, len, off, true);
}

unsigned int CalcChecksumNf(const void* rec, int len, int off)
{
  return sumWords(rec, len, off, false);
}

unsigned int CalcChecksumBs(const void* rec, int len, int off)
{
  return sumWords(rec, len, off, true);
}

bool ChecksumIsValid(const void* rec, int len, int off)
{
  ASSERT(len >= 0 && off >= 0 && off + 4 <= len);
  uint32_t stored = loadWord(static_cast<const unsigned char*>(rec) + off, true);
  // A record that stores NoChecksum passes without being summed.
  return stored == NoChecksum || stored == CalcChecksum(rec, len, off);
}
