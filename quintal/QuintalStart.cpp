// Membership start-up and readiness, and the driver of the node-failure
// recovery steps: QuintalInit brings group membership up, TryServerReady
// declares readiness at once where membership does not decide it, DoVrInit
// starts the ready thread on the first approved active state, and
// VRRecovery runs recovery phases 0 and 1 on the voting dispatch thread and
// phase 2 on a thread of its own, so that the leave protocol goes on.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ThreadNames.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "nsd/NsdGroup.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "tasking/SharedSeg.h"
#include "tasking/Cleanup.h"

// Readiness and recovery are steered by a few globals. IsServerReadyStarted marks the ready thread
// as started, while needPhase2Recovery and handlePhase2State, both changed under Mutex, keep phase
// 2 to one thread at a time. A step 4 that arrives during phase 2 only raises the need flag, and
// the running thread goes round again. WaitForPreviousRecoveryPhase polls the same state to hold
// back a join. The node-failure hooks must be set before VRRecovery runs steps 2 to 4.
int IsServerReadyStarted;

NodeFailureHooks nodeFailureHooks;

static NodeFailureHooks& recoveryPhases()
{
  // All three hooks are checked whichever phase is wanted, so a missing phase 2 shows at the first
  // step and not later on its own thread.
  ASSERT_TEXT(nodeFailureHooks.phase0 != nullptr && nodeFailureHooks.phase1 != nullptr &&
                  nodeFailureHooks.phase2 != nullptr,
              "node-failure hooks not set");
  return nodeFailureHooks;
}

static QuintalDaemonCalls daemonCalls;

void setQuintalDaemonCalls(const QuintalDaemonCalls& calls) { daemonCalls = calls; }

static void callServerReady(NodeAddr manager)
{
  if (daemonCalls.serverReady)
    daemonCalls.serverReady(manager);
}
int needPhase2Recovery;
int handlePhase2State;
HiResTime failureTimeBeingHandled = realNever;
int phase2WaitSeconds = 20;
static CfgMutex YlxStatCallMutex("Ylxstat mutex");

// The mutexes are process-local objects, made ready by their constructors.
void DoStaticPhInit() {}

static bool primaryConfigured() { return !(vrcPrimary == IpAddr{} || isAllOnes(vrcPrimary)); }

int GetMyNumbers(int* nodeNumber, int* gsNumber)
{
  // Type 0 reports success with both outputs untouched, so the caller has to give them starting
  // values.
  if (clusterType == 0)
    return 0;
  uint32_t me;
  memcpy(&me, llc_my_addr.b, 4);
  Errno e = AssignNodeNumber(me, nodeNumber, nullptr, gsNumber);
  if (e != E_OK)
    consprintf(stdout, "%s", CatGets(30, 48, "Node number could not be determined.\n"));
  return e;
}

int QuintalInit()
{
  DoStaticPhInit();
  int rc = 0;
  // Group membership is started only when no primary is configured; otherwise rc stays 0 and
  // quintalAvail is left as it was.
  if (clusterType != 0 && !primaryConfigured()) {
    if (useCoreQuorum && !IamAQuorumNode) {
      // A non-quorum node joins through the daemon's own group protocol.
      clusterCfg().joinCluster();
      quintalAvail = 1;
    } else {
      rc = quintal_init();
      if (rc == 0)
        quintalAvail = 1;
    }
  }
  fprintf(stderr, CatGets(30, 41, "Cluster type: '%s'\n"), cluster_typeToString(clusterType));
  if (useSingleNodeQuorum == 1)
    fprintf(stderr, "%s", CatGets(30, 66, "Two-node nodeset: useSingleNodeQuorum yes.\n"));
  return rc;
}

void TryServerReady()
{
  if (clusterType == 0) {
    // putenv places this very string in the environment without copying it, so it must outlive the
    // call, as a literal does.
    putenv((char*)"QXMODE=single");
    callServerReady(NodeAddr(myNodeAddr < 0 ? 0 : myNodeAddr));
    return;
  }
  if (!primaryConfigured())
    return;
  // The configuration manager is named by its node address: the index of
  // its line in the node list.
  for (int i = 0; i < llc_nodelist.count; i++) {
    const IpEntry& e = llc_nodelist.entries[i];
    // An outsider with the right address is passed over and the search goes on, so a later entry
    // with the same address can still match.
    if (e.addr == vrcPrimary && !(e.flags & IPF_OUTSIDER)) {
      callServerReady(NodeAddr(e.node));
      return;
    }
  }
  char ip[20];
  consprintf(stdout, CatGets(30, 32, "Configuration manager node %s not found in %s\n"),
             IpAddr::tostring(vrcPrimary, ip), vrcSettings.ClusterNodesFile);
  if (daemonCalls.configError)
    daemonCalls.configError("vrcPrimary", 0);
  CleanupState("Could not initialize config manager");
  DaemonShuttingDown = 1;
  linux_exit(122);
}

bool MustStartServerReady() { return !IsServerReadyStarted; }
void SetStartServerReady(unsigned v) { IsServerReadyStarted = (int)v; }

static bool daemonReady() { return SharedSegmentBase && SharedSegmentBase->ready == 1; }

// The node number travels in the pointer value itself; nothing is allocated or freed for it.
void StartServerReady(void* nodeNumber)
{
  SetStartServerReady(1);
  int32_t addr = -1;
  Errno e = clusterCfg().nodeAddr((int)(intptr_t)nodeNumber, &addr, 0);
  ASSERT(e == E_OK);
  callServerReady(NodeAddr(addr));
}

