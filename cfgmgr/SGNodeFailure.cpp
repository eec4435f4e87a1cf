// The file-system table's part of node-failure recovery: phase 0 hands the
// failure to every file system's per-node state (manager data, quotas, the
// inode traversal, the checker, the allocation manager), phase 2 has each
// file system's manager recover what the failed nodes left and this node's
// files forget what they learned from them as metanode (a lost quorum is
// in SGQuorumLoss.cpp).  Phase 1 is in SGNodeFailurePhase1.cpp; the three
// are the cluster layer's hooks, and tests of the membership layer register
// their own in their place.
#include <cstdlib>

#include "cfgmgr/AllocMsgQueues.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/FsckHooks.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrHooks.h"
#include "cfgmgr/SGQuorumLoss.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FileSystem.h"
#include "fs/mnode/Metanode.h"
#include "fs/quota/QuotaClient.h"
#include "fs/quota/QuotaMgr.h"
#include "lockmgr/RecLockService.h"
#include "logger/Assert.h"
#include "quintal/QuintalCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/linux/KernelCalls.h"

namespace {

bool managerFailed(const SGMgrData* m)
{
  int32_t mgr = m->sgMgr;
  return mgr != SGMGR_UNKNOWN && mgr != SGMGR_NONE && theClusterCfg != nullptr &&
         theClusterCfg->getNodeStatus(mgr) != NodeInfo::up;
}

}  // namespace

void StripeGroup::handleNodeFailurePhase0()
{
  SGMgrData* m = SGMgrData::of(this);
  if (m != nullptr && managerFailed(m)) {
    if (m->allocMsgDestP != nullptr)
      m->stopAllocMsg = 1;
    if (quotaClientP != nullptr)
      quotaClientP->cleanupAfterSGMgrFailure();
  }
  if (quotaMgrP != nullptr)
    quotaMgrP->handleNodeFailurePhase0();
  if (m != nullptr)
    pitNodeFailurePhase0(this);
  fsckNodeFailure(this);
  if (fsP != nullptr && fsP->allocMgrP != nullptr)
    fsP->allocMgrP->handleNodeFailurePhase0();
}

Errno HandleNodeFailurePhase0(int32_t newManager)
{
  StripeGroup** all = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(&all, &n);
  for (int i = 0; i < n; i++) {
    all[i]->handleNodeFailurePhase0();
    sgDropRecoveryUse(all[i]);
  }
  std::free(all);
  // Every node records the manager that the recovery chose; the chosen node
  // takes the role over when it does not hold it yet.
  return theClusterCfg != nullptr ? theClusterCfg->changeMgr(newManager) : E_OK;
}

Errno HandleNodeFailurePhase2()
{
  StripeGroup** all = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(&all, &n);
  for (int i = 0; i < n; i++) {
    if (all[i]->mgrDataP != nullptr)
      (void)all[i]->mgrDataP->sg_node_failure_recovery();
    // Before this node counts the failure recovered, its readers of the
    // failed node's files forget the sizes they learned from it.
    mnNodeFailureOrPanic(all[i]);
    StripeGroupCfg::SGTableMutex.acquire();
    all[i]->raiseException(sgExceptionRemoteFailure);
    ASSERT_TEXT(all[i]->useCount > 1, "sgP->useCount > 1");
    all[i]->useCount--;
    all[i]->useTracker.add(-1);
    StripeGroupCfg::SGTableMutex.release();
  }
  (void)kxRetryRecover();
  // The kernel's lock requests that a failed node held back hear from it
  // no more: they ask again now that its tokens are gone.
  recLockRetryRemoteWaits();
  std::free(all);
  return E_OK;
}

void sgMgrRegisterNodeFailureHooks()
{
  nodeFailureHooks = {HandleNodeFailurePhase0, HandleNodeFailurePhase1, HandleNodeFailurePhase2};
}
