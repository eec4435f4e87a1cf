// The manager's hooks in the stripe-group layer, registered in one place so
// that what the layer below calls back reads at once.
#include "cfgmgr/SGMgrHooks.h"

#include "stripe/StripeGroupTable.h"

void sgMgrRegisterHooks()
{
  sgRegisterExceptionHandler(sgExceptionLocalPanic, sgMgrLocalPanic);
  sgRegisterExceptionHandler(sgExceptionForcedUnmount, sgMgrForceUnmount);
  sgRegisterExceptionHandler(sgExceptionRemoteFailure, sgMgrNodeFailureOrPanic);
  sgRegisterExceptionHandler(sgExceptionQuiesceResign, sgMgrQuiesceResign);
  sgRegisterExceptionHandler(sgExceptionQuiesceQuota, sgMgrQuiesceQuota);
}
