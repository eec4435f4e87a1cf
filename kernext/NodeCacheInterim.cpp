// Interim node-cache entry of the mount operations (see
// kernext/linux/MountOps.h); weak, so that the node cache's definition
// replaces it.  No nodes are cached until the node cache is built.
#include "kernext/KernelNode.h"
#include "kernext/linux/MountOps.h"

__attribute__((weak)) Errno zeltNode_unCache(KernelOperation*, zeltVfsData_t*)
{
  return E_OK;
}
__attribute__((weak)) Errno zeltNode_t::findOrCreateWithAttrs(KernelOperation*, zeltVfsData_t*, FileUID,
                                                              void**, zeltNode_t**, LookupDetails*)
{
  return E_NOSYS;
}
