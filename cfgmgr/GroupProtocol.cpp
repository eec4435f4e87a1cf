// The daemon group of core-quorum mode, on its leader: the quorum rule over
// the node table's quorum nodes, the entries from the core group's
// callbacks (form, take over, lost quorum, node failures), and the driver
// thread that runs the null, join and leave protocols one at a time over
// service-1 message 27, with the thread that spreads failure notices
// (message 26) while a leave runs.  The members' side is GroupHandlers.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/GroupProtocol.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/ThreadNames.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "quintal/GsStateFormat.h"
#include "quintal/Quintal.h"
#include "tasking/TriggerPoint.h"

TriggerPoint joinProtocolFailure("JoinProtocolFailure", "Fail in RunJoinProtocol");
TriggerPoint leaveProtocolHang("LeaveProtocolHang", "Infinite delay in phase-0 leave");
TriggerPoint leaveProtocolFailure("LeaveProtocolFailure", "Fail in RunLeaveProtocol");

using GP = ClusterConfiguration;

// Counts the listed quorum nodes, leaving out those in Add_nodelist. Without an override a
// majority of coreCount is needed: 3 of 5, and also 3 of 4. A positive override replaces the
// majority, so 1 is met by a single quorum node.
int GP::isQuorum(const NodeArray& nodes, int override)
{
  nodeMutex.acquire();
  int count = 0;
  for (int i = 0; i < nodes.count; i++) {
    NodeInfo* ni = info(nodes.entries[i].node);
    if (ni && ni->quorumNode && !Add_nodelist.has(ni->nodeAddr))
      count++;
  }
  int core = coreCount;
  nodeMutex.release();
  return override > 0 ? count >= override : count >= core / 2 + 1;
}

// With lock zero nothing is locked here, so the caller must already hold what protects the group
// state and the node table. The order is gpdMutex first, then nodeMutex, as in the rest of the
// group code.
void GP::getCoreQuorumState(gs_state* st, int* nUp, int override, unsigned lock)
{
  if (lock) {
    gpdMutex.acquire();
    nodeMutex.acquire();
  }
  st->state = gpdStatus != gpdNoQuorum ? 1 : 0;
  st->quorum = override >= 1 ? override : coreCount / 2 + 1;
  st->my_version = 0;
  st->compat_version = 0;
  if (nUp) {
    *nUp = 0;
    for (int i = 0; i < nodeCount; i++)
      *nUp += nodeTable[i]->quorumNode && nodeTable[i]->gpnStatus == NodeInfo::gpsJoined;
  }
  if (lock) {
    nodeMutex.release();
    gpdMutex.release();
  }
}

// The address word of a group id: this node's IPv4 address, bytes reversed.
static uint32_t reversedOwnAddr()
{
  return getBE32(llc_my_addr.b);
}

void GP::FormGroup(const NodeArray& members)
{
  gpdMutex.acquire();
  nodeMutex.acquire();
  for (int i = 0; i < members.count; i++) {
    NodeInfo* ni = info(members.entries[i].node);
    // Nodes already in the group or on their way in or out are left alone, so naming them again
    // does no harm.
    if (ni && ni->gpnStatus == NodeInfo::gpsNone)
      ni->gpnTrans = NodeInfo::gptJoinWait;
  }
  nodeMutex.release();
  // Only the step out of no quorum makes a new group id. A later call that brings more joiners
  // keeps the id, which the members compare with every message.
  if (gpdStatus == gpdNoQuorum) {
    groupId.time = (uint32_t)time(nullptr);
    groupId.leader = reversedOwnAddr();
    gpdStatus = gpdIdle;
  }
  IamGroupLeader = 1;
  gpdLeader = myNodeAddr;
  // The driver thread begins by taking gpdMutex, so it does not look at the table before this
  // function has released it.
  StartGroupProtocol();
  gpdMutex.release();
}

