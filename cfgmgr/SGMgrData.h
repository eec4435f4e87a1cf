// The file-system manager's state of one file system on this node: the
// recovery status and takeover state, the operation gate, the mounting
// nodes, the recovery-log list and the administrative runs on the manager,
// and on every node the client side (the known manager, its change count,
// this node's own mount flags and log).  Each StripeGroup has one, made on
// first use (SGMgrData::of); the manager's code lives in cfgmgr/SGMgr*.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disklist.h"   // MAX_NODES_PER_STRIPE_GROUP
#include "diskaddr/DiskAddr.h"
#include "tasking/ThMutex.h"

class StripeGroup;
class Fsck;
class TokenClass;
class LogRecoveryWork;
struct TakeoverQueryReply;

// A restore-control request (zelt_rcontrol), decoded.
constexpr uint32_t RestoreStart = 1, RestoreEnd = 2, RestoreEnable = 16, RestoreDisable = 0x10000000;
struct RestoreControl {
  uint32_t flags = 0;
  uint32_t resIdVersion = 0;
  uint64_t resIdSnapId = 0;
  DiskUID resIdStripeId;
  uint64_t resIdTime = 0;
};

// The manager's answers beyond the shared numbering.
constexpr Errno E_ALREADY_REGISTERED = 114;  // a run of the same kind is registered
constexpr Errno E_RECOVERY_FAILED = 225;
constexpr Errno E_LOG_CHANGED = 223;   // the log list or descriptor changed meanwhile
constexpr int MaxLogReplicas = 3;
constexpr Errno E_RESTORE_DIRTY = 197;  // restore control on a file system that is not clean
constexpr Errno E_RESTORE_NOT_ENABLED = 198;
constexpr Errno E_RESTORE_STARTED = 199;  // restore disabled while one runs
// The storage-network activity query did not reach every node.
constexpr Errno E_MEV_QUERY_FAILED = 111;
constexpr Errno E_OTHER_SG_ID = 215;  // a received descriptor names another file system id
constexpr Errno E_QUOTA_START_FAILED = 241;   // quota management did not start at recovery

enum SGStatus : int32_t {
  state_unknown = 0,
  needs_recovery = 1,
  recovering_phase1 = 2,
  recovering_phase2 = 3,
  recovery_failed = 4,
  recovered = 5,
};

enum SGMgrTakeover : int32_t { noTakeover = 0, takeoverNeeded = 1, takeoverInProgress = 2 };

constexpr int sgmOpPriBase = 2;    // exclusive operations run at most at this priority
constexpr int sgmOpPriMax = 8;     // quiesce level of a fully quiesced manager
// The longest a test operation may hold the gate.
constexpr int SGTestOpMaxSeconds = 60;
constexpr int32_t SGMGR_UNKNOWN = -1;
constexpr int32_t SGMGR_NONE = -2;

// Flags of an entry of `mounts`, and this node's own mount flags.
constexpr int MountFlagReadOnly = 1;
constexpr int MountFlagMounted = 2;
constexpr int MountFlagRestricted = 4;
constexpr uint32_t MyMountReadOnly = 1;
constexpr uint32_t MyMountRestricted = 2;
constexpr uint32_t MyMountWantsLog = 4;
constexpr uint32_t MyMountMounted = 8;
constexpr uint32_t MyMountRestore = 16;
constexpr uint32_t MyMountOfflineCheck = 32;
// The debugger's open: a file system marked as needing repair is opened
// all the same, since looking at the damage is what it is for.
constexpr uint32_t MyMountDebug = 64;

// The range of a metadata file whose blocks a node was migrating.
struct LLMigrateRange {
  int64_t inodeNum = -1;
  int32_t snapId = -1;
  int64_t fromBlock = 0;
  int64_t toBlock = 0;
  bool operator==(const LLMigrateRange&) const = default;
};

