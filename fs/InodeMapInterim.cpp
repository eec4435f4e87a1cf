// Interim inode-allocation map layout for the descriptor (see the header);
// weak, so that the allocation maps replace it.
#include "fs/InodeMapInterim.h"

#include <cstdint>

__attribute__((weak)) int SGInodeMap::calcBytesPerSegment(int nBits)
{
  const int64_t headerBytes = 40;
  int64_t words = (2 * (int64_t)nBits + 31) / 32;
  return (int)(headerBytes + 4 * words);
}

__attribute__((weak)) int SGInodeMap::calcInodesPerSegment(int bytes)
{
  const int headerBytes = 40;
  const int inodesPerWord = 16;
  return (bytes - headerBytes) / 4 * inodesPerWord;
}

__attribute__((weak)) Errno SGInodeMap::formatIAlloc(int, int) { return E_OK; }
__attribute__((weak)) Errno SGInodeMap::flushIAlloc() { return E_OK; }
__attribute__((weak)) Errno SGInodeMap::getTotalNumberOfFreeInodes(int* nP)
{
  *nP = 0;
  return E_OK;
}
