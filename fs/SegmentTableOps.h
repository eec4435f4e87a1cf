// The table routines of a class of cached map segments (the block map's
// and the inode map's): objects in the shared segment's pool under the
// class's use label, never fetched by kernel requests.
#pragma once

#include <new>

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
