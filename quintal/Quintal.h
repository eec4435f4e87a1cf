// Cluster membership over the group-services library: the daemon's client
// of the library (set-up, dispatch threads, joins of KarvRecGroup and
// KarvGroup), the protocols that run over KarvGroup, their approvals and
// rejections, the group-state queries, membership start-up with the
// readiness and recovery driver.  Everything here runs in the daemon; the
// callbacks run on the four dispatch threads.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cfgmgr/CfgSync.h"
#include "cfgmgr/CmdPlacement.h"
#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/NodeAddr.h"
#include "platform/groupsvc/zu_pt.h"
#include "quintal/GsStateFormat.h"

class NodeArray;

constexpr uint32_t QUINTAL_ERROR_ID = 0xAB429E38;
constexpr int ZUPTS_MSG_BUFFER_SIZE = 2048;
constexpr int MAX_GROUP_NAME = 31;
constexpr int MAX_STATE_CHANGE_RETRIES = 10;
// What quintal_init gives when a step before the joins fails.
constexpr int QUINTAL_INIT_FAILED = 38;

// Reason codes of the membership code's logged shutdowns.
enum : int {
  REASON_LOST_QUORUM = 668,
  REASON_JOIN_REJECTED = 669,
  REASON_ADAPTER = 670,
  REASON_TROMIRL = 671,
  REASON_NEW_NODE_MGR = 231,
};

// A join record and its provider token (KarvGr, KarvRecGr).
struct KarvGroupRec {
  zu_pt_token_t token = 0;
  zu_pt_group_attributes_t attributes{};
  zu_pt_join_request_t request{};
};

// The interface.
extern int GSSocket;
extern int MyNodeNumber;
extern int MyGSNumber;
extern int quintalAvail;
extern KarvGroupRec KarvGr;
extern KarvGroupRec KarvRecGr;
extern const char* KarvgroupNameP;
extern const char* KarvRecgroupNameP;

// The protocols and their state.
extern gs_state karv_state;
extern int QuarterBackGSNumber;
extern int NumberOfNodesUp;
extern int RecoveryPhase;
extern CfgMutex Mutex;
extern CfgMutex QuorumMutex;
extern CfgCond ChangeQuorumCond;
extern CfgCond MirlActiveCond;
extern CfgMutex ActiveStateMutex;
extern CfgCond ActStateCond;
extern int waitingForActive;
extern int StateChangeAwaited;

// Adapter and Mirl subscriptions.
extern int AdapSubc;
extern const char* AdapterGroupName;
extern char* Myadapter_type;
extern int mirlactive;
// Live adapter-group subscription token, -1 when none.
extern zu_pt_token_t AdapSubToken;

// Start-up and recovery driver.
extern int IsServerReadyStarted;
extern int needPhase2Recovery;
extern int handlePhase2State;
extern HiResTime failureTimeBeingHandled;

// Group-services interface.
int quintal_init();
int SetPartition();
int gsInit();
int JoinGsGroups();
int JoinVRGroupTwo();
int JoinVRGroupOne();
void HandleMsg(void*);
void callbackEnter();
void callbackExit();
// Blocks or unblocks SIGUSR1 for the calling thread (how: SIG_BLOCK,
// SIG_UNBLOCK), which a dispatch thread takes only while it waits.
void gsSetSigusr1(int how);
void DelayedErrCb(const zu_pt_delayed_error_notification_t* n);
void KarvGrAnnouncCb(const zu_pt_announcement_notification_t* n);
void DummyNPhaseCb(const zu_pt_n_phase_notification_t* n);
void DummyRejectCb(const zu_pt_rejected_notification_t* n);
void DummyAnnounceCb(const zu_pt_announcement_notification_t* n);
void DummyMergeCb(const zu_pt_merge_notification_t* n);
char* FormatMemberList(const zu_pt_membership_t* members);
void ParseGSMembership(const void* current, const void* changing, NodeArray* rest,
                       NodeArray* changed);
