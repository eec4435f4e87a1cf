// Choosing the worker nodes of a parallel job: the cluster's broadcast
// destinations, the manager's mount list or a comma-separated list of node
// names, numbers or addresses.
#include "cfgmgr/PITNodes.h"

#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/ParseStr.h"
#include "classes/vrcomm/Vrc.h"

namespace {

bool seen(const int32_t* nodes, int n, int32_t node)
{
  for (int i = 0; i < n; i++)
    if (nodes[i] == node)
      return true;
  return false;
}

}  // namespace

Errno ParseNodeList(int cmdFd, const char* list, int32_t* nodes, int* nP)
{
  *nP = 0;
  if (list == nullptr || theClusterCfg == nullptr)
    return E_INVAL;
  size_t len = std::strlen(list);
  char* copy = new (std::nothrow) char[len + 1];
  char** items = new (std::nothrow) char*[PITMaxNodes];
  Errno e = copy == nullptr || items == nullptr ? E_NOMEM : E_OK;
  int nItems = 0;
  if (e == E_OK) {
    std::memcpy(copy, list, len + 1);
    nItems = parseList(copy, ',', PITMaxNodes, items);
    if (nItems == 0)
      e = E_INVAL;
  }
  for (int i = 0; e == E_OK && i < nItems; i++) {
    int32_t node = -1;
    e = theClusterCfg->parseNodeAddr(items[i], &node, cmdFd);
    if (e == E_OK && node != myNodeAddr && !seen(nodes, *nP, node))
      nodes[(*nP)++] = node;
  }
  delete[] copy;
  delete[] items;
  return e;
}

Errno PIT_getNodes(StripeGroup* sg, WhichNodes which, int* nP, int32_t* nodes, const char* list,
                   int cmdFd)
{
  *nP = 0;
  if (which == WhichNodesList)
    return ParseNodeList(cmdFd, list, nodes, nP);
  int n = 0;
  if (which == WhichNodesAll) {
    if (theClusterCfg != nullptr)
      theClusterCfg->getBcastDests(nodes, &n);
  } else {
    SGMgrData* m = SGMgrData::of(sg);
    if (m != nullptr) {
      m->mountListMutex.acquire();
      m->getMountDests(nodes, &n);
      m->mountListMutex.release();
    }
  }
  // The destinations may name this node; it works as the coordinator.
  int j = 0;
  for (int i = 0; i < n && j < PITMaxNodes; i++)
    if (nodes[i] != myNodeAddr && !seen(nodes, j, nodes[i]))
      nodes[j++] = nodes[i];
  *nP = j;
  return E_OK;
}
