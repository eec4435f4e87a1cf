// Start-up entry points of data management.  Their bodies come with data
// management; until then each is the least that succeeds.
#pragma once

#include "classes/basic/Errno.h"

// Registers the data-management mailbox handlers.  Interim: none.
void RegisterTARNdmMailboxes();
// Interim: 0.
Errno dmInitDmapi();
