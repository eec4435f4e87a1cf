// The file-system facts that the command service's error texts read,
// through hooks that the manager points at the stripe-group object when it
// starts; programs without it keep the defaults: no panic, not mounted.
#include "cfgmgr/SGCmdTextCalls.h"

namespace {

Errno noPanicReason(StripeGroup*) { return 0; }
bool notMountedHere(StripeGroup*) { return false; }
int* unusedPanicMsgPrinted(StripeGroup*)
{
  static thread_local int unused;
  unused = 0;
  return &unused;
}

}  // namespace

SGCmdTextHooks sgCmdTextHooks = {noPanicReason, notMountedHere, unusedPanicMsgPrinted};

Errno sgPanicReason(StripeGroup* sg) { return sgCmdTextHooks.panicReason(sg); }
bool sgMountedHere(StripeGroup* sg) { return sgCmdTextHooks.mountedHere(sg); }
int* sgPanicMsgPrinted(StripeGroup* sg) { return sgCmdTextHooks.panicMsgPrinted(sg); }
