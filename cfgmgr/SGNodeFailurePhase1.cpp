// Phase 1 of node-failure recovery: the configuration manager's recovery of
// the file-system manager records (the membership layer's test node
// registers its own, which also fences disks).
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrHooks.h"

Errno HandleNodeFailurePhase1()
{
  return theClusterCfg != nullptr ? theClusterCfg->DoNodeFailureRecovery() : E_OK;
}
