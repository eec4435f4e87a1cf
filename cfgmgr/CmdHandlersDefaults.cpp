// The control command in programs that link the command service without the
// daemon (the queue tests): not available, 38.  Weak: the daemon links its
// own (karvd/ControlCommand.cpp).
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdHandlers.h"

__attribute__((weak)) Errno runVRControl(int, int, char**) { return CMD_E_NOSYS; }
