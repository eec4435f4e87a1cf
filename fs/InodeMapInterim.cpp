// Interim inode-allocation map layout for the descriptor (see the header);
// weak, so that the allocation maps replace it.
#include "fs/InodeMapInterim.h"
#include "fs/InodeTransit.h"

#include <cstdint>

__attribute__((weak)) int SGInodeMap::calcBytesPerSegment(int nBits)
{
  const int64_t headerBytes = 40;
  int64_t words = (2 * (int64_t)nBits + 31) / 32;
  return (int)(headerBytes + 4 * words);
}

// No in-transit sets before the inode allocation map: nothing is in transit.
__attribute__((weak)) Errno inodeMapIsInTransit(SGInodeMap*, int) { return E_OK; }
