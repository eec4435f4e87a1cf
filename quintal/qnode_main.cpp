// karvqnode: the daemon's membership layer in a small program of its own,
// for tests between node namespaces until the daemon itself runs there.
// It starts the RPC layer and the node table, brings membership up with
// QuintalInit and TryServerReady, and reads commands, one a line, from a
// FIFO; every command's output ends with the line "done <command>".
//
//   karvqnode -n NODELIST -i INSTALL_DIR [-f FIFO] [-t CLUSTERTYPE] [-c] [-s] [-v]
//             [-D DISK,...] [-T MS]
//
// -c core-quorum mode, -s single-node quorum, -v membership traces on
// standard output.  -D names the shared disks of a file system that this
// program stands in for: its node-failure recovery fences the failed nodes
// out of them, and "mount" runs a mount's fence step over them.  -T sets
// the two-node timer's pass interval.  Commands: dump | quorum ARG |
// activate (ActivateSingleNode) | mount | quit.
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrHooks.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/NodeDriver.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "pagemgr/StoragePool.h"
#include "quintal/DiskFence.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "quintal/TwoNode.h"
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"

// The daemon's ready sequence, as far as membership needs it here:
// receive on, the configuration manager installed, the ready word set.
static void ServerReady(NodeAddr manager)
{
  int32_t ccMgr = manager.value();
  vrcEnableReceive();
  theClusterCfg->changeMgr(ccMgr);
  SharedSegmentBase->ready = 1;
  printf("configuration manager %d\n", ccMgr);
  printf("%sd ready\n", "karv");
  fflush(stdout);
}

// The node table lives in the shared segment; this program maps a private
// one, as no host runs beside it.
static void privateSegment()
{
  static ContigStoragePoolAllocator alloc;
  constexpr long len = 32L << 20;
  void* range = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (range == MAP_FAILED) {
    perror("mmap");
    exit(2);
  }
  alloc.initContigPool((char*)range, len, 0);
  SharedSeg* seg = (SharedSeg*)calloc(1, sizeof(SharedSeg));
  new (&seg->unpinnedMallocPool) StoragePool();
  seg->unpinnedMallocPool.initPool(2, &alloc, 131072);
  SharedSegmentBase = seg;
}

// The shared disks of the file system this program stands in for.
static std::vector<std::string> sharedDisks;
static std::vector<DisklistEntry> sharedEntries;

static Disklist sharedList(int fence, int unfence)
{
  sharedEntries.clear();
  for (auto& d : sharedDisks)
    sharedEntries.push_back(DisklistEntry{d.c_str(), 3, 0});
  Disklist l{};
  l.nDisks = (int)sharedEntries.size();
  l.disks = sharedEntries.data();
  l.fenceList.NoNodes = fence;
  l.unfenceList.NoNodes = unfence;
  return l;
}

// The file system's part of recovery phase 1: the configuration manager's
// recovery, then the failed nodes fenced out of the shared disks.
static Errno recoverAndFence()
{
  Errno e = theClusterCfg->DoNodeFailureRecovery();
  if (!sharedDisks.empty()) {
    Disklist l = sharedList(FENCE_ALL_FAILED, 0);
    Errno f = FenceDisk(&l, nullptr, -1);
    printf("recovery: fence rc %d\n", f);
    fflush(stdout);
  }
  return e;
}

static bool singleAlone()
{
  gs_state s;
  int up = 0;
  return GetKarvState(&s, &up) == 0 && s.state == SINGLENODE && up == 1;
}

// A mount's fence step: a node alone that finds itself fenced out waits for
// its partner, then the disks are fenced and the live nodes let in.
static void mountFenceStep()
{
  Disklist l = sharedList(FENCE_ALL_FAILED, UNFENCE_ALL_UP);
  int fenced = 0;
  if (useSingleNodeQuorum && singleAlone() && QueryFence(&l, &fenced, nullptr, -1) == 0 && fenced > 0)
    waitForActiveState();
  Errno e = FenceDisk(&l, nullptr, -1);
  printf("mount: fence rc %d\n", e);
  fflush(stdout);
  if (e != 0 && useSingleNodeQuorum && singleAlone())
    diskFenceFailed();
}

static bool runCommand(const char* cmd, char* rest)
{
  if (!strcmp(cmd, "dump")) {
    dump_quintal();
    theClusterCfg->dump();
  } else if (!strcmp(cmd, "quorum")) {
    SetQuorum(-1, rest);
  } else if (!strcmp(cmd, "activate")) {
    FILE* old = setDumpStream(stdout);
    ActivateSingleNode();
    setDumpStream(old);
  } else if (!strcmp(cmd, "mount")) {
    std::thread(mountFenceStep).detach();   // it may wait for the partner
  } else {
    return false;
  }
  return true;
}

static int type = 3;

static bool option(int opt, const char* arg)
{
  switch (opt) {
    case 't': type = atoi(arg); break;
    case 'c': useCoreQuorum = 1; vrcSettings.useCoreQuorum = 1; break;
    case 's':
      useSingleNodeQuorum = 1;
      vrcSettings.useSingleNodeQuorum = 1;
      vrcSettings.programSingleNodeQuorum = &useSingleNodeQuorum;
      break;
    case 'v': quintalTraceStream = stdout; break;
    case 'T': twoNodeTimerPassMs = atoi(arg); break;
    case 'D': {
      std::string all = arg;
      for (size_t at = 0, end; at <= all.size(); at = end + 1) {
        end = std::min(all.find(',', at), all.size());
        sharedDisks.push_back(all.substr(at, end - at));
      }
      break;
    }
  }
  return true;
}

int main(int argc, char** argv)
{
  NodeDriver d{.usage = "usage: karvqnode -n NODELIST -i INSTALL_DIR [-f FIFO] [-t TYPE] [-c] [-s] [-v] [-D DISK,...] [-T MS]",
               .options = "n:i:f:t:csvD:T:", .option = option, .command = runCommand,
               .quit = zupts_term, .waitWithoutFifo = true};
  if (int rc = ndParseOptions(d, argc, argv))
    return rc;
  // The daemon's threads take SIGUSR1 (it wakes them and parks them at
  // shutdown); here it only interrupts a wait.
  struct sigaction sa{};
  sa.sa_handler = [](int) {};
  sigaction(SIGUSR1, &sa, nullptr);
  // The daemon blocks SIGPIPE in every thread: a callback answering after
  // the shutdown closed the group-service connection gets EPIPE, never
  // ends the program before its logged exit.
  signal(SIGPIPE, SIG_IGN);
  clusterType = vrcSettings.clusterType = type;
  useQuintal = type != 0;
  privateSegment();
  Errno e = ndStartRpc(false);
  if (e == E_OK)
    e = ClusterConfiguration::init();
  if (e != E_OK) {
    fprintf(stderr, "Could not initialize multinode control: %d\n", e);
    return 118;
  }
  // The manager's recovery phases, with this node's fencing in phase 1.
  sgMgrRegisterNodeFailureHooks();
  nodeFailureHooks.phase1 = recoverAndFence;
  // Before membership comes up: an approval that arrives while QuintalInit
  // still runs starts the ready sequence, which calls ServerReady once.
  setQuintalDaemonCalls({ServerReady, cfg_error});
  if (QuintalInit() != 0) {
    fprintf(stderr, "Could not initialize multinode control or Quintal\n");
    return 118;
  }
  TryServerReady();
  printf("karvqnode started: node %d number %d group-services number %d\n", myNodeAddr,
         MyNodeNumber, MyGSNumber);
  return ndCommandLoop(d);
}
