// Phase 1 of node-failure recovery: the configuration manager's recovery of
// the file-system manager records.  Alone in its file so that the
// membership layer's test node can fence disks in its place.
#include "cfgmgr/ClusterConfig.h"
#include "quintal/QuintalCalls.h"

Errno HandleNodeFailurePhase1()
{
  return theClusterCfg != nullptr ? theClusterCfg->DoNodeFailureRecovery() : E_OK;
}
