// Allocation of the cluster configuration's records from the shared
// segment's unpinned pool (long-lived, general use).  The records must lie
// in the segment, so the pool is named here rather than left to whichever
// pool-less shAlloc a program links.
#pragma once

#include <cstddef>

#include "pagemgr/StoragePool.h"
#include "tasking/SharedSeg.h"

inline void* ccAlloc(size_t n, const char* name, Errno* errP = nullptr)
{
  if (SharedSegmentBase == nullptr) {
    if (errP)
      *errP = E_NOMEM;
    return nullptr;
  }
  return SharedSegmentBase->unpinnedMallocPool.shAlloc((int)n, 3, muGeneral, errP, name);
}
inline void ccFree(void* p)
{
  if (p && SharedSegmentBase)
    SharedSegmentBase->unpinnedMallocPool.shFree(p, muGeneral);
}

// This node counts for quorum (set by the node table; it lies with the
// membership code, quintal/QuintalCommon.cpp).
extern int IamAQuorumNode;
