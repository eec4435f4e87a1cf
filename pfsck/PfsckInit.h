// Start-up of the checker: its RPC service (service 3, the parallel check)
// and its command (11), which it registers with the daemon's command
// service, a layer below it.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

Errno pfsckInitMH();
// The check command on the file system's manager; prints through the
// call-back connection sock.
Errno runFsck(int sock, StripeGroup* sg, int argc, char** argv);
// Registers runFsck with the command service as code 11's handler.
void fsckRegisterCommand();
