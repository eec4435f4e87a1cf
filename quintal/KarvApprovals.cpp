// The end of every KarvGroup protocol (approved or rejected callback), the
// approvals of KarvRecGroup that give the earliest notice of a failure,
// the lost-quorum shutdown, the script that makes new nodes old, and the
// operations through which the rest of the daemon reads and changes the
// group state: state and quorum queries, the quorum command, the leader.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "tasking/linux/SigChildNotify.h"

// Applies the outcome of finished group protocols to this daemon and lets other threads wait for
// it. A callback decodes the proposal, updates node statuses, NumberOfNodesUp or karv_state, and
// starts the shutdown when quorum is gone. The quorum command runs the other way: setQuorum builds
// a new gs_state, and proposeAndAwait hands it to the library and sleeps on ChangeQuorumCond until
// the approved or rejected callback stores the outcome in StateChangeAwaited. The callbacks must
// therefore run on another thread than the waiting command.
CfgMutex QuorumMutex("Change quorum mutex");
CfgCond ChangeQuorumCond("wait for quorum change");
CfgMutex ActiveStateMutex("TwoNode active state mutex");
CfgCond ActStateCond("two node: wait for ACTIVE state");
int waitingForActive;
// Outcome of the proposal being waited for: 0 while none has arrived, 1 approved, 2 rejected. Read
// and written under QuorumMutex.
int StateChangeAwaited;

static const char* const reasonFormat = "Reason Code %d, Failure Reason = %s";

// Optional hook that runs before quintalFatal is called for a lost quorum; null means there is
// none.
void (*quorumLossHandlerP)() = nullptr;

void ActToFailedStateChg()
{
  if (quorumLossHandlerP != nullptr)
    quorumLossHandlerP();
  const char* text = CatGets(30, 4, "Lost quorum. Shutting down the daemon\n");
  quintalFatal(REASON_LOST_QUORUM, " Reason code %d Failure Reason = %s", text);
}

// The value is stored and the broadcast sent under the mutex with which the waiter tests it, so a
// waiter cannot miss the change between its test and its wait.
static void setStateChangeOutcome(int v)
{
  QuorumMutex.acquire();
  StateChangeAwaited = v;
  ChangeQuorumCond.broadcast();
  QuorumMutex.release();
}

// Translates a group-services node number into a node address. The lookup's return code is not
// examined; the preset -1, when left in place, is what tells callers that the number is unknown.
static int32_t knownAddr(int gs)
{
  int32_t a = -1;
  int nn;
  clusterCfg().nodeByGSNumber(gs, &a, &nn);
  return a;
}

