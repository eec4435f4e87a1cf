// The n-phase protocols of KarvGroup: the library calls KarvGrNPhaseCb on
// every member in every phase; the steps here work out this node's part of
// a node join (three phases), a node leave (four phases, which drive the
// node-failure recovery steps) and a state change (two phases), and vote.
// The quorum arithmetic counts only the original nodes of the node list.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "quintal/TwoNode.h"

// Works out one vote for each phase of a group protocol and casts it. KarvGrNPhaseCb decodes the
// states in the proposal, picks the step function by protocol type, and passes it places for the
// vote, a new state value and a message; it then votes once with whatever they hold. The steps
// keep their results between phases in karv_state, QuarterBackGSNumber, NumberOfNodesUp and
// RecoveryPhase, so a later phase relies on what an earlier one stored. Members derive the leader
// from the order of the membership list, which lets them agree on it without a further message.
gs_state karv_state;
// Group-services number, not the address, of the node that leads the group; -1 while unknown.
int QuarterBackGSNumber = -1;
int NumberOfNodesUp = 0;
// Step that the next leave callback will run. It is counted here, apart from the library's phase
// number, and goes back to 1 when the recovery is over.
int RecoveryPhase = 1;
CfgMutex Mutex("Zupt services");

static bool isNew(int32_t addr) { return Add_nodelist.has(addr); }

// Add_nodelist nodes present in either array, each counted once.
static int newPresent(const NodeArray* a, const NodeArray* b)
{
  int n = 0;
  for (int i = 0; i < Add_nodelist.count; i++) {
    int32_t node = Add_nodelist.nodes[i];
    if ((a && a->find(node) >= 0) || (b && b->find(node) >= 0))
      n++;
  }
  return n;
}

// Smallest strict majority. With 7 configured nodes of which 2 are being added and none deleted,
// the original set is 5 and the quorum 5 / 2 + 1 = 3; with both new nodes present and withNewNodes
// set it is 7 / 2 + 1 = 4. Core quorum does not use this number and gets 0.
int CalQuorumVal(const NodeArray* oldN, const NodeArray* newN, int withNewNodes)
{
  if (useCoreQuorum)
    return 0;
  int nodes = theClusterCfg ? theClusterCfg->nodeCount : 0;
  // At least one node must not be new; a missing configuration, taken as 0 nodes, fails here too.
  ASSERT(nodes > Add_nodelist.count);
  int original = nodes - Add_nodelist.count - Del_nodelist.count;
  if (!withNewNodes)
    return original / 2 + 1;
  int n = newPresent(oldN, newN);
  ASSERT(n <= Add_nodelist.count);
  return (original + n) / 2 + 1;
}

// Flag 1 counts the nodes present that are still being added, flag 0 the others. Old 4 and new 1,
// where the new one is in Add_nodelist, give 1 and 4. The two array sizes are simply added, so the
// arrays must not share a node.
int NodesUp(const NodeArray* oldN, const NodeArray* newN, int flag)
{
  ASSERT(flag == 0 || flag == 1);
  int present = newPresent(oldN, newN);
  if (flag == 1)
    return present;
  return (oldN ? oldN->count : 0) + (newN ? newN->count : 0) - present;
}

// Counts the entries that are not being added, the figure to hold against karv_state.quorum. The
// array must not be null.
int NodesIn(const NodeArray* a)
{
  int n = 0;
  for (int i = 0; i < a->count; i++)
    if (!isNew(a->entries[i].node))
      n++;
  return n;
}

void setState(int gsNumber, const gs_state* s)
{
  QuarterBackGSNumber = gsNumber;
  karv_state = *s;
}

