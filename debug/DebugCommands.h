// The debugger's commands as the daemon's command service reaches them: the
// file-system debugger (15) and the fault injector (28).  The debugger lies
// above the service and registers both in its own init, which the daemon's
// start-up calls.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

// Each runs its command loop on a file system, reading and printing through
// the call-back connection conn.
Errno runVRDbFS(int conn, StripeGroup* sg, int argc, char** argv);
Errno runInfect(int conn, StripeGroup* sg, int argc, char** argv);
// Registers both with the command service as codes 15 and 28.
void debugRegisterCommands();
