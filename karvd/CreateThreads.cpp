// The initial thread under the thread system and the "Daemon startup"
// thread, which brings the subsystems up in their fixed order; a failing
// row cleans up with its reason and exits with its code.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/AllocMsgQueues.h"
#include "cfgmgr/CfgMgrInit.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ClusterConfigCalls.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/mbperfmon/MBPerfMonTable.h"
#include "classes/perfmon/PerfMonTable.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "dm/DmInit.h"
#include "fs/alloc/AllocMgrRefresh.h"
#include "fs/cache/FsInit.h"
#include "karvd/ConfigSettings.h"
#include "karvd/Startup.h"
#include "karvd/StripeGroupHooks.h"
#include "lockmgr/LockInit.h"
#include "log/LogInit.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "mevrola/MevInit.h"
#include "nsd/NsdInit.h"
#include "pfsck/PfsckInit.h"
#include "quintal/Quintal.h"
#include "stripe/StripeGroupInit.h"
#include "tasking/Cleanup.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tm/TmServices.h"
#include "tm/TokenClass.h"

namespace {

const int WaitReasonMainForever = 18436;   // "main thread wait forever"

[[noreturn]] void fail(const char* reason, int code)
{
  CleanupState(reason);
  DaemonShuttingDown = 1;
  linux_exit(code);
}

void check(Errno err, const char* reason, int code)
{
  if (err != E_OK)
    fail(reason, code);
}

void setMask(int how, std::initializer_list<int> sigs, sigset_t* old)
{
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs)
    sigaddset(&set, s);
  int rc = pthread_sigmask(how, &set, old);
  ASSERT(rc == 0);
}

// The RPC layer reads its own copy of the communication settings.
void copyCommSettings()
{
  vrcSettings.vrcTcpPort = vrcTcpPort;
  vrcSettings.vrcWorkerPool = vrcWorkerPool;
  vrcSettings.socketRcvBufferSize = SocketRcvBufferSize;
  vrcSettings.socketSndBufferSize = SocketSndBufferSize;
  vrcSettings.listenOnAllInterfaces = listenOnAllInterfaces;
  vrcSettings.clusterType = clusterType;
  vrcSettings.useSingleNodeQuorum = useSingleNodeQuorum;
  vrcSettings.programSingleNodeQuorum = &useSingleNodeQuorum;
  vrcSettings.useCoreQuorum = useCoreQuorum;
  vrcSettings.maxFeatureLevelAllowed = maxFeatureLevelAllowed;
  vrcSettings.ClusterNodesFile = ClusterNodesFile;
  // The administration scripts that rewrite the node list are told which
  // file this daemon reads.
  setenv("KARV_NODE_LIST", ClusterNodesFile, 1);
}

void startCommunication()
{
  TraceStartup("calling vrcInitialize");
  copyCommSettings();
  Errno err = vrcInitialize();
  // The module learns this node's address, which names the node in the
  // data-shipping maps it reads.
  if (err == E_OK && kxRegisterNodeAddr(&myNodeAddr) != 0)
    err = (Errno)errno;
  if (err != E_OK) {
    std::fputs(CatGets(13, 7, "Could not initialize inter-node communication\n"), stderr);
    std::fprintf(stderr, "%s\n", std::strerror(err));
    fail("\n", 118);
  }
}

// The cluster configuration object and its node table from the node list.
void initClusterConfig()
{
  TraceStartup("calling ClusterConfiguration::init");
  check(ClusterConfiguration::init(), "Could not initialize cluster config", 120);
  Errno err = E_OK;
  Pinger* pinger = new Pinger(&err);
  if (pinger == nullptr || err != E_OK)
    fail("Could not initialize pinger", 120);
  pingerP = pinger;
}

// The first table of each family of performance counters, in the unpinned
// pool (a table that cannot be allocated is left out: counters are not
// needed to run).
void createPerfMonTables()
{
  TraceStartup("creating PerfMonTable");
  StoragePool& pool = SharedSegmentBase->unpinnedMallocPool;
  if (void* p = pool.shAlloc(sizeof(PerfMonTable), 3, muGeneral, nullptr, "PerfMonTable"))
    new (p) PerfMonTable(1);
  if (void* p = pool.shAlloc(sizeof(MBPerfMonTable), 3, muGeneral, nullptr, "MBPerfMonTable"))
    new (p) MBPerfMonTable(1);
}

}  // namespace