// One recovery log on the manager's list: a log group (or a spare log
// file in no group, -1; -2 while it is chosen for a new group), its
// replicas, its state and its user.
struct SGLogInfo {
  enum State : int32_t { logUnknown = 0, logAvailable = 1, logRecovering = 2, logInUse = 3,
                         logBad = 4 };
  SGLogInfo* nextP = nullptr;
  int32_t logGroupNum = -1;
  int32_t index = -1;            // a spare's descriptor item; -1 for a group
  DiskAddr48 da;                 // the first replica's inode
  int32_t nReplicas = 0;
  int32_t state = logUnknown;
  NodeIncarnation user;
};

// Manager operation priorities named by the gate's callers.
enum SGMgrOpPri : int {
  sgmOpTakeover = 0,
  sgmOpCommand = 1,
  sgmOpMgrInit = 2,
  sgmOpExpandInodes = 3,
  sgmOpSync = 5,
  sgmOpAllocMsg = 6,
  sgmOpLogChange = 7,
};

class SGMgrData {
 public:
  StripeGroup* sgP;
  class StripeGroupDesc* descP;
  int32_t sgMgr = SGMGR_UNKNOWN;
  ThMutex mgrMutex;
  ThCond mgrCond;
  SGStatus status = state_unknown;
  Errno recoveryErr = 0;
  SGMgrTakeover mgrTakeover = noTakeover;
  int32_t asyncRecoveryNeeded = 0;
  int32_t asyncRecoveryInProgress = 0;
  int32_t asyncRecoveryDone = 0;
  int32_t quotasRecovered = 0;
  LLMigrateRange llMigrRangeToRecover;
  int32_t mgrOperationInProgress = 0;
  int32_t logFileAssignmentInProgress = 0;
  int32_t nOpsPendingTotal = 0;
  int32_t nOpsPending[sgmOpPriMax] = {};
  int32_t nOpsBlockedTotal = 0;
  int32_t quiesceLevel = -1;
  // While a start of disks recovers them (sgMutex): per disk the down
  // version of each disk under recovery, 0 for the others; else null.
  int32_t* recoveryVersionsP = nullptr;
  Fsck* fsckP = nullptr;
  ThMutex fsckMutex;
  ThCond fsckCond;
  int32_t fsckUseCount = 0;
  int32_t fsckState = 0;
  int32_t offlineFsckInProgress = 0;
  SGLogInfo* logList = nullptr;
  uint32_t logListChangeCount = 0;
  void* allocMsgQueuesP = nullptr;
  int32_t stopAllocMsg = 0;
  int32_t quotacheckRunning = 0;
  int32_t quotacheckOnline = 0;
  void* defragDataP = nullptr;
  int32_t defragRunning = 0;
  void* mevRepairDataP = nullptr;
  int32_t mevRepairRunning = 0;
  void* PITStatP = nullptr;
  void* fiduDiskAddrListP = nullptr;
  int32_t fiduRunning = 0;
  ThMutex fiduMutex;
  ThCond fiduCond;
  int32_t fiduRefUseCount = 0;
  NodeArray fenceCheckedNodes;
  int32_t aclGarbageCollectInProgress = 0;
  ThMutex aclMutex;
  int32_t recoveredReported = 0;
  NodeArray mounts;
  ThMutex mountListMutex;
  NodeArray panickedNodes;
  uint32_t panickedNodesChangeCount = 0;
  ThMutex clientMutex;
  ThCond clientCond;
  uint32_t mgrChangeCount = 0;
  int32_t querySGMgrInProgress = 0;
  int32_t didSGMgrBeginUse = 0;
  uint32_t myMountFlags = 0;
  int32_t myLogGroupNum = -1;
  DiskAddr48 myLogInodeDA;
  void* allocMsgDestP = nullptr;
  dmDisp* dmDispP = nullptr;
  ThMutex dispMutex;
  uint32_t dispWords[3] = {};
  // The attribute whose value a destroy event carries (under dispMutex);
  // the name means something only while enabled is 1.
  char dmAttrName[8] = {};
  uint32_t dmAttrEnabled = 0;
  int32_t mevExportRequested = 0;
  int32_t forcedUnmountRequest = 0;   // under the file system's mount mutex
  // Clear while this node's mount request to the manager is under way
  // (under the mount-request mutex of cfgmgr/SGMountSenders.cpp).
  int32_t mountRequestDone = 1;
  int32_t fenceDone = 0;   // fencing done for a pending takeover

