// karvqnode: the daemon's membership layer in a small program of its own,
// for tests between node namespaces until the daemon itself runs there.
// It starts the RPC layer and the node table, brings membership up with
// QuintalInit and TryServerReady, and reads commands, one a line, from a
// FIFO; every command's output ends with the line "done <command>".
//
//   karvqnode -n NODELIST -i INSTALL_DIR [-f FIFO] [-t CLUSTERTYPE] [-c] [-s] [-v]
//
// -c core-quorum mode, -s single-node quorum, -v membership traces on
// standard output.  Commands: dump | quorum ARG | quit.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfig.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "pagemgr/StoragePool.h"
#include "quintal/Quintal.h"
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/SigChildNotify.h"

// The daemon's ready sequence, as far as membership needs it here:
// receive on, the configuration manager installed, the ready word set.
void ServerReady(NodeAddr manager)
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

static void runCommand(char* line)
{
  char cmd[16] = "";
  int used = 0;
  sscanf(line, "%15s%n", cmd, &used);
  char* rest = line + used;
  if (!strcmp(cmd, "dump")) {
    dump_quintal();
    theClusterCfg->dump();
  } else if (!strcmp(cmd, "quorum")) {
    SetQuorum(-1, rest);
  } else if (!strcmp(cmd, "quit")) {
    zupts_term();
    printf("done quit\n");
    fflush(nullptr);
    _exit(0);
  } else {
    printf("unknown command: %s\n", line);
  }
  printf("done %s\n", cmd);
  fflush(stdout);
}

int main(int argc, char** argv)
{
  const char* fifo = nullptr;
  int type = 3, opt;
  while ((opt = getopt(argc, argv, "n:i:f:t:csv")) != -1) {
    switch (opt) {
      case 'n': vrcSettings.ClusterNodesFile = optarg; break;
      case 'i': vrcSettings.installDir = optarg; break;
      case 'f': fifo = optarg; break;
      case 't': type = atoi(optarg); break;
      case 'c': useCoreQuorum = 1; vrcSettings.useCoreQuorum = 1; break;
      case 's': useSingleNodeQuorum = 1; vrcSettings.useSingleNodeQuorum = 1; break;
      case 'v': quintalTraceStream = stdout; break;
      default:
        fprintf(stderr, "usage: karvqnode -n NODELIST -i INSTALL_DIR [-f FIFO] [-t TYPE] [-c] [-s] [-v]\n");
        return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The daemon's threads take SIGUSR1 (it wakes them and parks them at
  // shutdown); here it only interrupts a wait.
  struct sigaction sa{};
  sa.sa_handler = [](int) {};
  sigaction(SIGUSR1, &sa, nullptr);
  clusterType = vrcSettings.clusterType = type;
  useQuintal = type != 0;
  SCN.classInit();
  setDumpStream(stdout);
  privateSegment();
  Errno e = vrcInitialize();
  if (e == E_OK)
    e = ClusterConfiguration::init();
  if (e != E_OK) {
    fprintf(stderr, "Could not initialize multinode control: %d\n", e);
    return 118;
  }
  if (QuintalInit() != 0) {
    fprintf(stderr, "Could not initialize multinode control or Quintal\n");
    return 118;
  }
  TryServerReady();
  printf("karvqnode started: node %d number %d group-services number %d\n", myNodeAddr,
         MyNodeNumber, MyGSNumber);
  if (!fifo)
    for (;;)
      pause();
  int fd = open(fifo, O_RDWR);
  if (fd < 0) {
    perror(fifo);
    return 2;
  }
  // Plain reads: a thread blocked inside stdio would hold its stream's lock,
  // and the logged shutdown flushes every stream.
  char line[512];
  int n = 0;
  char c;
  for (;;) {
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got != 1)
      break;
    if (c != '\n' && n < (int)sizeof line - 1) {
      line[n++] = c;
      continue;
    }
    line[n] = 0;
    n = 0;
    runCommand(line);
  }
  return 0;
}
