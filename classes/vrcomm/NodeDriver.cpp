// The command loop and common options of the per-node test programs.
#include "classes/vrcomm/NodeDriver.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "classes/vrcomm/VrcThreads.h"
#include "tasking/DebugOutput.h"
#include "tasking/linux/SigChildNotify.h"

// Drives a test program from its command line to its last command. Options go into vrcSettings or
// the NodeDriver, ndStartRpc brings up the RPC layer, and ndCommandLoop collects FIFO bytes into
// lines that runLine hands to the program's command callback. Exit code 2 stands for a bad option
// or a FIFO that can't be opened.
int ndParseOptions(NodeDriver& d, int argc, char** argv)
{
  int opt;
  while ((opt = getopt(argc, argv, d.options)) != -1) {
    switch (opt) {
      case 'n': vrcSettings.ClusterNodesFile = optarg; break;
      case 'f': d.fifo = optarg; break;
      case 'p': vrcSettings.vrcTcpPort = atoi(optarg); break;
      case 'i': vrcSettings.installDir = optarg; break;
      case '?':
      case ':':
        fprintf(stderr, "%s\n", d.usage);
        return 2;
      default:
        if (!d.option(opt, optarg))
          return 2;
    }
  }
  return 0;
}

Errno ndStartRpc(bool threadOutput)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SCN.classInit();
  setDumpStream(stdout);
  if (threadOutput)
    vrcThreadOutput = stdout;
  return vrcInitialize();
}

// %n also counts leading blanks, so the callback gets the rest with its separator: "send 3" gives
// cmd "send", used 4 and rest " 3".
static void runLine(const NodeDriver& d, char* line)
{
  char cmd[16] = "";
  int used = 0;
  sscanf(line, "%15s%n", cmd, &used);
  if (!strcmp(cmd, "quit")) {
    if (d.quit)
      d.quit();
    printf("done quit\n");
    // _exit flushes no stdio buffers, so it is done here.
    fflush(nullptr);
    _exit(0);
  }
  if (!d.command(cmd, line + used))
    printf("unknown command: %s\n", line);
  printf("done %s\n", cmd);
  fflush(stdout);
}

int ndCommandLoop(const NodeDriver& d)
{
  if (!d.fifo && d.waitWithoutFifo)
    for (;;)
      pause();
  // Opened for writing too, the FIFO has a writer as long as the loop runs, so read gives no end
  // of file between two senders.
  int fd = d.fifo ? open(d.fifo, O_RDWR) : -1;
  if (fd < 0) {
    perror(d.fifo ? d.fifo : "no FIFO");
    return 2;
  }
  // Plain reads: a thread blocked inside stdio would hold its stream's lock,
  // and a logged shutdown flushes every stream.
  char line[4096];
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
    runLine(d, line);
  }
  return 0;
}
