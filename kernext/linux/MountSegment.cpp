// The words of the daemon's shared segment that the mount operations read:
// the configured largest block size and the daemon's ready word.  Apart, since
// the module names the segment's base by address, not by its record type.
#include "kernext/linux/MountOps.h"

#include "tasking/SharedSeg.h"

int segMaxBlockSize(uint64_t base)
{
  return base ? reinterpret_cast<const SharedSeg*>(base)->maxblocksize : 0;
}

bool segIsReady(uint64_t base)
{
  const SharedSeg* s = reinterpret_cast<const SharedSeg*>(base);
  return s && s->magic == SharedSegMagic && s->ready == 1;
}