void GP::TakeoverGroup(const NodeArray& gone)
{
  gpdMutex.acquire();
  nodeMutex.acquire();
  for (int i = 0; i < gone.count; i++) {
    NodeInfo* ni = info(gone.entries[i].node);
    if (ni) {
      // Besides failing the node, the mark makes countMembers count it as leaving, so the driver's
      // first round can remove it from the group.
      ni->gpnTrans = NodeInfo::gptLeaveWait;
      SetNodeStatusAndRPCs(ni, NodeInfo::failed);
    }
  }
  nodeMutex.release();
  for (int i = 0; i < gone.count; i++)
    SetDMDownStatus(gone.entries[i].node, NodeInfo::failed);
  IamGroupLeader = 1;
  gpdLeader = myNodeAddr;
  // The broken connections of the previous leader's time are scanned first;
  // the handler reports failures under the group-protocol mutex, so it is
  // released meanwhile.
  gpdMutex.release();
  ConnectionBroke(-1);
  bchMutex.acquire();
  // Both conditions matter: a scan may be requested but not begun, or begun but not ended. If
  // NodeFailed starts the driver during this gap, the call to StartGroupProtocol below finds it
  // running and returns.
  while (bchConnScanNeeded || bchThreadRunning)
    bchCond.wait(bchMutex, "waiting for BrokenConnectionHandlerThread");
  bchMutex.release();
  gpdMutex.acquire();
  StartGroupProtocol();
  gpdMutex.release();
}

// Group-change messages to n destinations; *otherFailures counts the
// destinations that failed for a reason other than node failure.  Returns
// the number of failed nodes.
static int sendGroupChange(const GroupChange& gc, const int32_t* list, int n,
                           const int32_t* dests, int* otherFailures)
{
  *otherFailures = 0;
  if (n == 0)
    return 0;
  CCWriter w;
  encodeGroupChange(w, gc, list);
  VrcReply* replies = new (std::nothrow) VrcReply[n];
  if (replies == nullptr)
    LOGSHUTDOWN(0, E_NOMEM);
  vrcSendVa(CC_SERVICE_WORD, ccMsgGroupChange, n, dests, replies, w.len(), w.data(), -1);
  int failed = 0;
  for (int i = 0; i < n; i++) {
    // The two kinds of failure are kept apart because the callers treat them differently: a failed
    // node is dealt with by a leave, while any other error means that a living node refused the
    // change.
    if (replies[i].status == VrcReply::node_failed)
      failed++;
    else if (replies[i].status != VrcReply::success)
      (*otherFailures)++;
  }
  vrcFreeReplyData(n, replies);
  delete[] replies;
  return failed;
}

void GP::LostQuorum(unsigned iAmFirst)
{
  // Only the caller marked as first tells the others, so the members are not told several times
  // over. The recipients are the joining and joined nodes that are not quorum nodes.
  if (iAmFirst) {
    std::vector<int32_t> dests;
    GroupId gid;
    gpdMutex.acquire();
    nodeMutex.acquire();
    gid = groupId;
    for (int i = 0; i < nodeCount; i++) {
      NodeInfo* ni = nodeTable[i];
      if (!ni->quorumNode && (ni->gpnStatus == NodeInfo::gpsJoining ||
                              ni->gpnStatus == NodeInfo::gpsJoined))
        dests.push_back(ni->nodeAddr);
    }
    nodeMutex.release();
    gpdMutex.release();
    // No replies are read: a member ends its daemon on this message, so its
    // answer would only come as its node's failure.
    GroupChange gc{gid, groupQuorumLost};
    CCWriter w;
    encodeGroupChange(w, gc, nullptr);
    if (!dests.empty())
      vrcSendVa(CC_SERVICE_WORD, ccMsgGroupChange, (int)dests.size(), dests.data(), nullptr,
                w.len(), w.data(), -1);
  }
  ActToFailedStateChg();
}

