// Weak interim bodies of QuintalInterim.h.
#include "quintal/QuintalInterim.h"

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/HiResTime.h"
#include "platform/groupsvc/zu_pt.h"

__attribute__((weak)) int JoinVRGroupCore() { return ZU_PT_NOT_SUPPORTED; }
__attribute__((weak)) int setCoreQuorum(int, int) { return 0; }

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

__attribute__((weak)) Errno HandleNodeFailurePhase2() { return E_OK; }

// Walks the nodes that are not up and have a failure time.
template <typename F>
static void failedNodes(F fn)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr)
    return;
  cc->nodeMutex.acquire();
  for (int i = 0; i < cc->nodeCount; i++) {
    NodeInfo* ni = cc->nodeTable[i];
    if (ni && ni->status != NodeInfo::up && ni->failureTime != realNever)
      fn(ni);
  }
  cc->nodeMutex.release();
}

__attribute__((weak)) HiResTime ccGetLatestNodeFailureTime(int* count)
{
  HiResTime latest = realNever;
  int n = 0;
  failedNodes([&](NodeInfo* ni) {
    if (n++ == 0 || latest < ni->failureTime)
      latest = ni->failureTime;
  });
  if (count)
    *count = n;
  return latest;
}

__attribute__((weak)) int ccResetNodeFailureTime(HiResTime upTo)
{
  int n = 0;
  failedNodes([&](NodeInfo* ni) {
    if (ni->failureTime <= upTo) {
      ni->failureTime = realNever;
      n++;
    }
  });
  return n;
}
