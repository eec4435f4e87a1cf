// The daemon's node table and the configuration manager's state: one
// ClusterConfiguration in the shared segment (theClusterCfg) with a NodeInfo
// per node of the node list, and, on the configuration manager, one SGInfo
// manager record per file system.  Only our daemon reads these records, so
// they keep their field order with pointer-sized addresses.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "cfgmgr/CfgSync.h"
#include "cfgmgr/CCMsgFormat.h"
#include "cfgmgr/GroupProtocolFormat.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/NodeAddr.h"
#include "quintal/NodeArray.h"

struct RpcContext;
struct gs_state;
struct HungThreadInfo;
class ClusterConfiguration;
extern ClusterConfiguration* theClusterCfg;   // quintal/QuintalCommon.cpp

constexpr int MAX_NODES = 2048;
constexpr int32_t NONE_APPOINTED = -1;
constexpr int32_t MGR_FAILED = -2;
constexpr int32_t MIGRATE_NO_MGR = -3;
constexpr int MAX_STRIPE_GROUPS = 32;
constexpr int CC_SERVICE = 1;
constexpr uint32_t CC_SERVICE_WORD = 1 * 65536 + 1;

class NodeInfo {
 public:
  enum NodeStatus : int32_t { unknown = 0, down = 1, up = 2, failed = 3, starting = 4 };
  // Membership of the daemon group (gpnStatus) and the change that waits
  // for the next protocol run (gpnTrans).
  enum : int32_t { gpsNone = 0, gpsJoining = 1, gpsJoined = 2, gpsLeaving = 3 };
  enum : int32_t { gptNone = 0, gptJoinWait = 1, gptLeaveWait = 2 };

  IpAddr addr;
  NodeStatus status;
  uint32_t failureCount = 0;
  uint32_t panicCount = 0;
  int32_t preferred = 0;
  int32_t outsider = 0;
  int32_t quorumNode = 0;
  int32_t managedSGs = 0;
  int32_t gsNumber = -1;
  int32_t nodeNumber = -1;
  uint16_t nodeAddr;
  char* hostName = nullptr;
  int32_t chooseBias = 0;
  int32_t newlyPreferred = 0;
  newHomeStats stats{0, 0, 100, 0, 0, 0};
  HiResTime failureTime = realNever;
  int32_t gpnTrans = 0;
  int32_t gpnStatus = 0;
  HiResTime leaseTime = realNever;
  int32_t pingsSent = 0;
  int32_t pingsMissed = 0;

  NodeInfo(IpAddr a, NodeStatus s, uint16_t n) : addr(a), status(s), nodeAddr(n) {}
  static const char* statusName(int32_t s);
  void dump() const;
};

// 24 data-management event dispositions of a file system (16 bytes each).
struct dmDispEntry {
  uint64_t sessionId;
  int32_t node;
  uint32_t unused;
};
struct dmDisp {
  dmDispEntry e[24];
  dmDisp();
};
static_assert(sizeof(dmDisp) == 384);

class SGInfo {
 public:
  char* name;
  DiskUID uid;
  int32_t sgiHold = 0;
  int32_t exAccess = 0;
  void* exHolderP = nullptr;
  CfgCond accessCond{"SGInfoCondvar"};
  int32_t sgMgr = NONE_APPOINTED;
  int32_t lastAppointed = -1;
  HiResTime appointTime = realNever;
  HiResTime failureTime = realNever;
  int32_t recoveryDone = 1;
  int32_t migrateState = 0;
  Errno migrateResult = 0;
  int32_t cmdFd = -1;
  int32_t migrateTarget = -1;
  dmDisp* dispositions = nullptr;
  SGInfo* next = nullptr;
  SgNewHomeStats stats{};

  enum { mrsNone = 0, mrsWaitResign = 1, mrsAppointment = 2, mrsComplete = 3 };

  SGInfo(const char* name, DiskUID id, Errno& err);
  ~SGInfo();
  bool migrationPending() const { return migrateState != mrsNone && migrateState != mrsComplete; }

  void acquireAccessM();
  void releseAccessM();
  Errno choose_new_mgr(unsigned appointFlag, int32_t previous, Errno reason, SGInfo* statsFrom,
                       int32_t* out);
  Errno appoint_mgr(int32_t node, unsigned appointFlag, int32_t previous);
  void dump() const;

