// The configuration manager's side of disk leases: the grant decision and
// the lease periods with their quorum of renewing quorum nodes.  The node
// failure times that recovery waits on are read in the membership code
// (quintal/NodeFailureTimes.cpp).
#include <unistd.h>

#include <bit>
#include <cstring>
#include <mutex>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "karvd/ConfigSettings.h"
#include "classes/vrcomm/Vrc.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "quintal/GsStateFormat.h"
#include "quintal/Quintal.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"


// Renewals of several nodes and the manager's own arrive on different
// threads; this keeps the lease words and the manager's own lease together.
static std::mutex leaseWordsMx;

static int leaseMapOnes(const uint8_t* map)
{
  int n = 0;
  for (int i = 0; i < MAX_NODES / 8; i++)
    n += std::popcount((unsigned)map[i]);
  return n;
}

// The quorum value of the group state, or, without group services, a
// majority of the node table's quorum nodes.  *up: the nodes up; without
// group services a renewal is itself the sign that a node is up, so the
// renewing quorum nodes alone decide.  A table without quorum nodes (a
// single-node cluster) has nothing to count: its manager grants at once.
static int leaseQuorum(ClusterConfiguration* cc, int* up, int stored)
{
  gs_state s;
  if (GetKarvState(&s, up) == 0)
    return s.quorum;
  int q = 0;
  for (int i = 0; i < cc->nodeCount; i++) {
    NodeInfo* ni = cc->nodeTable[i];
    q += ni && ni->quorumNode != 0;
  }
  *up = MAX_NODES;
  if (stored > 0)
    return stored;
  return q == 0 ? 0 : q / 2 + 1;
}

void ClusterConfiguration::setReadyForLease(unsigned ready)
{
  if (ready)
    ASSERT(useDiskLease == 1);
  ccMgrReadyForLease = (int32_t)ready;
  if (!ready)
    haveLeaseQuorum = 0;
}

void ClusterConfiguration::resetLeaseMap()
{
  ASSERT(useDiskLease == 1);
  int up;
  leaseQuorumNodes = leaseQuorum(this, &up, leaseQuorumNodes);
  if (nodeLeaseMap == nullptr) {
    ASSERT(ccMgr == myNodeAddr);
    nodeLeaseMap = (uint8_t*)ccAlloc(MAX_NODES / 8, "nodeLeaseMap");
    ASSERT(nodeLeaseMap != nullptr);
    memset(nodeLeaseMap, 0, MAX_NODES / 8);
    ccMgrReadyForLease = 0;
    haveLeaseQuorum = 0;
    leaseMapResetTime = leaseOps.now();
    return;
  }
  if (ccMgrReadyForLease == 0)
    return;
  if (leaseMapOnes(nodeLeaseMap) < leaseQuorumNodes) {
    haveLeaseQuorum = 0;   // the period goes on until enough have renewed
    return;
  }
  haveLeaseQuorum = 1;
  memset(nodeLeaseMap, 0, MAX_NODES / 8);
  leaseMapResetTime = leaseOps.now();
}

void resetLeaseMapOnTakeover(ClusterConfiguration* cc)
{
  std::lock_guard<std::mutex> g(leaseWordsMx);
  cc->resetLeaseMap();
}

void ClusterConfiguration::updateLeaseQuorum(int32_t node)
{
  nodeMutex.acquire();
  NodeInfo* ni = info(node);
  bool quorum = false;
  if (ni) {
    ni->leaseTime = leaseOps.now();
    stopPing(ni);
    quorum = ni->quorumNode != 0;
  }
  nodeMutex.release();
  if (quorum)
    nodeLeaseMap[node / 8] |= (uint8_t)(1u << (node % 8));
  int ones = leaseMapOnes(nodeLeaseMap);
  if (ccMgrReadyForLease == 0) {
    int up;
    leaseQuorumNodes = leaseQuorum(this, &up, leaseQuorumNodes);
    if (up >= leaseQuorumNodes && ones >= leaseQuorumNodes) {
      ccMgrReadyForLease = 1;
      haveLeaseQuorum = 1;
    }
  } else if (haveLeaseQuorum == 0 && ones >= leaseQuorumNodes) {
    haveLeaseQuorum = 1;
  }
}

Errno ClusterConfiguration::renewDiskLease(int32_t node, unsigned ownRenewal)
{
  if (useDiskLease == 0)
    return E_NOTREADY;
  std::lock_guard<std::mutex> g(leaseWordsMx);
  if (nodeLeaseMap == nullptr)
    resetLeaseMap();
  HiResTime now = leaseOps.now();
  if (ownRenewal == 1 && leaseMapResetTime + HiResTime((unsigned)leaseDuration, 0) <= now)
    resetLeaseMap();   // periods are measured on the manager's own renewals
  updateLeaseQuorum(node);
  if (haveLeaseQuorum != 1)
    return E_NO_QUORUM;
  ASSERT(ccMgrReadyForLease == 1 && "ccMgrReadyForLease == true");
  if (goodToGo4IO == 0) {
    ASSERT(ccMgr == myNodeAddr);
    lastLease = now;
    goodToGo4IO = 1;
    leaseOps.startDMS(leaseDuration + 1);
    setValidLease(1);
    signalHaveLease();
    redriveOnLease();
  }
  return E_OK;
}

void dumpDiskLeaseState(ClusterConfiguration* cc)
{
  if (useDiskLease == 0) {
    dprintf("useDiskLease: no\n");
    return;
  }
  std::lock_guard<std::mutex> g(leaseWordsMx);
  dprintf("useDiskLease: ");
  if (cc->isMgr() && cc->ccMgrReadyForLease == 0)
    dprintf("ccMgr not ready for lease\n");
  HiResTime end = lastLease + HiResTime((unsigned)leaseDuration, 0), now = leaseOps.now();
  double left = now < end ? (double)(end - now) : -(double)(now - end);
  dprintf("goodToGo4IO %d, leaseDuration %d sec, lease left %.3f sec (%s)\n", goodToGo4IO,
          leaseDuration, left, left > 0 ? "ok" : "expired");
  if (cc->isMgr() && cc->nodeLeaseMap != nullptr)
    dprintf("nodeLeaseMap: %d 1-bits\n", leaseMapOnes(cc->nodeLeaseMap));
}

// The file systems' disks follow this node's lease.
void ClusterConfiguration::setValidLease(unsigned valid)
{
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++)
    if (StripeGroup* sg = StripeGroupCfg::stripeGroupP[i])
      sg->setValidLease(valid);
}

// Disk I/O that found no lease waits for one; waking it restarts it.
void ClusterConfiguration::redriveOnLease()
{
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++)
    if (StripeGroup* sg = StripeGroupCfg::stripeGroupP[i])
      sg->redriveOnLease();
  signalHaveLease();
}

