// Interim answer of the allocation manager to the module's statistics (see
// kernext/linux/MountOps.h); weak, so that the allocation manager's
// definition replaces it.  Until then no free figures are known.
#include "kernext/linux/MountOps.h"

__attribute__((weak)) Errno sgStatfsView(StripeGroup*, StatfsAllocView*)
{
  return E_NOSYS;
}