void KarvGrApprCb(const zu_pt_approved_notification_t* n)
{
  callbackEnter();
  const zu_pt_proposal_t* p = n->gs_proposal;
  gs_state cur = stateFromValue(p->gs_current_state_value);
  gs_state prop = stateFromValue(p->gs_proposed_state_value);
  ASSERT(cur.my_version >= (int32_t)COMPATIBLE_DAEMON_VERSION_NO);   // curstat->my_version >= COMPATIBLE_DAEMON_VERSION_NO
  char now[64];
  char* members = FormatMemberList(p->gs_current_providers);
  qtrace("KarvGrApprCb: Time %s request %s notification %s current %s proposed %s version %d:%d\n"
         " members: %s\n",
         consoleTime(now), GSProtocolName(n->gs_protocol_type),
         GSNotificationName(n->gs_notification_type), GSStateName(cur.state),
         GSStateName(prop.state), cur.my_version, cur.compat_version, members ? members : "");
  free(members);
  switch (n->gs_protocol_type) {
    case ZU_PT_JOIN: {
      NodeArray a;
      ParseGSMembership(p->gs_current_providers, nullptr, &a, nullptr);
      // NodesIn leaves out nodes still being added, so the count can be compared with the quorum.
      NumberOfNodesUp = NodesIn(&a);
      // Only in an active group does a join release the threads waiting for ACTIVE and call
      // DoVrInit; in another state it just updates the count.
      if (cur.state == ACTIVE) {
        ActiveStateMutex.acquire();
        waitingForActive = 0;
        ActStateCond.broadcast();
        ActiveStateMutex.release();
        DoVrInit(p->gs_current_providers, p->gs_changing_providers);
      }
      break;
    }
    case ZU_PT_FAILURE_LEAVE:
    case ZU_PT_LEAVE:
      for (unsigned i = 0; p->gs_changing_providers && i < p->gs_changing_providers->gs_count; i++) {
        int32_t a = knownAddr(p->gs_changing_providers->gs_providers[i].gs_node_number);
        // A leaver has to be in the configuration: an unknown number trips the assertion, where
        // KarvRecGrApprCb merely skips it.
        ASSERT(a >= 0);
        setAddrStatus(a, NodeInfo::down);
      }
      if (cur.state == NO_QUORUM)
        ActToFailedStateChg();
      break;
    case ZU_PT_STATE_VALUE_CHANGE:
      // An adapter-down change leaves karv_state alone here and reports no outcome to
      // proposeAndAwait.
      if (cur.state == LOCAL_ADAPTER_DOWN)
        break;
      Mutex.acquire();
      karv_state.state = cur.state;
      karv_state.quorum = cur.quorum;
      Mutex.release();
      if (cur.state == ACTIVE || cur.state == SINGLENODE)
        DoVrInit(p->gs_current_providers, p->gs_changing_providers);
      else if (cur.state == NO_QUORUM)
        ActToFailedStateChg();
      // Signalled last, so that a command woken by it finds the new state and quorum already in
      // karv_state.
      setStateChangeOutcome(1);
      break;
    default:
      consprintf(stdout, CatGets(30, 3, "Incorrect request type for KarvGrApprCb callback function:\n"
                                        "Protocol type = %1$s notification type = %2$s\n"),
                 GSProtocolName(n->gs_protocol_type), GSNotificationName(n->gs_notification_type));
  }
  callbackExit();
}

void JoinIncompatMsg()
{
  const char* text = CatGets(30, 38,
      "A node join was rejected.  This could be due to\nincompatible daemon versions, failure to "
      "find the node\nin the configuration database, no configuration manager\nfound, or "
      "single-node quorum mode with local adapter down.\n");
  consprintf(stdout, "%s", text);
  LOGSPECIFIC(0, QUINTAL_ERROR_ID, 0, reasonFormat, REASON_JOIN_REJECTED, text);
}

// Runs on members and on refused joiners. A member marks joiners it had as up failed and down,
// while a joiner reports the reason and ends in logShutdownCalled.
void KarvGrJoinRej(const zu_pt_rejected_notification_t* n)
{
  const zu_pt_proposal_t* p = n->gs_proposal;
  const zu_pt_membership_t* joining = p->gs_changing_providers;
  int added = 0;
  // Providers still in Add_nodelist are taken off the count: four providers of which one is new
  // give NumberOfNodesUp = 3.
  for (unsigned i = 0; p->gs_current_providers && i < p->gs_current_providers->gs_count; i++) {
    int32_t a = knownAddr(p->gs_current_providers->gs_providers[i].gs_node_number);
    if (a >= 0 && Add_nodelist.has(a))
      added++;
  }
  NumberOfNodesUp = (p->gs_current_providers ? (int)p->gs_current_providers->gs_count : 0) - added;
  bool meJoining = false;
  for (unsigned i = 0; joining && i < joining->gs_count; i++) {
    // The summary code is a set of flags, hence the test with &. The text sent with the vote is
    // printed only if the proposal flags announce a message and it is not empty; otherwise
    // JoinIncompatMsg gives the general explanation.
    if (n->gs_summary_code & ZU_PT_EXPLICIT_REJECT) {
      const zu_pt_provider_message_t* m = p->gs_provider_message;
      if ((p->gs_proposal_flags & ZU_PT_PROPOSAL_HAS_MESSAGE) && m && m->gs_message &&
          m->gs_message[0]) {
        consprintf(stdout, "%s\n", m->gs_message);
        LOGSPECIFIC(0, QUINTAL_ERROR_ID, 0, reasonFormat, REASON_JOIN_REJECTED, m->gs_message);
      } else
        JoinIncompatMsg();
    }
    int gs = joining->gs_providers[i].gs_node_number;
    if (gs == MyGSNumber) {
      meJoining = true;
      break;
    }
    int32_t a = knownAddr(gs);
    if (a >= 0 && theClusterCfg->getNodeStatus(a) == NodeInfo::up) {
      clusterCfg().markNodeFailed(a);
      setAddrStatus(a, NodeInfo::down);
    }
  }
  // Past this point the node is one whose own join was refused.
  if (!meJoining)
    return;
  if (n->gs_summary_code & ZU_PT_DEFAULT_REJECT) {
    char text[250];
    snprintf(text, sizeof text, "%s", CatGets(30, 42,
        "Possible quorum loss, recovery protocol is in progress,\nor the Zelt daemon failed on one "
        "or more nodes before\napproving the join.  Join rejected.  Restarting.\n"));
    consprintf(stdout, "%s", text);
    LOGSPECIFIC(0, QUINTAL_ERROR_ID, 0, reasonFormat, REASON_JOIN_REJECTED, text);
  }
  logShutdownCalled(0, __FILE__, __LINE__, n->gs_summary_code, n->gs_protocol_type, 0);
}