 private:
  Errno refuseCandidate(const NodeInfo& c, int32_t previous, Errno reason, int32_t* out);
  void endChoice(NodeInfo* cands);
};

class ClusterConfiguration {
 public:
  CfgMutex cfgMutex{"Cluster configuration mgr"};
  CfgCond cfgCond{"Cluster configuration mgr"};
  int32_t sgiCount = 0;
  SGInfo* sgiListP = nullptr;
  int32_t takeoverPending = 0;
  int32_t pendingOps = 0;
  void* dmSessionsP = nullptr;
  CfgMutex sessMutex{"DMAPI session mgr mutex"};
  CfgMutex nodeMutex{"Cluster configuration client"};
  CfgCond nodeCond{"Cluster configuration client"};
  int32_t ccMgr = -1;
  int32_t nodeCount = 0;
  int32_t nodesetCount = 0;
  int32_t coreCount = 0;
  NodeInfo* nodeTable[MAX_NODES] = {};
  char* domainName = nullptr;
  int32_t chooseNewInProgress = 0;
  uint16_t ownAddr = 0xFFFF;
  uint16_t highestAddr = 0;
  NodeInfo** id2NodeInfoPP = nullptr;
  // Disk-lease state of the configuration manager.
  uint8_t* nodeLeaseMap = nullptr;
  int32_t haveLeaseQuorum = 0;
  int32_t leaseQuorumNodes = 0;
  int32_t ccMgrReadyForLease = 0;
  HiResTime leaseMapResetTime;
  int32_t ccMevrolaExport = 0;
  // Core-quorum group-protocol and broken-connection state.
  CfgMutex gpdMutex{"ClusterConfigurationGPDMutex"};
  int32_t gpdStatus = 0;   // GpdStatus
  GroupId groupId;
  int32_t gpdPhase = 0;
  int32_t gpdThread1Running = 0;
  int32_t gpdThread2Running = 0;
  int32_t gpdLeaveRestartNeeded = 0;
  int32_t gpdNotifyNeeded = 0;
  int32_t IamGroupLeader = 0;
  CfgCond gpdCond{"GPDFailurNotifyCondvar"};
  CfgMutex bchMutex{"ClusterConfigurationBCHMutex"};
  CfgCond bchCond{"ClusterConfigurationBCHCond"};
  int32_t bchConnScanNeeded = 0;
  int32_t bchProbeNeeded = 0;
  int32_t bchThreadRunning = 0;
  int32_t bchProbeRunning = 0;
  // The leader whose messages this member takes, and the group a join in
  // progress brings (taken at its phase 1).
  int32_t gpdLeader = -1;
  GroupId pendingGroupId;
  // A refused join (16) ended the last driver round.
  int32_t gpdJoinRefused = 0;

  explicit ClusterConfiguration(Errno& err);
  ~ClusterConfiguration();
  static Errno init();
  static void term();
  static ClusterConfiguration* get() { return theClusterCfg; }

  // Node table.
  Errno init_nodes();
  Errno init_cc_comm();
  Errno refresh_nodeInfo();
  void SetNodeStatus(int nodeNo, NodeInfo::NodeStatus s);
  void SetDMDownStatus(int32_t node, NodeInfo::NodeStatus s);
  void NodePanickedSG(int32_t node);
  void setnodeid();

  // The node table's readers that the membership code below uses too; inline,
  // so that reading the table takes in none of the configuration's code.
  NodeInfo* info(int32_t node) const   // null beyond the table or without an entry
  {
    if (node < 0 || node > highestAddr || id2NodeInfoPP == nullptr)
      return nullptr;
    return id2NodeInfoPP[node];
  }
  int32_t getNodeStatus(int32_t node) const
  {
    NodeInfo* ni = info(node);
    return ni ? ni->status : NodeInfo::unknown;
  }
  uint32_t getNodeFailureCount(int32_t node) const;
  HiResTime getNodeFailureTime(int32_t node) const;
  int hasFailed(int32_t node, uint32_t count) const;
  uint32_t getNodeSGPanicCount(int32_t node) const;
  const char* getNodeName(int32_t node) const
  {
    NodeInfo* ni = info(node);
    return ni ? ni->hostName : nullptr;
  }
  int isQuorumNode(int32_t node) const
  {
    NodeInfo* ni = info(node);
    return ni ? ni->quorumNode != 0 : 0;
  }

