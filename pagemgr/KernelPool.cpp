// The module's entry points to the unpinned pool of the registered segment.
// Built into the module only; the daemon names its pools itself.
#include "pagemgr/KernelPool.h"

#include "pagemgr/StoragePool.h"
#include "tasking/SharedSeg.h"

namespace {

StoragePool* unpinnedPool()
{
  return SharedSegmentBase ? &SharedSegmentBase->unpinnedMallocPool : nullptr;
}

}  // namespace

void* kShAlloc(int bytes, int duration, int use, const char* tag, int* errP)
{
  StoragePool* pool = unpinnedPool();
  Errno e = E_NOMEM;
  void* p = pool ? pool->shAlloc(bytes, duration, MallocUse(use), &e, tag) : nullptr;
  if (errP)
    *errP = p ? E_OK : e;
  return p;
}

void kShFree(void* p, int use)
{
  if (StoragePool* pool = unpinnedPool())
    pool->shFree(p, MallocUse(use));
}
