// Interim snapshot answers of the metadata files (see SGSnapInterim.h) and
// snapshot hooks of the descriptor merge; weak, so that the snapshot code's
// own definitions replace them: nothing is cached yet.
#include "stripe/SGDescReplica.h"
#include "stripe/SGSnapInterim.h"

__attribute__((weak)) int sgGetNextSnapshotId(StripeGroup*, int, unsigned*) { return -1; }
__attribute__((weak)) LLOpenFile* sgGetSnapshotFileP(StripeGroup*, int) { return nullptr; }
__attribute__((weak)) int sgGetMaxSnapId(StripeGroup*) { return 0; }
__attribute__((weak)) void sgInvalidateSnapDirLatest(StripeGroup*) {}
__attribute__((weak)) void sgInvalidateSnaplinkDir(StripeGroup*, int) {}