// Records failures under both mutexes and leaves their handling to the driver thread. If a leave
// is running, it is also told to start over with the longer list.
void GP::NodeFailed(int n, const int32_t* nodes)
{
  gpdMutex.acquire();
  nodeMutex.acquire();
  std::vector<int32_t> changed;
  for (int i = 0; i < n; i++) {
    NodeInfo* ni = info(nodes[i]);
    // Unknown nodes, nodes outside the group or already leaving, and nodes already marked are
    // skipped, so a repeated report changes nothing.
    if (ni == nullptr || ni->gpnTrans == NodeInfo::gptLeaveWait ||
        (ni->gpnStatus != NodeInfo::gpsJoining && ni->gpnStatus != NodeInfo::gpsJoined))
      continue;
    // A node that fails while joining gets the mark as well. Its join is still carried through;
    // once it counts as joined, the next round makes it leave.
    ni->gpnTrans = NodeInfo::gptLeaveWait;
    SetNodeStatusAndRPCs(ni, NodeInfo::failed);
    changed.push_back(ni->nodeAddr);
  }
  nodeMutex.release();
  for (int32_t node : changed)
    SetDMDownStatus(node, NodeInfo::failed);
  if (!changed.empty()) {
    qtrace("NodeFailed: %s\n", FormatGroupList((int)changed.size(), changed.data()).c_str());
    // If the driver is already running this does nothing, and the driver finds the new marks when
    // it counts the members again.
    StartGroupProtocol();
    if (gpdStatus == gpdLeave && gpdPhase < 4) {
      gpdLeaveRestartNeeded = 1;
      // In phase 0 no recovery step has been sent out, so the restart is enough. From phase 1 on,
      // members may be in recovery and must be told which further nodes are gone.
      if (gpdPhase > 0) {
        // Set even when the notice thread is running: it looks at this flag again before it ends,
        // and goes round once more.
        gpdNotifyNeeded = 1;
        if (!gpdThread2Running) {
          gpdThread2Running = 1;
          if (!quintalStartThread(thnFailureNotifyThread, FailureNotifyThreadBody, this))
            LOGSHUTDOWN(0, E_NOMEM);
        }
      }
    }
  }
  gpdMutex.release();
}

void GP::StartGroupProtocol()
{
  ASSERT(gpdMutex.isLockedBySelf());
  if (gpdThread1Running)
    return;
  // Set here under gpdMutex and not by the thread, so a second call made before the thread gets to
  // run cannot start another driver.
  gpdThread1Running = 1;
  if (!quintalStartThread(thnGroupProtocolDriverThread, RunGroupProtocolThreadBody, this))
    LOGSHUTDOWN(0, E_NOMEM);
}

void RunGroupProtocolThreadBody(void* arg)
{
  GP* cc = static_cast<GP*>(arg);
  cc->gpdMutex.acquire();
  ASSERT(cc->gpdThread1Running);
  cc->RunGroupProtocol();
  // RunGroupProtocol returns with gpdMutex still held. No failure can therefore be recorded
  // between its last look at the table and this line, where it would find a driver that is about
  // to end.
  cc->gpdThread1Running = 0;
  GPDThreadExitRtn(cc);
}

void FailureNotifyThreadBody(void* arg)
{
  GP* cc = static_cast<GP*>(arg);
  cc->gpdMutex.acquire();
  ASSERT(cc->gpdThread2Running);
  cc->RunFailureNotify();
  // The broadcast in RunFailureNotify comes before this, but the waiting leave protocol needs
  // gpdMutex to go on, so it sees the flag already cleared.
  cc->gpdThread2Running = 0;
  GPDThreadExitRtn(cc);
}

void GPDThreadExitRtn(ClusterConfiguration* cc) { cc->gpdMutex.release(); }

// This node comes first, the rest keep their order: on node 3, members 1 2 3 become 3 1 2. The
// assertion requires this node to be in the list exactly once.
std::vector<int32_t> makeDestList(int n, const int32_t* members)
{
  std::vector<int32_t> d;
  d.push_back(myNodeAddr);
  for (int i = 0; i < n; i++)
    if (members[i] != myNodeAddr)
      d.push_back(members[i]);
  ASSERT((int)d.size() == n);
  return d;
}

// The members other than this node.
static std::vector<int32_t> othersOf(const std::vector<int32_t>& members, int n)
{
  std::vector<int32_t> d;
  for (int i = 0; i < n; i++)
    if (members[i] != myNodeAddr)
      d.push_back(members[i]);
  return d;
}

