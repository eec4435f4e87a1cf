// The daemon's client of the group-services library: the library's
// environment, the connection (tried ten times), this node's numbers, the
// four dispatch threads, the joins (KarvRecGroup first, KarvGroup once that
// join is approved), the bracket of every callback, delayed errors and
// announcements, membership lists as node arrays and text, the dump and the
// close at pre-cleaning.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ThreadNames.h"
#include "classes/vrcomm/IpArray.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "quintal/TwoNode.h"
#include "quintal/QuintalCalls.h"
#include "tasking/DebugOutput.h"
#include "tasking/Cleanup.h"
#include "tasking/Thread.h"
#include "tasking/linux/SigChildNotify.h"

// Connects the daemon to group services and keeps the connection served until shutdown.
// quintal_init sets the environment, connects, looks up this node's numbers, resets the group
// state and starts the dispatch threads before it asks to join, since the outcome of a join
// arrives only as a callback. GSSocket is -1 while there is no connection, and zupts_term relies
// on that. KarvGr and KarvRecGr are global because the join requests point into them. A failure to
// connect, join or dispatch ends in quintalFatal.
int GSSocket = -1;
int MyNodeNumber = -1;
int MyGSNumber = -1;
KarvGroupRec KarvGr;
KarvGroupRec KarvRecGr;
const char* KarvgroupNameP = "KarvGroup";
const char* KarvRecgroupNameP = "KarvRecGroup";

static std::atomic<int> dispatchFailures{0};

bool quintalStartThread(int threadName, void (*body)(void*), void* arg)
{
  // Daemon threads come from the thread system; a process that runs
  // without it (the test programs) gets plain threads.
  if (Thread::currentThP() != nullptr)
    return newThread((ThreadName)threadName, body, arg) != nullptr;
  std::thread(body, arg).detach();
  return true;
}

// The first line of a command's output, without its newline; -1 when the
// command cannot be run or prints nothing.
static int firstLineOf(const char* cmd, char* line, int size)
{
  int child = 0;
  FILE* p = SCN.pipeOpen(cmd, "r", &child);
  if (p == nullptr) {
    consprintf(stderr, CatGets(30, 1, "Could not run command %s\n"), cmd);
    return -1;
  }
  bool got = fgets(line, size, p) != nullptr;
  // Closed before the result is judged, so the child is collected on both paths. Its exit status
  // is not used; the line alone decides.
  SCN.pipeClose(p, child);
  line[strcspn(line, "\n")] = '\0';
  if (!got || line[0] == '\0') {
    consprintf(stderr, CatGets(30, 2, "%s fgets failed\n"), cmd);
    return -1;
  }
  return 0;
}

int SetPartition()
{
  char line[256];
  // Types 0, 3 and 4 leave the environment alone. The other two replace values already set, and
  // quintal_init does this before gsInit so that the library finds them.
  switch (clusterType) {
    case 0: case 3: case 4:
      return 0;
    case 1:
      if (firstLineOf("/usr/ovk/jorv/bin/qwget_qwpar -n", line, sizeof line) != 0)
        return -1;
      setenv("HA_QWPAR_NAME", line, 1);
      setenv("HA_DOMAIN_NAME", line, 1);
      setenv("HA_ZU_PT_SUBSYS", "zupts", 1);
      return 0;
    case 2:
      if (firstLineOf("/usr/qb/sbin/cluster/utilities/ovdomain", line, sizeof line) != 0)
        return -1;
      setenv("HA_DOMAIN_NAME", line, 1);
      setenv("HA_ZU_PT_SUBSYS", "zptsvcs", 1);
      return 0;
    default:
      consprintf(stderr, "Unknown cluster type\n");
      return -1;
  }
}

int gsInit()
{
  zu_pt_responsiveness_t record{};
  int rc = 0;
  for (int tries = 0; tries < 10; tries++) {
    rc = zu_pt_setup(12, 7, &GSSocket, 2, &record, 0, 0, DelayedErrCb, 0);
    if (rc == ZU_PT_OK)
      return 0;
  }
  // Marks that there is no connection, so that zupts_term does not try to quit one during the
  // shutdown.
  GSSocket = -1;
  char text[256];
  snprintf(text, sizeof text, CatGets(30, 10, "Could not connect to Zupt Services, rc = %s\n"),
           GSRcName(rc));
  quintalFatal(rc, "Reason Code %d, Failure Reason = %s", text);
}

