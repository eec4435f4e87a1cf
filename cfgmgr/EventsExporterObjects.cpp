// The cluster objects that a monitoring client asks for with "get": the
// configuration manager, this node's I/O counters, the managers, one file
// system's disks, mounts and state, the nodes with their health, the daemon
// group and the network shared disks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/EEWatchDog.h"
#include "cfgmgr/EventsExporterAnswer.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/mbperfmon/MBPerfMonTable.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "karvd/ConfigSettings.h"
#include "nsd/NsdInfo.h"
#include "quintal/GsStateFormat.h"
#include "quintal/Quintal.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

const char* me() { return NodeAddr::tostringx(NodeAddr(myNodeAddr)); }

void cfgmgrLine(EEAnswer& a)
{
  int32_t mgr = theClusterCfg != nullptr ? theClusterCfg->ccMgr : -1;
  // Without a configuration, or with no manager recorded in it, the provisional manager's address
  // is reported.
  if (mgr < 0)
    mgr = ProvisionalCCMgr();
  a.add("_config_ _name_ '%s' _addr_ %s _port_ %d\n", DaemonGroupName,
        NodeAddr::tostringx(NodeAddr(mgr)), eventsExporterTcpPort);
}

int64_t counter64(void* p) { return p != nullptr ? static_cast<PerfMonEntry*>(p)->value.i64 : 0; }
int32_t counter32(void* p) { return p != nullptr ? static_cast<PerfMonEntry*>(p)->value.i32 : 0; }

void nodeIOStatsLine(EEAnswer& a)
{
  GlobalFS* g = gblFS();
  // Stands in for the counter arrays when there is no GlobalFS; the null pointers read as 0, so
  // the line keeps all its fields.
  void* none[4] = {};
  void* const* b = g != nullptr ? g->byteCounterP : none;
  void* const* o = g != nullptr ? g->opCounterP : none;
  a.add("_nodeIOStats_ _node_ %s _bytesRead_ %lld _bytesWritten_ %lld _reads_ %d _writes_ %d "
        "_bytesCache_ %lld _statCacheHit_ %d _statCacheMiss_ %d\n",
        me(), (long long)counter64(b[0]), (long long)counter64(b[1]), counter32(o[0]),
        counter32(o[1]), (long long)counter64(b[2]), counter32(o[2]), counter32(o[3]));
}

// Only the configuration manager answers. The call below fills both arrays; the name strings it
// hands over are freed here one by one, the arrays with delete[].
void sgmgrsLines(EEAnswer& a)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr || !cc->isMgr()) {
    a.error("targetnode");
    return;
  }
  // Room for every record the configuration manager holds now, and some.
  int room = cc->sgiCount + 32;
  char** names = new (std::nothrow) char*[room];
  int32_t* mgrs = new (std::nothrow) int32_t[room];
  // Either allocation may be the one that failed; delete[] accepts null, so both are released
  // alike.
  if (names == nullptr || mgrs == nullptr) {
    delete[] names;
    delete[] mgrs;
    a.error("storage");
    return;
  }
  int n = 0;
  cc->get_all_sg_names(&n, names, mgrs);
  for (int i = 0; i < n; i++) {
    a.add("_sgmgr_ _fs_ '%s' _addr_ %s\n", names[i] ? names[i] : "",
          NodeAddr::tostringx(NodeAddr(mgrs[i])));
    std::free(names[i]);
  }
  // Tells a client that there are no managers to list, as opposed to an empty answer.
  if (n == 0)
    a.add("_sgmgr_ _none_\n");
  delete[] names;
  delete[] mgrs;
}

const char* nodeStatusWord(int s)
{
  static const char* const w[] = {"unk", "down", "up", "failed", "start"};
  return s >= 0 && s < 5 ? w[s] : "??";
}

// Copies what it needs from the configuration under nodeMutex, then adds the hung-thread
// information and formats without the mutex.
void nodeLine(EEAnswer& a, ClusterConfiguration* cc, int32_t node)
{
  cc->nodeMutex.acquire();
  NodeInfo* ni = cc->info(node);
  // The address serves as the index as long as it lies within 0 to highestAddr; otherwise the line
  // shows -1.
  int index = node >= 0 && node <= cc->highestAddr ? node : -1;
  // This variant takes no lock itself, so the call has to stay between acquire and release.
  int admin = cc->getPreferredAdminNodeNoMutex(node);
  // A node without a record reports status 0, "unk", and zero failures and panics.
  int status = ni != nullptr ? ni->status : 0;
  unsigned failures = ni != nullptr ? ni->failureCount : 0;
  unsigned panics = ni != nullptr ? ni->panicCount : 0;
  cc->nodeMutex.release();
  HungThreadInfo h;
  EEWatchDog::getHungThreadInfo(node, &h);
  long long wait = 0;
  char diag[256] = "none";
  // With no hung thread the wait stays 0, the diagnosis "none" and the node counts as healthy.
  if (h.nHung > 0) {
    HiResTime d = HiResTime::now() - h.waitStart;
    // In milliseconds: 2 seconds and 345678901 nanoseconds give 2345.
    wait = (long long)d.seconds * 1000 + d.nanoseconds / 1000000;
    char what[64] = "";
    if (h.hangType == htWaitMutex)
      std::snprintf(what, sizeof what, "mutex at 0x%llX", (unsigned long long)h.detail);
    else if (h.hangType == htWaitCond)
      std::snprintf(what, sizeof what, "condition variable at 0x%llX",
                    (unsigned long long)h.detail);
    else if (h.hangType == htAuxWait && h.msg[0] == '\0')
      std::snprintf(what, sizeof what, "other");
    std::snprintf(diag, sizeof diag, "%d hung thread(s); oldest waiting on %s%s", h.nHung, what,
                  h.msg);
  }
  a.add("_node_ _name_ '%s' _addr_ %s _index_ %d _admin_ '%s' _status_ '%s' _failures_ %u "
        "_panics_ %u _threadwait_ %lld _healthy_ '%s' _diagnosis_ '%s'\n",
        DaemonGroupName, NodeAddr::tostringx(NodeAddr(node)), index, admin ? "yes" : "no",
        nodeStatusWord(status), failures, panics, wait, h.nHung > 0 ? "no" : "yes", diag);
}

