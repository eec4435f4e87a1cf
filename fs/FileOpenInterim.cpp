// Interim open, close, create and inode deletion of the kernel's requests
// (declared in fs/KernelRequests.h); weak, so that the file life cycle's
// definitions replace them.  Until then no file can be opened or created.
#include "fs/KernelRequests.h"

__attribute__((weak)) Errno KVLOpen(StripeGroup*, FileUID*, int, KVL_Open_Mode, ext_cred_t*,
                                    void*, OpenInstance**, unsigned int, int, unsigned int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLInodeDelete(StripeGroup*, FileUID*, int, KVL_Open_Mode,
                                           ext_cred_t*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLClose(OpenInstance*, int) { return E_NOSYS; }
__attribute__((weak)) Errno KVLCreate(StripeGroup*, FileUID, const char*, int, ext_cred_t*, int,
                                      unsigned int, unsigned int, unsigned long long, FileUID*,
                                      OpenFile**, OpenInstance**, int, int, unsigned int*)
{
  return E_NOSYS;
}