void KarvGrRejctCb(const zu_pt_rejected_notification_t* n)
{
  callbackEnter();
  gs_state cur = stateFromValue(n->gs_proposal ? n->gs_proposal->gs_current_state_value : nullptr);
  qtrace("KarvGrRejctCb: summary code %s 0x%X request %s notification %s version %d:%d\n",
         GSSummaryName(n->gs_summary_code), n->gs_summary_code, GSProtocolName(n->gs_protocol_type),
         GSNotificationName(n->gs_notification_type), cur.my_version, cur.compat_version);
  switch (n->gs_protocol_type) {
    case ZU_PT_JOIN:
      KarvGrJoinRej(n);
      break;
    case ZU_PT_FAILURE_LEAVE:
    case ZU_PT_SUBSCRIPTION:
      break;
    case ZU_PT_STATE_VALUE_CHANGE:
      setStateChangeOutcome(2);
      break;
    default:
      ASSERT_FAIL("unexpected rejected protocol");
  }
  callbackExit();
}

// The approval of this node's own join to the recovery group is what triggers JoinVRGroupOne, so
// the recovery group is joined first. On a leave the quorum is checked here without waiting for
// KarvGroup's own leave protocol to finish.
void KarvRecGrApprCb(const zu_pt_approved_notification_t* n)
{
  callbackEnter();
  const zu_pt_proposal_t* p = n->gs_proposal;
  char* members = FormatMemberList(p->gs_current_providers);
  qtrace("KarvRecGrApprCb: protocol %s recovery phase %d protocol phase %d current GS members (%s)\n",
         GSProtocolName(n->gs_protocol_type), RecoveryPhase, p->gs_phase_number,
         members ? members : "");
  free(members);
  const zu_pt_membership_t* chg = p->gs_changing_providers;
  if (n->gs_protocol_type == ZU_PT_JOIN) {
    for (unsigned i = 0; chg && i < chg->gs_count; i++)
      if (chg->gs_providers[i].gs_node_number == MyGSNumber) {
        int rc = JoinVRGroupOne();
        if (rc != 0)
          qtrace("KarvRecGrApprCb: join of %s rc %s\n", KarvgroupNameP, GSRcName(rc));
        break;
      }
  } else if (n->gs_protocol_type == ZU_PT_FAILURE_LEAVE || n->gs_protocol_type == ZU_PT_LEAVE) {
    NodeArray a;
    ParseGSMembership(p->gs_current_providers, nullptr, &a, nullptr);
    int up = NodesIn(&a);
    for (unsigned i = 0; chg && i < chg->gs_count; i++) {
      int32_t addr = knownAddr(chg->gs_providers[i].gs_node_number);
      if (addr >= 0)
        clusterCfg().markNodeFailed(addr);
    }
    Mutex.acquire();
    // With five original nodes the quorum is 5 / 2 + 1 = 3, so an active group left with two has
    // lost it. Single-node quorum mode is exempt, as there one node may carry on alone.
    bool lost = up < karv_state.quorum && karv_state.state == ACTIVE && !useSingleNodeQuorum;
    Mutex.release();
    if (lost)
      ActToFailedStateChg();
  }
  callbackExit();
}

