// Allocation of the cluster configuration's records from the shared
// segment's unpinned pool (long-lived, general use).
#pragma once

#include <cstddef>

#include "pagemgr/StoragePool.h"
#include "tasking/SharedPoolInterim.h"

inline void* ccAlloc(size_t n, const char* name)
{
  return shAlloc((int)n, 3, muGeneral, nullptr, name);
}
inline void ccFree(void* p)
{
  if (p)
    shFree(p, muGeneral);
}

// This node counts for quorum (set by the node table).
extern int IamAQuorumNode;
