// The members' side of the daemon group's protocol: group changes (message
// 27) and failure notices (message 26) as every member, the leader
// included, handles them, and the membership update that each protocol
// phase brings.  A member takes these messages only from the leader that
// drives its group and only for its group: anyone else could otherwise shut
// it down or run its recovery.
#include <cstdio>
#include <cstring>
#include <vector>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/GroupProtocol.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ThreadNames.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "nsd/NsdGroup.h"
#include "quintal/Quintal.h"
#include "tasking/SharedSeg.h"
#include "tasking/TriggerPoint.h"

extern TriggerPoint leaveProtocolHang;
TriggerPoint joinProtocolError("JoinProtocolError", "Return error from phase-0 join");
TriggerPoint joinProtocolHang("JoinProtocolHang", "Infinite delay in phase-0 join");
TriggerPoint joinProtocolDelay("JoinProtocolDelay", "Long delay in phase-0 join");
TriggerPoint leaveHandlerFailure("LeaveHandlerFailure", "Fail in handleGroupLeave");
TriggerPoint leaveHandlerKillPeer("LeaveHandlerKillPeer", "Kill a peer node in handleGroupLeave");

using GP = ClusterConfiguration;

// A sender without recorded node characteristics is taken as little-endian.
static bool senderBig(RpcContext* ctx) { return ctx->nodeCharP && ctx->nodeCharP->bigEndian; }

// Looks at the half-open range from..from+n. A group change keeps its nSame staying nodes first
// and the nChange changed ones after them: with 3 and 2, the changed nodes are at indexes 3 and 4.
// A null list matches nothing.
static bool listed(const int32_t* nodes, uint32_t from, uint32_t n, int32_t node)
{
  for (uint32_t i = from; nodes && i < from + n; i++)
    if (nodes[i] == node)
      return true;
  return false;
}

// Whether `from` may drive this member's group with gc (group-protocol
// mutex held).  Our own driver's messages come from this node.  A node in
// no group takes only a join that admits it, from a quorum node, and that
// join's later messages from the same node.  A member takes messages for
// its group from its leader (a quorum loss from any joined quorum member);
// another joined quorum node becomes leader only when the old one has left
// the group or is named leaving by it.
static bool groupSenderOk(GP* cc, int32_t from, const GroupChange& gc, const int32_t* nodes)
{
  if (from == myNodeAddr)
    return true;
  cc->nodeMutex.acquire();
  NodeInfo* s = cc->info(from);
  bool quorumSender = s && s->quorumNode;
  NodeInfo* old = cc->gpdLeader >= 0 ? cc->info(cc->gpdLeader) : nullptr;
  // Having no leader yet, or one without a table entry, also counts as the old leader being gone.
  bool oldGone = old == nullptr || old->gpnStatus != NodeInfo::gpsJoined ||
                 old->status == NodeInfo::failed || old->status == NodeInfo::down;
  bool senderJoined = s && s->gpnStatus == NodeInfo::gpsJoined;
  cc->nodeMutex.release();
  if (!quorumSender)
    return false;
  if (cc->groupId.isNone()) {
    if (gc.type == groupJoinProtocol && gc.phase == 0) {
      if (!listed(nodes, gc.nSame, gc.nChange, myNodeAddr))
        return false;
      // groupId stays empty until phase 1 completes the join, so the id and the sender are
      // remembered here; the later messages of this join are matched against them.
      cc->pendingGroupId = gc.gid;
      cc->gpdLeader = from;
      return true;
    }
    return gc.gid == cc->pendingGroupId && from == cc->gpdLeader &&
           (gc.type == groupJoinProtocol || gc.type == groupQuorumLost);
  }
  if (!(gc.gid == cc->groupId))
    return false;
  if (from == cc->gpdLeader)
    return true;
  // The loss of quorum is told by the first remaining core-group member,
  // which need not be the leader.
  if (gc.type == groupQuorumLost)
    return senderJoined;
  // A new leader's first leave message normally names its predecessor. That is enough for the
  // takeover even if this node has not yet noticed the failure itself.
  bool namesOldLeaving = gc.type == groupLeaveProtocol && gc.phase == 0 &&
                         listed(nodes, gc.nSame, gc.nChange, cc->gpdLeader);
  if (!senderJoined || !(oldGone || namesOldLeaving))
    return false;
  // Passing the check has a side effect: from here on, the sender is the leader whose messages
  // this member accepts.
  cc->gpdLeader = from;
  return true;
}

