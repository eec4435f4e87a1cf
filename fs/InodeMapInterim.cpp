// Interim inode-allocation map layout for the descriptor (see the header);
// weak, so that the allocation maps replace it.
#include "fs/InodeMapInterim.h"

#include "fs/IAllocMgr.h"

#include <cstdint>

__attribute__((weak)) int SGInodeMap::calcBytesPerSegment(int nBits)
{
  const int64_t headerBytes = 40;
  int64_t words = (2 * (int64_t)nBits + 31) / 32;
  return (int)(headerBytes + 4 * words);
}

__attribute__((weak)) ThMutex* sgInodeMapMutexP(SGInodeMap*) { return nullptr; }

__attribute__((weak)) void sgInodeMapShape(SGInodeMap*, int* nSegsP, int* nRegionsP)
{
  *nSegsP = *nRegionsP = 0;
}

__attribute__((weak)) Errno sgInodeMapSegmentFreeInodes(SGInodeMap*, int, int, int64_t* nP)
{
  *nP = 0;
  return E_OK;
}

__attribute__((weak)) void sgInodeMapClientInfo(SGInodeMap*, int, int, int64_t* freeInodesP,
                                                HiResTime*)
{
  *freeInodesP = -1;
}

__attribute__((weak)) void inodeSegCoords(InodeAllocSegment*, int* sP, int* rP) { *sP = *rP = 0; }

__attribute__((weak)) AllocMgrServer** inodeSegAlmSlot(InodeAllocSegment*) { return nullptr; }

__attribute__((weak)) int inodeSegTokenMode(InodeAllocSegment*) { return 0; }

__attribute__((weak)) Errno inodeSegFreeInodes(InodeAllocSegment*, int* nP)
{
  *nP = 0;
  return E_OK;
}
