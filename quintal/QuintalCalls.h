// Entry points that the membership code calls in other parts of the daemon.
// Its hooks from the configuration layer above, which that layer sets when
// it starts: the three phases of another node's failure, the handler of a
// lost quorum, and the configuration's answers and reactions to group
// changes (ClusterCfgCalls).  The node table's failure times are read here.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "logger/Assert.h"
#include "platform/groupsvc/zu_pt.h"

// The node-failure recovery phases that VRRecovery runs, which the
// configuration layer registers when it starts (cfgmgr/SGNodeFailure.cpp;
// the membership code lies below it); every program that runs recovery
// sets all three.  Phase 0 hands the failure to every file system and
// records the new configuration manager; phase 1 runs the configuration
// manager's node-failure recovery; phase 2 is every file-system manager's
// recovery.
struct NodeFailureHooks {
  Errno (*phase0)(int32_t newManager);
  Errno (*phase1)();
  Errno (*phase2)();
};
extern NodeFailureHooks nodeFailureHooks;
// A lost quorum: every file system is panicked with reason 668 and
// unmounted, the manager records dropped and their waiters woken, before
// the daemon shuts down.  The configuration layer fills the hook when it
// starts (the membership code lies below it); none: nothing to handle.
void HandleQuorumLoss();
extern void (*quorumLossHandlerP)();
// The node table's failure times (NodeFailureTimes.cpp): the latest
// failure time of the nodes that are not up (never when none), and the
// reset of those that failed at or before upTo (their number).
class HiResTime;
HiResTime ccGetLatestNodeFailureTime(int* count);
int ccResetNodeFailureTime(HiResTime upTo);

// What the membership code asks of the cluster configuration above it and
// its reactions to the group's changes.  The configuration installs them
// when it creates the node table and takes them away at its end
// (cfgmgr/MembershipCalls.cpp), so they are set whenever theClusterCfg is;
// the membership code reaches the configuration only through them and the
// node table's inline readers.
class NodeArray;
struct gs_state;
struct ClusterCfgCalls {
  // The node table's lookups; msg: say so when the node is not in the
  // cluster.
  Errno (*nodeNo)(int32_t node, int* out, unsigned msg);
  Errno (*nodeAddr)(int nodeNo, int32_t* out, unsigned msg);
  Errno (*nodeByGSNumber)(int gs, int32_t* out, int* nodeNo);
  // The nodes down or failed (no outsiders), into out.
  void (*failedNodes)(int32_t* out, int* n);
  Errno (*refreshNodeInfo)();
  // A node's new status from the group; its failure or return, with its
  // remote calls aborted or enabled.
  void (*setNodeStatus)(int nodeNo, int32_t status);
  void (*markNodeFailed)(int32_t node);
  void (*markNodeUp)(int32_t node);
  // Core quorum: whether the nodes make one, the group state to propose,
  // and the group's forming, takeover, lost quorum (it does not return),
  // failed nodes and a non-quorum node's join.
  int (*isQuorum)(const NodeArray& nodes, int override);
  void (*coreQuorumState)(gs_state* st, int* nUp, int override, unsigned lock);
  void (*formGroup)(const NodeArray& members);
  void (*takeoverGroup)(const NodeArray& gone);
  void (*lostQuorum)(unsigned iAmFirst);
  void (*nodeFailed)(int n, const int32_t* nodes);
  void (*joinCluster)();
};
extern const ClusterCfgCalls* clusterCfgCallsP;
inline const ClusterCfgCalls& clusterCfg()
{
  ASSERT(clusterCfgCallsP != nullptr && "cluster configuration calls not installed");
  return *clusterCfgCallsP;
}