  // Disk leases (DiskLease.cpp).
  Errno renewDiskLease(int32_t node, unsigned ownRenewal);
  void setReadyForLease(unsigned ready);
  void resetLeaseMap();
  void updateLeaseQuorum(int32_t node);
  void setValidLease(unsigned valid);
  void redriveOnLease();
  void stopPing(NodeInfo* ni);
  int checkForLeaseRenewalTimeouts();   // LeaseTimeouts.cpp
  int pingNode(int32_t node, HiResTime wait);
  Errno getGSNumber(int32_t node, int* out) const;
  Errno getNodeNo(int32_t node, int* out, unsigned msg) const;
  Errno getNodeAddr(int nodeNo, int32_t* out, unsigned msg);
  Errno getNodeByGSNumber(int gs, int32_t* out, int* nodeNo);
  int getPreferredAdminNode(int32_t node);
  int getPreferredAdminNodeNoMutex(int32_t node) const;
  char* getNodeString(int32_t node, char* buf) const;
  Errno parseNodeAddr(const char* text, int32_t* out, int fd);
  void dump();

  // Manager records (on the configuration manager).
  SGInfo* findSGInfo(const char* name, const DiskUID* id, unsigned create);
  void delSGInfo(SGInfo* sgi);
  Errno acquireSGInfo(const char* name, const DiskUID* id, unsigned create, SGInfo** out,
                      unsigned noWait);
  void releaseSGInfo(SGInfo* sgi);
  Errno fillSGInfo();
  // Drops a reference to a record under the configuration mutex; true when
  // the record was the last reference and is gone.
  bool dropHold(SGInfo* sgi);

  // Change of configuration manager.
  Errno changeMgr(int32_t newMgr);
  Errno wait_for_mgr();
  Errno cc_mgr_takeover();
  int takeover_query(int32_t newMgr, int* count, char** buffer, int size, int* length);

  // Manager side of the queries.
  Errno query_sgmgr(const char* name, unsigned appointFlag, int32_t* out);
  Errno resign_sgmgr(const char* name, int32_t from, unsigned chooseNew, int32_t* out,
                     Errno reason);
  Errno recovered_sgmgr(const char* name, int32_t from, dmDisp* out);
  Errno update_sgid(const char* name, int32_t from, DiskUID id);
  int get_all_sg_names(int* n, char** names, int32_t* managers);
  void updateSgStats(const SgNewHomeStats* s, const newHomeStats* n, int32_t from);
  void findNodeStats(SGInfo* sgi, Errno reason);
  void setNodeGrade(SGInfo* sgi);
  Errno findNewHomeFor(const SgNewHomeStats* s);

  // The manager list and change commands (MgrCommands.cpp).
  Errno listMgrCmd(int fd, const char* program, int n, char** devices);
  Errno migrateMgrCmd(int fd, const char* name, int32_t target, int traceArg = 0);

  // Node failure and broadcasts.
  void markNodeFailedAndAbortRPCs(int32_t node);
  void markNodeFailedAndAbortRPCs(NodeInfo* ni);
  void markNodeUpAndEnableRPCs(int32_t node);
  void markNodeUpAndEnableRPCs(NodeInfo* ni);
  void SetNodeStatusAndRPCs(NodeInfo* ni, NodeInfo::NodeStatus s);
  Errno DoNodeFailureRecovery();
  void HandleQuorumLoss();
  void getBcastDests(int32_t* out, int* n);
  void getBcastDestsPreferred(int32_t* out, int* n);
  int getNewPreferred();
  void resetNewPreferred();
  void getFailedNodes(int32_t* out, int* n);

  // Cluster-wide settings.
  Errno initCCMevrolaExport();

  // The status command's listing of every file system's manager
  // (StatusListing.cpp): from any node, on the configuration manager, and
  // its handler of message 5.
  Errno listAllSGMgr(int* fd, sockaddr_in program, int pid, unsigned option, char* name);
  Errno display_all_sgmgr_data(int* fd, sockaddr_in program, int pid, unsigned option,
                               const char* name);
  Errno handleListAllSGMgr(RpcContext* ctx, const char* data, uint32_t len, bool big);