// Shows configured node numbers; an address without one is printed raw with a question mark, so "1
// 2 77?" means that 77 has no number here.
std::string FormatGroupList(int n, const int32_t* nodes)
{
  std::string s;
  for (int i = 0; i < n; i++) {
    char one[32];
    int no = -1;
    if (theClusterCfg && theClusterCfg->getNodeNo(nodes[i], &no, 0) == E_OK)
      snprintf(one, sizeof one, "%d", no);
    else
      snprintf(one, sizeof one, "%d?", nodes[i]);
    if (i)
      s += ' ';
    s += one;
  }
  return s;
}

std::string FormatNodeNames(const NodeArray& nodes)
{
  std::string s;
  for (int i = 0; i < nodes.count; i++) {
    const char* name = theClusterCfg->getNodeName(nodes.entries[i].node);
    char one[32];
    int no = -1;
    if (name == nullptr || name[0] == '\0') {
      theClusterCfg->getNodeNo(nodes.entries[i].node, &no, 0);
      snprintf(one, sizeof one, "%d", no);
      name = one;
    }
    if (i)
      s += ' ';
    s += name;
  }
  return s;
}

void TraceGroupChange(const char* label, const GroupChange& gc, const int32_t* nodes)
{
  // Later phases carry no list and leave no trace here.
  if (nodes == nullptr)
    return;
  qtrace("%s nSame %d members (%s)\n", label, (int)gc.nSame,
         FormatGroupList((int)gc.nSame, nodes).c_str());
  qtrace("%s nChange %d members (%s)\n", label, (int)gc.nChange,
         FormatGroupList((int)gc.nChange, nodes + gc.nSame).c_str());
}

// Round 1 of the driver: the nodes that stay, leave and join (node-table
// mutex held).
struct GroupCounts {
  int same = 0, leaving = 0, joining = 0;
};
// Sorts the table into the three groups for the next protocol and asserts that each pair of
// gpnStatus and gpnTrans is one the driver can meet. The counts must match the lists that the
// protocols build afterwards.
static GroupCounts countMembers(GP* cc)
{
  GroupCounts c;
  for (int i = 0; i < cc->nodeCount; i++) {
    NodeInfo* ni = cc->nodeTable[i];
    int st = ni->gpnStatus, tr = ni->gpnTrans;
    // A join left unfinished, as after a change of leader, is completed first with the same nodes.
    // Pending marks are ignored here and wait for the next round.
    if (cc->gpdStatus == GP::gpdJoin) {
      ASSERT(st == NodeInfo::gpsNone || st == NodeInfo::gpsJoining || st == NodeInfo::gpsJoined);
      c.joining += st == NodeInfo::gpsJoining;
      c.same += st == NodeInfo::gpsJoined;
      continue;
    }
    ASSERT(cc->gpdStatus == GP::gpdIdle || cc->gpdStatus == GP::gpdLeave);
    // Nodes of an interrupted leave and newly failed ones are counted together, so one restarted
    // leave covers both.
    if (st == NodeInfo::gpsLeaving || tr == NodeInfo::gptLeaveWait) {
      ASSERT(st == NodeInfo::gpsLeaving ? cc->gpdStatus == GP::gpdLeave
                                        : st == NodeInfo::gpsJoined);
      c.leaving++;
    } else if (tr == NodeInfo::gptJoinWait) {
      ASSERT(st == NodeInfo::gpsNone);
      c.joining++;
    } else if (st == NodeInfo::gpsJoined) {
      c.same++;
    } else {
      ASSERT(st == NodeInfo::gpsNone && tr == NodeInfo::gptNone);
    }
  }
  if (cc->gpdStatus == GP::gpdJoin)
    ASSERT(c.joining > 0);
  return c;
}

