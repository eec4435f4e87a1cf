// Interim command handlers: each subsystem that owns a handler replaces
// its entry here with its own (these are weak).  Until then the command
// reports that it is not available: 38 (ENOSYS).
#include "cfgmgr/CmdHandlers.h"

#include "cfgmgr/CmdFormat.h"

__attribute__((weak)) Errno runVRMevRepair(int, StripeGroup*, int, char**) { return CMD_E_NOSYS; }
