// Interim answer of the quota manager to the module's owner changes (see
// kernext/linux/NodeOps.h); weak, so that the quota manager's definition
// replaces it.  Until then no file system has a quota client, and owner
// changes are made in the kernel.
#include "kernext/linux/NodeOps.h"

__attribute__((weak)) bool quotaClientActive(StripeGroup*)
{
  return false;
}
