// Interim requests of a mounting node to the file-system manager (the
// disk-failure report, and the manager's side of an inode-file expansion);
// weak, so that the manager's request handlers replace them.
#include "cfgmgr/SGMgrInternal.h"
#include "stripe/StripeGroup.h"

__attribute__((weak)) Errno StripeGroup::SGDiskFailed(int, const int*, const int*) { return E_OK; }
__attribute__((weak)) Errno sgExpandInodes(StripeGroup*, int64_t) { return E_OK; }
