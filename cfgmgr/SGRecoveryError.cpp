// The error that the manager's last failed recovery of a file system
// recorded, which the command service prints after "Log recovery failed."
// (declared in cfgmgr/SGCmdTextCalls.h).
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGCmdTextCalls.h"
#include "stripe/StripeGroup.h"

Errno sgLogRecoveryError(StripeGroup* sg)
{
  // Read without the manager's mutex: the text is advisory, and the
  // command service may print it with that mutex held.
  SGMgrData* m = sg->mgrDataP;
  return m != nullptr ? m->recoveryErr : 0;
}