char* alloc_zupts_msg_buffer();
void zupts_term();
void dump_quintal();
// Fills a join record (name at most 31 characters).
void fillJoinRecord(KarvGroupRec* gr, const char* groupName, const char* localName, int phases,
                    zu_pt_n_phase_callback_t* np, zu_pt_approved_callback_t* ap,
                    zu_pt_rejected_callback_t* rp, zu_pt_announcement_callback_t* an,
                    zu_pt_merge_callback_t* mg);
// The group-services number gs is in the membership list.
bool gsInMembership(const zu_pt_membership_t* m, int gs);
// "Failed to join Zupt Services groups" with the code, its error-log entry
// and the logged shutdown with the code as reason.
[[noreturn]] void joinFailed(int rc);
// Console message, error-log entry and the logged shutdown with that reason.
[[noreturn]] void quintalFatal(int reason, const char* logFormat, const char* text);

// Node table from the system repository.
Errno getNodeTabFromKbr(char** domain);
void freeNodeTabFromKbr();
Errno getNodeFromKbr(uint32_t addr, int* nodeNumber, char** hostName, int* gsNumber);
Errno AssignNodeNumber(uint32_t addr, int* nodeNumber, char** hostName, int* gsNumber);
char* getAdapterType(uint32_t addr);
int KbrListCompareByAddr(const void* a, const void* b);
long getnet_addr(const char* host);
void getNodeFromMachfile(uint32_t addr, int* nodeNumber, int* gsNumber);

// Adapter and Mirl subscriptions.
int MyNetworkIsReallyDown(uint32_t addr);
void VerifyAndResubscribeAdpG();
void subscribeAdapterGroup();
void UnsubscribeAdpG(zu_pt_token_t token);
void AdapterSubCb(const zu_pt_subscription_notification_t* n);
void subscribeMirlGroup();
void MirlSubCb(const zu_pt_subscription_notification_t* n);

// Subscribes until this node's adapter shows in the group (limit: the
// adapter wait limit); false when it gave up.
bool waitForAdapterGroup(int limit);
extern int adapterGroupWaitMs;
extern int adapterTestIntervalMs;
extern int adapterSubscriptionsLive;
extern int adapterSubscriptionsMade;
// The join of the network-shared-disk layer's group at start-up
// (NsdJoinGroup; tests replace it).
extern int (*nsdJoinGroupFn)();
// The library calls of the adapter subscription (tests replace them).
extern int (*adapterSubscribeFn)(zu_pt_token_t*, const zu_pt_subscribe_request_t*);
extern int (*adapterUnsubscribeFn)(zu_pt_token_t);
extern int (*adapterInfoFn)(const zu_pt_adapter_info_request_t*, zu_pt_adapter_info_answer_t*);
// The table entry of addr (false when none) and the domain suffix.
bool kbrEntryFor(uint32_t addr, int* nodeNumber, int* gsNumber, const char** name);
const char* kbrDomainSuffix();
// Template of the report's error file (mkstemp).
extern const char* kbrTmpTemplate;

// Protocols.
int CalQuorumVal(const NodeArray* oldN, const NodeArray* newN, int withNewNodes);
int NodesUp(const NodeArray* oldN, const NodeArray* newN, int flag);
int NodesIn(const NodeArray* a);
void setState(int gsNumber, const gs_state* s);
int VerifyGroupStat(const gs_state* s, char** message);
void KarvGrNPhaseCb(const zu_pt_n_phase_notification_t* n);
void KarvNPhaseNodeJoin(gs_state* current, gs_state* proposed, zu_pt_membership_t* members,
                        zu_pt_membership_t* joining, zu_pt_state_value_t* value,
                        zu_pt_state_value_t** proposal, zu_pt_vote_value_t* vote,
                        unsigned short phase, char** message);
void KarvNPhaseNodeLeave(const zu_pt_n_phase_notification_t* n, zu_pt_state_value_t* value,
                         zu_pt_state_value_t** proposal, zu_pt_vote_value_t* vote);
void KarvNPhaseStateChange(gs_state* current, gs_state* proposed, unsigned short phase,
                           zu_pt_membership_t* members, zu_pt_membership_t* changing,
                           zu_pt_vote_value_t* vote, zu_pt_vote_value_t* defaultVote,
                           zu_pt_state_value_t* value, zu_pt_state_value_t** proposal,
                           char** message, gs_state* newState);
