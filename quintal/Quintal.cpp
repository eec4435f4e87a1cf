// The membership layer's start-up, ready decision and shutdown entry points
// (see Quintal.h).
#include "quintal/Quintal.h"

#include <cstdio>
#include <cstdlib>

#include "classes/basic/EnumNames.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "karvd/ServerReady.h"
#include "tasking/Cleanup.h"

// Prints the cluster settings and hands the configuration manager's address to ServerReady: this
// node's own for cluster type 0, otherwise that of the node-list entry matching vrcPrimary. With
// vrcPrimary unset, TryServerReady returns without declaring anything ready, and a vrcPrimary that
// names no usable node leads to exit code 122.
Errno QuintalInit()
{
  std::fprintf(stderr, "Cluster type: '%s'\n", cluster_typeToString(clusterType));
  if (useSingleNodeQuorum)
    std::fputs("Two-node nodeset: useSingleNodeQuorum yes.\n", stderr);
  return E_OK;
}

void zupts_term() {}

void do_twoNode_cleanup() {}

void TryServerReady()
{
  if (clusterType == 0) {
    putenv(const_cast<char*>("QXMODE=single"));
    ServerReady(NodeAddr(myNodeAddr < 0 ? 0 : myNodeAddr));
    return;
  }
  if (vrcPrimary == IpAddrNone || vrcPrimary == IpAddr{})
    return;   // the membership protocol names the manager later
  int i = llc_nodelist.find(vrcPrimary);
  // An entry flagged IPF_OUTSIDER is treated like a missing one, so a listed outsider cannot
  // become the manager.
  if (i < 0 || (llc_nodelist.entries[i].flags & IPF_OUTSIDER)) {
    char a[20];
    std::fprintf(stderr, "Configuration manager node %s not found in %s\n",
                 IpAddr::tostring(vrcPrimary, a), ClusterNodesFile);
    cfg_error("vrcPrimary", 0);
    CleanupState("Could not initialize config manager");
    DaemonShuttingDown = 1;
    linux_exit(122);
  }
  ServerReady(NodeAddr(llc_nodelist.entries[i].node));
}