// Compatibility has to hold both ways: the group's version must reach our lowest accepted one, and
// our version must reach the group's lowest. If we are 12 and accept 10, a group at 11 accepting
// 10 passes, but one at 13 accepting 13 does not. The message buffer is allocated only if the
// caller has none yet.
int VerifyGroupStat(const gs_state* s, char** message)
{
  if (s->my_version >= (int32_t)COMPATIBLE_DAEMON_VERSION_NO && s->compat_version <= (int32_t)DAEMON_VERSION_NO)
    return 0;
  if (*message == nullptr)
    *message = alloc_zupts_msg_buffer();
  snprintf(*message, ZUPTS_MSG_BUFFER_SIZE,
           CatGets(30, 35, "Joining node number %d has an incompatible version\nnumber.  Join failed.\n"),
           MyNodeNumber);
  return REASON_JOIN_REJECTED;
}

// Encodes into the buffer value already points to, which must hold GS_STATE_LEN bytes and live
// until the vote is cast. Setting *proposal is what makes the vote carry a new state; left null,
// it carries none.
void proposeGsState(const gs_state& s, zu_pt_state_value_t* value, zu_pt_state_value_t** proposal)
{
  value->gs_length = GS_STATE_LEN;
  encodeGsState(s, (unsigned char*)value->gs_value);
  *proposal = value;
}

gs_state stateFromValue(const zu_pt_state_value_t* v)
{
  // A missing value or one of another length becomes all zeros, which reads as INITIAL. A caller
  // that must tell absent from INITIAL has to test the pointer, as KarvGrNPhaseCb does.
  if (v == nullptr || v->gs_value == nullptr || v->gs_length != GS_STATE_LEN)
    return gs_state{};
  return decodeGsState((const unsigned char*)v->gs_value);
}

// A null text keeps a message that VerifyGroupStat has already written; otherwise the text is a
// format with at most one int and replaces what the buffer holds.
static void reject(zu_pt_vote_value_t* vote, char** message, const char* text, int arg)
{
  *vote = ZU_PT_VOTE_REJECT;
  if (text == nullptr)
    return;
  if (*message == nullptr)
    *message = alloc_zupts_msg_buffer();
  snprintf(*message, ZUPTS_MSG_BUFFER_SIZE, text, arg);
}

// Gives -1 both for an unknown number and while no configuration is loaded, so the callers can
// reject or skip the node.
static int32_t gsToAddr(int gs)
{
  int32_t addr = -1;
  int nn;
  if (theClusterCfg == nullptr || clusterCfg().nodeByGSNumber(gs, &addr, &nn) != E_OK)
    return -1;
  return addr;
}

// The configuration keeps status by node number, hence the detour over NodeInfo. The address must
// be a configured one.
void setAddrStatus(int32_t addr, int s)
{
  NodeInfo* ni = theClusterCfg->info(addr);
  ASSERT(ni != nullptr);
  clusterCfg().setNodeStatus(ni->nodeNumber, s);
}

static void refreshNodeList()
{
  Errno e = refresh_clustfile();
  ASSERT(e == E_OK);
}

// A joiner that is unknown here, or still listed as being deleted, shows that this node's copy of
// the node list is behind.
static bool joinerNeedsRefresh(const zu_pt_membership_t* joining)
{
  for (unsigned i = 0; joining && i < joining->gs_count; i++) {
    int32_t a = gsToAddr(joining->gs_providers[i].gs_node_number);
    if (a < 0 || Del_nodelist.has(a))
      return true;
  }
  return false;
}

static const char* const notKnownText = "Zupt services node number %d is not known to Zelt.\n";
static const char* const repositoryText =
    "Config manager failed updating new node status in\nZelt cluster data repository.\n";

