// Interim completion of disk deletions that a manager left unfinished (see
// cfgmgr/SGMgrInternal.h); weak, so that the stripe group's replaces it.
#include "cfgmgr/SGMgrInternal.h"

__attribute__((weak)) Errno sgCompleteDeleteDisks(StripeGroup*) { return E_OK; }
