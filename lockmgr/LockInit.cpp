// Start-up entry points of the lock layer (see LockInit.h).
#include "lockmgr/LockInit.h"

#include "lockmgr/RecLockRevoke.h"
#include "lockmgr/RecLockService.h"

// The tables themselves arrive with their owners; the record locks' message
// service starts here.
Errno SharedHashTab::Initialize() { return RecLockInit(); }
Errno RecLockInitialize() { return RecLockRevokeRequest::Initialize(); }
