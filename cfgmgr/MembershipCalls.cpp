// The configuration's answers to the membership code below it and its
// reactions to the group's changes, which the node table installs when it
// is created (the membership code reaches the configuration only through
// them).  Each is called only while theClusterCfg is set.
#include "cfgmgr/ClusterConfig.h"
#include "quintal/QuintalCalls.h"

// Forwards the membership code's calls to the configuration object, adding no locks, checks or
// state of its own. Each forwarder reads theClusterCfg at the time of the call, so one constant
// table serves whichever object the pointer then names. Once ccInstallMembershipCalls has
// published the table through clusterCfgCallsP, questions such as quorum and reactions such as
// forming a group take the same path: table entry, forwarder, method.
static Errno nodeNo(int32_t node, int* out, unsigned msg)
{
  return theClusterCfg->getNodeNo(node, out, msg);
}
static Errno nodeAddr(int nodeNo, int32_t* out, unsigned msg)
{
  return theClusterCfg->getNodeAddr(nodeNo, out, msg);
}
static Errno nodeByGSNumber(int gs, int32_t* out, int* nodeNo)
{
  return theClusterCfg->getNodeByGSNumber(gs, out, nodeNo);
}
static void failedNodes(int32_t* out, int* n) { theClusterCfg->getFailedNodes(out, n); }
static Errno refreshNodeInfo() { return theClusterCfg->refresh_nodeInfo(); }
static void setNodeStatus(int nodeNo, int32_t s)
{
  // The cast checks nothing, so s must already be a value of NodeInfo::NodeStatus.
  theClusterCfg->SetNodeStatus(nodeNo, (NodeInfo::NodeStatus)s);
}
static void markNodeFailed(int32_t node) { theClusterCfg->markNodeFailedAndAbortRPCs(node); }
static void markNodeUp(int32_t node) { theClusterCfg->markNodeUpAndEnableRPCs(node); }
static int isQuorum(const NodeArray& nodes, int override)
{
  return theClusterCfg->isQuorum(nodes, override);
}
static void coreQuorumState(gs_state* st, int* nUp, int override, unsigned lock)
{
  theClusterCfg->getCoreQuorumState(st, nUp, override, lock);
}
static void formGroup(const NodeArray& members) { theClusterCfg->FormGroup(members); }
static void takeoverGroup(const NodeArray& gone) { theClusterCfg->TakeoverGroup(gone); }
// [[noreturn]] binds LostQuorum as well: coming back through here would be undefined behaviour.
[[noreturn]] static void lostQuorum(unsigned iAmFirst) { theClusterCfg->LostQuorum(iAmFirst); }
static void nodeFailed(int n, const int32_t* nodes) { theClusterCfg->NodeFailed(n, nodes); }
static void joinCluster() { theClusterCfg->JoinCluster(); }

// Designated initializers must follow the order in which ClusterCfgCalls declares its members, and
// a pointer member left out would be null, so a new call needs its entry here.
static const ClusterCfgCalls ccMembershipCalls = {.nodeNo = nodeNo,
                                                  .nodeAddr = nodeAddr,
                                                  .nodeByGSNumber = nodeByGSNumber,
                                                  .failedNodes = failedNodes,
                                                  .refreshNodeInfo = refreshNodeInfo,
                                                  .setNodeStatus = setNodeStatus,
                                                  .markNodeFailed = markNodeFailed,
                                                  .markNodeUp = markNodeUp,
                                                  .isQuorum = isQuorum,
                                                  .coreQuorumState = coreQuorumState,
                                                  .formGroup = formGroup,
                                                  .takeoverGroup = takeoverGroup,
                                                  .lostQuorum = lostQuorum,
                                                  .nodeFailed = nodeFailed,
                                                  .joinCluster = joinCluster};

// Only the address is stored; the table has static storage, so the pointer stays valid and
// installing it again changes nothing.
void ccInstallMembershipCalls() { clusterCfgCallsP = &ccMembershipCalls; }
