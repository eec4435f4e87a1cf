// Interim frees of the block allocation map of a mounted file system;
// weak, so that the deallocation queue replaces it.  Until then a free
// does nothing.
#include "fs/SGAllocMap.h"

__attribute__((weak)) Errno SGAllocMap::dealloc(const fsDiskAddr&, long long, int)
{
  return E_OK;
}
