// The node table's failure times, which the membership code's recovery
// driver and the file-system manager's safe-recovery delay read: the nodes
// that are not up and still have a failure time, under the node mutex.
#include "quintal/QuintalCalls.h"

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/HiResTime.h"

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

HiResTime ccGetLatestNodeFailureTime(int* count)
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

int ccResetNodeFailureTime(HiResTime upTo)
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
