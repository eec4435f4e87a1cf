// Interim kernel-call wrappers (see the header).
#include "tasking/KernelCalls.h"

Errno kxSetCommState(int state)
{
  return E_OK;
}
