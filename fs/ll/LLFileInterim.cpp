// Interim hooks of the low-level metadata files that the descriptor merge
// calls (weak, so that the metadata files' definitions replace them): no
// inode file is reopened at a new address yet.
#include "stripe/SGDescReplica.h"

__attribute__((weak)) void llSetInodeFileAddr(StripeGroup*, const RepDiskAddr&) {}
