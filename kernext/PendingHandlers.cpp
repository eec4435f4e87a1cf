// Control-device handlers of parts of the module that come with later work.
// Each applies its caller rule and then returns the least answer.  The part
// that builds a handler moves it out of this file.
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "platform/host/Cxi.h"

// Mounts, OS nodes and per-open records.
int kxInvalidateSnapshot(long, long) { return kxIsDaemonOrRoot() ? 0 : E_PERM; }
