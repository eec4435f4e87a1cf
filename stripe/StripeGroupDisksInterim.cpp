// The entry point through which fencing reports disks down, until the
// file-system manager is built: nothing is recorded.  Weak, so that the
// manager's replaces it.
#include "stripe/StripeGroup.h"

__attribute__((weak)) Errno StripeGroup::SGDiskFailed(int, const int*, const int*) { return E_OK; }
