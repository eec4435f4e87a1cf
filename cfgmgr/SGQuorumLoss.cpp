// The file-system table's part of a lost quorum: every file system is
// panicked with reason 668 and unmounted, and its manager forgotten; and
// the end of a use that a recovery thread took, which it shares with the
// node-failure phases (SGNodeFailure.cpp).
#include "cfgmgr/SGQuorumLoss.h"

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

// A recovery thread never runs a file system's cleanup itself: the last use
// goes to an exception thread.
void sgDropRecoveryUse(StripeGroup* sg)
{
  StripeGroupCfg::SGTableMutex.acquire();
  if (sg->useCount < 2) {
    sg->raiseException(sgExceptionEndUse);
  } else {
    sg->useCount--;
    sg->useTracker.add(-1);
  }
  StripeGroupCfg::SGTableMutex.release();
}

void HandleQuorumLoss()
{
  if (theClusterCfg != nullptr)
    theClusterCfg->HandleQuorumLoss();
  StripeGroup* lost[MaxStripeGroups];
  int n = 0;
  StripeGroupCfg::SGTableMutex.acquire();
  for (int i = 0; i < StripeGroupCfg::nStripeGroups && n < MaxStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg->finalCleanupInProgress)
      continue;
    if (!sg->panicked) {
      sg->panicked = 1;
      sg->panicReason = REASON_LOST_QUORUM;
      sg->raiseException(sgExceptionLocalPanic);
      sg->raiseException(sgExceptionForcedUnmount);
    }
    sg->useCount++;
    sg->useTracker.add(1);
    lost[n++] = sg;
  }
  StripeGroupCfg::SGTableMutex.release();
  for (int i = 0; i < n; i++) {
    if (lost[i]->mgrDataP != nullptr)
      lost[i]->mgrDataP->handleQuorumLoss();
    sgDropRecoveryUse(lost[i]);
  }
}
