// The file-system facts that the command service's error texts read, in
// programs without the stripe-group layer: no panic, not mounted.  Weak: the
// daemon links the stripe-group object's own (stripe/StripeGroup.cpp).
#include "cfgmgr/StripeGroupCalls.h"

__attribute__((weak)) Errno sgPanicReason(StripeGroup*) { return 0; }
__attribute__((weak)) bool sgMountedHere(StripeGroup*) { return false; }
__attribute__((weak)) int* sgPanicMsgPrinted(StripeGroup*)
{
  static thread_local int unused;
  unused = 0;
  return &unused;
}
