// Interim entry point of the command service (see the header); weak, so
// that the command service's own definition replaces it.
#include "cfgmgr/RunClientCmdInterim.h"

__attribute__((weak)) Errno RunClientCmd(InitMessage*, int, StripeGroup*) { return E_OK; }
