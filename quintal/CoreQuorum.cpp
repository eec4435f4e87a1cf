// Core-quorum membership: only the quorum nodes join KarvGroup, and the
// group-services library only tells them who is up.  Quorum is the node
// table's count of quorum nodes (or the override the administrator set,
// agreed as the group's 4-byte state value); the first member leads once
// quorum is reached and runs the daemon's own group protocol, through which
// every other node joins, fails and recovers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/Vrc.h"
#include "logger/Assert.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"

// While this is set, QuarterBackGSNumber names the leader, or is -1 between the vote on the
// leader's leave and its approval.
int coreQuorumReached;
// 0 means no override. It is handed to every isQuorum call here, and members take it over from the
// group's state value.
int coreQuorumOverride;

constexpr unsigned CORE_STATE_LEN = 4;

// The flag separates an agreed 0 from a missing value or one of the wrong length, which also yield
// 0. The bytes are read as signed: FF FF FF FF gives -1.
static int32_t overrideFromValue(const zu_pt_state_value_t* v, bool* present)
{
  *present = v && v->gs_value && v->gs_length == CORE_STATE_LEN;
  return *present ? (int32_t)getBE32((const unsigned char*)v->gs_value) : 0;
}

// Entries are added to what the array already holds; WillBeLeader relies on this when it gathers
// two lists into one.
static void membersOf(const zu_pt_membership_t* m, NodeArray* out)
{
  ParseGSMembership(m, nullptr, out, nullptr);
}

static int firstGS(const zu_pt_membership_t* m)
{
  return m && m->gs_count ? m->gs_providers[0].gs_node_number : -1;
}

// Predicts, during the join vote, who will lead after approval. With quorum reached it is the
// present leader; otherwise the first current member, or the first joining one if the group is
// empty, provided both lists together have quorum. With 3 and 5 present and 7 joining, only node 3
// can answer true.
bool WillBeLeader(zu_pt_membership_t* current, zu_pt_membership_t* joining)
{
  if (coreQuorumReached)
    return QuarterBackGSNumber == MyGSNumber;
  int candidate = current && current->gs_count ? firstGS(current) : firstGS(joining);
  if (candidate != MyGSNumber)
    return false;
  NodeArray all;
  membersOf(current, &all);
  membersOf(joining, &all);
  ASSERT(all.count == (int)((current ? current->gs_count : 0) + (joining ? joining->gs_count : 0)));
  return clusterCfg().isQuorum(all, coreQuorumOverride) != 0;
}

// A member that may be in the core group: a known quorum node that is not
// deleted.
static bool coreMember(int gs)
{
  int32_t a = -1;
  int nn = -1;
  // A number that cannot be resolved counts as no member, which makes firstOutsider re-read the
  // node list before giving a verdict.
  if (clusterCfg().nodeByGSNumber(gs, &a, &nn) != E_OK)
    return false;
  return theClusterCfg->isQuorumNode(a) && !Del_nodelist.has(a);
}

static void rereadNodeList()
{
  Errno e = refresh_clustfile();
  ASSERT(e == E_OK);
  clusterCfg().refreshNodeInfo();
}

// The first member that may not be in the core group, after one re-read of
// the node list; -1 when all may.
static int firstOutsider(const zu_pt_membership_t* const lists[2])
{
  // One re-read serves both lists. If 9 and 11 were just added, 9 fails, triggers the re-read and
  // passes, and 11 then passes against the fresh list; if 11 is still unknown, it is returned
  // without a second read.
  bool reread = false;
  for (int l = 0; l < 2; l++)
    for (unsigned i = 0; lists[l] && i < lists[l]->gs_count; i++) {
      int gs = lists[l]->gs_providers[i].gs_node_number;
      if (coreMember(gs))
        continue;
      if (!reread) {
        reread = true;
        rereadNodeList();
        if (coreMember(gs))
          continue;
      }
      return gs;
    }
  return -1;
}

static bool hasNewNode(const NodeArray& a)
{
  for (int i = 0; i < a.count; i++)
    if (Add_nodelist.has(a.entries[i].node))
      return true;
  return false;
}

