// Interim data-management services of the kernel (see
// kernext/linux/NamespaceOps.h); weak, so that the data-management
// interfaces' definitions replace them.  Until then the module supports no
// event, so none is generated.  The data and no-space events' stand-ins
// are with the read and write paths' (kernext/linux/DataPathInterim.cpp).
#include "kernext/linux/NamespaceOps.h"

__attribute__((weak)) unsigned char masterSupportedEvents[DM_N_EVENTS] = {};

__attribute__((weak)) Errno dmGenerateNamespaceEvent(int, KernelOperation*, int, zeltVfsData_t*,
                                                     zeltNode_t*, zeltNode_t*, const char*,
                                                     const char*, unsigned, int*, int, int*,
                                                     unsigned*, int, int)
{
  return E_OK;
}
