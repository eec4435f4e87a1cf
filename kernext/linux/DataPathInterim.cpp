// Interim bodies of what the read and write paths call in parts of the
// module not built yet: the open's lock from held tokens (the fast paths
// then take the general path), the attribute fetch, NFS opens, data
// shipping and direct I/O (a direct transfer falls back to the cache), and
// the data-management events (no application is told).
#include "kernext/linux/ReadWrite.h"

__attribute__((weak)) Errno lockFileHeldNoFetch(KernelOperation*, OpenFile*, OperationLockMode,
                                                LkObj::LockModeEnum, LkObj::LockModeEnum*)
{
  return E_NEEDS_FETCH;
}

__attribute__((weak)) Errno getVattr(KernelOperation*, zeltVfsData_t*, cxiNode_t*, cxiVattr_t*,
                                     int, int)
{
  return E_NOSYS;
}

__attribute__((weak)) Errno openNFS(KernelOperation*, zeltVfsData_t*, cxiNode_t*, KARVVInfo*, int,
                                    ext_cred_t*)
{
  return E_NOSYS;
}

__attribute__((weak)) Errno dsRdWr(KernelOperation*, KARVVInfo*, OpenFile*, int, cxiUio_t*,
                                   FileUID, LkObj::LockModeEnum*, int, int, ext_cred_t*,
                                   cxiNode_t*)
{
  return E_NOSYS;
}

__attribute__((weak)) Errno dioRdWr(KernelOperation*, KARVVInfo*, OpenFile*, int, cxiUio_t*,
                                    int64_t)
{
  return E_NOSYS;
}

__attribute__((weak)) Errno dmGenerateDataEvent(KernelOperation*, zeltVfsData_t*, cxiNode_t*, int,
                                                int, int64_t, int64_t, int*, int64_t*, int*)
{
  return E_OK;
}

__attribute__((weak)) Errno dmGenerateNospaceEvent(KernelOperation*, zeltVfsData_t*, cxiNode_t*,
                                                   int, int*)
{
  return E_OK;
}