// Join phase 1 (step 10 of the join).
static void joinPhase1(gs_state* current, zu_pt_membership_t* members, zu_pt_membership_t* joining,
                       bool existing, int upOld, int upNew, int total, int qNew,
                       zu_pt_state_value_t* value, zu_pt_state_value_t** proposal,
                       zu_pt_vote_value_t* vote, char** message)
{
  for (unsigned i = 0; i < joining->gs_count; i++) {
    int gs = joining->gs_providers[i].gs_node_number;
    int32_t a = gsToAddr(gs);
    if (a < 0)
      return reject(vote, message, CatGets(30, 34, notKnownText), gs);
    // New nodes get no status yet; phase 3 handles them after its refresh has taken them over as
    // original nodes.
    if (isNew(a))
      continue;
    if (existing)
      clusterCfg().markNodeUp(a);
    else
      setAddrStatus(a, NodeInfo::up);
  }
  unsigned nCur = members ? members->gs_count : 0;
  // This node is joining a group that already runs: it marks the members up, checks that the
  // versions agree, and takes the first member as leader if it knows none.
  if (nCur > 0 && gsInMembership(joining, MyGSNumber)) {
    for (unsigned i = 0; i < nCur; i++) {
      int gs = members->gs_providers[i].gs_node_number;
      int32_t a = gsToAddr(gs);
      if (a < 0)
        return reject(vote, message, CatGets(30, 34, notKnownText), gs);
      setAddrStatus(a, NodeInfo::up);
    }
    if (VerifyGroupStat(current, message) != 0)
      return reject(vote, message, nullptr, 0);
    if (QuarterBackGSNumber == -1)
      setState(members->gs_providers[0].gs_node_number, current);
  }
  Mutex.acquire();
  if (nCur > 0) {
    if (upOld >= karv_state.quorum) {
      // With 3 original nodes and 2 new ones the quorum is 2. If 2 original and both new nodes are
      // present, the total of 4 covers the new quorum 5 / 2 + 1 = 3, and CONTINUE leads to phase
      // 2, where they are made old. Without such nodes the join can end here, after a proposal of
      // ACTIVE if the group was not yet active.
      if (upNew > 0 && total >= qNew)
        *vote = ZU_PT_VOTE_CONTINUE;
      else if (current->state != ACTIVE) {
        karv_state.state = ACTIVE;
        proposeGsState(karv_state, value, proposal);
      }
    }
  } else if (joining->gs_providers[0].gs_node_number == MyGSNumber) {
    // This node forms the group.
    if (isNew(myNodeAddr)) {
      // This return bypasses the release at the end of the block, so Mutex must be given back
      // first.
      Mutex.release();
      const char* t = CatGets(30, 39,
          "Node number %d is a new node being added and\ncannot become config manager until it "
          "becomes part of\nthe original nodeset.  Rejecting node join protocol.\n");
      consprintf(stdout, t, MyNodeNumber);
      return reject(vote, message, t, MyNodeNumber);
    }
    QuarterBackGSNumber = MyGSNumber;
    karv_state.my_version = DAEMON_VERSION_NO;
    karv_state.compat_version = COMPATIBLE_DAEMON_VERSION_NO;
    // In single-node quorum mode a node that comes up alone starts as INITIAL even if it meets the
    // quorum.
    karv_state.state = upOld >= karv_state.quorum && !(useSingleNodeQuorum && upOld == 1)
                           ? ACTIVE : INITIAL;
    proposeGsState(karv_state, value, proposal);
  }
  Mutex.release();
  // When several nodes form the group together, a second phase is needed: there the others learn
  // the leader and check the versions that the first node proposed.
  if (nCur == 0 && joining->gs_count > 1)
    *vote = ZU_PT_VOTE_CONTINUE;
}

// Join phase 2 (step 7 of the join).
static void joinPhase2(gs_state* current, gs_state* proposed, zu_pt_membership_t* members,
                       zu_pt_membership_t* joining, const NodeArray& oldA, const NodeArray& newA,
                       int upOld, int upNew, int total, int qNew, zu_pt_state_value_t* value,
                       zu_pt_state_value_t** proposal, zu_pt_vote_value_t* vote, char** message)
{
  unsigned nCur = members ? members->gs_count : 0;
  gs_state none{};
  // A node without a leader takes the first member or, in a group just being formed, the first
  // joiner, which is the one that proposed the state in phase 1.
  if (QuarterBackGSNumber == -1) {
    int first = nCur ? members->gs_providers[0].gs_node_number : joining->gs_providers[0].gs_node_number;
    Mutex.acquire();
    setState(first, proposed ? proposed : &none);
    Mutex.release();
  }
  // A group being formed has no members whose current state could be checked, so the state
  // proposed in phase 1 is checked instead.
  const gs_state* check = nCur ? current : (proposed ? proposed : &none);
  if (VerifyGroupStat(check, message) != 0)
    return reject(vote, message, nullptr, 0);
  // The leader alone runs the configuration command, so it is not repeated on every member. A
  // failure rejects the join before state or quorum has been touched.
  if (upNew > 0 && upOld >= karv_state.quorum && total >= qNew &&
      QuarterBackGSNumber == MyGSNumber) {
    if (ChgNewNodeStatusInKbr(&oldA, &newA) != 0)
      return reject(vote, message, CatGets(30, 49, repositoryText), 0);
    Mutex.acquire();
    karv_state.state = ACTIVE;
    // The larger quorum comes into force only after the new nodes have been made old; phase 3
    // spreads it to the members.
    karv_state.quorum = qNew;
    proposeGsState(karv_state, value, proposal);
    Mutex.release();
    *vote = ZU_PT_VOTE_CONTINUE;
  }
}

