// The cluster dump: the node table, the configuration manager and, on the
// manager, its file-system manager records.
#include <ctime>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "quintal/Quintal.h"
#include "tasking/DebugOutput.h"

// Prints a node's view of the cluster as text through dprintf. ClusterConfiguration::dump drives
// it: counts first, then one row per node from NodeInfo::dump, then the manager, quorum and lease
// state, and last the SGInfo records when this node is the configuration manager. The code reads
// the shared tables and changes no field. Numeric states become words through small local tables
// whose order has to match the numbering of the states.
const char* NodeInfo::statusName(int32_t s)
{
  static const char* const names[] = {"unk", "down", "up", "failed", "start"};
  return s >= 0 && s <= 4 ? names[s] : "?";
}

// buf must hold at least the 26 bytes that ctime_r writes. The newline ctime_r appends is cut off
// so that the time can stand inside a line, and buf is returned so that the call can be a dprintf
// argument.
static const char* ctimeOf(const HiResTime& t, char* buf)
{
  time_t s = t.seconds;
  ctime_r(&s, buf);
  buf[strcspn(buf, "\n")] = 0;
  return buf;
}

void NodeInfo::dump() const
{
  static const char* const trans[] = {"--", "jw", "lw"};
  static const char* const member[] = {"-", "j", "J", "l"};
  char ip[16], ping[32] = "", when[64] = "";
  IpAddr::tostring(addr, ip);
  // With 2 pings missed of 5 sent this gives "ping:2/5 ", missed count first; with both at 0 the
  // column stays empty.
  if (pingsSent || pingsMissed)
    snprintf(ping, sizeof ping, "ping:%d/%d ", pingsMissed, pingsSent);
  // One column serves two times: a recorded failure hides the lease time, and the lease time shows
  // only with disk leasing on. If neither applies, when stays empty.
  if (failureTime != realNever)
    ctimeOf(failureTime, when);
  else if (useDiskLease == 1 && leaseTime != realNever)
    ctimeOf(leaseTime, when);
  // The widths match the heading lines in ClusterConfiguration::dump, so change both together.
  // Longer host names are cut to 14 characters, and an out-of-range gpnTrans or gpnStatus prints
  // as entry 0.
  dprintf("%4d %4d %4d %-14.14s %-14s %c%c %2s %1s %6s %3d/%-3d %3d %s%s\n", nodeAddr, nodeNumber,
          gsNumber, hostName ? hostName : "", ip, quorumNode ? 'q' : ' ', preferred ? 'm' : ' ',
          trans[gpnTrans >= 0 && gpnTrans <= 2 ? gpnTrans : 0],
          member[gpnStatus >= 0 && gpnStatus <= 3 ? gpnStatus : 0], statusName(status),
          failureCount, panicCount, managedSGs, ping, when);
}

void SGInfo::dump() const
{
  char id[32], t[64];
  uid.asString(id, sizeof id);
  // sgMgr holds either a node address or one of two marker values, so the markers are tested
  // before it is converted to an address.
  const char* mgr = sgMgr == NONE_APPOINTED ? "not appointed"
                    : sgMgr == MGR_FAILED   ? "failed"
                                            : NodeAddr::tostringx(NodeAddr(sgMgr));
  dprintf("  \"%s\"  id %s  cond 0x%lX  sgiHold %d  SG mgr %s\n", name, id,
          (unsigned long)&accessCond, sgiHold, mgr);
  const char* done = recoveryDone ? "true" : "false";
  if (sgMgr == NONE_APPOINTED)
    dprintf("  None appointed; done recovery=%s\n", done);
  else if (sgMgr == MGR_FAILED)
    dprintf("  failed at %s\n", ctimeOf(failureTime, t));
  else
    dprintf("  Appointed at %s; done recovery=%s\n", ctimeOf(appointTime, t), done);
  // Target -1 prints as "(any)" and -3 as "(none)"; other values are taken as node addresses.
  if (migrationPending()) {
    static const char* const st[] = {"", "wait for resign", "appointment", "complete"};
    dprintf("  Pending migrate: %s, target node %s\n", st[migrateState],
            migrateTarget == -1   ? "(any)"
            : migrateTarget == -3 ? "(none)"
                                  : NodeAddr::tostringx(NodeAddr(migrateTarget)));
  }
  if (exAccess)
    dprintf("  Exclusive access held by 0x%lX\n", (unsigned long)exHolderP);
  dprintf("  sgStats: tmSpace %lld freeSpace %lld tmRequests %d cpuUsage %d totalTmRequests %d\n",
          (long long)stats.tmSpace, (long long)stats.freeSpace, stats.tmRequests, stats.cpuUsage,
          stats.totalTmRequests);
}

// Zero takes the plural, as in "0 nodes".
static const char* plural(int n) { return n == 1 ? "" : "s"; }

void ClusterConfiguration::dump()
{
  static const char* const types[] = {"single node", "multi node"};
  dprintf("Cluster Configuration: Type: '%s'\n", types[clusterType == 0 ? 0 : 1]);
  if (domainName)
    dprintf("Domain %s\n", domainName);
  dprintf("  %d node%s in the cluster\n", nodeCount, plural(nodeCount));
  dprintf("  %d node%s in this nodeset\n", nodesetCount, plural(nodesetCount));
  if (useCoreQuorum == 1)
    dprintf("  %d core node%s in this nodeset\n", coreCount, plural(coreCount));
  // Differing counts mean that some nodes belong to other nodesets; only then are the two headings
  // and the second pass over nodeTable needed.
  bool outsiders = nodesetCount != nodeCount;
  if (outsiders)
    dprintf("\nNodes in this nodeset:\n");
  dprintf("     node   GS                adapter     admin --status--- fails   SGs \n");
  dprintf(" idx   no   no host name      ip address   func tr p    rpc panics mngd lease/failure time\n");
  dprintf("---- ---- ---- -------------- -------------- -- -- - ------ ------- ---- ------------------\n");
  for (int i = 0; i < nodeCount; i++)
    if (!nodeTable[i]->outsider)
      nodeTable[i]->dump();
  if (outsiders) {
    dprintf("\nNodes in other nodesets:\n");
    for (int i = 0; i < nodeCount; i++)
      if (nodeTable[i]->outsider)
        nodeTable[i]->dump();
  }
  if (ccMgr == -1)
    dprintf("No configuration manager; pendingOps %d\n", pendingOps);
  else
    dprintf("Cluster configuration manager is %s (%s node); pendingOps %d\n",
            NodeAddr::tostringx(NodeAddr(ccMgr)), isMgr() ? "this" : "other", pendingOps);
  dump_quintal();
  if (useCoreQuorum == 1) {
    static const char* const gpdNames[] = {"gpdNoQuorum", "gpdIdle", "gpdNull", "gpdJoin",
                                           "gpdLeave"};
    dprintf("GroupProtocolDriverStatus %s phase %d\n",
            gpdStatus >= 0 && gpdStatus <= gpdLeave ? gpdNames[gpdStatus] : "??", gpdPhase);
  }
  dumpDiskLeaseState(this);
  dprintf("ccMevrolaExport %s\n", ccMevrolaExport ? "yes" : "no");
  if (isMgr()) {
    dprintf("\nAssigned stripe group managers:\n");
    if (sgiListP == nullptr)
      dprintf("  (none)\n");
    for (SGInfo* s = sgiListP; s; s = s->next)
      s->dump();
  }
}
