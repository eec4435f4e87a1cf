// Interim service of the truncate path (see TruncOps.h); weak, so that the
// data-management interfaces' definition replaces it.  Until then no event
// is generated.
#include "kernext/TruncOps.h"

__attribute__((weak)) Errno dmGenerateDataEvent(KernelOperation*, zeltVfsData_t*, cxiNode_t*, int,
                                                int, int64_t, int64_t, int*, int64_t*, int*)
{
  return E_OK;
}