// Join phase 3 (step 8 of the join).
static void joinPhase3(gs_state* proposed, zu_pt_membership_t* members, zu_pt_membership_t* joining)
{
  // Only state and quorum are taken over; the versions in karv_state stay as they are.
  if (proposed) {
    Mutex.acquire();
    karv_state.state = proposed->state;
    karv_state.quorum = proposed->quorum;
    Mutex.release();
  }
  for (unsigned i = 0; members && i < members->gs_count; i++) {
    int32_t a = gsToAddr(members->gs_providers[i].gs_node_number);
    if (a >= 0 && !isNew(a) && theClusterCfg->getNodeStatus(a) == NodeInfo::down)
      setAddrStatus(a, NodeInfo::up);
  }
  for (unsigned i = 0; i < joining->gs_count; i++) {
    int32_t a = gsToAddr(joining->gs_providers[i].gs_node_number);
    // Phase 1 rejects joiners without an address, so one is expected here.
    ASSERT(a >= 0);
    if (!isNew(a))
      setAddrStatus(a, NodeInfo::up);
  }
}

// Prepares what the three join phases share: a current node list, the membership split into old
// and joining nodes, the counts and the quorum including new nodes. The arrays must be parsed
// after any refresh, since the result depends on the node list.
void KarvNPhaseNodeJoin(gs_state* current, gs_state* proposed, zu_pt_membership_t* members,
                        zu_pt_membership_t* joining, zu_pt_state_value_t* value,
                        zu_pt_state_value_t** proposal, zu_pt_vote_value_t* vote,
                        unsigned short phase, char** message)
{
  if (useSingleNodeQuorum && !AdapSubc)
    VerifyAndResubscribeAdpG();
  // A join must not overtake a node-failure recovery that is still running; if the wait fails, the
  // join is rejected without a text.
  if (WaitForPreviousRecoveryPhase() != 0)
    return reject(vote, message, nullptr, 0);
  bool refreshed = false;
  // Phase 1 refreshes because nodes are being added, phase 3 because phase 2 has just changed new
  // nodes to old in the configuration.
  if ((phase == 1 && Add_nodelist.count > 0) || phase == 3) {
    refreshNodeList();
    refreshed = true;
  }
  NodeArray oldA, newA;
  ParseGSMembership(members, joining, &oldA, &newA);
  bool existing = phase == 1 && oldA.find(myNodeAddr) >= 0;
  // An existing member that cannot place a joiner reads the node list again and rebuilds both
  // arrays, which were made from the outdated list.
  if (existing && !refreshed && joinerNeedsRefresh(joining)) {
    refreshNodeList();
    oldA.clear();
    newA.clear();
    ParseGSMembership(members, joining, &oldA, &newA);
  }
  int total = oldA.count + newA.count;
  int upOld = NodesUp(&oldA, &newA, 0);
  int upNew = NodesUp(&oldA, &newA, 1);
  int qNew = CalQuorumVal(&oldA, &newA, 1);
  NumberOfNodesUp = upOld;
  // In single-node quorum mode the second original node is admitted only while the adapter group
  // subscription is in place.
  if (useSingleNodeQuorum && upOld == 2 && !AdapSubc) {
    consprintf(stdout, "%s", CatGets(30, 61, "Rejected node join protocol, unable to subscribe to the\nadapter group.\n"));
    return reject(vote, message, nullptr, 0);
  }
  if (phase == 1)
    return joinPhase1(current, members, joining, existing, upOld, upNew, total, qNew, value,
                      proposal, vote, message);
  if (phase == 2)
    return joinPhase2(current, proposed, members, joining, oldA, newA, upOld, upNew, total, qNew,
                      value, proposal, vote, message);
  if (phase == 3)
    return joinPhase3(proposed, members, joining);
  consprintf(stdout, "Invalid Join phase %d\n", phase);
  ASSERT(phase <= 3);
}

