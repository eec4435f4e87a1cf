// Interim part of opening a file system: the mount options are not cached
// yet.  StripeGroup::cacheMountOptions answers 0 with nothing cached; weak,
// so that opening's own definition replaces it.
#include "stripe/StripeGroup.h"

__attribute__((weak)) Errno StripeGroup::cacheMountOptions(int, unsigned int) { return E_OK; }