void MainThreadBody(void*)
{
  sigset_t previous;
  setMask(SIG_BLOCK, {SIGUSR2, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGIO, SIGALRM},
          &previous);
  if (newThread(thnDaemonStartup, CreateThreads, nullptr, ThPoolDaemonStartup) == nullptr)
    LOGSHUTDOWN(12, 61);
  sigaddset(&previous, SIGIO);
  sigaddset(&previous, SIGALRM);
  sigaddset(&previous, SIGUSR1);
  int rc = pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT(rc == 0);
  Thread::setStatus(statIdle);
  Thread::delayUntil(*HiResTime::neverP, WaitReasonMainForever, "main thread wait forever",
                     nullptr);
  ASSERT_FAIL("the main thread woke up");
}

void CreateThreads(void*)
{
  TraceStartup("calling Mailbox::startThreads");
  // A handler thread that cannot start is the mailbox layer's logged shutdown.
  Mailbox::startThreads();
  if (mmapKprocs > 0) {
    if (kxMmapControl(0, MasterPriority) != 0)
      fail("Could not start pager kprocs", 127);
    kxMmapControl(3, mmapKprocs);
  }
  startCommunication();
  if (multiNode) {
    // The token client finds its own entry among a revoke's holders, and
    // knows whether it serves a domain, by this node's address.
    tmSetOwnNode(myNodeAddr);
    TraceStartup("calling TMInit");
    check(TMInit(), "Could not initialize token manager", 126);
  }
  TraceStartup("calling BRL::Initialize");
  check(BRL::Initialize(), "Could not initialize byte range locks", 124);
  TraceStartup("calling RecLockInitialize");
  check(RecLockInitialize(), "Could not initialize fcntl", 125);
  TraceStartup("calling SharedHashTab::Initialize");
  check(SharedHashTab::Initialize(), "Could not initialize shared hash tables", 119);
  initClusterConfig();
  TraceStartup("calling StripeGroupCfg::init");
  check(StripeGroupCfg::init(), "Could not initialize stripe group config", 121);
  registerStripeGroupHooks();
  TraceStartup("calling DataShipBuffer::classInit");
  DataShipBuffer::classInit();
  createPerfMonTables();
  TraceStartup("calling LogConfig::classInit");
  LogConfig::classInit();
  ClusterConfiguration::get()->setnodeid();
  TraceStartup("calling KVLInit");
  KVLInit();
  TraceStartup("calling StripeGroupDesc::init");
  check(StripeGroupDesc::init(), "Could not initialize stripe group config", 121);
  TraceStartup("calling createTARNsessionId");
  createTARNsessionId();
  TraceStartup("calling dmInitDmapi");
  check(dmInitDmapi(), "Could not initialize DMAPI", 129);
  TraceStartup("calling BRLock::brClassInit");
  check(BRLock::brClassInit(), "Could not initialize byte-range locks", 131);
  TraceStartup("calling diskLeaseInit");
  check(diskLeaseInit(), "Could not get disk lease thread", 122);
  TraceStartup("calling nsdInit");
  check(nsdInit(), "Could not initialize network shared disks", 132);
  TraceStartup("calling mevInitMevrola");
  check(mevInitMevrola(), "Could not initialize MEVROLA", 133);
  TraceStartup("calling QuintalInit");
  check(QuintalInit(), "Could not initialize multinode control or Quintal", 118);
  TraceStartup("calling AllocMsgQueues::init");
  AllocMsgQueues::init();
  startStatfsRefresh();
  TraceStartup("calling pfsckInitMH");
  pfsckInitMH();
  TraceStartup("calling PIT_init");
  PIT_init();
  TraceStartup("calling EventsExporterAnchor::init");
  EventsExporterAnchor::init();
  TraceStartup("calling EEWatchDog::classInit");
  EEWatchDog::classInit();
  TraceStartup("calling Mailbox::startMsgQueueThread");
  Mailbox::startMsgQueueThread();
  TraceStartup("calling TryServerReady");
  TryServerReady();
}
