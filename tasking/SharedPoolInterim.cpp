// Interim bodies of SharedPoolInterim.h.
#include "tasking/SharedPoolInterim.h"

// Weak fallbacks that a strong definition replaces at link time; allocation here always fails.
__attribute__((weak)) void* shAlloc(int, int, int, Errno* errP, const char*)
{
  if (errP)
    *errP = E_NOMEM;
  return nullptr;
}

__attribute__((weak)) void shFree(void*, int) {}