// The length of the delay trigger: the time for the missed pings, plus leaseRenewalTimeout, plus a
// share of the lease. A leaseDuration of 8 adds 2, 6 adds 3, and 3 adds 1.
static int joinDelaySeconds()
{
  int d = maxPingsMissed * pingPeriod;
  if (leaseDuration > 7)
    return d + leaseDuration / 4 + leaseRenewalTimeout;
  if (leaseDuration < 4)
    return d + leaseRenewalTimeout + 1;
  return d + leaseDuration / 2 + leaseRenewalTimeout;
}

// These waits can be long, so CCHandleGroupChange calls this without gpdMutex. The error trigger
// replaces whatever the recovery wait returned with E_BUSY.
static Errno joinPhase0Checks()
{
  if (joinProtocolHang.fires()) {
    fprintf(stderr, "JoinProtocolHang trigger wait forever\n");
    for (;;)
      quintalSleepMs(1000000);
  }
  if (joinProtocolDelay.fires()) {
    int d = joinDelaySeconds();
    fprintf(stderr, "JoinProtocolDelay trigger wait %d sec for lease to run out\n", d);
    quintalSleepMs(d * 1000);
    fprintf(stderr, "JoinProtocolDelay trigger resuming after delay\n");
  }
  Errno e = WaitForPreviousRecoveryPhase();
  if (joinProtocolError.fires())
    e = E_BUSY;
  return e;
}

