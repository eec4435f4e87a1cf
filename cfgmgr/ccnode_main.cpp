// ccnode: the RPC layer with the cluster configuration and its service, for
// tests between node namespaces until the daemon itself runs there.  It
// becomes ready with a configured primary configuration manager and runs
// commands read, one a line, from a FIFO; every command's output ends with
// "done <command>".
//
//   ccnode -n NODEFILE -f FIFO -P PRIMARY [-p PORT]
//
// Commands: query FS | fail NODE | recover NODE | changemgr NODE | dump |
// lease (one round of the lease thread) | ping NODE | quit.  Disk leasing
// is on.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CCTestSegment.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/Pinger.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrTestService.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/NodeDriver.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "karvd/Startup.h"

// This program has no file systems.
Errno sgmInitService() { return sgmRegisterAcceptingService(); }

static bool runCommand(const char* cmd, char* rest)
{
  char arg[256] = "";
  sscanf(rest, "%255s", arg);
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
  } else if (!strcmp(cmd, "lease")) {
    static LeaseThreadState st;
    st.interval = leaseRenewalInterval(leaseDuration);
    const char* why = "";
    int delay = leaseRound(st, &why);
    printf("lease: goodToGo4IO %d delay %d '%s'\n", goodToGo4IO, delay, why);
  } else if (!strcmp(cmd, "ping")) {
    printf("ping %s: %d\n", arg, cc->pingNode(atoi(arg), HiResTime(1u, 0)));
  } else {
    return false;
  }
  return true;
}

static bool option(int, const char* arg)
{
  if (vrcPrimary.parse(arg)) {   // -P
    fprintf(stderr, "bad primary %s\n", arg);
    return false;
  }
  return true;
}

int main(int argc, char** argv)
{
  NodeDriver d{.usage = "usage: ccnode -n NODEFILE -f FIFO -P PRIMARY [-p PORT]", .options = "n:f:p:P:",
               .option = option, .command = runCommand};
  if (int rc = ndParseOptions(d, argc, argv))
    return rc;
  clusterType = vrcSettings.clusterType = 1;
  useQuintal = 0;
  useCoreQuorum = 0;
  ccPrivateSegment();
  Errno err = ndStartRpc(true);
  if (!err)
    err = ClusterConfiguration::init();
  int32_t primary = ccPrimaryNodeAddr();
  if (!err && primary < 0)
    err = E_NOENT;
  useDiskLease = 1;
  goodToGo4IO = 0;
  if (!err)
    pingerP = new Pinger(&err);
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
  return ndCommandLoop(d);
}
