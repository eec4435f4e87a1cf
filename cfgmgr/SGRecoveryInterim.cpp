// Interim node-failure recovery and log replay of the file-system manager
// (see cfgmgr/SGMgrInternal.h); weak, so that the recovery's own
// definitions replace them.
#include "cfgmgr/SGMgrInternal.h"
#include "stripe/SGDescReplica.h"

__attribute__((weak)) Errno sgDoLogAndTMRecovery(StripeGroup*) { return E_OK; }
__attribute__((weak)) void sgMgrSetFenceDone(StripeGroup*) {}
