// The cluster configuration object and its node table: construction in the
// shared segment, the table built from the node list and the preferences
// file, and the lookups between node addresses, node numbers and
// group-services numbers.  The RPC layer reaches the table through the
// ClusterConfiguration_* calls at the end, which init installs as the RPC
// layer's node table.
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ClusterConfigCalls.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "quintal/QuintalCalls.h"
#include "tasking/SharedSeg.h"
#include "dm/Dm.h"

void ccInstallNodeDirectory();
void ccInstallNodeTable();
void ccInstallMembershipCalls();

ClusterConfiguration::ClusterConfiguration(Errno& err)
{
  leaseMapResetTime = HiResTime::now();
  err = init_nodes();
  if (err == E_OK)
    err = init_cc_comm();
}

ClusterConfiguration::~ClusterConfiguration()
{
  for (int i = 0; i < MAX_NODES; i++) {
    if (nodeTable[i]) {
      free(nodeTable[i]->hostName);
      nodeTable[i]->~NodeInfo();
      ccFree(nodeTable[i]);
    }
  }
  ccFree(id2NodeInfoPP);
  while (sgiListP) {
    SGInfo* s = sgiListP;
    sgiListP = s->next;
    s->~SGInfo();
    ccFree(s);
  }
  ccFree(nodeLeaseMap);
}

Errno ClusterConfiguration::init()
{
  ASSERT(theClusterCfg == nullptr);
  Errno err = E_OK;
  void* p = ccAlloc(sizeof(ClusterConfiguration), "ClusterConfiguration", &err);
  if (p == nullptr)
    return err != E_OK ? err : E_NOMEM;   // start-up reports it (120)
  ClusterConfiguration* cc = new (p) ClusterConfiguration(err);
  if (err) {
    cc->~ClusterConfiguration();
    ccFree(p);
    return err;
  }
  theClusterCfg = cc;
  ccInstallNodeTable();
  ccInstallMembershipCalls();
  quorumLossHandlerP = ::HandleQuorumLoss;
  diskLeaseRegisterHooks();
  if (SharedSegmentBase)
    SharedSegmentBase->clusterConfigP = cc;
  cc->setnodeid();
  ccInstallNodeDirectory();
  return E_OK;
}

void ClusterConfiguration::term()
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr)
    return;
  vrcNodeTableP = &vrcNoNodeTable;
  clusterCfgCallsP = nullptr;
  theClusterCfg = nullptr;
  NodeDirectoryP = nullptr;
  if (SharedSegmentBase)
    SharedSegmentBase->clusterConfigP = nullptr;
  cc->~ClusterConfiguration();
  ccFree(cc);
}

static NodeInfo* newNodeInfo(IpAddr a, NodeInfo::NodeStatus s, uint16_t n)
{
  void* p = ccAlloc(sizeof(NodeInfo), "NodeInfo");
  ASSERT(p != nullptr);
  return new (p) NodeInfo(a, s, n);
}

Errno ClusterConfiguration::init_nodes()
{
  if (clusterType == 0) {
    NodeInfo* ni = newNodeInfo(llc_my_addr, NodeInfo::up, 0);
    ni->preferred = 1;
    ni->nodeNumber = ni->gsNumber = 1;
    ni->hostName = strdup("localhost");
    nodeCount = nodesetCount = coreCount = 1;
    nodeTable[0] = ni;
    id2NodeInfoPP = (NodeInfo**)ccAlloc(sizeof(NodeInfo*), "NodeInfo");
    ASSERT(id2NodeInfoPP != nullptr);
    id2NodeInfoPP[0] = ni;
    return E_OK;
  }
  ASSERT(llc_nodelist.count >= 1);
  if (llc_nodelist.count > MAX_NODES)
    return E_TOO_MANY_NODES;
  // With group services the node table comes from the system repository,
  // which this daemon does not read yet; the node list stands for it.
  return refresh_nodeInfo();
}

