// Interim data-management services of the kernel (see
// kernext/linux/NamespaceOps.h); weak, so that the data-management
// interfaces' definitions replace them.  Until then the module supports no
// event, so none is generated.
#include "kernext/linux/NamespaceOps.h"

__attribute__((weak)) unsigned char masterSupportedEvents[DM_N_EVENTS] = {};

__attribute__((weak)) Errno dmGenerateNamespaceEvent(int, KernelOperation*, int, zeltVfsData_t*,
                                                     zeltNode_t*, zeltNode_t*, const char*,
                                                     const char*, unsigned, int*, int, int*,
                                                     unsigned*, int, int)
{
  return E_OK;
}

__attribute__((weak)) Errno dmGenerateNospaceEvent(KernelOperation*, int, zeltVfsData_t*, int*,
                                                   int*)
{
  return E_OK;
}

__attribute__((weak)) Errno dmGenerateDataEvent(int, KernelOperation*, int, zeltVfsData_t*,
                                                zeltNode_t*, int64_t, int64_t, int*, int*,
                                                int64_t*, int*)
{
  return E_OK;
}
