// The manager's hooks in the stripe-group and cluster layers, registered in
// one place so that what the layers below call back reads at once.
#include "cfgmgr/SGMgrHooks.h"

#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGCmdTextCalls.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroupTable.h"

void sgMgrRegisterHooks()
{
  sgMgrRegisterNodeFailureHooks();
  sgDiskFailedHook = sgMgrDiskFailed;
  sgFenceDoneHook = sgMgrSetFenceDone;
  sgCmdTextHooks = {[](StripeGroup* sg) { return Errno(sg->panicReason); },
                    [](StripeGroup* sg) { return sg->isMounted(); },
                    [](StripeGroup* sg) { return &sg->panicMsgPrinted; }};
  sgRegisterExceptionHandler(sgExceptionLocalPanic, sgMgrLocalPanic);
  sgRegisterExceptionHandler(sgExceptionForcedUnmount, sgMgrForceUnmount);
  sgRegisterExceptionHandler(sgExceptionRemoteFailure, sgMgrNodeFailureOrPanic);
  sgRegisterExceptionHandler(sgExceptionQuiesceResign, sgMgrQuiesceResign);
  sgRegisterExceptionHandler(sgExceptionQuiesceQuota, sgMgrQuiesceQuota);
  sgOnLastUse(sgLastUseUmount, [](StripeGroup* sg, int releaseLog) { return sg->SGUmount(releaseLog); });
  sgOnLastUse(sgLastUseResignMgr, sgResignMgr);
  sgOnLastUse(sgLastUseMgrCleanup, [](StripeGroup* sg, int) -> Errno {
    sgMgrCleanup(sg);
    return E_OK;
  });
}
