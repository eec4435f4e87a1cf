// vrcnode: a small daemon-like program for tests between node namespaces.
// It starts the RPC layer with the test service and runs commands that it
// reads, one a line, from a FIFO; every command's output ends with the line
// "done <command>".
//
//   vrcnode -n NODEFILE -f FIFO [-p PORT] [-t CONNECT_TIMEOUT] [-w WORKERS] [-s] [-e]
//           [-i INSTALL_DIR]
//
// Commands: send TYPE NODE TEXT | perf THREADS MSGS LEN NODE DESTS | dump |
// fail NODE | recover NODE | break NODE ERR | enable | quit.
// -s: single-node cluster; -e: receive is enabled only by "enable";
// -i: the installation directory (its bin/qxcommon rewrites the node list).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/TestSvc.h"
#include "classes/vrcomm/VrcSyncInterim.h"
#include "tasking/DebugOutput.h"
#include "tasking/linux/SigChildNotify.h"

static void runCommand(char* line)
{
  char cmd[16] = "";
  int a = 0, b = 0, c = 0, d = 0, e = 0, used = 0;
  sscanf(line, "%15s%n", cmd, &used);
  const char* rest = line + used;
  if (!strcmp(cmd, "send") && sscanf(rest, "%d %d %n", &a, &b, &used) >= 2) {
    testsvc_send(a, rest + used, b);
  } else if (!strcmp(cmd, "perf") && sscanf(rest, "%d %d %d %d %d", &a, &b, &c, &d, &e) == 5) {
    MeasureVRCPerf(a, b, c, d, e);
  } else if (!strcmp(cmd, "dump")) {
    vrcDump();
  } else if (!strcmp(cmd, "fail") && sscanf(rest, "%d", &a) == 1) {
    vrcNodeFailed(a);
  } else if (!strcmp(cmd, "recover") && sscanf(rest, "%d", &a) == 1) {
    vrcNodeRecovered(a);
  } else if (!strcmp(cmd, "break") && sscanf(rest, "%d %d", &a, &b) == 2) {
    llc_break_conn(a, b);
  } else if (!strcmp(cmd, "enable")) {
    vrcEnableReceive();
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
  bool enable = true;
  int opt;
  while ((opt = getopt(argc, argv, "n:f:p:t:w:sei:")) != -1) {
    switch (opt) {
      case 'n': vrcSettings.ClusterNodesFile = optarg; break;
      case 'f': fifo = optarg; break;
      case 'p': vrcSettings.vrcTcpPort = atoi(optarg); break;
      case 't': vrcSettings.connectTimeout = atoi(optarg); break;
      case 'w': vrcSettings.vrcWorkerPool = atoi(optarg); break;
      case 's': vrcSettings.clusterType = 0; break;
      case 'e': enable = false; break;
      case 'i': vrcSettings.installDir = optarg; break;
      default:
        fprintf(stderr, "usage: vrcnode -n NODEFILE -f FIFO [-p PORT] [-t SECS] [-w WORKERS] [-s] [-e] [-i DIR]\n");
        return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SCN.classInit();
  setDumpStream(stdout);
  vrcThreadOutput = stdout;
  Errno err = vrcInitialize();
  if (err) {
    fprintf(stderr, "vrcInitialize failed: %d\n", err);
    return 118;
  }
  if (enable)
    vrcEnableReceive();
  char a[20];
  printf("vrcnode ready: node %d address %s\n", myNodeAddr, IpAddr::tostring(llc_my_addr, a));
  if (!fifo)
    for (;;)
      pause();
  int fd = open(fifo, O_RDWR);
  if (fd < 0) {
    perror(fifo);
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
