// Interim bodies of KernelPoolInterim.h, built into the module.
#include "pagemgr/KernelPoolInterim.h"

__attribute__((weak)) void* kShAlloc(int, int, int, const char*, int* errP)
{
  if (errP)
    *errP = 12;
  return nullptr;
}

__attribute__((weak)) void kShFree(void*, int) {}
