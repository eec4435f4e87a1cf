// The answer to disks this node found failed, which the manager sets when it
// starts.  It lies in the cluster layer with the lowest of its callers, the
// disk fence, in a file of its own: reading it takes in nothing else.
#include "stripe/StripeGroup.h"

Errno (*sgDiskFailedHook)(StripeGroup* sg, int n, const int* indices, const int* errors) = nullptr;
