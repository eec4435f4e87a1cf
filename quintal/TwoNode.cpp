// Two-node operation.  With single-node quorum a lone node may run: a node
// that starts alone waits a minute for its partner and then proposes the
// single-node state; a partner's failure makes the survivor a single node
// in the leave protocol.  The node that has lost its own adapter is the one
// the adapter-down protocol shuts down, so that the node that still reaches
// the network keeps the disks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "quintal/TwoNode.h"
#include "stripe/StripeGroupInit.h"
#include "tasking/Cleanup.h"
#include "tasking/DebugOutput.h"
#include "tasking/linux/SigChildNotify.h"

int twoNodeTimerPassMs = 5000;

int (*twoNodeProposeFn)(const gs_state&) = proposeToLibrary;

void singleNodeState(void*)
{
  if (useSingleNodeQuorum != 1)
    return;
  const int waitSeconds = TWO_NODE_TIMER_PASSES * twoNodeTimerPassMs / 1000;
  for (int pass = 1; pass <= TWO_NODE_TIMER_PASSES; pass++) {
    quintalSleepMs(twoNodeTimerPassMs);
    gs_state s;
    int up = 0;
    getKarvState(&s, &up);
    if (s.state == INITIAL && up < 2) {
      if (pass == 1)
        consprintf(stderr, "Wait %d seconds for partner to join\n", waitSeconds);
      if (pass == TWO_NODE_TIMER_PASSES)
        consprintf(stderr, "Waiting for partner node... \n");
    }
    if (s.state == ACTIVE) {
      ASSERT(up == 2);   // nodeUp == 2
      return;
    }
    if (pass == TWO_NODE_TIMER_PASSES && s.state == INITIAL)
      changeToSingleNode();
  }
}

// The wait for the proposal's outcome ends on the single-node state, on a
// rejection, or when the partner's join has made the group active.
static bool singleNodeDecided()
{
  return karv_state.state == SINGLENODE || karv_state.state == ACTIVE || StateChangeAwaited == 2;
}

void changeToSingleNode()
{
  if (NumberOfNodesUp != 1 || !useSingleNodeQuorum)
    return;
  Mutex.acquire();
  gs_state s = karv_state;
  Mutex.release();
  s.state = SINGLENODE;
  s.quorum = CalQuorumVal(nullptr, nullptr, 0);
  QuorumMutex.acquire();
  StateChangeAwaited = 0;
  QuorumMutex.release();
  int rc = twoNodeProposeFn(s);
  if (rc != 0) {
    qtrace("changeToSingleNode: proposal rc %s\n", GSRcName(rc));
    return;
  }
  QuorumMutex.acquire();
  while (!singleNodeDecided())
    ChangeQuorumCond.waitMs(QuorumMutex, 1000, "waiting for quorum change");
  QuorumMutex.release();
}

void waitForActiveState()
{
  ActiveStateMutex.acquire();
  waitingForActive = 1;
  consprintf(stdout, CatGets(30, 71,
      "Some disks are fenced out.  Waiting for the partner node\nto join.  If the partner node "
      "will be down for awhile and\nyou do not want to wait, issue '%s' to activate this node.\n"),
      clusterType == 1 ? "karvadm ActivateSingleNode" : "qxclearfence");
  while (waitingForActive)
    ActStateCond.wait(ActiveStateMutex, "two node: wait for ACTIVE state");
  ActiveStateMutex.release();
}

void ActivateSingleNode()
{
  ActiveStateMutex.acquire();
  if (karv_state.state == SINGLENODE && NumberOfNodesUp == 1) {
    waitingForActive = 0;
    ActStateCond.broadcast();
    dprintf("%s", CatGets(30, 46, "Activated the thread waiting for ACTIVE state.\n"));
  } else {
    dprintf("%s", CatGets(30, 47, "karvadm ActivateSingleNode works only in SINGLENODE state.\n"));
  }
  ActiveStateMutex.release();
}

// Runs the shutdown script, when there is one, and waits for it.
static void runShutdownScript()
{
  char path[512];
  snprintf(path, sizeof path, "%s/bin/qxshutdown", vrcSettings.installDir);
  if (access(path, X_OK) != 0)
    return;
  int child = SCN.fork(path);
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(path, path, (char*)nullptr);
    _exit(errno);
  }
  if (child > 0) {
    int status;
    SCN.waitpid(child, &status);   // "qxshutdown to finish"
  }
}

void KarvNPhaseAdapterDown(const zu_pt_n_phase_notification_t* n, zu_pt_state_value_t* value,
                           zu_pt_state_value_t** proposal, zu_pt_vote_value_t* vote,
                           zu_pt_vote_value_t* defaultVote)
{
  const zu_pt_proposal_t* p = n->gs_proposal;
  *defaultVote = ZU_PT_VOTE_APPROVE;
  *vote = p->gs_phase_number == 1 ? ZU_PT_VOTE_CONTINUE : ZU_PT_VOTE_APPROVE;
  Mutex.acquire();
  gs_state s = karv_state;
  Mutex.release();
  proposeGsState(s, value, proposal);
  // The proposer is the node whose own adapter is gone: it goes, the
  // partner that still reaches the network stays.
  if (p->gs_phase_number != 1 || p->gs_proposed_by.gs_node_number != MyGSNumber)
    return;
  consprintf(stdout, "%s", CatGets(30, 60,
      "Communication adapter is down in a two-node nodeset.\nThis node was chosen to shutdown.\n"));
  runShutdownScript();
}

void adapter_down_proposal()
{
  Mutex.acquire();
  gs_state s = karv_state;
  Mutex.release();
  s.state = LOCAL_ADAPTER_DOWN;
  int rc = twoNodeProposeFn(s);
  if (rc != 0)
    dprintf("LOCAL_ADAPTER_DOWN change proposal failed, rc = %d\n", rc);
}

void do_twoNode_cleanup()
{
  gs_state s;
  int up = 0;
  getKarvState(&s, &up);
  if (useSingleNodeQuorum && s.state == SINGLENODE && up == 1)
    StripeGroupCfg::HandleLastNodeExit();
}

void singleNodeExitCleanup(void*)
{
  gs_state s;
  int up = 0;
  getKarvState(&s, &up);
  printf("singleNodeState thread exiting\n");
  printf("singleNodeExitCleanup: current state %s, nodeUp %d\n", GSStateName(s.state), up);
}

void twoNodeDownArgs(char* partner, char* tromirl, char* lease, const char** type)
{
  int no = -1;
  if (theClusterCfg)
    clusterCfg().nodeNo(partnerNodeAddr, &no, 0);
  snprintf(partner, 16, "%d", no);
  snprintf(tromirl, 2, "%d", wait4Tromirl ? 1 : 0);
  snprintf(lease, 2, "%d", useDiskLease ? 1 : 0);
  *type = cluster_typeToString(clusterType);
}

void StripeGroupCfg::HandleLastNodeExit()
{
  char path[512];
  snprintf(path, sizeof path, "%s/bin/qxtwonodedown", vrcSettings.installDir);
  if (access(path, X_OK) != 0)
    return;
  char partner[16], tromirl[2], lease[2];
  const char* type;
  twoNodeDownArgs(partner, tromirl, lease, &type);
  // The daemon's last cleanup runs this with its threads parked.
  char* argv[] = {path, partner, tromirl, lease, const_cast<char*>(type), nullptr};
  spawnUnwaited(argv);
}
