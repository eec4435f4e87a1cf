// Interim entry of the online checker that the allocation messages call:
// the record of an allocation in a region being checked.  No check runs
// until the checker is built, so every allocation is answered as such.
#include "cfgmgr/AllocMsgQueues.h"

__attribute__((weak)) Errno onlineAllocOccurred(int, StripeGroup*, int, int, int, int)
{
  return E_NOT_MANAGER;
}
