// The local open and close (see OpenLocal.h).
#include "kernext/linux/OpenLocal.h"

Errno openLocal(KernelOperation*, zeltVfsData_t*, zeltNode_t*, int, int, KARVVInfo**)
{
  return E_NEEDS_FETCH;
}

Errno closeLocal(KernelOperation*, KARVVInfo*, bool)
{
  return E_NEEDS_FETCH;
}