int (*nsdJoinGroupFn)() = NsdJoinGroup;

void DoVrInit(const zu_pt_membership_t* current, const zu_pt_membership_t* joining)
{
  static int joinedNsd;
  if (daemonReady() || !MustStartServerReady())
    return;
  Mutex.acquire();
  // The condition is tested again after each wake-up, and Mutex is held on leaving the loop, as
  // the choice of QuarterBackGSNumber below requires.
  while (!mirlactive)
    MirlActiveCond.wait(Mutex, "waiting for Mirl to become active");
  // A number already chosen is kept. Otherwise the first current member is taken, or the first
  // joining one when there are no current members: none current and 4, 7 joining gives 4.
  if (QuarterBackGSNumber == -1) {
    const zu_pt_membership_t* m = current && current->gs_count ? current : joining;
    if (m && m->gs_count)
      QuarterBackGSNumber = m->gs_providers[0].gs_node_number;
  }
  int leader = QuarterBackGSNumber;
  Mutex.release();
  int32_t addr = -1;
  int nodeNo = -1;
  Errno e = clusterCfg().nodeByGSNumber(leader, &addr, &nodeNo);
  ASSERT(e == E_OK);
  // Marked started here, before the thread runs, so that a second approval
  // starts no second thread.
  SetStartServerReady(1);
  // The started flag is already set, so no later approval would try again; a thread that cannot
  // start therefore shuts the daemon down.
  if (!quintalStartThread(thnStartServerReadyHandler, StartServerReady, (void*)(intptr_t)nodeNo))
    LOGSHUTDOWN(0, E_NOMEM);
  // The static flag keeps this join from being repeated even if SetStartServerReady(0) lets a
  // later approval get this far again.
  if (!joinedNsd) {
    joinedNsd = 1;
    int rc = nsdJoinGroupFn();
    if (rc != 0)
      joinFailed(rc);
  }
}

static void NodeFailurePhase2ThreadBody(void*)
{
  Mutex.acquire();
  ASSERT(needPhase2Recovery);
  for (;;) {
    // Cleared before phase 2 runs, so that a request arriving meanwhile sets it again and is seen
    // at the loop's end; clearing it afterwards would lose that request.
    needPhase2Recovery = 0;
    handlePhase2State = 1;
    int n = 0;
    // Read before the phase starts: if the latest failure is at 100 and another node fails at 120
    // during phase 2, a reset up to 100 leaves the newer one alone.
    failureTimeBeingHandled = ccGetLatestNodeFailureTime(&n);
    Mutex.release();
    recoveryPhases().phase2();
    Mutex.acquire();
    if (!needPhase2Recovery)
      break;
  }
  // Set under the same hold of Mutex that found no new request, so a step 4 either is picked up by
  // this thread or sees 2 and starts another.
  handlePhase2State = 2;
  // Copied under Mutex, because once it is released a new phase 2 thread may overwrite the global.
  HiResTime upTo = failureTimeBeingHandled;
  Mutex.release();
  int recovered = ccResetNodeFailureTime(upTo);
  printf(CatGets(30, 70, "Recovered %d nodes.\n"), recovered);
  fflush(stdout);
}

void VRRecovery(int step, int32_t newManager)
{
  qtrace("VRRecovery: step %d new configuration manager %d\n", step, newManager);
  switch (step) {
    case 2:
      recoveryPhases().phase0(newManager);
      break;
    case 3:
      recoveryPhases().phase1();
      break;
    case 4: {
      Mutex.acquire();
      needPhase2Recovery = 1;
      bool start = handlePhase2State != 1;
      // State 1 is set here and not left to the thread, so a second step 4 or a waiting join
      // already sees phase 2 as running.
      if (start)
        handlePhase2State = 1;
      Mutex.release();
      if (start) {
        bool ok = quintalStartThread(thnKARVGroupRecoveryPhase2, NodeFailurePhase2ThreadBody, nullptr);
        ASSERT(ok);
      }
      break;
    }
    default:
      break;
  }
}

// Blocks the caller for up to ten waits, 200 seconds at the default of 20, and returns 0 as soon
// as phase 2 is not running.
int WaitForPreviousRecoveryPhase()
{
  for (int i = 0; i < 10; i++) {
    Mutex.acquire();
    bool running = handlePhase2State == 1;
    Mutex.release();
    if (!running)
      return 0;
    consprintf(stdout, CatGets(30, 68, "Node join protocol waiting %d seconds for node recovery\n"),
               phase2WaitSeconds);
    quintalSleepMs(phase2WaitSeconds * 1000);
  }
  // The loop ends with a sleep, so the state is read once more before the join is refused with
  // E_BUSY.
  Mutex.acquire();
  bool running = handlePhase2State == 1;
  Mutex.release();
  if (!running)
    return 0;
  consprintf(stdout, "%s", CatGets(30, 69, "Rejected node join protocol.\nPhase two of node failure "
                                           "recovery appears to still be in progress.\n"));
  return E_BUSY;
}

void NodeNotInCluster(int nodeNumber)
{
  fprintf(stderr, CatGets(30, 5, "The node number %d is not defined in %s\n"), nodeNumber,
          vrcSettings.ClusterNodesFile);
}

void NodeNotInClusterAddr(int32_t nodeAddr)
{
  fprintf(stderr, CatGets(30, 8, "The node address %s is not defined in %s\n"),
          NodeAddr::tostringx(NodeAddr(nodeAddr)), vrcSettings.ClusterNodesFile);
}
