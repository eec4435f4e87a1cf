// Programs without the checker run no check: a node failure leaves nothing
// of one behind.
#include "cfgmgr/FsckHooks.h"

__attribute__((weak)) void fsckNodeFailure(StripeGroup*) {}
