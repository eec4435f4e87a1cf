// A segment header for the mount tests, apart from them: the module names
// the segment's base by its address (KernelState.h), the segment's header
// names it by its record type.
#include <cstdint>

#include "tasking/SharedSeg.h"

namespace {
alignas(64) char segMem[sizeof(SharedSeg)];
}

// A valid segment of a ready daemon with 1 MB blocks; its base.
uint64_t testSegmentReset()
{
  SharedSeg* s = reinterpret_cast<SharedSeg*>(segMem);
  s->magic = SharedSegMagic;
  s->ready = 1;
  s->maxblocksize = 1 << 20;
  return reinterpret_cast<uint64_t>(segMem);
}

void testSegmentSet(bool validMagic, int ready)
{
  SharedSeg* s = reinterpret_cast<SharedSeg*>(segMem);
  s->magic = validMagic ? SharedSegMagic : 0;
  s->ready = ready;
}
