// The module's handling of hint-and-directive requests, until it is built:
// no hint is served.
#include "kernext/FcntlRequest.h"

__attribute__((weak)) Errno kKVLFcntl(KernelOperation*, zeltVfsData_t*, cxiNode_t*, OpenInstance*,
                                      char*, int* copyBackP)
{
  *copyBackP = 0;
  return E_NOSYS;
}
