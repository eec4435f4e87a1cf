// Interim entry points of the stripe-group layer for the console's test
// subcommands (see the header); weak, so that the real ones replace them.
#include "stripe/SGTestInterim.h"

__attribute__((weak)) Errno sgMoveMetaInode(StripeGroup*, uint64_t) { return E_NOSYS; }
