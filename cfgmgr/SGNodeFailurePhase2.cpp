// Phase 2 of node-failure recovery for the file-system table: each file
// system's manager recovers what the failed nodes left (nothing happens
// where this node manages none).  Alone in its file so that tests of the
// membership layer put their own in its place.
#include <cstdlib>

#include "cfgmgr/SGMgrData.h"
#include "quintal/QuintalInterim.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

Errno HandleNodeFailurePhase2()
{
  StripeGroup** all = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(&all, &n);
  for (int i = 0; i < n; i++) {
    if (all[i]->mgrDataP != nullptr)
      (void)all[i]->mgrDataP->sg_node_failure_recovery();
    all[i]->EndUse();
  }
  std::free(all);
  return E_OK;
}