// A refused join: every joiner goes back to waiting (node-table mutex held).
static void undoJoin(GP* cc)
{
  for (int i = 0; i < cc->nodeCount; i++) {
    NodeInfo* ni = cc->nodeTable[i];
    if (ni->gpnStatus != NodeInfo::gpsJoining)
      continue;
    ni->gpnStatus = NodeInfo::gpsNone;
    // A joiner that failed in the meantime is dropped; it was not admitted, so it needs no leave.
    // The others are tried again in the next round.
    ni->gpnTrans = ni->gpnTrans == NodeInfo::gptLeaveWait ? NodeInfo::gptNone
                                                          : NodeInfo::gptJoinWait;
  }
}

// Counts the table anew in each round and runs one protocol, until nothing is left to do. Failed
// nodes go before joiners, whose marks stay in place meanwhile. It is entered and left with
// gpdMutex held, though each protocol releases it while sending.
void GP::RunGroupProtocol()
{
  for (;;) {
    nodeMutex.acquire();
    GroupCounts c = countMembers(this);
    nodeMutex.release();
    if (c.leaving > 0) {
      RunLeaveProtocol(c.same, c.leaving);
    } else if (c.joining == 0) {
      // After a refused join some members may still have its nodes as joining. With no joiners
      // left, a null protocol restores their view. Otherwise the list of the next leave or join
      // does that, and the flag is cleared only by a join or null round.
      if (!gpdJoinRefused) {
        gpdStatus = gpdIdle;
        return;
      }
      gpdJoinRefused = 0;
      RunNullProtocol(c.same);
    } else {
      gpdJoinRefused = 0;
      Errno e = RunJoinProtocol(c.same, c.joining, gpdStatus == gpdJoin);
      if (e != E_OK) {
        ASSERT(e == E_BUSY);
        nodeMutex.acquire();
        undoJoin(this);
        nodeMutex.release();
        gpdStatus = gpdIdle;
        gpdPhase = 0;
        gpdJoinRefused = 1;
      }
    }
    // The phase 1 handler on this node has set the state to idle after a join. A leave that must
    // start over stays in gpdLeave.
    ASSERT(gpdStatus == gpdIdle || gpdStatus == gpdLeave);
  }
}

// Phase 0 announces the new list and may be refused; phase 1 completes the join. The result is
// E_OK or an error that makes the driver undo the join. On a restart the joiners are already
// marked, so they are found by gpnStatus and not by gpnTrans.
Errno GP::RunJoinProtocol(int nSame, int nJoin, unsigned restart)
{
  std::vector<int32_t> list;
  HiResTime now = HiResTime::now();
  nodeMutex.acquire();
  // Two passes give the order the message needs, staying nodes before joiners: members 1 and 3
  // with joiner 2 give the list 1 3 2, with counts 2 and 1.
  for (int i = 0; i < nodeCount; i++)
    if (nodeTable[i]->gpnStatus == NodeInfo::gpsJoined) {
      nodeTable[i]->leaseTime = now;
      list.push_back(nodeTable[i]->nodeAddr);
    }
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    bool joiner = restart ? ni->gpnStatus == NodeInfo::gpsJoining
                          : ni->gpnTrans == NodeInfo::gptJoinWait;
    if (!joiner)
      continue;
    if (!restart) {
      ni->gpnTrans = NodeInfo::gptNone;
      ni->gpnStatus = NodeInfo::gpsJoining;
    }
    SetNodeStatusAndRPCs(ni, NodeInfo::starting);
    ni->leaseTime = now;
    stopPing(ni);
    list.push_back(ni->nodeAddr);
  }
  nodeMutex.release();
  ASSERT((int)list.size() == nSame + nJoin);
  if (!restart) {
    gpdStatus = gpdJoin;
    gpdPhase = 0;
  }
  GroupChange gc{groupId, groupJoinProtocol, 0, (uint32_t)nSame, (uint32_t)nJoin};
  TraceGroupChange("RunJoinProtocol", gc, list.data());
  // Waiting and sending happen without gpdMutex, so NodeFailed can record failures meanwhile.
  gpdMutex.release();
  Errno result = WaitForPreviousRecoveryPhase();
  if (result == E_OK) {
    // This node is left out of phase 0 because its table was brought up to date above. Phase 1
    // does go to it, and its own handler marks the nodes joined and sets the state back to idle.
    std::vector<int32_t> others = othersOf(list, nSame + nJoin);
    int otherFailures;
    sendGroupChange(gc, list.data(), (int)others.size(), others.data(), &otherFailures);
    // Only refusals stop the join. Destinations that failed as nodes are left to the failure path,
    // which removes them by a leave.
    if (otherFailures)
      result = E_BUSY;
  }
  if (result == E_OK) {
    if (joinProtocolFailure.fires())
      TRIGGER_ABORT(joinProtocolFailure);
    GroupChange p1{gc.gid, groupJoinProtocol, 1};
    std::vector<int32_t> all = makeDestList(nSame + nJoin, list.data());
    int otherFailures;
    sendGroupChange(p1, nullptr, (int)all.size(), all.data(), &otherFailures);
    ASSERT(otherFailures == 0);
  }
  gpdMutex.acquire();
  return result;
}

