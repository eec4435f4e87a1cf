// Interim answers of the file-system descriptor for the disk addresses
// (declared in fs/DiskAddr.h); weak, so that the descriptor's replace them.
#include "fs/DiskAddr.h"

// Interim: the descriptor is not built, so it has no disk items.
__attribute__((weak)) bool sgDiskItemState(const StripeGroup*, int, int*, int*) { return false; }
