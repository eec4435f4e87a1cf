// Interim attribute, ACL, snapshot and cache operations of the
// kernel's requests (declared in fs/cache/KernelRequests.h); weak, so that their
// owners' definitions replace them.
#include "fs/cache/KernelRequests.h"

__attribute__((weak)) Errno KVLSetXAttr(StripeGroup*, OpenFile*, int, int, uint8_t*, void*, int,
                                        unsigned int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLIReadX(StripeGroup*, FileUID, int, long long, long long*, void*,
                                      int, int* nDeltasP)
{
  *nDeltasP = 0;
  return E_NOSYS;
}
