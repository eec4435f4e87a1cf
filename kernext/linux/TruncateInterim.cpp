// Interim truncation of the module (see NodeOps.h); weak, so that the
// truncate path's definition replaces it.  Until then a size change is
// refused as not supported.
#include "kernext/linux/NodeOps.h"

__attribute__((weak)) Errno ftruncInternal(KernelOperation*, zeltVfsData_t*, zeltNode_t*, void*,
                                           int64_t, int, ext_cred_t*)
{
  return E_NOSYS;
}
