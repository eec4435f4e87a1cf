// Start-up entry points of the lock layer: shared hash tables, byte-range
// locks (BRLock.h) and fcntl record locks, whose body is not built yet: its
// entry point is the least that succeeds.
#pragma once

#include "classes/basic/Errno.h"
#include "lockmgr/SharedHashTab.h"


#include "lockmgr/BRLock.h"

// Fcntl record locks.  Interim: 0.
Errno RecLockInitialize();
