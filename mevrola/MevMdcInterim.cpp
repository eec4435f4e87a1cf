// Interim metadata-controller answers (see the header); weak, so that the
// controller's own definitions replace them.
#include "mevrola/MevMdcInterim.h"

#include "stripe/StripeGroup.h"

__attribute__((weak)) Errno StripeGroup::startMevrolaMdc() { return E_NOSYS; }
__attribute__((weak)) void mevMdcConfigDestroy(void*) {}