  explicit SGMgrData(StripeGroup* sg);
  ~SGMgrData();
  SGMgrData(const SGMgrData&) = delete;
  SGMgrData& operator=(const SGMgrData&) = delete;
  // The manager state of sg, made on first use.
  static SGMgrData* of(StripeGroup* sg);
  // This node's queue of allocation messages of a running check
  // (cfgmgr/AllocMsgQueues.cpp): made once (12 without memory), and ended.
  Errno createAllocMsgQueues();
  void destroyAllocMsgQueues();

  void cleanup();
  bool isPanicked() const;
  bool iAmMgr() const { return sgMgr == myNodeAddr; }
  Errno acquireMgrMutex();
  void dmSetAttrname(const char name[8], uint32_t enable);
  // The flag always, the name only when enabled.
  void dmGetAttrname(char name[8], uint32_t* enableP);
  void releaseMgrMutex() { mgrMutex.release(); }
  void acquireLogAssignFlag();
  void releaseLogAssignFlag();

  // The operation gate and finding the manager.
  Errno sgm_rpc_start(int32_t* mgr, uint32_t* changeCount, Errno lastErr, int flags);
  Errno sgm_op_start(int priority, int exclusive);
  void sgm_op_end(int priority, int exclusive);
  Errno sgm_recovery_wait(SGStatus after);
  Errno sgm_rpc_mh_check(const NodeIncarnation& sender);

  // Administrative runs on the manager.
  Errno SGMgrInit(int fd, unsigned allowDiskFailure);
  // A listing of a file system that this node has not opened since it became
  // its manager (no node mounts it) has the descriptor read from the disks
  // first, by the manager's initialisation; its errors are printed on fd.
  Errno initForListing(int fd);
  Errno pfsckBegin(int fd, int skipDiskCheck, int online, Errno* finalErr);
  void pfsckEnd(int online);
  Errno beginDefrag(int* othersMount, void* data, int fd);
  void endDefrag();
  Errno beginMevRepair(int* othersMount, void* data, int fd);
  void endMevRepair();
  Errno beginFIDU(int fd);
  void endFIDU();
  Errno setFiduRefCount();
  void resetFiduRefCount();
  // The search lists of a file-identification run (SGMgrFidu.cpp): one
  // range list per disk of the file system.
  Errno createFIDUDiskAddrList(int nDisks);
  struct FIDUDiskAddr* getFIDUReference(int disk);
  void destroyFIDUDiskAddrList();
  Errno CheckDiskAddress(int inode, int disk, int sector, int nSectors);
  Errno CheckDiskAddress(struct diskAddr_par* parP, class fsDiskAddr* foundP);
  Fsck* getFsckReference();
  void putFsckReference(Fsck* f);
  Errno setFsckCreated(Fsck* f, int created);
  void setFsckReady(Fsck* f, int ready);
  Errno garbageCollectAcl();
  Errno sg_test_op(int id, int priority, int seconds);

  // Appointment, takeover and resigning.
  Errno sg_manage(const NodeIncarnation& from, int flags);
  Errno sg_mgr_init(int fd, unsigned allowDiskFailure);
  Errno init_log_list();
  Errno bcast_takeover_query();
  Errno update_sgm_node_state(int32_t node, const TakeoverQueryReply* r);
  void takeover_query(const NodeIncarnation& requester, TakeoverQueryReply* r);
  Errno createTokenDomains(int32_t& server);
  void no_mgr(int fd, int32_t lastMgr, Errno err);
  void handleQuorumLoss();
  void sg_resign_mgr(Errno err);
  Errno sg_quiesce(const NodeIncarnation& from);
  static void HandleTakeover(void* sg);