// Votes on a join and may leave a rejection text in *message, which CoreGrNPhaseCb frees after
// voting. The vote itself is cast there, so an early return here only settles its content.
void CoreNPhaseNodeJoin(zu_pt_membership_t* current, zu_pt_membership_t* joining,
                        zu_pt_vote_value_t* vote, char** message, zu_pt_state_value_t* value,
                        zu_pt_state_value_t** proposal)
{
  const zu_pt_membership_t* lists[2] = {current, joining};
  int outsider = firstOutsider(lists);
  if (outsider >= 0) {
    NodeNotInCluster(outsider);
    *vote = ZU_PT_VOTE_REJECT;
    *message = alloc_zupts_msg_buffer();
    snprintf(*message, ZUPTS_MSG_BUFFER_SIZE,
             CatGets(30, 34, "Zupt services node number %d is not known to Zelt.\n"), outsider);
    return;
  }
  NodeArray oldA, newA;
  membersOf(current, &oldA);
  membersOf(joining, &newA);
  // The order of the conditions matters: the status update runs only if a new node is involved and
  // this node is to lead, so that one member writes it. Its failure rejects the join.
  if ((hasNewNode(oldA) || hasNewNode(newA)) && WillBeLeader(current, joining) &&
      ChgNewNodeStatusInKbr(&oldA, &newA) != 0) {
    *vote = ZU_PT_VOTE_REJECT;
    *message = alloc_zupts_msg_buffer();
    snprintf(*message, ZUPTS_MSG_BUFFER_SIZE, "%s",
             CatGets(30, 49, "Config manager failed updating new node status in\n"
                             "Zelt cluster data repository.\n"));
    return;
  }
  // With no current members the joiners propose their own override as the state value;
  // coreJoinApproved reads the agreed value back.
  if (current == nullptr || current->gs_count == 0) {
    putBE32((unsigned char*)value->gs_value, (uint32_t)coreQuorumOverride);
    *proposal = value;
  }
}

// Leaves: quorum of the remaining quorum nodes, or the end of this daemon.
static void coreLeaveVote(const zu_pt_proposal_t* p)
{
  NodeArray remaining, leaving;
  ParseGSMembership(p->gs_current_providers, p->gs_changing_providers, &remaining, &leaving);
  // Worked out first, because QuarterBackGSNumber may be reset to -1 below.
  bool leaderLeaves = gsInMembership(p->gs_changing_providers, QuarterBackGSNumber);
  if (coreQuorumReached) {
    if (!clusterCfg().isQuorum(remaining, coreQuorumOverride)) {
      // With the flag cleared, coreLeaveApproved returns early and no takeover starts for a group
      // without quorum.
      coreQuorumReached = 0;
      if (leaderLeaves)
        QuarterBackGSNumber = -1;
      bool first = remaining.count > 0 && remaining.entries[0].node == myNodeAddr;
      clusterCfg().lostQuorum(first);
    }
    // The leader reports the nodes that left. If the leader itself left, its number still stands
    // here, so no survivor matches; the nodes go to takeoverGroup on approval instead.
    if (QuarterBackGSNumber == MyGSNumber) {
      int32_t nodes[MAX_NODES];
      for (int i = 0; i < leaving.count; i++)
        nodes[i] = leaving.entries[i].node;
      clusterCfg().nodeFailed(leaving.count, nodes);
    }
  }
  // -1 marks the vacancy that coreLeaveApproved fills.
  if (leaderLeaves)
    QuarterBackGSNumber = -1;
}

// All protocol types end in the single vote below, approving unless the join check rejected. The
// proposal stays null except when a join supplies a first state value.
void CoreGrNPhaseCb(const zu_pt_n_phase_notification_t* n)
{
  callbackEnter();
  zu_pt_proposal_t* p = n->gs_proposal;
  char* members = FormatMemberList(p->gs_current_providers);
  qtrace("CoreGrNPhaseCb: protocol %s phase %d current GS members (%s)\n",
         GSProtocolName(n->gs_protocol_type), p->gs_phase_number, members ? members : "");
  free(members);
  zu_pt_vote_value_t vote = ZU_PT_VOTE_APPROVE;
  char* message = nullptr;
  unsigned char buf[CORE_STATE_LEN];
  zu_pt_state_value_t value{CORE_STATE_LEN, (char*)buf};
  zu_pt_state_value_t* proposal = nullptr;
  switch (n->gs_protocol_type) {
    case ZU_PT_JOIN:
      CoreNPhaseNodeJoin(p->gs_current_providers, p->gs_changing_providers, &vote, &message,
                         &value, &proposal);
      break;
    case ZU_PT_FAILURE_LEAVE:
    case ZU_PT_LEAVE:
      coreLeaveVote(p);
      break;
    default:
      break;
  }
  // The length includes the closing null byte, so a text of 3 characters is sent as 4 bytes;
  // without a text, length and pointer are both zero.
  zu_pt_provider_message_t msg{message ? (unsigned)strlen(message) + 1 : 0, message};
  int rc = zu_pt_vote(n->gs_provider_token, vote, proposal, message ? &msg : nullptr, ZU_PT_NO_VOTE);
  if (rc != 0)
    qtrace("CoreGrNPhaseCb: zu_pt_vote rc %s\n", GSRcName(rc));
  // Freed only after the vote, which still points to the text; a null pointer is allowed.
  free(message);
  callbackExit();
}

// Quorum of the current members reached now: the first member leads and,
// when that is this node, forms the group.
static void quorumReached(const NodeArray& current, const zu_pt_membership_t* m)
{
  // Flag and leader are recorded on every member before the leader alone forms the group, so code
  // reading them from formGroup on sees the new state.
  coreQuorumReached = 1;
  QuarterBackGSNumber = firstGS(m);
  if (QuarterBackGSNumber == MyGSNumber)
    clusterCfg().formGroup(current);
}

