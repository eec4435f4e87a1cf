// Start-up of the RPC layer: the communication layer (node list, own address,
// receiver, connection table, receive pool), the service register, the pending
// table, the test service, the node table's least answers; enabling receive.
#include <cstdio>
#include <cstring>

#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/PendMsgTab.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "classes/vrcomm/TcpConnReceiver.h"
#include "classes/vrcomm/TestSvc.h"
#include "logger/Assert.h"

// Start-up runs from vrcInitialize: llc_initialize settles the node list and this node's address,
// the node number is looked up from that address, and the service register and pending table are
// created last. Receiving is a separate step, vrcEnableReceive, which refuses to run without a
// connection table and a receiver. Questions about node state go through vrcNodeTableP, which
// starts out at a table of neutral answers.
const NodeChar myNodeChar = {DAEMON_VERSION_NO, 32, 0, 1};
int32_t myNodeAddr = -3;
NodeIncarnation myNodeIncarnation;
int32_t partnerNodeAddr = -1;
int IamBigBrother = 0;

// Takes a snapshot of the node's failure count, which hasFailed later hands back to the node table
// to judge this incarnation. NO_NODE gets 0 without asking the table.
void NodeIncarnation::init(int32_t n)
{
  node = n;
  failureCount = n == NO_NODE ? 0 : vrcNodeTableP->failureCount(n);
}

// With these answers MsgRecord::send finds no destination failed and PendMsgTab_HandleReply turns
// no answer away for a failed sender.
const VrcNodeTable vrcNoNodeTable = {
    .nodeStatus = [](int32_t) -> int32_t { return NodeStatusValues::nsUnknown; },
    .failureCount = [](int32_t) -> uint32_t { return 0; },
    .hasFailed = [](int32_t, uint32_t) { return false; },
    .nodeName = [](int32_t) -> const char* { return nullptr; },
    .bcastDests = [](int32_t*, int) { return 0; },
    .nodeCount = [] { return 0; },
    .connectionBroke = [](int32_t) {},
    .checkLeaseLoss = [] {}};
const VrcNodeTable* vrcNodeTableP = &vrcNoNodeTable;

bool NodeIncarnation::hasFailed() const { return vrcNodeTableP->hasFailed(node, failureCount); }

// The thread owns its worker and deletes it once run returns, so nobody else may keep the pointer
// beyond that.
static void workerBody(void* p)
{
  auto* w = (RcvWorker*)p;
  w->run();
  delete w;
}

static bool startWorkerThread(RcvWorker* w) { return vrcStartThread(thnReceiveWorker, workerBody, w); }

static void printInterfaces(char* buf, int size)
{
  int off = 0;
  char a[20];
  // The margin of 20 prevents truncation: an address in a[20] has at most 19 characters, which
  // with the space and the closing null makes 21, the least room left when the loop is entered.
  for (int i = 0; i < llc_my_interfaces.count && off < size - 20; i++)
    off += snprintf(buf + off, size - off, " %s", IpAddr::tostring(llc_my_interfaces.entries[i].addr, a));
}

Errno llc_initialize()
{
  ASSERT(isAllOnes(llc_my_addr));
  // Cluster type 0 is served by the loopback address alone and returns before any receiver, worker
  // pool or connection table is created.
  if (vrcSettings.clusterType == 0) {
    llc_my_addr = IpAddr{{127, 0, 0, 1}};
    llc_nodelist.clear();
    return llc_nodelist.add(llc_my_addr, 0, 0);
  }
  if (vrcSettings.vrcWorkerPool < 1) {
    fprintf(stderr, "Configuration error: invalid value of vrcWorkerPool %d\n", vrcSettings.vrcWorkerPool);
    return E_INVAL;
  }
  Errno e = llc_my_interfaces.count ? E_OK : llc_init_interfaces();
  if (e)
    return e;
  if (llc_nodelist.capacity < 2048 && (e = llc_nodelist.extend_IpArray(2048)))
    return e;
  int errors = 0;
  const char* path = vrcSettings.ClusterNodesFile;
  e = read_clustfile(path, 1, &errors);
  // Counted errors are tested before e, so a list with errors is not reported as an empty one.
  if (errors)
    return E_INVAL;
  if (e || llc_nodelist.count == 0) {
    fprintf(stderr, CatGets(5, 5, "Empty node list file %s\n"), path);
    return ENETUNREACH;
  }
  // The first interface found in the node list decides. If its entry is an outsider the search
  // still ends, the address stays all ones, and start-up fails below with the list of interfaces.
  for (int i = 0; i < llc_my_interfaces.count; i++) {
    int j = llc_nodelist.find(llc_my_interfaces.entries[i].addr);
    if (j < 0)
      continue;
    if (!(llc_nodelist.entries[j].flags & IPF_OUTSIDER))
      llc_my_addr = llc_nodelist.entries[j].addr;
    break;
  }
  if (isAllOnes(llc_my_addr)) {
    char list[1024] = "";
    printInterfaces(list, sizeof list);
    fprintf(stderr, CatGets(5, 4, "Local host not found in %s\n(local ip interfaces:%s)\n"), path, list);
    return ENETUNREACH;
  }
  vrcCheckTwoNodeCount(path);
  if (vrcSettings.useSingleNodeQuorum) {
    int k = llc_nodelist.findNot(llc_my_addr, IPF_OUTSIDER);
    if (k >= 0)
      llc_partner_addr = llc_nodelist.entries[k].addr;
  }
  theReceiver = new (std::nothrow) TcpConnReceiver;
  theRcvPool = new (std::nothrow) RcvPool;
  if (!theReceiver || !theRcvPool)
    return E_NOMEM;
  // The pool has its limit and its thread starter before the connection table and the receiver are
  // started.
  theRcvPool->max_workers = vrcSettings.vrcWorkerPool;
  vrcSizeWorkerPool(vrcSettings.vrcWorkerPool);
  theRcvPool->startWorker = startWorkerThread;
  if ((e = llc_startConnTab()))
    return e;
  return TcpConnReceiver::startReceive();
}

Errno vrcInitTables()
{
  services = new (std::nothrow) ServiceRegister;
  pending = new (std::nothrow) PendMsgTab;
  if (!services || !pending)
    return E_NOMEM;
  return testsvc_initialize();
}

Errno vrcInitialize()
{
  Errno e = llc_initialize();
  if (e)
    return e;
  int i = llc_nodelist.find(llc_my_addr);
  ASSERT(i >= 0);
  myNodeAddr = llc_nodelist.entries[i].node;
  if (vrcSettings.useSingleNodeQuorum) {
    int p = llc_nodelist.find(llc_partner_addr);
    if (p >= 0)
      partnerNodeAddr = llc_nodelist.entries[p].node;
  }
  // Needs myNodeAddr, so it must come after the lookup above.
  myNodeIncarnation.init(myNodeAddr);
  // Exactly one of the two partners gets 1, the one with the lower node number: own node 1 and
  // partner 2 give 1 here and 0 there.
  if (vrcSettings.useSingleNodeQuorum && partnerNodeAddr >= 0)
    IamBigBrother = myNodeAddr < partnerNodeAddr;
  return vrcInitTables();
}

Errno vrcEnableReceive()
{
  if (!theConnTab || !theReceiver)
    return ENETDOWN;
  consprintf(stdout, "Using TCP communication protocol\n");
  TcpConnReceiver::enableReceive();
  return E_OK;
}