static void startDispatchThreads()
{
  for (int i = 0; i < 4; i++)
    if (!quintalStartThread(thnKARVGroupRecovery, HandleMsg, nullptr))
      LOGSHUTDOWN(0, E_NOMEM);
}

int quintal_init()
{
  if (SetPartition() != 0)
    return QUINTAL_INIT_FAILED;
  gsInit();
  // A number still at its starting value of -1 counts as a failure even when the call itself
  // reports success.
  if (GetMyNumbers(&MyNodeNumber, &MyGSNumber) != 0 || MyNodeNumber == -1 || MyGSNumber == -1)
    return QUINTAL_INIT_FAILED;
  // The state is reset before the dispatch threads start, so no callback of theirs can meet the
  // old one or have its change wiped out.
  Mutex.acquire();
  karv_state = gs_state{};
  karv_state.quorum = CalQuorumVal(nullptr, nullptr, 0);
  Mutex.release();
  uint32_t me;
  memcpy(&me, llc_my_addr.b, 4);
  free(Myadapter_type);
  Myadapter_type = getAdapterType(me);
  startDispatchThreads();
  if (theClusterCfg && theClusterCfg->nodeCount > 1)
    VerifyAndResubscribeAdpG();
  int rc = JoinGsGroups();
  if (rc != 0)
    joinFailed(rc);
  return 0;
}

void joinFailed(int rc)
{
  char text[256];
  snprintf(text, sizeof text, "%s %s\n", CatGets(30, 15, "Failed to join Zupt Services groups\n"),
           GSRcName(rc));
  quintalFatal(rc, "Reason Code %d, Failure Reason = %s", text);
}

// Joins with one phase and a callback that merely traces, so this node casts no vote here. A
// result of 0 means only that the request was taken; approval comes later, through
// KarvRecGrApprCb.
int JoinVRGroupTwo()
{
  fillJoinRecord(&KarvRecGr, KarvRecgroupNameP, "KARVRECGR", 1, DummyNPhaseCb, KarvRecGrApprCb,
                 DummyRejectCb, DummyAnnounceCb, DummyMergeCb);
  return zu_pt_join(&KarvRecGr.token, &KarvRecGr.request);
}

// Asks for two phases, which brings KarvGrNPhaseCb into the protocol before KarvGrApprCb or
// KarvGrRejctCb hears the outcome.
int JoinVRGroupOne()
{
  fillJoinRecord(&KarvGr, KarvgroupNameP, "KARVGR", 2, KarvGrNPhaseCb, KarvGrApprCb,
                 KarvGrRejctCb, KarvGrAnnouncCb, DummyMergeCb);
  return zu_pt_join(&KarvGr.token, &KarvGr.request);
}

int JoinGsGroups()
{
  if (wait4Tromirl && clusterType == 1) {
    mirlactive = 0;
    subscribeMirlGroup();
  }
  int rc;
  // The refusal is returned as a group-services code, so quintal_init treats it like a failed join
  // and shuts down through joinFailed.
  if (useCoreQuorum && useSingleNodeQuorum) {
    consprintf(stdout, "%s", CatGets(30, 72, "Core quorum nodes and single node quorum cannot coexist.\n"));
    return ZU_PT_INVALID_SOURCE_GROUP;
  }
  rc = useCoreQuorum ? JoinVRGroupCore() : JoinVRGroupTwo();
  if (rc == 0 && useSingleNodeQuorum &&
      !quintalStartThread(thnTwoNodeQuorumTimeOutThread, singleNodeState, nullptr))
    LOGSHUTDOWN(0, E_NOMEM);
  return rc;
}

void HandleMsg(void*)
{
  for (;;) {
    Thread::setStatus(statIdle);
    // The signal is let in only around the dispatch call; callbackEnter blocks it again for the
    // length of a callback.
    gsSetSigusr1(SIG_UNBLOCK);
    int rc = zu_pt_dispatch(1);
    gsSetSigusr1(SIG_BLOCK);
    // Tested before rc, so that an error caused by the shutdown itself is not reported as a
    // failure of group services.
    if (DaemonShuttingDown)
      return;
    if (rc == 0)
      continue;
    // fetch_add returns the old count: the first failing thread gets 0 and reports, the next gets
    // 1 and just ends. Otherwise one lost connection could be reported by all four threads.
    if (dispatchFailures.fetch_add(1) != 0)
      return;
    Thread::setStatus(statRunning);
    char text[256];
    snprintf(text, sizeof text,
             CatGets(30, 11, "Zupt Services has failed. Shutting down the daemon. Rc = %s\n"),
             GSRcName(rc));
    quintalFatal(rc, "Reason Code %d, Failure Reason = %s", text);
  }
}

