// Interim file-system fact for the command service (see the header): no
// error recorded by log recovery; weak, so that the log's replaces it.
#include "cfgmgr/StripeGroupInterim.h"

__attribute__((weak)) Errno sgLogRecoveryError(StripeGroup*) { return 0; }
