// Interim snapshot hooks of the descriptor merge (weak, so that the
// snapshot code's definitions replace them): nothing is cached yet.
#include "stripe/SGDescReplica.h"

__attribute__((weak)) void sgInvalidateSnapDirLatest(StripeGroup*) {}
__attribute__((weak)) void sgInvalidateSnaplinkDir(StripeGroup*, int) {}
