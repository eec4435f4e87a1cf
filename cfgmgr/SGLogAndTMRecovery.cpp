// The recovery of failed or panicked nodes as the manager's other files
// call it (manager mutex held, inside an exclusive operation); alone in its
// file so that tests of those files put their own in its place.
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"

Errno sgDoLogAndTMRecovery(StripeGroup* sg) { return SGMgrData::of(sg)->doLogAndTMRecovery(); }
