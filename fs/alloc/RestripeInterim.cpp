// Interim answer of restripe reselection (see the header); weak, so that
// the stripe methods' own reselection replaces it.
#include "fs/alloc/RestripeInterim.h"

__attribute__((weak)) int reselectDiskForRealloc(BaseStripeMethod*, int oldDiskIndex, int, int,
                                                 int*, Errno* errP)
{
  *errP = E_OK;
  return oldDiskIndex;
}
