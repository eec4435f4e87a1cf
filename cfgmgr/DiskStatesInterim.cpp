// Interim disk-state change and availability check of the command service (see
// cfgmgr/SGMgrInternal.h); weak, so that the commands' own replace them.
#include "cfgmgr/SGMgrInternal.h"

__attribute__((weak)) Errno sgChangeDiskStates(StripeGroup*, int, int, const int*, int) { return E_OK; }
__attribute__((weak)) Errno sgCheckDiskAvailability(StripeGroup*, int) { return E_OK; }
