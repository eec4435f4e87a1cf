// The membership side of network shared disks: the node state table, the
// counted suspension of I/O while nodes join and leave, and the layer's
// one-phase group of the group-services library, whose approved joins and
// leaves drive the same phases as the daemon group's protocol.
#include "nsd/NsdGroup.h"

#include <map>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "logger/Assert.h"
#include "nsd/NsdServer.h"
#include "quintal/Quintal.h"
#include "tasking/ThMutex.h"

namespace {

// Keeps a map from node address to state and a count of suspensions, both in G under one mutex;
// setStates and nsdResumeIO broadcast to the waiters. An approved leave runs in a fixed order:
// suspend, mark terminating, purge the server's requests, mark inactive, then take one suspension
// back. An approved join marks the nodes active and wakes the server's workers. The server calls
// nsdIOSuspended while it holds its own mutex, so code here must release G.mutex before it calls
// into the server, or the two could deadlock.
struct GroupState {
  StaticThMutex mutex;
  StaticThCond cond;
  bool ready = false;
  int suspended = 0;
  unsigned changes = 0;     // counts state changes and resumes
  std::map<int32_t, NsdNodeState> nodes;
} G;

KarvGroupRec NsdGr;
const char* const NsdGroupName = "KarvNsdGroup";

void lockGroup()
{
  if (!G.ready) {
    G.mutex.init(mtxNSDStateMutex);
    G.cond.init(&G.mutex, cvNSDState);
    G.ready = true;
  }
  G.mutex.acquire();
}

void setStates(const NodeArray* a, NsdNodeState st)
{
  // The caller holds G.mutex. A null list changes no node, yet the counter and the broadcast below
  // still run.
  for (int i = 0; a != nullptr && i < a->count; i++)
    G.nodes[a->entries[i].node] = st;
  G.changes++;
  G.cond.broadcast(0);
}

void NsdApprovedCb(const zu_pt_approved_notification_t* n)
{
  callbackEnter();
  const zu_pt_proposal_t* p = n->gs_proposal;
  NodeArray rest, changed;
  ParseGSMembership(p->gs_current_providers, p->gs_changing_providers, &rest, &changed);
  if (n->gs_protocol_type == ZU_PT_JOIN) {
    NsdNodeJoinSinglePhase(&changed, &rest);
  } else if (n->gs_protocol_type == ZU_PT_FAILURE_LEAVE || n->gs_protocol_type == ZU_PT_LEAVE) {
    // This node's own leave ends the daemon; it has nothing to recover.
    changed.rm(myNodeAddr, 1);
    // With this node taken out the list can be empty, and then no suspension is taken. Phase one
    // asserts that this node is not in its list.
    if (changed.count > 0) {
      NsdNodeLeavePhaseOne(&changed);
      NsdNodeLeavePhaseTwo(&changed);
      NsdResumeAfterRecovery();
    }
  }
  callbackExit();
}

}  // namespace

int NsdJoinGroup()
{
  fillJoinRecord(&NsdGr, NsdGroupName, "NSDGR", 1, DummyNPhaseCb, NsdApprovedCb, DummyRejectCb,
                 DummyAnnounceCb, DummyMergeCb);
  return zu_pt_join(&NsdGr.token, &NsdGr.request);
}

void NsdNodeLeavePhaseOne(NodeArray* leaving)
{
  ASSERT(leaving->find(myNodeAddr) < 0);
  // Suspending comes first, so that workers take no further request while the purge waits for the
  // running ones. NsdResumeAfterRecovery gives this one suspension back.
  nsdSuspendIO();
  lockGroup();
  // Marked before the purge, so that senderAccepted turns away requests of these nodes that it
  // checks from now on.
  setStates(leaving, nnsTerminating);
  G.mutex.release();
  std::vector<int32_t> nodes;
  for (int i = 0; i < leaving->count; i++)
    nodes.push_back(leaving->entries[i].node);
  nsdServerPurgeLocal(nodes.data(), int(nodes.size()));
}

void NsdNodeLeavePhaseTwo(NodeArray* leaving)
{
  lockGroup();
  setStates(leaving, nnsInactive);
  G.mutex.release();
}

void NsdNodeJoinSinglePhase(NodeArray* newlyUp, NodeArray* alreadyUp)
{
  lockGroup();
  setStates(newlyUp, nnsActivating);
  setStates(newlyUp, nnsActive);
  // operator[] creates a missing entry as zero, which is nnsUnknown, so a node not seen before
  // becomes active here. Nodes marked terminating or inactive keep their state.
  for (int i = 0; alreadyUp != nullptr && i < alreadyUp->count; i++)
    if (G.nodes[alreadyUp->entries[i].node] == nnsUnknown)
      G.nodes[alreadyUp->entries[i].node] = nnsActive;
  G.mutex.release();
  nsdServerResume();
}

void NsdResumeAfterRecovery()
{
  lockGroup();
  bool any = G.suspended > 0;
  G.mutex.release();
  // Takes back one suspension, not all of them: a count of 2 becomes 1 and I/O stays suspended.
  if (any)
    nsdResumeIO();
}

NsdNodeState nsdNodeState(int32_t node)
{
  lockGroup();
  auto it = G.nodes.find(node);
  // Uses find rather than operator[], so that asking about a node adds no entry.
  NsdNodeState s = it == G.nodes.end() ? nnsUnknown : it->second;
  G.mutex.release();
  return s;
}

const char* nsdNodeStateName(NsdNodeState s)
{
  switch (s) {
    case nnsActive: return "active";
    case nnsActivating: return "activating";
    case nnsTerminating: return "terminating";
    case nnsInactive: return "inactive";
    default: return "??";
  }
}

const char* nsdServerStateName(int32_t node)
{
  return nsdNodeStateName(node == myNodeAddr ? nnsActive : nsdNodeState(node));
}

bool nsdNodeMayUseDisks(int32_t node)
{
  NsdNodeState s = nsdNodeState(node);
  return s != nnsTerminating && s != nnsInactive;
}

void nsdSuspendIO()
{
  lockGroup();
  G.suspended++;
  G.mutex.release();
}

void nsdResumeIO()
{
  lockGroup();
  // The guard keeps the count from going below zero when a resume has no matching suspension.
  if (G.suspended > 0)
    G.suspended--;
  G.changes++;
  G.cond.broadcast(0);
  G.mutex.release();
  nsdServerResume();
}

bool nsdIOSuspended()
{
  lockGroup();
  bool s = G.suspended > 0;
  G.mutex.release();
  return s;
}

void nsdWaitForResume()
{
  lockGroup();
  // A resume broadcasts even when the count is still positive, so the count is tested again after
  // each wake-up.
  while (G.suspended > 0)
    G.cond.wait(wrWaitingForResumeNSDIO, "waiting for resume of NSD I/O");
  G.mutex.release();
}

void nsdWaitForNodeChange(int32_t node, NsdNodeState st, int ms)
{
  lockGroup();
  unsigned seen = G.changes;
  auto it = G.nodes.find(node);
  if ((it == G.nodes.end() ? nnsUnknown : it->second) == st && G.changes == seen)
    G.cond.timedWait(ms, wrWaitingForNSDServerTakeover, "waiting for NSD server takeover");
  G.mutex.release();
}
