// Interim file-system facts for the command service (see the header); weak,
// so that the stripe-group layer replaces them.
#include "cfgmgr/StripeGroupInterim.h"

__attribute__((weak)) Errno sgLogRecoveryError(StripeGroup*) { return 0; }
__attribute__((weak)) Errno sgPanicReason(StripeGroup*) { return 0; }
__attribute__((weak)) bool sgMountedHere(StripeGroup*) { return false; }
__attribute__((weak)) int* sgPanicMsgPrinted(StripeGroup*)
{
  static thread_local int unused;
  unused = 0;
  return &unused;
}
