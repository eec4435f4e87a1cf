// Interim file-system facts for the disk layer (declared in disk/DiskFS.h),
// until the descriptor and panic code of the stripe-group layer exist: every
// disk item is available and records no unique id, the descriptor values are
// unset, and a panic has nothing to stop.  Weak, so that the real ones
// replace them.
#include "disk/DiskFS.h"

__attribute__((weak)) int sgDiskAvailability(StripeGroup*, int) { return 1; }
__attribute__((weak)) bool sgDiskUID(StripeGroup*, int, DiskUID*) { return false; }
__attribute__((weak)) int sgDescAreaSize(StripeGroup*) { return 0; }
__attribute__((weak)) int sgSectorsPerFullBlock(StripeGroup*) { return 0; }
__attribute__((weak)) int sgLongIOWarnLen(StripeGroup*) { return 0; }
__attribute__((weak)) void SGPanic(StripeGroup*, const char*, int, Errno, int, int) {}