void ClusterConfiguration::addNodeInfo(int i)
{
  const IpEntry& e = llc_nodelist.entries[i];
  NodeInfo::NodeStatus s = useQuintal ? NodeInfo::down
                           : e.addr == llc_my_addr ? NodeInfo::up : NodeInfo::unknown;
  NodeInfo* ni = newNodeInfo(e.addr, s, (uint16_t)e.node);
  ni->outsider = (e.flags & IPF_OUTSIDER) != 0;
  ni->quorumNode = (e.flags & IPF_QUORUM) || (llc_quorumFlagCount == 0 && !ni->outsider);
  if (ni->quorumNode && e.addr == llc_my_addr)
    IamAQuorumNode = 1;
  if (e.node > highestAddr)
    highestAddr = (uint16_t)e.node;
  ni->nodeNumber = ni->gsNumber = e.node + 1;
  char host[NI_MAXHOST];
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  memcpy(&sa.sin_addr, e.addr.b, 4);
  if (getnameinfo((struct sockaddr*)&sa, sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    ni->hostName = strdup(host);
  else {
    snprintf(host, sizeof host, "UnknownHost%d", ni->nodeNumber);
    ni->hostName = strdup(host);
  }
  nodeTable[nodeCount++] = ni;
  if (id2NodeInfoPP)
    id2NodeInfoPP[e.node] = ni;
  if (!ni->outsider)
    nodesetCount++;
}

static bool hasInfo(ClusterConfiguration* cc, int16_t node)
{
  for (int i = 0; i < cc->nodeCount; i++)
    if (cc->nodeTable[i]->nodeAddr == (uint16_t)node)
      return true;
  return false;
}

Errno ClusterConfiguration::refresh_nodeInfo()
{
  ASSERT(clusterType != 0);
  nodeMutex.acquire();
  if (llc_nodelist.count > MAX_NODES) {
    nodeMutex.release();
    return E_TOO_MANY_NODES;
  }
  if (useCoreQuorum == -1)
    useCoreQuorum = llc_quorumFlagCount > 0 ? 1 : 0;
  int oldCount = nodeCount;
  for (int i = 0; i < llc_nodelist.count; i++)
    if (!hasInfo(this, llc_nodelist.entries[i].node))
      addNodeInfo(i);
  if (id2NodeInfoPP == nullptr) {
    id2NodeInfoPP = (NodeInfo**)ccAlloc(MAX_NODES * sizeof(NodeInfo*), "NodeInfo");
    ASSERT(id2NodeInfoPP != nullptr);
    memset(id2NodeInfoPP, 0, MAX_NODES * sizeof(NodeInfo*));
    for (int i = 0; i < nodeCount; i++)
      id2NodeInfoPP[nodeTable[i]->nodeAddr] = nodeTable[i];
    snprintf(ClusterPrefsFile, sizeof ClusterPrefsFile, "%s/%s", ConfigDirP,
             "cluster.preferences");
  }
  readPreferences();
  if (useCoreQuorum == 1 && llc_quorumFlagCount == 0) {
    for (int i = 0; i < nodeCount; i++) {
      NodeInfo* ni = nodeTable[i];
      ni->quorumNode = ni->preferred;
      if (ni->addr == llc_my_addr)
        IamAQuorumNode = ni->preferred;
    }
  }
  coreCount = 0;
  for (int i = 0; i < nodeCount; i++)
    if (nodeTable[i]->quorumNode && !Add_nodelist.has(nodeTable[i]->nodeAddr))
      coreCount++;
  // The lease map belongs to the disk leases; it only follows the count here.
  if (useDiskLease == 1 && ccMgr == myNodeAddr && nodeCount != oldCount && nodeLeaseMap == nullptr) {
    nodeLeaseMap = (uint8_t*)ccAlloc(MAX_NODES / 8, "nodeLeaseMap");
    if (nodeLeaseMap)
      memset(nodeLeaseMap, 0, MAX_NODES / 8);
  }
  nodeMutex.release();
  return E_OK;
}

void ClusterConfiguration::readPreferences()
{
  for (int i = 0; i < nodeCount; i++)
    nodeTable[i]->preferred = 0;
  FILE* f = fopen(ClusterPrefsFile, "r");
  if (f == nullptr)
    return;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    char word[129];
    if (sscanf(line, "%128s", word) != 1)
      continue;
    IpAddr a;
    if (a.parse(word) != E_OK) {
      fprintf(stderr, CatGets(1, 80, "Host '%s' in %s is not valid.\n"), word, ClusterPrefsFile);
      continue;
    }
    int k = llc_nodelist.find(a);
    if (k < 0)
      continue;
    NodeInfo* ni = info(llc_nodelist.entries[k].node);
    if (ni && !ni->outsider)
      ni->preferred = 1;
  }
  fclose(f);
}

void ClusterConfiguration::setnodeid()
{
  ownAddr = (myNodeAddr < 0 || myNodeAddr > highestAddr) ? 0xFFFF : (uint16_t)myNodeAddr;
  if (SharedSegmentBase)
    SharedSegmentBase->nodeId = ownAddr;
}

void ClusterConfiguration::SetNodeStatus(int nodeNo, NodeInfo::NodeStatus s)
{
  nodeMutex.acquire();
  NodeInfo* found = nullptr;
  for (int i = 0; i < nodeCount && !found; i++)
    if (nodeTable[i]->nodeNumber == nodeNo)
      found = nodeTable[i];
  ASSERT(found != nullptr);
  found->status = s;
  int32_t node = found->nodeAddr;
  nodeMutex.release();
  SetDMDownStatus(node, s);
}

// Data management is not part of this daemon yet: no sessions, no
// registrations, nothing to recover.
void ClusterConfiguration::SetDMDownStatus(int32_t node, NodeInfo::NodeStatus s)
{
  if (s == NodeInfo::down || s == NodeInfo::failed)
    dmNodeFailed(node);
}

void ClusterConfiguration::NodePanickedSG(int32_t node)
{
  nodeMutex.acquire();
  if (NodeInfo* ni = info(node))
    ni->panicCount++;
  nodeMutex.release();
}

uint32_t ClusterConfiguration::getNodeFailureCount(int32_t n) const
{
  NodeInfo* ni = info(n);
  return ni ? ni->failureCount : 0;
}

HiResTime ClusterConfiguration::getNodeFailureTime(int32_t n) const
{
  NodeInfo* ni = info(n);
  return ni ? ni->failureTime : realNever;
}

int ClusterConfiguration::hasFailed(int32_t n, uint32_t count) const
{
  NodeInfo* ni = info(n);
  if (ni == nullptr)
    return 1;
  return ni->status == NodeInfo::down || ni->status == NodeInfo::failed ||
         ni->failureCount != count;
}

uint32_t ClusterConfiguration::getNodeSGPanicCount(int32_t n) const
{
  NodeInfo* ni = info(n);
  return ni ? ni->panicCount : 0;
}

Errno ClusterConfiguration::getGSNumber(int32_t n, int* out) const
{
  NodeInfo* ni = info(n);
  *out = ni ? ni->gsNumber : -1;
  return *out == -1 ? E_NOENT : E_OK;
}

static void nodeNotInCluster(const char* what)
{
  fprintf(stderr, CatGets(1, 204, "Node '%s' not in system partition.\n"), what);
}

Errno ClusterConfiguration::getNodeNo(int32_t n, int* out, unsigned msg) const
{
  NodeInfo* ni = info(n);
  *out = ni ? ni->nodeNumber : -1;
  if (*out != -1)
    return E_OK;
  if (msg)
    nodeNotInCluster(NodeAddr::tostringx(NodeAddr(n)));
  return E_NOENT;
}

Errno ClusterConfiguration::getNodeAddr(int nodeNo, int32_t* out, unsigned msg)
{
  *out = -1;
  if (nodeNo < 0)
    return E_INVAL;
  nodeMutex.acquire();
  for (int i = 0; i < nodeCount; i++)
    if (nodeTable[i]->nodeNumber == nodeNo)
      *out = nodeTable[i]->nodeAddr;
  nodeMutex.release();
  if (*out != -1)
    return E_OK;
  if (msg) {
    char t[16];
    snprintf(t, sizeof t, "%d", nodeNo);
    nodeNotInCluster(t);
  }
  return E_NOENT;
}

Errno ClusterConfiguration::getNodeByGSNumber(int gs, int32_t* out, int* nodeNo)
{
  *out = -1;
  *nodeNo = -1;
  if (gs < 0)
    return E_INVAL;
  nodeMutex.acquire();
  for (int i = 0; i < nodeCount; i++)
    if (nodeTable[i]->gsNumber == gs) {
      *out = nodeTable[i]->nodeAddr;
      *nodeNo = nodeTable[i]->nodeNumber;
    }
  nodeMutex.release();
  return *out == -1 ? E_NOENT : E_OK;
}

int ClusterConfiguration::getPreferredAdminNode(int32_t n)
{
  nodeMutex.acquire();
  int r = getPreferredAdminNodeNoMutex(n);
  nodeMutex.release();
  return r;
}

int ClusterConfiguration::getPreferredAdminNodeNoMutex(int32_t n) const
{
  NodeInfo* ni = info(n);
  return ni ? ni->preferred : 0;
}

char* ClusterConfiguration::getNodeString(int32_t n, char* buf) const
{
  NodeInfo* ni = info(n);
  char num[24];
  if (ni == nullptr || ni->nodeNumber == -1)
    NodeAddr(n).tostring(num);
  else
    snprintf(num, sizeof num, "%d", ni->nodeNumber);
  if (ni && ni->hostName)
    snprintf(buf, 64, "%s (%s)", num, ni->hostName);
  else
    snprintf(buf, 64, "%s", num);
  return buf;
}

Errno ClusterConfiguration::parseNodeAddr(const char* text, int32_t* out, int fd)
{
  int nodeNo;
  char rest[2];
  Errno e;
  if (sscanf(text, "%d %1s", &nodeNo, rest) == 1)
    e = getNodeAddr(nodeNo, out, 0);
  else {
    IpAddr a;
    e = a.parse(text);
    if (e == E_OK) {
      int k = llc_nodelist.find(a);
      if (k >= 0)
        *out = llc_nodelist.entries[k].node;
      else
        e = E_NOENT;
    }
  }
  if (e && fd != -1) {
    if (e == E_INVAL)
      eprintf(fd, 1, 224, "Node name or number '%s' is not valid.\n", text);
    else
      eprintf(fd, 1, 204, "Node '%s' not in system partition.\n", text);
  }
  return e;
}

bool ClusterConfiguration::isMgr() const { return ccMgr != -1 && ccMgr == myNodeAddr; }

// What the RPC layer and the node-address printing ask of the table.
int32_t ClusterConfiguration_getNodeStatus(int32_t n)
{
  return theClusterCfg ? theClusterCfg->getNodeStatus(n) : NodeStatusValues::nsUnknown;
}
uint32_t ClusterConfiguration_getNodeFailureCount(int32_t n)
{
  return theClusterCfg ? theClusterCfg->getNodeFailureCount(n) : 0;
}
bool ClusterConfiguration_hasFailed(int32_t n, uint32_t c)
{
  return theClusterCfg ? theClusterCfg->hasFailed(n, c) != 0 : false;
}
const char* ClusterConfiguration_getNodeName(int32_t n)
{
  return theClusterCfg ? theClusterCfg->getNodeName(n) : nullptr;
}
int ClusterConfiguration_getBcastDests(int32_t* dests, int max)
{
  if (theClusterCfg == nullptr)
    return 0;
  int32_t all[MAX_NODES + 1];
  int n = 0;
  theClusterCfg->getBcastDests(all, &n);
  if (n > max)
    n = max;
  memcpy(dests, all, n * sizeof(int32_t));
  return n;
}
int ClusterConfiguration_nodeCount() { return theClusterCfg ? theClusterCfg->nodeCount : 0; }
static const VrcNodeTable ccNodeTable = {.nodeStatus = ClusterConfiguration_getNodeStatus,
                                         .failureCount = ClusterConfiguration_getNodeFailureCount,
                                         .hasFailed = ClusterConfiguration_hasFailed,
                                         .nodeName = ClusterConfiguration_getNodeName,
                                         .bcastDests = ClusterConfiguration_getBcastDests,
                                         .nodeCount = ClusterConfiguration_nodeCount,
                                         .connectionBroke = ClusterConfiguration_ConnectionBroke,
                                         .checkLeaseLoss = ClusterConfiguration_checkLeaseLoss};
void ccInstallNodeTable() { vrcNodeTableP = &ccNodeTable; }

// Node-address printing and parsing through the node table.
static int32_t dirHighest() { return theClusterCfg ? theClusterCfg->highestAddr : -1; }
static bool dirAddr(int32_t n, IpAddr* a)
{
  NodeInfo* ni = theClusterCfg ? theClusterCfg->info(n) : nullptr;
  if (ni)
    *a = ni->addr;
  return ni != nullptr;
}
static bool dirFind(const IpAddr& a, int16_t* n)
{
  int k = llc_nodelist.find(a);
  if (k >= 0)
    *n = llc_nodelist.entries[k].node;
  return k >= 0;
}
static const NodeDirectory ccDirectory = {dirHighest, dirAddr, dirFind, nullptr};
void ccInstallNodeDirectory() { NodeDirectoryP = &ccDirectory; }

// The node address of the configured primary configuration manager: its
// line in the node list (not its node number, which is one more without
// group services).  -1 when none is configured or it is not listed.
int32_t ccPrimaryNodeAddr()
{
  if (vrcPrimary == IpAddrNone)
    return -1;
  int k = llc_nodelist.find(vrcPrimary);
  return k < 0 ? -1 : llc_nodelist.entries[k].node;
}
