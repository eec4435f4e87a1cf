// Start-up entry points of data management (dm/DmFrame.cpp,
// dm/DmMailboxes.cpp).
#pragma once

#include "classes/basic/Errno.h"

// Registers the data-management mailbox handlers (the mailbox registration
// phase of start-up).
void RegisterTARNdmMailboxes();
// The frame's start-up: the shared block, the tick pairs, service 14 and
// the time-out watchdog; 0, 12 or the service registration's error.
Errno dmInitDmapi();