  // Restore control and the storage-network export broadcasts.
  Errno start_end_restore(const RestoreControl& rc);
  // Moves the log file at inodeNum to a new inode number
  // (cfgmgr/SGMgrMoveMetaInode.cpp); 2 when no log file is there.  The
  // requester is only for traces.
  Errno move_meta_inode(int inodeNum, int requester);
  Errno bcastMevrolaExport(int on, int32_t requester);
  Errno bcastQueryMevrolaActive(int* count);

  // The status command's text of this file system (StatusCommand.cpp);
  // *printed is 1 when a mounting node was printed.
  Errno displayStatus(int fd, unsigned mgrsOnly, unsigned* printed);

  // Mount-list helpers.
  void getMountDests(int32_t* dests, int* n) const;
  void getAllMountDests(int32_t* dests, int* n) const;
  // The mount list as the metadata-file updates and the token manager
  // reach the mounting nodes; called under mountListMutex after a change.
  void publishMounts();

  // Mount and unmount registration; with rctx the reply to a remote
  // mounting node is sent from inside (0 exactly when it was sent).
  Errno sg_mount(int fd, const NodeIncarnation& node, int flags, int* logGroup, RpcContext* rctx);
  Errno sg_unmount(const NodeIncarnation& node, int releaseLog, int isSGPanic);

  // The recovery logs of the mounting nodes.
  Errno getLogGroup(const NodeIncarnation& node, int* group);
  // Takes back every log in use by node; with keep 0 its group keeps an
  // unknown state and must be recovered (the result is then 1).
  int releaseLog(const NodeIncarnation& node, int keep);
  Errno get_spare_log_file(const NodeIncarnation& node, int group, int flags, DiskAddr48 oldLog,
                           DiskAddr48* newLog);
  void release_spare(const NodeIncarnation& node, DiskAddr48 da);
  // The group's record used by node (which may have failed) becomes
  // available.
  void releaseLog(int group, const NodeIncarnation& node);
  Errno change_log_group(const NodeIncarnation& node, int group, DiskAddr48 oldLog,
                         DiskAddr48 newLog);
  Errno dissolve_log_group(const NodeIncarnation& node, int group, int all);
  // Removes the log items on deleted disks (type 0) or of bad logs (1).
  Errno remove_logs(int badLogType);
  // The list again from the descriptor after the checker made new logs.
  Errno redoLogList();
  SGLogInfo* findLogInfo(int group, int index, int create);
  SGLogInfo* findLogInfoByInodeDA(DiskAddr48 da);
  // Body of the thread "SG mgr log migrate": moves this node's log off
  // unfit disks, then drops the use of sg it was given.
  static void migrateSGMgrLogThread(void* sg);

  // Log files and log groups (descriptor mutex held unless noted).
  struct LogDiskSets;
  Errno newLogFile(int disk, SGLogInfo** recP);
  Errno addLogFile(int flags, LogDiskSets& sets, SGLogInfo** recP, unsigned* descChanged);
  bool logGroupIsOk(int group);
  void dissolveLogGroup(SGLogInfo* rec);
  // The spares made ahead; *holding: the manager mutex and the
  // log-assignment flag are held (the file system is opened and both taken
  // when a file must be made without them).
  Errno makeSpareLogsLocked(bool* holding);

  // Initialisation and recovery for a run, then the wait for recovery
  // (manager mutex held).
  Errno setupForRun(int fd, int isRestoreFS = 0);
  // The same before a quota command's work on the manager (takes the
  // manager mutex itself).
  Errno setupForQuotaOnline(int recoverFlag);
  // A quota check's registration on the manager: 114 while one runs, the
  // permission to run, and the quota manager (started here for an offline
  // check); and its end.
  Errno beginQuotacheck(int* online, int* permissionTaken);
  void endQuotacheck(int online, int permissionTaken);

  // Log replay and the asynchronous part of recovery (manager mutex held,
  // inside an exclusive operation; status needs_recovery).
  Errno doRecovery(int fd, int isOfflineFsck, int isRestoreFS);
  Errno recoverLog(LogRecoveryWork* work, SGLogInfo* rec);
  static void AsyncRecoveryThread(void* args);
  void doAsyncRecovery(int fd, int isRestoreFS);
  void runAsyncPasses(int isRestoreFS, std::vector<int>* snapsP);

