// ccnode: the RPC layer with the cluster configuration and its service, for
// tests between node namespaces until the daemon itself runs there.  It
// becomes ready with a configured primary configuration manager and runs
// commands read, one a line, from a FIFO; every command's output ends with
// "done <command>".
//
//   ccnode -n NODEFILE -f FIFO -P PRIMARY [-p PORT]
//
// Commands: query FS | fail NODE | recover NODE | changemgr NODE | dump | quit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CCTestSegment.h"
#include "cfgmgr/ClusterConfig.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "tasking/DebugOutput.h"

static void runCommand(char* line)
{
  char cmd[16] = "", arg[256] = "";
  sscanf(line, "%15s %255s", cmd, arg);
  ClusterConfiguration* cc = theClusterCfg;
  if (!strcmp(cmd, "query")) {
    int32_t mgr = -1;
    Errno e = querySGMgrByName(arg, 0, &mgr);
    printf("query %s: rc %d manager %s\n", arg, e, e ? "-" : NodeAddr::tostringx(NodeAddr(mgr)));
  } else if (!strcmp(cmd, "fail")) {
    cc->markNodeFailedAndAbortRPCs(atoi(arg));
    printf("phase 1: rc %d\n", cc->DoNodeFailureRecovery());
  } else if (!strcmp(cmd, "recover")) {
    cc->markNodeUpAndEnableRPCs(atoi(arg));
  } else if (!strcmp(cmd, "changemgr")) {
    printf("changeMgr: rc %d\n", cc->changeMgr(atoi(arg)));
  } else if (!strcmp(cmd, "dump")) {
    cc->dump();
  } else if (!strcmp(cmd, "quit")) {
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
  int opt;
  while ((opt = getopt(argc, argv, "n:f:p:P:")) != -1) {
    switch (opt) {
      case 'n': vrcSettings.ClusterNodesFile = optarg; break;
      case 'f': fifo = optarg; break;
      case 'p': vrcSettings.vrcTcpPort = atoi(optarg); break;
      case 'P':
        if (vrcPrimary.parse(optarg)) {
          fprintf(stderr, "bad primary %s\n", optarg);
          return 2;
        }
        break;
      default:
        fprintf(stderr, "usage: ccnode -n NODEFILE -f FIFO -P PRIMARY [-p PORT]\n");
        return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setDumpStream(stdout);
  vrcThreadOutput = stdout;
  clusterType = vrcSettings.clusterType = 1;
  useQuintal = 0;
  useCoreQuorum = 0;
  ccPrivateSegment();
  Errno err = vrcInitialize();
  if (!err)
    err = ClusterConfiguration::init();
  int32_t primary = ccPrimaryNodeAddr();
  if (!err && primary < 0)
    err = E_NOENT;
  if (!err)
    err = vrcEnableReceive();
  if (!err)
    err = theClusterCfg->changeMgr(primary);
  if (err) {
    fprintf(stderr, "Could not initialize config manager: %d\n", err);
    return 122;
  }
  char a[20];
  printf("ccnode ready: node %d address %s manager %d\n", myNodeAddr,
         IpAddr::tostring(llc_my_addr, a), theClusterCfg->ccMgr);
  int fd = fifo ? open(fifo, O_RDWR) : -1;
  if (fd < 0) {
    perror(fifo ? fifo : "no FIFO");
    return 2;
  }
  FILE* in = fdopen(fd, "r");
  char line[2048];
  while (fgets(line, sizeof line, in)) {
    line[strcspn(line, "\n")] = 0;
    runCommand(line);
  }
  return 0;
}