// Proposes newState (16 bytes encoded into value).
void proposeGsState(const gs_state& s, zu_pt_state_value_t* value, zu_pt_state_value_t** proposal);
gs_state stateFromValue(const zu_pt_state_value_t* v);

// Sets the status of the node at that address (known to the node table).
void setAddrStatus(int32_t addr, int status);

// Approvals, rejections and queries.
void KarvGrApprCb(const zu_pt_approved_notification_t* n);
void KarvGrRejctCb(const zu_pt_rejected_notification_t* n);
void KarvRecGrApprCb(const zu_pt_approved_notification_t* n);
void KarvGrJoinRej(const zu_pt_rejected_notification_t* n);
void JoinIncompatMsg();
[[noreturn]] void ActToFailedStateChg();
int ChgNewNodeStatusInKbr(const NodeArray* oldN, const NodeArray* newN);
// Proposes a state change and waits for its outcome; a rejected proposal
// is made again, at most MAX_STATE_CHANGE_RETRIES times.  propose makes one
// proposal (0 when the library took it).  1 approved, 2 rejected every
// time, -1 when a proposal could not be made.
int proposeAndAwait(const gs_state& s, int (*propose)(const gs_state&));
// Proposes s to KarvGroup in two phases; the library's result.
int proposeToLibrary(const gs_state& s);
int GetKarvState(gs_state* s, int* nodesUp);
void getKarvState(gs_state* s, int* nodesUp);
int ChangeKarvState(gs_state s);
bool haveGSQuorum();
// WaitingForQuorum: cfgmgr/CmdPlacement.h.
int32_t ProvisionalCCMgr();
void SetQuorum(int fd, char* argument);
void setQuorum(int fd, char* argument);

// Core-quorum membership: KarvGroup of the quorum nodes only.
extern int coreQuorumReached;
extern int coreQuorumOverride;
int JoinVRGroupCore();
void CoreGrNPhaseCb(const zu_pt_n_phase_notification_t* n);
void CoreGrApprCb(const zu_pt_approved_notification_t* n);
bool WillBeLeader(zu_pt_membership_t* current, zu_pt_membership_t* joining);
// The vote of a core-group member on a join (value: a 4-byte buffer).
void CoreNPhaseNodeJoin(zu_pt_membership_t* current, zu_pt_membership_t* joining,
                        zu_pt_vote_value_t* vote, char** message, zu_pt_state_value_t* value,
                        zu_pt_state_value_t** proposal);
// Proposes the quorum override value (-1 resets) as a one-phase change.
int setCoreQuorum(int fd, int value);

// Start-up, readiness and recovery.
int QuintalInit();
void TryServerReady();
// The daemon's start-up, which membership calls on: the ready sequence once
// the configuration manager is known (karvd/ServerReady.h) and the message
// of a configured value that is not valid (karvd/Config.h).  The daemon
// gives them at start (karvd/karvd_main.cpp); without them neither is done.
struct QuintalDaemonCalls {
  void (*serverReady)(NodeAddr manager);
  void (*configError)(const char* name, int value);
};
void setQuintalDaemonCalls(const QuintalDaemonCalls& calls);
int GetMyNumbers(int* nodeNumber, int* gsNumber);
void DoVrInit(const zu_pt_membership_t* current, const zu_pt_membership_t* joining);
void StartServerReady(void* nodeNumber);
bool MustStartServerReady();
void SetStartServerReady(unsigned v);
void VRRecovery(int step, int32_t newManager);
int WaitForPreviousRecoveryPhase();
void NodeNotInCluster(int nodeNumber);
void NodeNotInClusterAddr(int32_t nodeAddr);
void DoStaticPhInit();

// Trace of the membership code: to quintalTraceStream when one is set.
extern FILE* quintalTraceStream;
void qtrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs body(arg) on a daemon thread of that name; false when none starts.
bool quintalStartThread(int threadName, void (*body)(void*), void* arg);
void quintalSleepMs(int ms);
// Seconds a join waits for recovery phase 2 between its checks (20).
extern int phase2WaitSeconds;
