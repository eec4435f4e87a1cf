// Start-up entry points of the metadata-controller interface.  Their bodies
// come with that interface; until then each is the least that succeeds.
#pragma once

#include "classes/basic/Errno.h"

// Registers the interface's mailbox handlers.  Interim: none.
void RegisterTARNMevMailboxes();
// Interim: 0.
Errno mevInitMevrola();
