// shAlloc and shFree without a pool: the unpinned pool of the mapped
// segment.  Apart from the pool's own code, so that a program can supply
// its own.
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "tasking/SharedSeg.h"

// The unpinned pool of the mapped segment, for code that allocates shared
// objects without naming a pool.
void* shAlloc(int minBytes, int duration, int use, Errno* errP, const char* name)
{
  SharedSeg* seg = SharedSegmentBase;
  if (seg == nullptr) {
    if (errP)
      *errP = E_NOMEM;
    return nullptr;
  }
  return seg->unpinnedMallocPool.shAlloc(minBytes, duration, (MallocUse)use,
                                         errP, name);
}

void shFree(void* p, int use)
{
  if (p != nullptr && SharedSegmentBase != nullptr)
    SharedSegmentBase->unpinnedMallocPool.shFree(p, (MallocUse)use);
}

void registerSegPoolHooks() { segPoolHooks = {shAlloc, shFree}; }
