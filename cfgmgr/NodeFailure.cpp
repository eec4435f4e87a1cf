// Node failure and return as the node table records them (with the RPC
// layer's pending messages and the monitoring events), recovery phase 1 on
// the configuration manager, the loss of quorum, and the node lists that
// every broadcast starts from.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/basic/MsgCatalog.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"

static void nodeEvent(const char* kind, int32_t node)
{
  if (!eventsExporterRunning())
    return;
  char line[128];
  snprintf(line, sizeof line, "_event_ %s _type_ node _node_ %s\n", kind,
           NodeAddr::tostringx(NodeAddr(node)));
  appendExporterEvent(line);
}

void ClusterConfiguration::markNodeFailedAndAbortRPCs(int32_t node)
{
  nodeMutex.acquire();
  if (NodeInfo* ni = info(node))
    markNodeFailedAndAbortRPCs(ni);
  nodeMutex.release();
}

void ClusterConfiguration::markNodeFailedAndAbortRPCs(NodeInfo* ni)
{
  ASSERT(nodeMutex.isLockedBySelf());
  if (ni->status != NodeInfo::up && ni->status != NodeInfo::unknown &&
      ni->status != NodeInfo::starting)
    return;
  ni->status = NodeInfo::failed;
  ni->failureCount++;
  ni->managedSGs = 0;
  ni->failureTime = HiResTime::now();
  vrcNodeFailed(ni->nodeAddr);
  nodeEvent("failure", ni->nodeAddr);
}

void ClusterConfiguration::markNodeUpAndEnableRPCs(int32_t node)
{
  nodeMutex.acquire();
  if (NodeInfo* ni = info(node))
    markNodeUpAndEnableRPCs(ni);
  nodeMutex.release();
}

void ClusterConfiguration::markNodeUpAndEnableRPCs(NodeInfo* ni)
{
  ASSERT(nodeMutex.isLockedBySelf());
  if (ni->status != NodeInfo::failed && ni->status != NodeInfo::down)
    return;
  ni->status = NodeInfo::up;
  if (ni->preferred)
    ni->newlyPreferred = 1;
  vrcNodeRecovered(ni->nodeAddr);
  nodeEvent("recovery", ni->nodeAddr);
}

void ClusterConfiguration::SetNodeStatusAndRPCs(NodeInfo* ni, NodeInfo::NodeStatus s)
{
  ASSERT(nodeMutex.isLockedBySelf());
  if (s == NodeInfo::failed)
    markNodeFailedAndAbortRPCs(ni);
  else if (s == NodeInfo::up)
    markNodeUpAndEnableRPCs(ni);
  else if (s == NodeInfo::unknown || s == NodeInfo::starting)
    vrcNodeRecovered(ni->nodeAddr);
  ni->status = s;
}

void ClusterConfiguration::broadcastNoMgr(unsigned flag, int32_t prev, Errno reason,
                                          const char* name)
{
  CCWriter w;
  encodeNoMgr(w, flag, prev, reason, name);
  ccBroadcast(ccMsgNoMgr, w.data(), w.len(), nullptr);
}

// Whether a record's manager is gone (configuration mutex held).
static bool needsNewMgr(ClusterConfiguration* cc, const SGInfo* s)
{
  if (!cc->isMgr() || s->sgMgr == NONE_APPOINTED)
    return false;
  if (s->sgMgr == MGR_FAILED)
    return true;
  int32_t st = cc->getNodeStatus(s->sgMgr);
  return st == NodeInfo::down || st == NodeInfo::failed;
}

static Errno reappoint(ClusterConfiguration* cc, SGInfo* s)
{
  HiResTime now = HiResTime::now();
  if (s->recoveryDone)
    s->failureTime = now;
  Errno e = E_NO_MGR;
  if (s->failureTime != realNever && now < s->failureTime + HiResTime((unsigned)takeoverTimeout, 0))
    e = s->choose_new_mgr(0, s->sgMgr, E_NODE_FAILED, s, nullptr);
  if (e == E_OK) {
    s->appointTime = now;
    return E_OK;
  }
  cc->broadcastNoMgr(1, s->lastAppointed, e, s->name);
  s->sgMgr = NONE_APPOINTED;
  return e;
}

Errno ClusterConfiguration::DoNodeFailureRecovery()
{
  cfgMutex.acquire();
  if (sgiListP == nullptr || !isMgr()) {
    cfgMutex.release();
    return E_OK;
  }
  Errno result = E_OK;
  for (SGInfo* s = sgiListP; s && isMgr();) {
    s->sgiHold++;
    pendingOps++;
    s->acquireAccessM();
    if (needsNewMgr(this, s)) {
      cfgMutex.release();
      Errno e = reappoint(this, s);
      if (e)
        result = e;
      cfgMutex.acquire();
    }
    s->releseAccessM();
    SGInfo* next = s->next;
    if (--pendingOps == 0)
      cfgCond.broadcast();
    if (s->sgiHold == 1) {
      // The list let the record go meanwhile (quorum loss).
      ASSERT(!isMgr());
      dropHold(s);
      break;
    }
    s->sgiHold--;
    s = next;
  }
  cfgMutex.release();
  return result;
}

void ClusterConfiguration::HandleQuorumLoss()
{
  nodeMutex.acquire();
  cfgMutex.acquire();
  ASSERT(sgiListP == nullptr || ccMgr == myNodeAddr);
  while (sgiListP) {
    SGInfo* s = sgiListP;
    sgiListP = s->next;
    s->next = nullptr;
    if (--s->sgiHold == 0) {
      s->~SGInfo();
      ccFree(s);
    }
  }
  ccMgr = -1;
  takeoverPending = 0;
  cfgCond.broadcast();
  nodeCond.broadcast();
  cfgMutex.release();
  nodeMutex.release();
}

void ClusterConfiguration::getBcastDests(int32_t* out, int* n)
{
  nodeMutex.acquire();
  *n = 0;
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    if ((ni->status == NodeInfo::up || ni->status == NodeInfo::unknown) &&
        ni->nodeAddr != myNodeAddr && !ni->outsider)
      out[(*n)++] = ni->nodeAddr;
  }
  nodeMutex.release();
}

// The preferred nodes that are up or unknown, this node included (the
// caller holds the node-table mutex: the load query runs inside a choice).
void ClusterConfiguration::getBcastDestsPreferred(int32_t* out, int* n)
{
  *n = 0;
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    if ((ni->status == NodeInfo::up || ni->status == NodeInfo::unknown) && !ni->outsider &&
        ni->preferred)
      out[(*n)++] = ni->nodeAddr;
  }
}

int ClusterConfiguration::getNewPreferred()
{
  nodeMutex.acquire();
  int r = 0;
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    if (ni->status == NodeInfo::up && ni->preferred && ni->newlyPreferred && !ni->outsider)
      r = 1;
  }
  nodeMutex.release();
  return r;
}

void ClusterConfiguration::resetNewPreferred()
{
  nodeMutex.acquire();
  for (int i = 0; i < nodeCount; i++)
    nodeTable[i]->newlyPreferred = 0;
  nodeMutex.release();
}

void ClusterConfiguration::getFailedNodes(int32_t* out, int* n)
{
  nodeMutex.acquire();
  *n = 0;
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    if ((ni->status == NodeInfo::failed || ni->status == NodeInfo::down) && !ni->outsider)
      out[(*n)++] = ni->nodeAddr;
  }
  nodeMutex.release();
}
