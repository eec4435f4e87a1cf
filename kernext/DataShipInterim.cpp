// Data shipping's directives, until data shipping is built: an instance
// never becomes a data-shipping client.
#include "kernext/Hints.h"

__attribute__((weak)) Errno dataShipStartDirective(KernelOperation*, zeltVfsData_t*, cxiNode_t*,
                                                   OpenInstance*, int, const char*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno dataShipStopDirective(KernelOperation*, zeltVfsData_t*, cxiNode_t*,
                                                  OpenInstance*)
{
  return E_NOSYS;
}
