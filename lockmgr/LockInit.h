// Start-up entry points of the lock layer: shared hash tables, byte-range
// locks (BRLock.h) and fcntl record locks.
#pragma once

#include "classes/basic/Errno.h"
#include "lockmgr/SharedHashTab.h"


#include "lockmgr/BRLock.h"

// Fcntl record locks: their revoke queue.
Errno RecLockInitialize();
