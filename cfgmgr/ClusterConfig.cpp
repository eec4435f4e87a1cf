// The cluster configuration object in the shared segment (see the header).
#include "cfgmgr/ClusterConfig.h"

#include <cstring>

#include "cfgmgr/ClusterConfigInterim.h"
#include "logger/Assert.h"
#include "tasking/SharedSeg.h"

namespace {

StoragePool* pool() { return &SharedSegmentBase->unpinnedMallocPool; }

// Gives -1 both before the configuration exists and while its table is still empty, as init()
// starts the field at -1.
int32_t highestNode()
{
  ClusterConfiguration* cc = ClusterConfiguration::get();
  return cc ? cc->highestNode : -1;
}

bool nodeIpAddr(int32_t node, IpAddr* addr)
{
  ClusterConfiguration* cc = ClusterConfiguration::get();
  if (cc == nullptr || node < 0 || node >= MaxClusterNodes || cc->nodeTable[node] == nullptr)
    return false;
  *addr = cc->nodeTable[node]->addr;
  return true;
}

// Linear scan up to highestNode, skipping gaps in the table. If two entries share an address, the
// lowest number wins; when nothing matches, *node is left as it was.
bool nodeListFind(const IpAddr& addr, int16_t* node)
{
  ClusterConfiguration* cc = ClusterConfiguration::get();
  for (int i = 0; cc != nullptr && i <= cc->highestNode; i++)
    if (cc->nodeTable[i] != nullptr && cc->nodeTable[i]->addr == addr) {
      *node = (int16_t)i;
      return true;
    }
  return false;
}

const NodeDirectory clusterDirectory = {highestNode, nodeIpAddr, nodeListFind};

}  // namespace

ClusterConfiguration* ClusterConfiguration::get()
{
  return SharedSegmentBase ? SharedSegmentBase->clusterConfigP : nullptr;
}

Errno ClusterConfiguration::init()
{
  // Needs the shared segment in place and no configuration yet; a second init() is valid only
  // after term().
  ASSERT(SharedSegmentBase != nullptr && SharedSegmentBase->clusterConfigP == nullptr);
  Errno err = E_OK;
  void* p = pool()->shAlloc(sizeof(ClusterConfiguration), 3, muGeneral, &err,
                            "ClusterConfiguration");
  if (p == nullptr)
    return err != E_OK ? err : E_NOMEM;
  auto* cc = static_cast<ClusterConfiguration*>(p);
  // Zeroing leaves every nodeTable slot null, which setNode() and term() take to mean no entry.
  // The numbers below need -1 instead, because 0 is a valid node.
  std::memset(static_cast<void*>(cc), 0, sizeof *cc);
  cc->highestNode = -1;
  cc->thisNode = -1;
  cc->managerNode = -1;
  SharedSegmentBase->clusterConfigP = cc;
  NodeDirectoryP = &clusterDirectory;
  return E_OK;
}

void ClusterConfiguration::term()
{
  ClusterConfiguration* cc = get();
  if (cc == nullptr)
    return;
  // Withdrawn only if it is still ours, so a directory installed since by other code stays.
  if (NodeDirectoryP == &clusterDirectory)
    NodeDirectoryP = nullptr;
  for (NodeInfo* n : cc->nodeTable)
    if (n != nullptr)
      pool()->shFree(n, muGeneral);
  // Cleared before the free, so that get() yields null and not a freed address.
  SharedSegmentBase->clusterConfigP = nullptr;
  pool()->shFree(cc, muGeneral);
}

// Adds a node or overwrites its existing entry in place; only a new entry raises nodesInNodeset.
Errno ClusterConfiguration::setNode(int32_t node, IpAddr addr, int32_t status)
{
  if (node < 0 || node >= MaxClusterNodes)
    return E_INVAL;
  NodeInfo* n = nodeTable[node];
  if (n == nullptr) {
    Errno err = E_OK;
    n = static_cast<NodeInfo*>(pool()->shAlloc(sizeof(NodeInfo), 3, muGeneral, &err, "NodeInfo"));
    if (n == nullptr)
      return E_NOMEM;
    nodeTable[node] = n;
    nodesInNodeset++;
  }
  *n = NodeInfo{addr, status, 0};
  // Only ever grows: setting nodes 0, 5 and 3 leaves 5.
  if (node > highestNode)
    highestNode = (int16_t)node;
  return E_OK;
}

void ClusterConfiguration::setnodeid(int32_t node)
{
  thisNode = node;
  // Depends on the nodes set so far: with highestNode 3, node 4 gives 65535, though thisNode still
  // becomes 4.
  SharedSegmentBase->nodeId = (node < 0 || node > highestNode) ? 65535 : (uint16_t)node;
}

Errno ClusterConfiguration::changeMgr(NodeAddr manager)
{
  managerNode = manager.value();
  return E_OK;
}

int32_t ClusterConfiguration::getNodeStatus(NodeAddr node) const
{
  int32_t n = node.value();
  if (n < 0 || n >= MaxClusterNodes || nodeTable[n] == nullptr)
    return NodeStatusValues::nsUnknown;
  return nodeTable[n]->status;
}
