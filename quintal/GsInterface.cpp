// The daemon's client of the group-services library: the library's
// environment, the connection (tried ten times), this node's numbers, the
// four dispatch threads, the joins (KarvRecGroup first, KarvGroup once that
// join is approved), the bracket of every callback, delayed errors and
// announcements, membership lists as node arrays and text, the dump and the
// close at pre-cleaning.
#include <pthread.h>
#include <signal.h>
#include <time.h>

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

int GSSocket = -1;
int MyNodeNumber = -1;
int MyGSNumber = -1;
int quintalAvail = 0;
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

void quintalSleepMs(int ms)
{
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// How long a thread that ends the daemon waits for another's entry.
static constexpr int fatalLogWaitMs = 10000;
// How often it looks whether that entry has gone.
static constexpr int fatalLogLookMs = 10;

void quintalFatal(int reason, const char* logFormat, const char* text)
{
  // One membership failure often reaches several callbacks at once: the
  // daemon says why it ends, and logs it, only once.  The first thread to
  // reach the shutdown ends the process, so the others wait until the entry
  // is in the system log; a bound keeps a log that never takes it from
  // holding a node without quorum up.
  enum { unsaid, saying, logged };
  static std::atomic<int> said{unsaid};
  int expected = unsaid;
  if (said.compare_exchange_strong(expected, saying)) {
    consprintf(stdout, "%s", text);
    LOGSPECIFIC(0, QUINTAL_ERROR_ID, 0, logFormat, reason, text);
    said = logged;
  } else {
    for (int waited = 0; said != logged && waited < fatalLogWaitMs; waited += fatalLogLookMs)
      quintalSleepMs(fatalLogLookMs);
  }
  LOGSHUTDOWN(0, reason);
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
  if (GetMyNumbers(&MyNodeNumber, &MyGSNumber) != 0 || MyNodeNumber == -1 || MyGSNumber == -1)
    return QUINTAL_INIT_FAILED;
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

void fillJoinRecord(KarvGroupRec* gr, const char* groupName, const char* localName, int phases,
                    zu_pt_n_phase_callback_t* np, zu_pt_approved_callback_t* ap,
                    zu_pt_rejected_callback_t* rp, zu_pt_announcement_callback_t* an,
                    zu_pt_merge_callback_t* mg)
{
  ASSERT(strlen(groupName) <= MAX_GROUP_NAME);
  zu_pt_group_attributes_t& a = gr->attributes;
  a = zu_pt_group_attributes_t{0, 1, 0, 3, phases, 0, 3, 0, 0, nullptr, 0};
  zu_pt_join_request_t& r = gr->request;
  r = zu_pt_join_request_t{};
  r.gs_group_attributes = &a;
  r.gs_provider_instance_number = 1;
  snprintf(r.gs_provider_local_name, sizeof r.gs_provider_local_name, "%s", localName);
  r.gs_n_phase_protocol_callback = np;
  r.gs_protocol_approved_callback = ap;
  r.gs_protocol_rejected_callback = rp;
  r.gs_announcement_callback = an;
  r.gs_merge_callback = mg;
  snprintf(r.gs_group_name, sizeof r.gs_group_name, "%s", groupName);
  a.gs_group_name = r.gs_group_name;
}

int JoinVRGroupTwo()
{
  fillJoinRecord(&KarvRecGr, KarvRecgroupNameP, "KARVRECGR", 1, DummyNPhaseCb, KarvRecGrApprCb,
                 DummyRejectCb, DummyAnnounceCb, DummyMergeCb);
  return zu_pt_join(&KarvRecGr.token, &KarvRecGr.request);
}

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

static void setSigusr1(int how)
{
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR1);
  pthread_sigmask(how, &s, nullptr);
}

void HandleMsg(void*)
{
  for (;;) {
    Thread::setStatus(statIdle);
    setSigusr1(SIG_UNBLOCK);
    int rc = zu_pt_dispatch(1);
    setSigusr1(SIG_BLOCK);
    if (DaemonShuttingDown)
      return;
    if (rc == 0)
      continue;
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

void callbackEnter()
{
  setSigusr1(SIG_BLOCK);
  Thread::setStatus(statRunning);
  // The thread ends here: it is parked for good, as the daemon is on its
  // way out (unwinding it through the library's frames is not safe).
  while (DaemonShuttingDown)
    pause();
}

void callbackExit()
{
  Thread::setStatus(statIdle);
  setSigusr1(SIG_UNBLOCK);
}

void DelayedErrCb(const zu_pt_delayed_error_notification_t* n)
{
  callbackEnter();
  char text[512];
  int code = n->gs_delayed_return_code;
  switch (n->gs_protocol_type) {
    case ZU_PT_JOIN:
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
  callbackEnter();
  // Any announcement on our group (dissolved, service died) ends the daemon.
  logShutdownCalled(0, __FILE__, __LINE__, n->gs_summary_code, n->gs_notification_type, 0);
}

void DummyNPhaseCb(const zu_pt_n_phase_notification_t* n)
{
  callbackEnter();
  qtrace("DummyNPhaseCb: protocol %s\n", GSProtocolName(n->gs_protocol_type));
  callbackExit();
}
void DummyRejectCb(const zu_pt_rejected_notification_t* n)
{
  callbackEnter();
  qtrace("DummyRejectCb: protocol %s summary %s\n", GSProtocolName(n->gs_protocol_type),
         GSSummaryName(n->gs_summary_code));
  callbackExit();
}
void DummyAnnounceCb(const zu_pt_announcement_notification_t* n)
{
  callbackEnter();
  qtrace("DummyAnnounceCb: summary %s\n", GSSummaryName(n->gs_summary_code));
  callbackExit();
}
void DummyMergeCb(const zu_pt_merge_notification_t* n)
{
  callbackEnter();
  qtrace("DummyMergeCb: summary %s\n", GSSummaryName(n->gs_summary_code));
  callbackExit();
}

static int32_t addrOfGS(int gs, int* nodeNo)
{
  int32_t addr = -1;
  int nn = -1;
  if (theClusterCfg == nullptr || theClusterCfg->getNodeByGSNumber(gs, &addr, &nn) != E_OK)
    return -1;
  if (nodeNo)
    *nodeNo = nn;
  return addr;
}

bool gsInMembership(const zu_pt_membership_t* m, int gs)
{
  for (unsigned i = 0; m && i < m->gs_count; i++)
    if (m->gs_providers[i].gs_node_number == gs)
      return true;
  return false;
}

void ParseGSMembership(const void* currentP, const void* changingP, NodeArray* rest,
                       NodeArray* changed)
{
  auto* cur = (const zu_pt_membership_t*)currentP;
  auto* chg = (const zu_pt_membership_t*)changingP;
  bool split = chg && changed;
  for (unsigned i = 0; split && i < chg->gs_count; i++) {
    int32_t a = addrOfGS(chg->gs_providers[i].gs_node_number, nullptr);
    if (a >= 0)
      changed->add(a, 0, 1);
  }
  for (unsigned i = 0; cur && i < cur->gs_count; i++) {
    int gs = cur->gs_providers[i].gs_node_number;
    int32_t a = addrOfGS(gs, nullptr);
    if (a >= 0 && !(split && gsInMembership(chg, gs)))
      rest->add(a, 0, 1);
  }
}

char* FormatMemberList(const zu_pt_membership_t* m)
{
  if (m == nullptr || m->gs_count == 0)
    return nullptr;
  size_t size = 2048, used = 0;
  char* buf = (char*)malloc(size);
  ASSERT(buf != nullptr);
  buf[0] = '\0';
  for (unsigned i = 0; i < m->gs_count; i++) {
    char one[300];
    int gs = m->gs_providers[i].gs_node_number, nn = -1;
    int32_t a = addrOfGS(gs, &nn);
    const char* name = a >= 0 ? theClusterCfg->getNodeName(a) : nullptr;
    if (a < 0)
      snprintf(one, sizeof one, "GSN=%d", gs);
    else if (name == nullptr || name[0] == '\0')
      snprintf(one, sizeof one, "NN=%d", nn);
    else
      snprintf(one, sizeof one, "%.250s", name);
    size_t need = used + strlen(one) + 2;
    while (need > size) {
      size += 2048;
      buf = (char*)realloc(buf, size);
      ASSERT(buf != nullptr);
    }
    used += (size_t)sprintf(buf + used, "%s%s", i ? " " : "", one);
  }
  return buf;
}

char* alloc_zupts_msg_buffer()
{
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

FILE* quintalTraceStream;

void qtrace(const char* format, ...)
{
  if (quintalTraceStream == nullptr)
    return;
  va_list ap;
  va_start(ap, format);
  vfprintf(quintalTraceStream, format, ap);
  va_end(ap);
  fflush(quintalTraceStream);
}