  // Hung-thread reports (EEWatchDog.cpp): handing one to the configuration
  // manager, its handler of message 15, and its store of them.
  Errno updateHungThreadInfo(HungThreadInfo* h);
  Errno handleCCMsgUpdateHTInfo(RpcContext* ctx, char* data);
  Errno update_hung_thread_info(HungThreadInfo* h);

  // Service 1.
  static Errno CCHandleMsg(RpcContext* ctx, void* data);
  static Errno CCHandleAssert(RpcContext* ctx, void* data);
  Errno handleCCMsg(RpcContext* ctx, char* data);

  // Core-quorum group protocol (GroupProtocol.cpp, GroupHandlers.cpp).
  enum GpdStatus : int32_t { gpdNoQuorum = 0, gpdIdle = 1, gpdNull = 2, gpdJoin = 3, gpdLeave = 4 };
  int isQuorum(const NodeArray& nodes, int override);
  void getCoreQuorumState(gs_state* st, int* nUp, int override, unsigned lock);
  int haveGSQuorum() const { return gpdStatus != gpdNoQuorum; }
  void FormGroup(const NodeArray& members);
  void TakeoverGroup(const NodeArray& gone);
  [[noreturn]] void LostQuorum(unsigned iAmFirst);
  void NodeFailed(int n, const int32_t* nodes);
  void StartGroupProtocol();
  void RunGroupProtocol();
  Errno RunJoinProtocol(int nSame, int nJoin, unsigned restart);
  void RunLeaveProtocol(int nSame, int nFail);
  void RunNullProtocol(int nSame);
  void RunFailureNotify();
  static Errno CCHandleGroupChange(RpcContext* ctx, void* data);
  static Errno CCHandleFailureNotify(RpcContext* ctx, void* data);
  Errno handleGroupChange(RpcContext* ctx, const GroupChange& gc, const int32_t* nodes);
  Errno handleGroupNull(const GroupChange& gc, const int32_t* nodes);
  Errno handleGroupJoin(const GroupChange& gc, const int32_t* nodes, int32_t leader);
  Errno handleGroupLeave(const GroupChange& gc, const int32_t* nodes, int32_t leader);
  void handleFailureNotify(uint32_t phase, int n, const int32_t* nodes);
  void gpnStatusUpdate(const GroupChange& gc, const int32_t* nodes);
  void KillPeerTriggerFn();

  // Joining the daemon group and broken connections (JoinCluster.cpp).
  void ConnectionBroke(int32_t node);
  void checkLeaseLoss(HiResTime now);
  void JoinCluster();
  void RunJoinCluster();
  void BrokenConnectionHandler();
  static Errno CCHandleJoinRequest(RpcContext* ctx, void* data);
  JoinReply joinRequestReply(int32_t from, const JoinRequest& rq);

  bool isMgr() const;
  // Sends a no-manager notice for a file system to every node and this one.
  void broadcastNoMgr(unsigned flag, int32_t prev, Errno reason, const char* name);

 private:
  void addNodeInfo(int index);
  void readPreferences();
  void makeCopyOfNodes(NodeInfo** copy);
};

// Client side of the configuration-manager queries, on any node.
class StripeGroup;
Errno querySGMgrByName(const char* name, unsigned appointFlag, int32_t* mgr);
Errno resignSGMgrByName(const char* name, Errno reason, unsigned chooseNew, int32_t* mgr);
// Tells the configuration manager that this manager of the file system has
// recovered it.
Errno recoveredSGMgrByName(const char* name);
Errno updateSgIdByName(const char* name, DiskUID id);
Errno getAllSGNames(int* n, char*** names);
void findNewHomeForSG(const SgNewHomeStats* s);
void setSgStats(const SgNewHomeStats* s, const newHomeStats* n);
void sendSgStats(const SgNewHomeStats* s);

// Cluster-wide settings and remote assertions.
int PropagateCCMevrolaExport(unsigned value);
Errno PropagatemaxFeatureLevelAllowed(int level);
[[noreturn]] void RemoteLogAssert(int32_t* node, const char* expr, const char* file,
                                  unsigned line, int a, int b, int c);

// The command service's handler of message 11.
Errno CCHandleCmd(RpcContext* ctx, void* data);




// The node address of the configured primary configuration manager, -1 when
// none is configured or it is not in the node list.
int32_t ccPrimaryNodeAddr();