// Returns 0 on success or when there is nothing to change, and 1 on failure, which the protocol
// steps turn into a reject vote. Only nodes of Add_nodelist found in one of the two arrays are
// named; either array may be null.
int ChgNewNodeStatusInKbr(const NodeArray* oldN, const NodeArray* newN)
{
  // The fixed text takes 33 bytes before the list and 5 after it. An address comes from a 20-byte
  // buffer, so with its comma it needs at most 20 of the 33 bytes reserved per node. Longer
  // command text must be matched here.
  size_t size = strlen(vrcSettings.installDir) + 40 + 33 * (size_t)Add_nodelist.count + 114;
  char* cmd = (char*)malloc(size);
  ASSERT(cmd != nullptr);
  int len = snprintf(cmd, size, "%s/%s", vrcSettings.installDir, "bin/qxchconfig addNodeState=old ");
  int listed = 0;
  for (int i = 0; i < Add_nodelist.count; i++) {
    int32_t node = Add_nodelist.nodes[i];
    if (!((oldN && oldN->find(node) >= 0) || (newN && newN->find(node) >= 0)))
      continue;
    NodeInfo* ni = theClusterCfg->info(node);
    if (ni == nullptr)
      continue;
    char ip[20];
    len += snprintf(cmd + len, size - len, "%s%s", listed++ ? "," : "", IpAddr::tostring(ni->addr, ip));
  }
  if (listed == 0) {
    free(cmd);
    return 0;
  }
  snprintf(cmd + len, size - len, " 2>&1");
  int child = 0;
  FILE* pipe = SCN.pipeOpen(cmd, "r", &child);
  ASSERT(pipe != nullptr);
  char line[50];
  // Only the first 49 characters of the first output line are looked at, and success is recognised
  // by that text, not by an exit status. No output at all counts as failure.
  bool got = fgets(line, sizeof line, pipe) != nullptr;
  SCN.pipeClose(pipe, child);
  free(cmd);
  if (!got)
    return 1;
  if (strstr(line, "Command successfully completed"))
    return 0;
  consprintf(stdout, "%s\n", line);
  return 1;
}

// With core quorum both results come from the configuration object. Otherwise they are copies of
// karv_state and NumberOfNodesUp, and nodesUp may be null.
void getKarvState(gs_state* s, int* nodesUp)
{
  if (useCoreQuorum == 1 && theClusterCfg) {
    clusterCfg().coreQuorumState(s, nodesUp, coreQuorumOverride, 1);
    return;
  }
  QuorumMutex.acquire();
  *s = karv_state;
  if (nodesUp)
    *nodesUp = NumberOfNodesUp;
  QuorumMutex.release();
}

int GetKarvState(gs_state* s, int* nodesUp)
{
  if (!quintalAvail)
    return E_AGAIN;
  getKarvState(s, nodesUp);
  return 0;
}

// Takes only the state field of s and makes no proposal to the group, so the change is local to
// this daemon. Outside single-node quorum mode nothing changes, though 0 is returned.
int ChangeKarvState(gs_state s)
{
  if (!quintalAvail)
    return E_AGAIN;
  if (!useSingleNodeQuorum)
    return 0;
  QuorumMutex.acquire();
  karv_state.state = s.state;
  QuorumMutex.release();
  return 0;
}

bool haveGSQuorum()
{
  if (useCoreQuorum == 1 && theClusterCfg)
    return theClusterCfg->haveGSQuorum();
  gs_state s;
  int up;
  getKarvState(&s, &up);
  // Reaching the quorum exactly is enough: 3 nodes up with a quorum of 3 have it.
  return up >= s.quorum;
}

