// Interim node-cache entry of the mount operations (see
// kernext/linux/MountOps.h); weak, so that the node cache's definition
// replaces it.  No nodes are cached until the node cache is built.
#include "kernext/linux/MountOps.h"

__attribute__((weak)) Errno zeltNode_unCache(KernelOperation*, zeltVfsData_t*)
{
  return E_OK;
}