// Phase 0 names the leaving nodes, then phases 1 to 4 go to every staying member, this node
// included. When another node fails on the way it returns early with the state still gpdLeave, and
// the driver runs it again with the longer list.
void GP::RunLeaveProtocol(int nSame, int nFail)
{
  if (leaveProtocolHang.fires()) {
    fprintf(stderr, "LeaveProtocolHang trigger wait forever in RunLeaveProtocol\n");
    for (;;)
      quintalSleepMs(1000000);
  }
  std::vector<int32_t> list;
  HiResTime now = HiResTime::now();
  nodeMutex.acquire();
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    if (ni->gpnStatus == NodeInfo::gpsJoined && ni->gpnTrans != NodeInfo::gptLeaveWait) {
      ni->leaseTime = now;
      list.push_back(ni->nodeAddr);
    }
  }
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    // Already marked by an interrupted leave; it is listed again, next to the newly failed nodes.
    if (ni->gpnStatus == NodeInfo::gpsLeaving) {
      list.push_back(ni->nodeAddr);
    } else if (ni->gpnTrans == NodeInfo::gptLeaveWait) {
      ni->gpnTrans = NodeInfo::gptNone;
      ni->gpnStatus = NodeInfo::gpsLeaving;
      ni->leaseTime = realNever;
      stopPing(ni);
      list.push_back(ni->nodeAddr);
    }
  }
  nodeMutex.release();
  ASSERT((int)list.size() == nSame + nFail);
  gpdStatus = gpdLeave;
  gpdPhase = 0;
  GroupChange gc{groupId, groupLeaveProtocol, 0, (uint32_t)nSame, (uint32_t)nFail};
  TraceGroupChange("RunLeaveProtocol", gc, list.data());
  // Only the first nSame entries are destinations; the leaving nodes at the end of the list get no
  // message.
  std::vector<int32_t> others = othersOf(list, nSame);
  gpdMutex.release();
  int otherFailures;
  int failed = sendGroupChange(gc, list.data(), (int)others.size(), others.data(), &otherFailures);
  gpdMutex.acquire();
  ASSERT(otherFailures == 0);
  if (failed)
    gpdLeaveRestartNeeded = 1;
  std::vector<int32_t> staying = makeDestList(nSame, list.data());
  // Each send collects all replies before the next phase, so no member is told to start phase 2
  // before the others have answered phase 1 or failed.
  for (uint32_t phase = 1; phase <= 4 && !gpdLeaveRestartNeeded; phase++) {
    if (leaveProtocolFailure.fires())
      TRIGGER_ABORT(leaveProtocolFailure);
    GroupChange p{gc.gid, groupLeaveProtocol, (uint32_t)phase};
    gpdMutex.release();
    failed = sendGroupChange(p, nullptr, (int)staying.size(), staying.data(), &otherFailures);
    gpdMutex.acquire();
    ASSERT(otherFailures == 0);
    // A node that fails in phase 4 does not force a restart, as the recovery steps are done by
    // then; it gets a leave of its own.
    if (failed && phase < 4)
      gpdLeaveRestartNeeded = 1;
  }
  // The notice thread asserts that the state is gpdLeave with a restart pending, so neither may
  // change until it has ended.
  while (gpdThread2Running) {
    ASSERT(gpdLeaveRestartNeeded);
    gpdCond.wait(gpdMutex, "leave protocol waiting for failure notify thread");
  }
  gpdLeaveRestartNeeded = 0;
}