bool WaitingForQuorum() { return quintalAvail && !haveGSQuorum(); }

// Address of the node now leading the group, or -1 while no leader, configuration or matching
// address is known.
int32_t ProvisionalCCMgr()
{
  if (QuarterBackGSNumber == -1 || theClusterCfg == nullptr)
    return -1;
  return knownAddr(QuarterBackGSNumber);
}

// Returns 1 when approved, 2 when every attempt was rejected and -1 when the proposal could not be
// made. It blocks and takes QuorumMutex itself, so call it without that mutex and not from a
// callback.
int proposeAndAwait(const gs_state& s, int (*propose)(const gs_state&))
{
  // A rejected proposal is made again, but not without limit: a member that
  // keeps rejecting would otherwise hold the command's thread for ever.
  for (int attempt = 0; attempt < MAX_STATE_CHANGE_RETRIES; attempt++) {
    // Cleared before proposing, not after: the callback may deliver the outcome before propose
    // returns, and a later reset would wipe it out and leave the loop below waiting.
    QuorumMutex.acquire();
    StateChangeAwaited = 0;
    QuorumMutex.release();
    int rc = propose(s);
    if (rc != 0) {
      consprintf(stdout, "quorum state change proposal failed, rc = %d\n", rc);
      return -1;
    }
    QuorumMutex.acquire();
    // Tested in a loop because waking up does not by itself prove that an outcome has been stored.
    while (StateChangeAwaited == 0)
      ChangeQuorumCond.wait(QuorumMutex, "waiting for quorum change");
    int outcome = StateChangeAwaited;
    StateChangeAwaited = 0;
    QuorumMutex.release();
    if (outcome == 1)
      return 1;
  }
  consprintf(stdout, "quorum state change rejected %d times; not proposed again\n",
             MAX_STATE_CHANGE_RETRIES);
  return 2;
}

int proposeToLibrary(const gs_state& s)
{
  unsigned char buf[GS_STATE_LEN];
  encodeGsState(s, buf);
  zu_pt_state_change_request_t req{2, 0, {GS_STATE_LEN, (char*)buf}};
  return zu_pt_change_state_value(KarvGr.token, &req);
}

void setQuorum(int fd, char* argument)
{
  char word[64] = "";
  long n = 0;
  bool reset = false, ok = argument && sscanf(argument, "%63s", word) == 1;
  if (ok) {
    reset = strcmp(word, "reset") == 0;
    char* end = nullptr;
    n = reset ? -1 : strtol(word, &end, 10);
    // The number must fill the whole word, so 3x is refused, as are 0, negative values and
    // 1000000.
    ok = reset || (end && *end == '\0' && n > 0 && n < 1000000);
  }
  if (!ok) {
    consprintf(stdout, "missing or invalid quorum arguments: The valid arguments are - reset or a "
                       "number. The number must be > 0.\n");
    return;
  }
  if (useCoreQuorum) {
    setCoreQuorum(fd, (int)n);
    return;
  }
  gs_state s;
  int up;
  getKarvState(&s, &up);
  // REFRESH makes KarvNPhaseStateChange work out the quorum from the node list; the old quorum
  // goes along in s but is not used there.
  if (reset)
    s.state = REFRESH;
  else {
    s.quorum = (int)n;
    // With 3 nodes up, a quorum of 2 proposes ACTIVE. With 1 up it proposes NO_QUORUM, which ends
    // in the shutdown once approved, unless the group is still INITIAL and simply stays so.
    s.state = up >= n ? ACTIVE : s.state != INITIAL ? NO_QUORUM : INITIAL;
  }
  proposeAndAwait(s, proposeToLibrary);
}

void SetQuorum(int fd, char* argument)
{
  if (!quintalAvail)
    consprintf(stdout, "Quintal not used/available\n");
  else if (!IamAQuorumNode)
    consprintf(stdout, "Cannot set quorum; not a quorum node\n");
  else
    setQuorum(fd, argument);
}