// Leave phase 1: marking and quorum; false when the vote is final.
static bool leavePhase1(const gs_state& current, const NodeArray& remaining,
                        const NodeArray& leaving, bool leaderLeft, zu_pt_state_value_t* value,
                        zu_pt_state_value_t** proposal, zu_pt_vote_value_t* vote)
{
  NumberOfNodesUp = NodesIn(&remaining);
  for (int i = 0; i < leaving.count; i++)
    clusterCfg().markNodeFailed(leaving.entries[i].node);
  Mutex.acquire();
  if (!useSingleNodeQuorum && NumberOfNodesUp < karv_state.quorum && current.state == ACTIVE) {
    karv_state.state = NO_QUORUM;
    Mutex.release();
    ActToFailedStateChg();
  }
  // Of two nodes one is left. Unless IamBigBrother is set, it first waits twoNodeShutdownDelay
  // seconds, with Mutex released so that other threads are not held up, and then proposes
  // SINGLENODE.
  if (useSingleNodeQuorum && NumberOfNodesUp == 1 && current.state == ACTIVE) {
    Mutex.release();
    if (!IamBigBrother)
      quintalSleepMs(twoNodeShutdownDelay * 1000);
    Mutex.acquire();
    karv_state.state = SINGLENODE;
    proposeGsState(karv_state, value, proposal);
  }
  Mutex.release();
  // A new leave starts the recovery from the beginning, even if an earlier one had stopped
  // halfway.
  RecoveryPhase = 1;
  if (!leaderLeft || remaining.count == 0)
    return true;
  // The first remaining node takes over as leader. It must not be a node still being added; in
  // that case the vote is final and the caller runs no recovery step.
  int32_t first = remaining.entries[0].node;
  NodeInfo* ni = theClusterCfg->info(first);
  if (isNew(first)) {
    consprintf(stdout, CatGets(30, 43,
        "Node number %d is a new node being added and\ncannot become config manager until it "
        "becomes part of\nthe original nodeset.  Rejecting node failure protocol.\n"),
        ni ? ni->nodeNumber : -1);
    if (first == myNodeAddr)
      LOGSHUTDOWN(0, REASON_NEW_NODE_MGR);
    *vote = ZU_PT_VOTE_APPROVE;
    return false;
  }
  QuarterBackGSNumber = ni ? ni->gsNumber : -1;
  return true;
}

