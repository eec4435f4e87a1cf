// Interim quota manager of a file system's manager (see
// cfgmgr/SGMgrInternal.h); weak, so that the quota manager replaces them.
#include "cfgmgr/SGMgrInternal.h"

__attribute__((weak)) bool sgQuotaMgrNeedsQuiesce(StripeGroup*) { return false; }
__attribute__((weak)) void sgDestroyQuotaMgr(StripeGroup*) {}
__attribute__((weak)) void sgSyncQuotaMgr(StripeGroup*, Errno* errP) { *errP = E_OK; }
__attribute__((weak)) Errno sgRemoveDeinstalledQuotaFiles(StripeGroup*) { return E_OK; }
__attribute__((weak)) Errno sgProcessQuotas(StripeGroup*) { return E_OK; }
