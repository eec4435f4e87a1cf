// Interim services of the truncate path (see TruncOps.h); weak, so that the
// data-management interfaces' and the NFS open path's definitions replace
// them.  Until then no event is generated and a cached NFS record cannot be
// opened.
#include "kernext/TruncOps.h"

__attribute__((weak)) Errno dmGenerateDataEvent(KernelOperation*, zeltVfsData_t*, cxiNode_t*, int,
                                                int, int64_t, int64_t, int*, int64_t*, int*)
{
  return E_OK;
}

__attribute__((weak)) Errno openNFS(KernelOperation*, zeltVfsData_t*, cxiNode_t*, KARVVInfo*, int,
                                    ext_cred_t*)
{
  return E_NOSYS;
}
