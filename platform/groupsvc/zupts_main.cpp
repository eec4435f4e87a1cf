// zupts: the group service of one node.  Started before the daemon; serves
// the node's providers on a UNIX socket and meets the other nodes' services
// on TCP.
//
//   zupts [-c CLUSTERFILE] [-n NODE] [-p PORT] [-b HEARTBEAT_MS] [-t TIMEOUT_MS] [-l PHASE_LIMIT_S] [-s SOCKET]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/groupsvc/ZuPtsService.h"
#include "platform/groupsvc/zu_pt.h"

static void usage() {
  fprintf(stderr,
          "usage: zupts [-c CLUSTERFILE] [-n NODE] [-p PORT] [-b HEARTBEAT_MS] [-t TIMEOUT_MS] "
          "[-l PHASE_LIMIT_S] [-s SOCKET]\n");
  exit(2);
}

static int number(const char* s, int lo, int hi) {
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) usage();
  return int(v);
}

int main(int argc, char** argv) {
  zupt::ServiceConfig cfg;
  std::string clusterFile = "/var/karv/etc/zupts.nodes";
  const char* sock = getenv(ZU_PT_SOCKET_ENV);
  cfg.socketPath = sock && *sock ? sock : ZU_PT_SOCKET_DEFAULT;
  int node = 0;
  int opt;
  while ((opt = getopt(argc, argv, "c:n:p:b:t:l:s:")) != -1) {
    switch (opt) {
      case 'c': clusterFile = optarg; break;
      case 'n': node = number(optarg, 1, 65535); break;
      case 'p': cfg.port = uint16_t(number(optarg, 1, 65535)); break;
      case 'b': cfg.heartbeatMs = number(optarg, 10, 60000); break;
      case 't': cfg.timeoutMs = number(optarg, 20, 600000); break;
      case 'l': cfg.protocolLimitMs = int64_t(number(optarg, 0, 86400)) * 1000; break;
      case 's': cfg.socketPath = optarg; break;
      default: usage();
    }
  }
  if (optind != argc) usage();
  if (cfg.timeoutMs <= cfg.heartbeatMs) {
    fprintf(stderr, "zupts: the timeout must be longer than the heartbeat\n");
    return 2;
  }
  std::string err = zupt::readClusterFile(clusterFile, cfg);
  if (!err.empty()) {
    fprintf(stderr, "zupts: %s\n", err.c_str());
    return 1;
  }
  cfg.myNode = node ? uint16_t(node) : zupt::findLocalNode(cfg);
  if (!cfg.myNode) {
    fprintf(stderr, "zupts: no address of this node is in %s\n", clusterFile.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  zupt::Service svc(cfg);
  err = svc.open();
  if (!err.empty()) {
    fprintf(stderr, "zupts: %s\n", err.c_str());
    return 1;
  }
  svc.run();
  return 1;
}
