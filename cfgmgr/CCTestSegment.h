// A process-private stand-in for the shared segment, with an unpinned pool
// over a private range, for the test programs of the cluster configuration
// that run without the host.
#pragma once

#include <sys/mman.h>

#include <cstdlib>

#include "tasking/SharedSeg.h"

inline void ccPrivateSegment()
{
  const long len = 8L << 20;
  SharedSeg* seg = (SharedSeg*)calloc(1, sizeof(SharedSeg));
  char* range = (char*)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  seg->tmAllocator.initContigPool(range, len, 0);
  seg->unpinnedMallocPool.initPool(2, &seg->tmAllocator, 131072);
  SharedSegmentBase = seg;
}
