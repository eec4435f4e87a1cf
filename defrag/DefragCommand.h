// The defragmenter's command (29) as the daemon's command service reaches
// it: the defragmenter lies above the service and registers its handler
// there in its own init, which the daemon's start-up calls.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

// Runs the command on the file system's manager; prints through the
// call-back connection sock.
Errno runVRDefragFS(int sock, StripeGroup* sgP, int argc, char** argv);
// Registers runVRDefragFS with the command service as code 29's handler.
void defragRegisterCommand();
