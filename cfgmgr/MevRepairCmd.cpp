// Command 43, the repair of the files that shared-storage clients hold:
// no program of this system sends it and no such client can reach a node
// here, so there is never such a file and the command is not available.
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdHandlers.h"

Errno runVRMevRepair(int, StripeGroup*, int, char**) { return CMD_E_NOSYS; }
