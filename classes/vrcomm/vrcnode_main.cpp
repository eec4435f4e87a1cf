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

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/NodeDriver.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/TestSvc.h"
#include "classes/vrcomm/VrcThreads.h"

static bool enable = true;

static bool runCommand(const char* cmd, char* rest)
{
  int a = 0, b = 0, c = 0, d = 0, e = 0, used = 0;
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
  } else {
    return false;
  }
  return true;
}

static bool option(int opt, const char* arg)
{
  switch (opt) {
    case 't': vrcSettings.connectTimeout = atoi(arg); break;
    case 'w': vrcSettings.vrcWorkerPool = atoi(arg); break;
    case 's': vrcSettings.clusterType = 0; break;
    case 'e': enable = false; break;
  }
  return true;
}

int main(int argc, char** argv)
{
  NodeDriver d{.usage = "usage: vrcnode -n NODEFILE -f FIFO [-p PORT] [-t SECS] [-w WORKERS] [-s] [-e] [-i DIR]",
               .options = "n:f:p:t:w:sei:", .option = option, .command = runCommand, .waitWithoutFifo = true};
  if (int rc = ndParseOptions(d, argc, argv))
    return rc;
  Errno err = ndStartRpc(true);
  if (err) {
    fprintf(stderr, "vrcInitialize failed: %d\n", err);
    return 118;
  }
  if (enable)
    vrcEnableReceive();
  char a[20];
  printf("vrcnode ready: node %d address %s\n", myNodeAddr, IpAddr::tostring(llc_my_addr, a));
  return ndCommandLoop(d);
}
