// The table routines of a class of cached map segments (the block map's
// and the inode map's): objects in the shared segment's pool under the
// class's use label, never fetched by kernel requests; and the steal
// history's say over a segment's buffer.
#pragma once

#include <new>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/Errno.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/SharedAlloc.h"

template <class Seg>
struct SegmentTableOps {
  static CacheObj* newEntry(SharedHashTab*)
  {
    void* p = shAlloc(sizeof(Seg), 1, 0, nullptr, Seg::tableLabel);
    return p == nullptr ? nullptr : new (p) Seg;
  }
  static void deleteEntry(SharedHashTab*, CacheObj* cP)
  {
    auto* s = static_cast<Seg*>(cP);
    s->~Seg();
    shFree(s, 0);
  }
  static Errno fetch(SharedHashTab*, CacheObj*, unsigned short, int, int, void*, int)
  {
    return E_INVAL;
  }
  static inline const SharedHashTabOps ops = {fetch, sharedHashTabCompactObject, newEntry,
                                              deleteEntry, sharedHashTabNewCompact};
};

// A segment's buffer that the page pool asks back gets its reaccess key;
// true when the pool stole that key so recently that the buffer stays
// (never for a forced steal).  The steal engine drops the pool mutex around
// the steal callbacks.
inline bool keptAsReaccessed(Buffer* b, uint32_t key, int force, unsigned short* keyP)
{
  b->reaccessKey = key;
  if (force || PagePoolP == nullptr || PagePoolP->keyHistoryP == nullptr)
    return false;
  PagePoolP->mutex.acquire();
  int seen = PagePoolP->keyHistoryP->find(key, 0, keyP);
  PagePoolP->mutex.release();
  return seen == 1;
}
