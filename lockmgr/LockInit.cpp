// Interim start-up entry points of the lock layer (see LockInit.h).
#include "lockmgr/LockInit.h"

Errno SharedHashTab::Initialize() { return E_OK; }
Errno RecLockInitialize() { return E_OK; }