// Decodes the message, checks the sender, and applies the change under gpdMutex. The success reply
// goes out only after the handler has finished, and the leader collects the replies to one phase
// before it sends the next, so the phases stay in step across the members.
Errno GP::CCHandleGroupChange(RpcContext* ctx, void* data)
{
  GP* cc = theClusterCfg;
  if (cc == nullptr)
    return E_NOTREADY;
  ASSERT(ctx->msgP->msg_type == ccMsgGroupChange);
  GroupChange gc;
  std::vector<int32_t> nodes;
  Errno e = decodeGroupChange(data, ctx->msgP->msg_len, senderBig(ctx), &gc, &nodes);
  if (e)
    return e;
  int32_t from = ctx->incarnationP->node;
  // An empty list becomes a null pointer explicitly, because the handlers test for null and data()
  // of an empty vector need not be null.
  const int32_t* list = nodes.empty() ? nullptr : nodes.data();
  cc->gpdMutex.acquire();
  bool ok = groupSenderOk(cc, from, gc, list);
  cc->gpdMutex.release();
  if (!ok) {
    qtrace("CCHandleGroupChange: refused type %u phase %u from node %d\n", gc.type, gc.phase, from);
    return E_PERM;
  }
  if (gc.type == groupJoinProtocol && gc.phase == 0 && (e = joinPhase0Checks()) != E_OK)
    return e;
  cc->gpdMutex.acquire();
  e = cc->handleGroupChange(ctx, gc, list);
  cc->gpdMutex.release();
  if (e)
    return e;
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

// Entered with gpdMutex held. handleGroupLeave gives it up while recovery runs and takes it again
// before it returns, so the caller can release it.
Errno GP::handleGroupChange(RpcContext* ctx, const GroupChange& gc, const int32_t* nodes)
{
  int32_t leader = ctx->incarnationP->node;
  TraceGroupChange("CCHandleGroupChange", gc, nodes);
  switch (gc.type) {
    case groupNullProtocol:
      return handleGroupNull(gc, nodes);
    case groupJoinProtocol:
      return handleGroupJoin(gc, nodes, leader);
    case groupLeaveProtocol:
      return handleGroupLeave(gc, nodes, leader);
    case groupQuorumLost:
      gpdMutex.release();
      ActToFailedStateChg();
  }
  // A leader of a newer daemon; nothing this member can do with it.
  qtrace("unknown protocol type in CCHandleGroupChange: %u\n", gc.type);
  return E_INVAL;
}

// The phases that carry a list must have one.
static Errno needList(const GroupChange& gc, const int32_t* nodes)
{
  // A message whose counts are both zero passes without a list.
  return nodes == nullptr && gc.nSame + gc.nChange > 0 ? E_INVAL : E_OK;
}

// The leader sends this after a refused join when nobody is left to join. Nodes that phase 0 of
// that join marked as joining are missing from the list, so gpnStatusUpdate puts them back to
// gpsNone.
Errno GP::handleGroupNull(const GroupChange& gc, const int32_t* nodes)
{
  if (gc.phase != 0 || gc.nChange != 0 || needList(gc, nodes))
    return E_INVAL;
  gpnStatusUpdate(gc, nodes);
  gpdStatus = gpdIdle;
  gpdPhase = 0;
  return E_OK;
}

static void startReadyThread(GP* cc, int32_t leader)
{
  // Without the shared segment, MustStartServerReady alone decides. With it, a value of 2 is
  // turned to 1 and no thread is started, and a value of 1 means there is nothing to do.
  int32_t* word = SharedSegmentBase ? &SharedSegmentBase->ready : nullptr;
  if (word && *word == 2) {
    *word = 1;
    return;
  }
  if ((word && *word == 1) || !MustStartServerReady())
    return;
  int nodeNo = -1;
  Errno e = cc->getNodeNo(leader, &nodeNo, 0);
  ASSERT(e == E_OK);
  SetStartServerReady(1);
  // The node number travels inside the pointer argument itself, so the new thread does not depend
  // on this stack frame.
  if (!quintalStartThread(thnStartServerReadyHandler, StartServerReady, (void*)(intptr_t)nodeNo))
    LOGSHUTDOWN(0, E_NOMEM);
}

Errno GP::handleGroupJoin(const GroupChange& gc, const int32_t* nodes, int32_t leader)
{
  if (gc.phase == 0) {
    if (gc.nChange == 0 || needList(gc, nodes))
      return E_INVAL;
    gpnStatusUpdate(gc, nodes);
    gpdStatus = gpdJoin;
    gpdPhase = 0;
    nodeMutex.acquire();
    // A leader recorded as down has just sent this message, so that record is out of date. It
    // stays unknown until phase 1 settles the status.
    NodeInfo* l = info(leader);
    if (l && l->status == NodeInfo::down)
      SetNodeStatusAndRPCs(l, NodeInfo::unknown);
    nodeMutex.release();
    return E_OK;
  }
  if (gc.phase != 1)
    return E_INVAL;   // "unexpected protocol phase in handleGroupJoin"
  // Nodes whose status turns to up in this phase go into the first array, members that were up
  // before into the second; NsdNodeJoinSinglePhase gets both.
  NodeArray newlyUp, alreadyUp;
  bool selfJoined = false;
  nodeMutex.acquire();
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    if (ni->gpnStatus == NodeInfo::gpsJoining) {
      SetNodeStatusAndRPCs(ni, NodeInfo::up);
      ni->gpnStatus = NodeInfo::gpsJoined;
      newlyUp.add(ni->nodeAddr, 0, 1);
      selfJoined |= ni->nodeAddr == myNodeAddr;
    } else if (ni->gpnStatus == NodeInfo::gpsJoined) {
      // Typical on the node that is joining: phase 0 told it who the established members are, but
      // their status here was not up yet, so they count as newly up.
      if (ni->status != NodeInfo::up) {
        SetNodeStatusAndRPCs(ni, NodeInfo::up);
        newlyUp.add(ni->nodeAddr, 0, 1);
      } else {
        alreadyUp.add(ni->nodeAddr, 0, 1);
      }
    } else if (ni->status == NodeInfo::unknown) {
      // Still unknown and not part of the group after the join, so the node is taken as down.
      ni->status = NodeInfo::down;
    }
  }
  nodeMutex.release();
  NsdNodeJoinSinglePhase(&newlyUp, &alreadyUp);
  gpdStatus = gpdIdle;
  gpdPhase = 0;
  // Only a node that has just been admitted takes over the group id; an established member has it
  // already.
  if (selfJoined) {
    if (groupId.isNone())
      groupId = gc.gid;
    startReadyThread(this, leader);
  }
  return E_OK;
}

// The nodes whose gpnStatus is leaving (node-table mutex held).
static void collectLeaving(GP* cc, NodeArray* out)
{
  for (int i = 0; i < cc->nodeCount; i++)
    if (cc->nodeTable[i]->gpnStatus == NodeInfo::gpsLeaving)
      out->add(cc->nodeTable[i]->nodeAddr, 0, 1);
}

