// What the configuration manager asks of the command service to run a
// forwarded command request.  Interim until the command service runs
// forwarded requests: nothing runs and the result is 0.
#pragma once

#include "classes/basic/Errno.h"

struct InitMessage;
class StripeGroup;

// Runs the command request in this daemon (fd -1: no connection yet); the
// command connects back to the program itself.
Errno RunClientCmd(InitMessage* request, int fd, StripeGroup* fs);