// Sends the current members, with no changes, in a single phase. A node failure during the send is
// not handled here, only refusals are asserted against; a failure recorded meanwhile is picked up
// by the driver's next count.
void GP::RunNullProtocol(int nSame)
{
  std::vector<int32_t> list;
  HiResTime now = HiResTime::now();
  nodeMutex.acquire();
  for (int i = 0; i < nodeCount; i++)
    if (nodeTable[i]->gpnStatus == NodeInfo::gpsJoined) {
      nodeTable[i]->leaseTime = now;
      list.push_back(nodeTable[i]->nodeAddr);
    }
  nodeMutex.release();
  ASSERT((int)list.size() == nSame);
  gpdStatus = gpdNull;
  gpdPhase = 0;
  GroupChange gc{groupId, groupNullProtocol, 0, (uint32_t)nSame};
  std::vector<int32_t> others = othersOf(list, nSame);
  gpdMutex.release();
  int otherFailures;
  sendGroupChange(gc, list.data(), (int)others.size(), others.data(), &otherFailures);
  gpdMutex.acquire();
  ASSERT(otherFailures == 0);
  gpdStatus = gpdIdle;
  gpdPhase = 0;
}

// Waits for the replies but does not look at them. Having them means that the reachable members
// have dealt with this phase before the next one is sent. The caller makes sure there is at least
// one destination.
static void sendFailureNotify(const GroupId& gid, uint32_t phase, const std::vector<int32_t>& nodes,
                              const std::vector<int32_t>& dests)
{
  CCWriter w;
  encodeFailureNotify(w, gid, phase, (int)nodes.size(), nodes.data());
  VrcReply* replies = new (std::nothrow) VrcReply[dests.size()];
  if (replies == nullptr)
    LOGSHUTDOWN(0, E_NOMEM);
  vrcSendVa(CC_SERVICE_WORD, ccMsgFailureNotify, (int)dests.size(), dests.data(), replies,
            w.len(), w.data(), -1);
  vrcFreeReplyData((int)dests.size(), replies);
  delete[] replies;
}

void GP::RunFailureNotify()
{
  for (;;) {
    ASSERT(gpdNotifyNeeded && gpdStatus == gpdLeave && gpdPhase < 4 && gpdLeaveRestartNeeded);
    // Cleared before the table is read: a failure recorded after this point sets it again and
    // causes another round, so none is missed.
    gpdNotifyNeeded = 0;
    std::vector<int32_t> failed, dests;
    nodeMutex.acquire();
    for (int i = 0; i < nodeCount; i++) {
      NodeInfo* ni = nodeTable[i];
      // Marked nodes make up the notice, and the other nodes that are up receive it. This node
      // needs none, since NodeFailed has already updated its table.
      if (ni->gpnTrans == NodeInfo::gptLeaveWait)
        failed.push_back(ni->nodeAddr);
      else if (ni->status == NodeInfo::up && ni->nodeAddr != myNodeAddr)
        dests.push_back(ni->nodeAddr);
    }
    nodeMutex.release();
    if (dests.empty()) {
      // Wakes RunLeaveProtocol, which waits for this thread before it lets the driver start the
      // leave again.
      gpdCond.broadcast();
      return;
    }
    GroupId gid = groupId;
    gpdMutex.release();
    sendFailureNotify(gid, 0, failed, dests);
    // The second phase repeats the same node list, so members fail exactly the nodes they marked
    // in the first one.
    sendFailureNotify(gid, 1, failed, dests);
    gpdMutex.acquire();
    if (!gpdNotifyNeeded) {
      gpdCond.broadcast();
      return;
    }
  }
}