// Each callback runs one recovery step. RecoveryPhase 1 does the marking and votes CONTINUE, 2 and
// 3 call VRRecovery and vote CONTINUE, 4 calls it and votes APPROVE, which makes four phases.
void KarvNPhaseNodeLeave(const zu_pt_n_phase_notification_t* n, zu_pt_state_value_t* value,
                         zu_pt_state_value_t** proposal, zu_pt_vote_value_t* vote)
{
  const zu_pt_proposal_t* p = n->gs_proposal;
  const zu_pt_membership_t* leavers = p->gs_changing_providers;
  bool allNew = true, leaderLeft = false;
  for (unsigned i = 0; leavers && i < leavers->gs_count; i++) {
    int gs = leavers->gs_providers[i].gs_node_number;
    // A node finding itself among the leavers rejects at once, before changing any status or
    // quorum.
    if (gs == MyGSNumber) {
      *vote = ZU_PT_VOTE_REJECT;
      return;
    }
    int32_t a = gsToAddr(gs);
    ASSERT(a >= 0);
    allNew = allNew && isNew(a);
    leaderLeft = leaderLeft || gs == QuarterBackGSNumber;
  }
  NodeArray remaining, leaving;
  ParseGSMembership(p->gs_current_providers, leavers, &remaining, &leaving);
  gs_state current = stateFromValue(p->gs_current_state_value);
  if (p->gs_phase_number == 1) {
    // New nodes do not count towards the quorum, so if no others leave there is nothing to recover
    // and one phase is enough.
    if (allNew) {
      *vote = ZU_PT_VOTE_APPROVE;
      return;
    }
    if (!leavePhase1(current, remaining, leaving, leaderLeft, value, proposal, vote))
      return;
  }
  // A group that has not become active needs no recovery steps, and the counter is set back for
  // the next leave.
  if (current.state == INITIAL) {
    *vote = ZU_PT_VOTE_APPROVE;
    RecoveryPhase = 1;
    return;
  }
  if (RecoveryPhase >= 2 && RecoveryPhase <= 4)
    VRRecovery(RecoveryPhase, remaining.count ? remaining.entries[0].node : -1);
  if (RecoveryPhase > 3) {
    *vote = ZU_PT_VOTE_APPROVE;
    RecoveryPhase = 1;
  } else {
    *vote = ZU_PT_VOTE_CONTINUE;
    RecoveryPhase++;
  }
}

// In phase 1 the leader settles state and quorum and proposes them; in phase 2 the members store
// them and approve. SINGLENODE needs no settling, so nobody asks for a second phase and the change
// is approved in the first.
void KarvNPhaseStateChange(gs_state* current, gs_state* proposed, unsigned short phase,
                           zu_pt_membership_t* members, zu_pt_membership_t* changing,
                           zu_pt_vote_value_t* vote, zu_pt_vote_value_t* defaultVote,
                           zu_pt_state_value_t* value, zu_pt_state_value_t** proposal,
                           char** message, gs_state* newState)
{
  bool refresh = proposed->state == REFRESH;
  if (refresh)
    refreshNodeList();
  ASSERT(proposed->state != LOCAL_ADAPTER_DOWN);
  NodeArray mem;
  ParseGSMembership(members, nullptr, &mem, nullptr);
  int upOld = NodesUp(&mem, nullptr, 0);
  int upNew = NodesUp(&mem, nullptr, 1);
  // A refresh works out both quorums, without and with the new nodes present; a number given by
  // the command is used for both.
  int q = refresh ? CalQuorumVal(&mem, nullptr, 0) : proposed->quorum;
  int qNew = refresh ? CalQuorumVal(&mem, nullptr, 1) : proposed->quorum;
  *newState = *proposed;
  if (phase == 1) {
    if (QuarterBackGSNumber != MyGSNumber || proposed->state == SINGLENODE)
      return;
    *vote = ZU_PT_VOTE_CONTINUE;
    if (upOld >= q && mem.count >= qNew && upNew > 0) {
      if (ChgNewNodeStatusInKbr(&mem, nullptr) != 0)
        return reject(vote, message, CatGets(30, 49, repositoryText), 0);
      // REFRESH is proposed again on purpose: it makes the members reread the node list in phase
      // 2, after the command above has made the new nodes old.
      newState->state = REFRESH;
      newState->quorum = qNew;
    } else if (upOld >= q) {
      newState->state = ACTIVE;
      newState->quorum = q;
    } else {
      if (current->state == ACTIVE)
        newState->state = NO_QUORUM;
      newState->quorum = q;
    }
    proposeGsState(*newState, value, proposal);
    return;
  }
  if (phase == 2) {
    Mutex.acquire();
    karv_state = *proposed;
    // REFRESH is a request, not a lasting state, so it is stored as ACTIVE.
    if (karv_state.state == REFRESH)
      karv_state.state = ACTIVE;
    // The copy allows the loop and the proposal below to run without holding Mutex.
    gs_state s = karv_state;
    Mutex.release();
    for (unsigned i = 0; s.state == ACTIVE && members && i < members->gs_count; i++) {
      int32_t a = gsToAddr(members->gs_providers[i].gs_node_number);
      if (a >= 0 && theClusterCfg->getNodeStatus(a) == NodeInfo::down)
        setAddrStatus(a, NodeInfo::up);
    }
    proposeGsState(s, value, proposal);
    *vote = ZU_PT_VOTE_APPROVE;
    return;
  }
  printf("Invalid phase with refresh");
  ASSERT(phase == 1 || phase == 2);
}

