// Interim snapshot answers (see the header); weak, so that the snapshot
// items' own definitions replace them.
#include "stripe/SGSnapInterim.h"

__attribute__((weak)) int sgGetNextSnapshotId(StripeGroup*, int, unsigned*) { return -1; }
__attribute__((weak)) LLOpenFile* sgGetSnapshotFileP(StripeGroup*, int) { return nullptr; }
__attribute__((weak)) int sgGetMaxSnapId(StripeGroup*) { return 0; }