// Needs a configuration but, unlike sgmgrsLines, not the manager role.
void nodesLines(EEAnswer& a)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr) {
    a.error("targetnode");
    return;
  }
  // One element more than MAX_NODES, as this node is appended to the broadcast destinations.
  int32_t* dests = new (std::nothrow) int32_t[MAX_NODES + 1];
  if (dests == nullptr) {
    a.error("storage");
    return;
  }
  int n = 0;
  cc->getBcastDests(dests, &n);
  dests[n++] = myNodeAddr;
  for (int i = 0; i < n; i++)
    nodeLine(a, cc, dests[i]);
  delete[] dests;
}

const char* groupStateWord(int s)
{
  static const char* const w[] = {"Initial",          "Active",            "No Quorum", "Refresh",
                                  "Single Node Mode", "Local adapter down"};
  return s >= 0 && s < 6 ? w[s] : "??";
}

// Answers only on the configuration manager.
void familyLine(EEAnswer& a)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr || !cc->isMgr()) {
    a.error("targetnode");
    return;
  }
  // Zeroed first, so a field that the call leaves alone prints as 0; state 0 reads "Initial".
  gs_state s{};
  int up = 0;
  GetKarvState(&s, &up);
  a.add("_family_ _name_ '%s' _domain_ '%s' _nodes_ %d _groupstate_ '%s' _recgroup_ '%s' "
        "_quorum_ %d _version_ %d:%d\n",
        DaemonGroupName, cc->domainName != nullptr ? cc->domainName : "unknown",
        cc->nodesetCount, groupStateWord(s.state), RecoveryGroupName, s.quorum, s.my_version,
        s.compat_version);
}

// Reports the disk in name and then each further word of rest, all through the same line buffer,
// whose text is added before the next disk overwrites it.
void nsddiskLines(EEAnswer& a, const char* name, const char* rest)
{
  if (name == nullptr) {
    a.error("targetdisk");
    return;
  }
  char line[EE_LINE_MAX];
  eeNsdDiskInfoDump(line, name, sizeof line);
  a.addText(line);
  // strtok_r writes terminators into its input, so it works on a copy and the request text stays
  // intact. A null rest becomes an empty string and yields no words.
  char* words = ::strdup(rest != nullptr ? rest : "");
  if (words == nullptr) {
    a.failed = true;
    return;
  }
  char* save = nullptr;
  // Runs of blanks count as one separator: "d2  d3" gives two disks.
  for (char* w = strtok_r(words, " \t\n", &save); w != nullptr; w = strtok_r(nullptr, " \t\n", &save)) {
    eeNsdDiskInfoDump(line, w, sizeof line);
    a.addText(line);
  }
  std::free(words);
}

}  // namespace

void eeFsObject(EEAnswer& a, const char* name);

// Compares the object word with the names answered in this file and with "fs", and passes anything
// else to eePerfMonObject. Only "nsddisk" uses rest; a new object needs a branch ahead of that
// last one.
void eeGetObject(EEAnswer& a, const char* object, const char* name, const char* rest)
{
  if (object == nullptr)
    a.error("object");
  else if (std::strcmp(object, "cfgmgr") == 0)
    cfgmgrLine(a);
  else if (std::strcmp(object, "nodeIOStats") == 0)
    nodeIOStatsLine(a);
  else if (std::strcmp(object, "sgmgrs") == 0)
    sgmgrsLines(a);
  else if (std::strcmp(object, "fs") == 0)
    eeFsObject(a, name);
  else if (std::strcmp(object, "nodes") == 0)
    nodesLines(a);
  else if (std::strcmp(object, "family") == 0)
    familyLine(a);
  else if (std::strcmp(object, "nsddisk") == 0)
    nsddiskLines(a, name, rest);
  else if (!eePerfMonObject(a, object, name))
    a.error("object");
}
