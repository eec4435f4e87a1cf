// Start-up of the metadata-controller interface: the instance-list clean-up
// thread, RPC service 17 and the storage-network mailboxes.
#pragma once

#include "classes/basic/Errno.h"

// Registers the interface's mailbox handlers during mailbox phase 1.  The
// storage-network entry of the module answers its callers itself (no client
// of that product exists here), so no mailbox is registered.
void RegisterTARNMevMailboxes();
// Starts the clean-up thread and registers service 17; 0 or the error.
Errno mevInitMevrola();
