// Interim status listing of the command service (see cfgmgr/SGMgrInternal.h);
// weak, so that the command's own replaces it.
#include "cfgmgr/SGMgrInternal.h"

__attribute__((weak)) Errno sgDisplayMgrStatus(StripeGroup*, int, int, int* printed)
{
  *printed = 0;
  return E_OK;
}