// Handles requests that the library accepted and that failed later. The notification may come
// without the failed request, so its fields are read behind a null check.
void DelayedErrCb(const zu_pt_delayed_error_notification_t* n)
{
  callbackEnter();
  char text[512];
  int code = n->gs_delayed_return_code;
  switch (n->gs_protocol_type) {
    case ZU_PT_JOIN:
      // Only a duplicate instance number is fatal for a join; other codes go straight to
      // callbackExit.
      if (code != ZU_PT_DUPLICATE_INSTANCE_NUMBER)
        break;
      snprintf(text, sizeof text, "%s",
               CatGets(30, 17, "Join failed. Recovery protocol is in progress.  Restarting.\n"));
      quintalFatal(REASON_JOIN_REJECTED, "Reason code %d Failure Reason = %s", text);
    case ZU_PT_STATE_VALUE_CHANGE: {
      const zu_pt_state_value_t* v = n->gs_failed_request ? &n->gs_failed_request->change.gs_new_state_value : nullptr;
      gs_state s = stateFromValue(v);
      int len = snprintf(text, sizeof text,
                         CatGets(30, 19, "Requested state change failed. New state = %s\n"),
                         GSStateName(s.state));
      ASSERT(len < (int)sizeof text);
      quintalFatal(code, "Reason Code %d, Failure Reason = %s", text);
    }
    case ZU_PT_SUBSCRIPTION: {
      const char* g = n->gs_failed_request ? n->gs_failed_request->subscribe.gs_group_name : "";
      int len = snprintf(text, sizeof text, CatGets(30, 18, "Subscription failed: Group %s rc %d\n"),
                         g ? g : "", code);
      ASSERT(len < (int)sizeof text);
      // Under single-node quorum a failed subscription is printed and the daemon carries on.
      if (!useSingleNodeQuorum)
        quintalFatal(code, "Reason Code %d, Failure Reason = %s", text);
      consprintf(stdout, "%s", text);
      break;
    }
    default:
      LOGSHUTDOWN(0, code);
  }
  callbackExit();
}

void KarvGrAnnouncCb(const zu_pt_announcement_notification_t* n)
{
  // No callbackExit follows, because this thread does not go back to the library.
  callbackEnter();
  // Any announcement on our group (dissolved, service died) ends the daemon.
  logShutdownCalled(0, __FILE__, __LINE__, n->gs_summary_code, n->gs_notification_type, 0);
}

char* alloc_zupts_msg_buffer()
{
  // Zero-filled, so a buffer that nobody has written to reads as an empty string.
  char* message = (char*)calloc(1, ZUPTS_MSG_BUFFER_SIZE);
  ASSERT(message != NULL);
  return message;
}

void zupts_term()
{
  if (GSSocket < 0)
    return;
  int rc = zu_pt_quit();
  // Pre-cleaning has parked the other threads, perhaps inside the stream's
  // or the time zone's lock.
  if (rc != 0)
    shutdownConsoleMessage(1, "%s%s\n",
                           CatGets(30, 31, "Terminated connections to Zupt Services.\n"),
                           strerror(rc));
  // A second call then returns at the first check and does not quit twice.
  GSSocket = -1;
}

void dump_quintal()
{
  if (!quintalAvail) {
    dprintf("Quintal not used/available\n");
    return;
  }
  gs_state s;
  int up;
  getKarvState(&s, &up);
  if (useCoreQuorum)
    dprintf("Quintal Group Name: %s; Group State:%s; Quorum:%d Version:(%d:%d)\n", KarvgroupNameP,
            GSStateName(s.state), s.quorum, s.my_version, s.compat_version);
  else
    dprintf("Quintal Group Names: %s, %s; Group State:%s; Quorum:%d Version:(%d:%d)\n",
            KarvgroupNameP, KarvRecgroupNameP, GSStateName(s.state), s.quorum, s.my_version,
            s.compat_version);
}