// An agreed value below 1, or none, means no override. Joins that leave the group short of quorum
// stop after storing it; once quorum exists, the leader runs formGroup again with the enlarged
// list.
static void coreJoinApproved(const zu_pt_proposal_t* p)
{
  bool present;
  int32_t v = overrideFromValue(p->gs_current_state_value, &present);
  coreQuorumOverride = present && v >= 1 ? v : 0;
  NodeArray current;
  membersOf(p->gs_current_providers, &current);
  bool before = coreQuorumReached != 0;
  if (!before && !clusterCfg().isQuorum(current, coreQuorumOverride))
    return;
  // New nodes must be in the node data before formGroup works with them.
  if (hasNewNode(current))
    rereadNodeList();
  if (!before)
    quorumReached(current, p->gs_current_providers);
  else if (QuarterBackGSNumber == MyGSNumber)
    clusterCfg().formGroup(current);
}

// Acts only when the vote left the leader vacant and quorum still holds. If 1 leads 4 and 6 and
// fails, both survivors record 4 as leader, and only node 4 takes over, with node 1 as the one
// gone.
static void coreLeaveApproved(const zu_pt_proposal_t* p)
{
  if (QuarterBackGSNumber != -1 || !coreQuorumReached)
    return;
  QuarterBackGSNumber = firstGS(p->gs_current_providers);
  if (QuarterBackGSNumber != MyGSNumber)
    return;
  NodeArray gone;
  membersOf(p->gs_changing_providers, &gone);
  clusterCfg().takeoverGroup(gone);
}

static void coreStateApproved(const zu_pt_proposal_t* p)
{
  bool present;
  int32_t v = overrideFromValue(p->gs_current_state_value, &present);
  // A negative value is a request, not a count: members re-read the node list and drop the
  // override. Zero or a missing value just drops it.
  if (v < 0) {
    rereadNodeList();
    coreQuorumOverride = 0;
  } else {
    coreQuorumOverride = v;
  }
  NodeArray current;
  membersOf(p->gs_current_providers, &current);
  // Judged after the override and node list are updated, as either can change the answer. Quorum
  // can be lost or gained here without anyone joining or leaving.
  bool quorum = clusterCfg().isQuorum(current, coreQuorumOverride) != 0;
  if (coreQuorumReached && !quorum) {
    coreQuorumReached = 0;
    clusterCfg().lostQuorum(firstGS(p->gs_current_providers) == MyGSNumber);
  }
  if (!coreQuorumReached && quorum)
    quorumReached(current, p->gs_current_providers);
}

void CoreGrApprCb(const zu_pt_approved_notification_t* n)
{
  callbackEnter();
  const zu_pt_proposal_t* p = n->gs_proposal;
  char* members = FormatMemberList(p->gs_current_providers);
  bool present;
  // Decoded here for the trace only; the handlers read the value again from the proposal.
  int32_t v = overrideFromValue(p->gs_current_state_value, &present);
  qtrace("CoreGrApprCb: protocol %s phase %d current GS members (%s)\n state value %s%d\n",
         GSProtocolName(n->gs_protocol_type), p->gs_phase_number, members ? members : "",
         present ? "" : "none ", v);
  free(members);
  switch (n->gs_protocol_type) {
    case ZU_PT_JOIN:
      coreJoinApproved(p);
      break;
    case ZU_PT_FAILURE_LEAVE:
    case ZU_PT_LEAVE:
      coreLeaveApproved(p);
      break;
    case ZU_PT_STATE_VALUE_CHANGE:
      coreStateApproved(p);
      break;
    default:
      break;
  }
  callbackExit();
}

// The token stored in KarvGr by the join is what setCoreQuorum later uses to propose a change.
int JoinVRGroupCore()
{
  fillJoinRecord(&KarvGr, KarvgroupNameP, "KARVGR", 2, CoreGrNPhaseCb, CoreGrApprCb,
                 DummyRejectCb, DummyAnnounceCb, DummyMergeCb);
  return zu_pt_join(&KarvGr.token, &KarvGr.request);
}

// Only proposes the value, and the first argument is ignored. A return of 0 does not mean the
// override is in force: coreQuorumOverride changes in coreStateApproved, once the group has
// agreed.
int setCoreQuorum(int, int value)
{
  unsigned char buf[CORE_STATE_LEN];
  putBE32(buf, (uint32_t)value);
  zu_pt_state_change_request_t req{1, 0, {CORE_STATE_LEN, (char*)buf}};
  int rc = zu_pt_change_state_value(KarvGr.token, &req);
  if (rc != 0)
    consprintf(stdout, "quorum state change proposal failed, rc = %d\n", rc);
  return rc;
}
