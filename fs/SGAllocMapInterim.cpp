// Interim allocation and frees of the block allocation map of a mounted
// file system; weak, so that the map's allocation search and deallocation
// queue replace them.  Until then no block is allocated (28) and a free
// does nothing.
#include "fs/SGAllocMap.h"

__attribute__((weak)) Errno SGAllocMap::alloc(short, int, DiskAddr48*, long long*, int*, int*,
                                              unsigned)
{
  return E_NOSPC;
}
__attribute__((weak)) Errno SGAllocMap::dealloc(const fsDiskAddr&, long long, int)
{
  return E_OK;
}
