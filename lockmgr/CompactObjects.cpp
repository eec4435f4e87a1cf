// Table-wide questions about compacted objects, and the base class's
// compaction operations, which only the file table supplies for real.
#include "lockmgr/SharedHashTab.h"

bool SharedHashTab::hasCompacted(StripeGroup* sgP)
{
  htMutex.acquire();
  bool found = false;
  for (int b = 0; b < nbuckets && !found; b++)
    for (BaseCacheObj* p = buckets[b]; p != nullptr && !found; p = p->hashNextP)
      found = p->isCompact() && p->sgP == sgP;
  htMutex.release();
  return found;
}

void sharedHashTabCompactObject(SharedHashTab*, CacheObj*, BaseCacheObj*)
{
  ASSERT(!"SharedHashTab::compactObject called");
}

BaseCacheObj* sharedHashTabNewCompact(SharedHashTab*)
{
  ASSERT(!"SharedHashTab::new_compact called");
  return nullptr;
}