// Phase 0 records who leaves, phases 1 to 3 run the recovery steps, and phase 4 closes the leave.
// It is entered and left with gpdMutex held. Phase 0 can come again with a longer list when
// another node fails in the middle.
Errno GP::handleGroupLeave(const GroupChange& gc, const int32_t* nodes, int32_t leader)
{
  if (gc.phase > 4)
    return E_INVAL;
  if (gc.phase == 0) {
    if (needList(gc, nodes))
      return E_INVAL;
    if (leaveProtocolHang.fires()) {
      fprintf(stderr, "LeaveProtocolHang trigger wait forever\n");
      for (;;)
        quintalSleepMs(1000000);
    }
    gpnStatusUpdate(gc, nodes);
    gpdStatus = gpdLeave;
    gpdPhase = 0;
    return E_OK;
  }
  // Phases after 0 carry no list; the leaving nodes are found by the gpnStatus that phase 0 gave
  // them.
  NodeArray leaving;
  nodeMutex.acquire();
  collectLeaving(this, &leaving);
  if (gc.phase == 1)
    for (int i = 0; i < leaving.count; i++)
      SetNodeStatusAndRPCs(info(leaving.entries[i].node), NodeInfo::failed);
  if (gc.phase == 4)
    for (int i = 0; i < leaving.count; i++) {
      NodeInfo* ni = info(leaving.entries[i].node);
      // Back at gpsNone the node is outside the group and can be admitted again by a later join.
      ni->gpnStatus = NodeInfo::gpsNone;
      ni->status = NodeInfo::down;
    }
  nodeMutex.release();
  if (gc.phase == 4) {
    // SetDMDownStatus is called from the collected list once nodeMutex has been released, as
    // elsewhere in the group code.
    for (int i = 0; i < leaving.count; i++)
      SetDMDownStatus(leaving.entries[i].node, NodeInfo::down);
    NsdResumeAfterRecovery();
    gpdStatus = gpdIdle;
    gpdPhase = 0;
    return E_OK;
  }
  if (gc.phase == 1) {
    consprintf(stderr, CatGets(1, 257, "Recovering nodes: %s\n"), FormatNodeNames(leaving).c_str());
    for (int i = 0; i < leaving.count; i++)
      SetDMDownStatus(leaving.entries[i].node, NodeInfo::failed);
    NsdNodeLeavePhaseOne(&leaving);
  } else if (gc.phase == 2) {
    NsdNodeLeavePhaseTwo(&leaving);
  }
  if (leaveHandlerFailure.fires())
    TRIGGER_ABORT(leaveHandlerFailure);
  // The leader runs this handler too, for the messages it sends itself. NodeFailed reads the phase
  // set here to decide whether the members need a failure notice, so it must be set before
  // recovery starts.
  gpdPhase = (int32_t)gc.phase;
  // Recovery runs without gpdMutex. If it were held, NodeFailed and CCHandleFailureNotify would
  // block until the step ended, and a further failure could not be recorded.
  gpdMutex.release();
  if (leaveHandlerKillPeer.fires())
    KillPeerTriggerFn();
  // The recovery step is one ahead of the protocol phase: phases 1, 2 and 3 run steps 2, 3 and 4.
  VRRecovery((int)gc.phase + 1, leader);
  gpdMutex.acquire();
  return E_OK;
}

// The new gpnStatus of node: none unless listed; joined among the nodes
// that stay; joining or leaving among the changed ones.
static int32_t newMembership(const GroupChange& gc, const int32_t* nodes, int32_t node)
{
  if (listed(nodes, 0, gc.nSame, node))
    return NodeInfo::gpsJoined;
  if (listed(nodes, gc.nSame, gc.nChange, node))
    return gc.type == groupJoinProtocol ? NodeInfo::gpsJoining : NodeInfo::gpsLeaving;
  return NodeInfo::gpsNone;
}

// Whether every listed node has an entry that is not deleted (node-table
// mutex held).
static bool listKnown(GP* cc, const GroupChange& gc, const int32_t* nodes)
{
  for (uint32_t i = 0; nodes && i < gc.nSame + gc.nChange; i++)
    if (cc->info(nodes[i]) == nullptr || Del_nodelist.has(nodes[i]))
      return false;
  return true;
}

