// Interim choice of worker nodes (see cfgmgr/DiskCommands.h); weak, so that
// the parallel inode traversal's own replaces it.  No other node joins: the
// scan runs on the manager alone.
#include "cfgmgr/DiskCommands.h"

__attribute__((weak)) Errno PIT_getNodes(StripeGroup*, int, int* nNodesP, NodeAddr*, const char*,
                                         int)
{
  *nNodesP = 0;
  return E_OK;
}
