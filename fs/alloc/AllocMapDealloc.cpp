// The low-level metadata files' way of giving a block back to whichever
// allocation map placed it.  Alone in its file so that a test program can
// put its own in place.
#include "fs/alloc/BaseAllocMap.h"

Errno allocMapDealloc(BaseAllocMap* mapP, const fsDiskAddr& da, long long lsn, int flags)
{
  return mapP->dealloc(da, lsn, flags);
}