// Replaces the membership of every table entry by what the list says; an unlisted node drops to
// gpsNone. The caller holds gpdMutex, and nodeMutex is taken here.
void GP::gpnStatusUpdate(const GroupChange& gc, const int32_t* nodes)
{
  ASSERT(gc.type <= groupLeaveProtocol);
  nodeMutex.acquire();
  // A listed node unknown here may only mean that the local configuration is behind, so it is
  // refreshed once, with nodeMutex released. If a node is still unknown the daemon shuts down, as
  // it cannot follow the group.
  if (!listKnown(this, gc, nodes)) {
    nodeMutex.release();
    refresh_clustfile();
    refresh_nodeInfo();
    nodeMutex.acquire();
    if (!listKnown(this, gc, nodes)) {
      nodeMutex.release();
      LOGSHUTDOWN(0, E_INVAL);
    }
  }
  std::vector<int32_t> wentDown;
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    int32_t now = newMembership(gc, nodes, ni->nodeAddr);
    int32_t was = ni->gpnStatus;
    // A node goes on to joined or leaving only after its join completed, so it is marked up even
    // if this member did not handle phase 1 of that join.
    if (was == NodeInfo::gpsJoining && (now == NodeInfo::gpsJoined || now == NodeInfo::gpsLeaving))
      SetNodeStatusAndRPCs(ni, NodeInfo::up);
    else if (was == NodeInfo::gpsLeaving &&
             (now == NodeInfo::gpsNone || now == NodeInfo::gpsJoining)) {
      // The mirror case: a leaving node that is now absent or joining again has finished its
      // leave, even if phase 4 was not handled here. A restarted leave keeps it at leaving and
      // changes nothing.
      ni->status = NodeInfo::down;
      wentDown.push_back(ni->nodeAddr);
    }
    // The list overrides any change still pending here. The leader does not send phase 0 to
    // itself, so its own waiting marks survive.
    ni->gpnTrans = NodeInfo::gptNone;
    ni->gpnStatus = now;
  }
  nodeMutex.release();
  for (int32_t n : wentDown)
    SetDMDownStatus(n, NodeInfo::down);
}

// Stricter than the check for group changes: a notice cannot make its sender the leader, and a
// node in no group takes one only from itself.
Errno GP::CCHandleFailureNotify(RpcContext* ctx, void* data)
{
  GP* cc = theClusterCfg;
  if (cc == nullptr)
    return E_NOTREADY;
  FailureNotify f;
  Errno e = decodeFailureNotify(data, ctx->msgP->msg_len, senderBig(ctx), &f);
  if (e)
    return e;
  if (f.phase > 1)
    return E_INVAL;
  int32_t from = ctx->incarnationP->node;
  cc->gpdMutex.acquire();
  bool ok = from == myNodeAddr ||
            (!cc->groupId.isNone() && f.gid == cc->groupId && from == cc->gpdLeader);
  if (ok)
    cc->handleFailureNotify(f.phase, (int)f.nodes.size(), f.nodes.data());
  cc->gpdMutex.release();
  if (!ok)
    return E_PERM;
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

// Phase 0 marks the nodes, and phase 1 fails only those still marked. If a new group change clears
// the marks in between, phase 1 has no effect on them. Unknown nodes and this node itself are
// passed over.
void GP::handleFailureNotify(uint32_t phase, int n, const int32_t* nodes)
{
  std::vector<int32_t> failedNow;
  nodeMutex.acquire();
  for (int i = 0; i < n; i++) {
    NodeInfo* ni = info(nodes[i]);
    if (ni == nullptr || ni->nodeAddr == myNodeAddr)
      continue;
    if (phase == 0) {
      ni->gpnTrans = NodeInfo::gptLeaveWait;
    } else if (ni->gpnTrans == NodeInfo::gptLeaveWait) {
      SetNodeStatusAndRPCs(ni, NodeInfo::failed);
      failedNow.push_back(ni->nodeAddr);
    }
  }
  nodeMutex.release();
  for (int32_t node : failedNow)
    SetDMDownStatus(node, NodeInfo::failed);
}

// Picks the first joined member that is neither a quorum node nor this node. The message is sent
// to its address; the node number is only for the printed line.
void GP::KillPeerTriggerFn()
{
  int32_t peer = -1;
  nodeMutex.acquire();
  for (int i = 0; i < nodeCount && peer < 0; i++) {
    NodeInfo* ni = nodeTable[i];
    if (ni->gpnStatus == NodeInfo::gpsJoined && !ni->quorumNode && ni->nodeAddr != myNodeAddr)
      peer = ni->nodeAddr;
  }
  nodeMutex.release();
  if (peer < 0) {
    fprintf(stderr, "KillPeerTriggerFn: no peer found\n");
    return;
  }
  int no = -1;
  getNodeNo(peer, &no, 0);
  fprintf(stderr, "KillPeerTriggerFn: sending kill message to node %d\n", no);
  CCWriter w;
  encodeAssert(w, 1, 0, 0, 11176, __FILE__, "KillPeerTriggerFn() called");
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, ccMsgAssert, 1, &peer, &r, w.len(), w.data(), -1);
  vrcFreeReplyData(1, &r);
}
