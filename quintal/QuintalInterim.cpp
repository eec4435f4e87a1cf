// Weak interim bodies of QuintalInterim.h.
#include "quintal/QuintalInterim.h"

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/HiResTime.h"
#include "platform/groupsvc/zu_pt.h"


// Recovery phases 0 and 1 go to theClusterCfg; while that pointer is null they answer E_OK, so
// neither needs a configuration to exist.
__attribute__((weak)) Errno HandleNodeFailurePhase0(int32_t newManager)
{
  if (theClusterCfg == nullptr)
    return E_OK;
  return theClusterCfg->changeMgr(newManager);
}

__attribute__((weak)) Errno HandleNodeFailurePhase1()
{
  return theClusterCfg ? theClusterCfg->DoNodeFailureRecovery() : E_OK;
}