void KarvGrNPhaseCb(const zu_pt_n_phase_notification_t* n)
{
  callbackEnter();
  zu_pt_proposal_t* p = n->gs_proposal;
  unsigned short phase = p->gs_phase_number;
  gs_state current = stateFromValue(p->gs_current_state_value);
  // Kept apart from the decoded value, since a missing proposal decodes to the same zeros as
  // INITIAL.
  bool hasProposed = p->gs_proposed_state_value != nullptr;
  gs_state proposed = stateFromValue(p->gs_proposed_state_value);
  char* members = FormatMemberList(p->gs_current_providers);
  qtrace("KarvGrNPhaseCb: request %s notification %s phase %d current %s quorum %d proposed %s "
         "quorum %d version %d:%d\n members: %s\n",
         GSProtocolName(n->gs_protocol_type), GSNotificationName(n->gs_notification_type), phase,
         GSStateName(current.state), current.quorum, GSStateName(proposed.state), proposed.quorum,
         current.my_version, current.compat_version, members ? members : "");
  free(members);
  // A step that returns without touching vote approves, and so does a protocol type not handled
  // below.
  zu_pt_vote_value_t vote = ZU_PT_VOTE_APPROVE, defaultVote = ZU_PT_NO_VOTE;
  // Proposals are encoded into this stack buffer, so the vote has to be cast before the function
  // returns.
  unsigned char buf[GS_STATE_LEN];
  zu_pt_state_value_t value{GS_STATE_LEN, (char*)buf};
  zu_pt_state_value_t* proposal = nullptr;
  char* message = nullptr;
  gs_state newState{};
  switch (n->gs_protocol_type) {
    case ZU_PT_JOIN:
      KarvNPhaseNodeJoin(&current, hasProposed ? &proposed : nullptr, p->gs_current_providers,
                         p->gs_changing_providers, &value, &proposal, &vote, phase, &message);
      break;
    case ZU_PT_FAILURE_LEAVE:
    case ZU_PT_LEAVE:
      KarvNPhaseNodeLeave(n, &value, &proposal, &vote);
      break;
    case ZU_PT_STATE_VALUE_CHANGE:
      ASSERT(hasProposed);   // proposed_state != NULL
      // An adapter-down change has its own handler; KarvNPhaseStateChange asserts that it does not
      // get one.
      if (proposed.state == LOCAL_ADAPTER_DOWN)
        KarvNPhaseAdapterDown(n, &value, &proposal, &vote, &defaultVote);
      else
        KarvNPhaseStateChange(&current, &proposed, phase, p->gs_current_providers,
                              p->gs_changing_providers, &vote, &defaultVote, &value, &proposal,
                              &message, &newState);
      break;
    default:
      qtrace("KarvGrNPhaseCb: Invalid request %s notification %s\n",
             GSProtocolName(n->gs_protocol_type), GSNotificationName(n->gs_notification_type));
  }
  // The length includes the terminating zero. Without a message, the vote gets a null pointer
  // instead of msg.
  zu_pt_provider_message_t msg{message ? (unsigned)strlen(message) + 1 : 0, message};
  int rc = zu_pt_vote(n->gs_provider_token, vote, proposal, message ? &msg : nullptr, defaultVote);
  if (rc != 0)
    qtrace("KarvGrNPhaseCb: zu_pt_vote rc %s\n", GSRcName(rc));
  // The steps allocate the message and leave it to this function, which frees it only after the
  // vote has used it.
  free(message);
  callbackExit();
}
