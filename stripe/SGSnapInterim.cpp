// Interim snapshot answers (weak, so that the snapshot code's definitions
// replace them): the descriptor merge's hooks, with nothing cached yet
// (stripe/SGDescReplica.h), and what the metadata files ask of the
// snapshot items (stripe/SGSnapInterim.h).
#include "stripe/SGDescReplica.h"
#include "stripe/SGSnapInterim.h"

__attribute__((weak)) void sgInvalidateSnapDirLatest(StripeGroup*) {}
__attribute__((weak)) void sgInvalidateSnaplinkDir(StripeGroup*, int) {}
__attribute__((weak)) int sgGetNextSnapshotId(StripeGroup*, int, unsigned*) { return -1; }
__attribute__((weak)) LLOpenFile* sgGetSnapshotFileP(StripeGroup*, int) { return nullptr; }
__attribute__((weak)) int sgGetMaxSnapId(StripeGroup*) { return 0; }
