// Interim name operations of the kernel's requests (declared in
// fs/KernelRequests.h): link, symbolic link, mkdir, rmdir, rename and
// remove; weak, so that the namespace operations' definitions replace them.
#include "fs/KernelRequests.h"

__attribute__((weak)) Errno KVLLinkFile(StripeGroup*, FileUID, char*, FileUID, ext_cred_t*,
                                        OpenFile**, int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLMkdir(StripeGroup*, FileUID, char*, int, unsigned int,
                                     unsigned int, void*, FileUID*, OpenFile**, ext_cred_t*, int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLSymlink(StripeGroup*, FileUID, const char*, char*, FileUID*,
                                       OpenFile**, ext_cred_t*, int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLRmdir(StripeGroup*, FileUID, char*, int*, ext_cred_t*,
                                     unsigned int)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLRename(StripeGroup*, FileUID, char*, int, FileUID, char*, int,
                                      LkObj::LockModeEnum, ext_cred_t*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno KVLRemove(StripeGroup*, FileUID, const char*, int, FileUID*,
                                      LkObj::LockModeEnum, unsigned int, ext_cred_t*)
{
  return E_NOSYS;
}
