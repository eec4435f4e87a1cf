// The flush of an opened file system's deallocation queue that its sync,
// its close and the per-mount object ask for.  A file of its own, so that
// test programs whose maps free at once can give their own.
#include "fs/cache/FsOpenInterim.h"
#include "fs/alloc/SGAllocMap.h"
#include "stripe/StripeGroup.h"

Errno sgAllocMapFlushDeallocQueue(BaseAllocMap* mapP, int options)
{
  // An opened file system's block map is always an SGAllocMap.
  auto* m = static_cast<SGAllocMap*>(mapP);
  // A file system being formatted frees nothing, and its map's records are
  // written by the format: as at the map's start, nothing goes to the
  // allocation manager before then.
  if (m == nullptr || m->sgP->isBeingFormatted())
    return E_OK;
  return m->flushDeallocQueue(options);
}