  // Recovery of failed and panicked nodes: phase 2 of node-failure
  // recovery, and the recovery itself (manager mutex held, inside an
  // exclusive operation); the token phases on this node and every
  // mounting one.
  Errno sg_node_failure_recovery();
  Errno doLogAndTMRecovery();
  Errno BlockCetm(int32_t* nodes, int* n, int minTransfer);
  Errno UnBlockCetm(int32_t* nodes, int n);
  Errno BlockCetmForMigrate();
  Errno bcastExeTMPhase(int phase, const int32_t* nodes, int n);

 private:
  Errno executePhaseHere(int phase, const int32_t* nodes, int n);
  Errno phaseReplies(int phase, int rc, const int32_t* dests, const VrcReply* replies, int nDests);
  Errno phaseEverywhere(int phase, const int32_t* nodes, int n);
  void safeRecoveryDelay();
  void dropFailedMounts();
  bool markFailedLogs(int32_t* failed, int* nFailed, bool* fence);
  Errno fenceFailedNodes(const int32_t* failed, int nFailed);
  Errno recoverTokensAndLogs(int* reason);
  Errno phase2Recovery(int* reason);
  Errno replayLogs(int isOfflineFsck, LogRecoveryWork** workP, bool* unlocked);
  Errno openAfterReplay(int fd, int isRestoreFS);
  Errno startAsyncRecovery(int fd, int isRestoreFS);
  Errno endRecovery(Errno e, bool offlineRegistered, bool unlocked);
  Errno asyncRecoveryQuotas(int isRestoreFS);
  Errno asyncRecoveryFiles(int isRestoreFS, std::vector<int>* snapsP);
  void reportRecoveryStep(const char* what, Errno e);
  void handleSGTakeover();
  Errno failDisksAtInit(int fd, unsigned allowDiskFailure);
  Errno initFailed(int fd, Errno err, bool printed);
  Errno readDescAtInit(int fd, bool* printed);
  Errno mountChecks(int flags, bool self);
  Errno mountInitAndRecover(int fd, const NodeIncarnation& node, int flags);
  Errno fenceCheck(const NodeIncarnation& node);
  Errno mountRestoreCheck(int flags);
  Errno mountRegister(const NodeIncarnation& node, int flags, int logGroup, RpcContext* rctx);
  Errno sendMountReply(int flags, int logGroup, RpcContext* rctx);
};

// The request loop of every sender to a manager (cfgmgr/SGMgrEntry.cpp).
// Sends a request of service 2 (or 17 when service17) to the file
// system's manager, or runs local(sg) when this node is the manager; the
// retry rules of the manager's senders apply.  The reply is freed unless
// replyP is given.  *changeCountP gets the manager change count of the
// pass that answered, as that pass found the manager.
Errno sgmSendToMgr(StripeGroup* sg, int type, const void* body, int len, int flags,
                   Errno (*local)(StripeGroup*, void*), void* arg, VrcReply* replyP = nullptr,
                   bool service17 = false, uint32_t* changeCountP = nullptr);
// Runs run() as a shared gate operation of priority pri (requests 14 and
// 15 at 2, the log changes at 7, or 2 when they may make a log file);
// with underMutex run() keeps the manager mutex.
template <class F> Errno sgmAsOperation(SGMgrData* m, F run, int pri = sgmOpMgrInit, bool underMutex = false)
{
  Errno e = m->acquireMgrMutex();
  if (e == E_OK)
    e = m->sgm_op_start(pri, 0);
  if (e != E_OK) {
    m->releaseMgrMutex();
    return e;
  }
  if (!underMutex)
    m->releaseMgrMutex();
  e = run();
  if (!underMutex)
    m->mgrMutex.acquire();
  m->sgm_op_end(pri, 0);
  m->releaseMgrMutex();
  return e;
}
// True when the node of inc is the configuration manager and has not failed.
bool sgmFromCfgMgr(const NodeIncarnation& inc);
