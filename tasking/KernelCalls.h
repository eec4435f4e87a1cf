// Kernel calls of the daemon on the control device.  Interim form: the
// calls that are used so far, each answering success.
#pragma once

#include "classes/basic/Errno.h"

// Tells the kernel module whether the daemon's message queue exists (1/0).
Errno kxSetCommState(int state);
