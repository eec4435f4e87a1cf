// The quota manager of one file system, on its manager node: the two quota
// files ("user.quota" type 0, "group.quota" type 1) with one entry per id in
// a table per type, the record positions of the entries, the shares handed
// to the clients, the limits and grace periods.  QuotaMgrFiles.cpp holds its
// files, QuotaShares.cpp its work for the clients and the commands.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/quota/QuotaEntry.h"
#include "fs/quota/QuotaMsgFormat.h"
#include "tasking/ThMutex.h"

class OpenInstance;
class StripeGroup;
struct VrcReply;
struct RpcContext;

// One message of the manager to every node that mounts the file system,
// with room for the replies; the replies are freed with the object.
struct QuotaClientBcast {
  int32_t* dests = nullptr;
  VrcReply* replies = nullptr;
  int n = 0;
  QuotaClientBcast() = default;
  QuotaClientBcast(const QuotaClientBcast&) = delete;
  QuotaClientBcast& operator=(const QuotaClientBcast&) = delete;
  ~QuotaClientBcast();
  // 12 when the arrays cannot be had (nothing sent).
  Errno send(StripeGroup* sg, int msg, const void* body, int len);
  // The first reply error other than 237 (a node without quotas of the type).
  Errno firstError() const;
};

// One reported entry of a type, in table order (ReportQuotas).
struct QuotaInfoList {
  QuotaInfo info;
  QuotaInfoList* next;
};
void freeQuotaInfoList(QuotaInfoList* l);

constexpr int QUOTA_TYPES = 2;
constexpr int QUOTA_REC_SIZE = 128;
constexpr int QUOTA_RECORD_FLAGS = 1;        // sector-aligned records
constexpr unsigned QUOTA_VALIDATE_QUIET = 2; // readQuotaFile: validated, no message
constexpr Errno E_NOT_COUNTED = 206;         // an inode not counted for quotas
constexpr Errno E_QUOTA_NOT_ENABLED = 237;   // the type is not enabled, or no manager
constexpr Errno E_NO_ROOT_QUOTA = 241;
constexpr Errno E_QUOTA_EXCEEDED = 122;
constexpr Errno E_QUOTA_RUNNING = 114;       // a second manager or client
constexpr const char* QUOTA_FILE_NAMES[QUOTA_TYPES] = {"user.quota", "group.quota"};

// The type flags that a file system's "quota=" option enables: 0 and the
// two flags, or 22 when the option names neither type.
Errno quotaTypesEnabled(const char* mountOptions, uint32_t enabled[QUOTA_TYPES]);

class QuotaMgr {
 public:
  OpenInstance* oiQFP[QUOTA_TYPES] = {};
  int64_t lastPosition[QUOTA_TYPES] = {-1, -1};
  ThMutex posMutex;
  uint32_t quotaInstalled[QUOTA_TYPES] = {};
  uint32_t quotaOn[QUOTA_TYPES] = {};
  uint32_t defaultQuotaOn[QUOTA_TYPES] = {};
  QuotaEntry* RootQuotaEntryP[QUOTA_TYPES] = {};
  uint32_t clean = 1;
  StripeGroup* sgP;
  QuotaHashTab* entryTable[QUOTA_TYPES] = {};
  int32_t blockGracePeriod[QUOTA_TYPES] = {DEFAULT_GRACE_PERIOD, DEFAULT_GRACE_PERIOD};
  int32_t inodeGracePeriod[QUOTA_TYPES] = {DEFAULT_GRACE_PERIOD, DEFAULT_GRACE_PERIOD};
  ThMutex computeShareMutex;
  ThCond computeShareCond;
  int32_t waitersToCSandCom = 0;
  int32_t numInCSandCom = 0;
  uint32_t onlineQuotacheckRunning = 0;
  // The online check's state (its own issue): position and region, none.
  uint32_t onlineCheckStartingUp = 0;
  int32_t onlineCheckPosition = -1;
  int32_t currCheckRegion = -1;
  int32_t currCheckSegment = -1;
  ThMutex onlineQuotacheckMgrMutex;
  uint32_t nodeFailuresDuringCheck = 0;
  QuotaHashTab* shadowTable[QUOTA_TYPES] = {};
  // The current region's inode states as the scan copied them (free 3);
  // an inode a client changes is marked 2 so that the scan visits it.
  uint8_t* checkBitmapP = nullptr;
  int32_t checkBitmapLen = 0;
  // Entries taken out of a table that another thread may still hold; freed
  // with the manager.
  QuotaEntry* retiredP = nullptr;

  QuotaMgr(StripeGroup* sg, Errno* err);
  ~QuotaMgr();
  QuotaMgr(const QuotaMgr&) = delete;
  QuotaMgr& operator=(const QuotaMgr&) = delete;

  // --- files (QuotaMgrFiles.cpp)
  Errno startQuotaServer(const uint32_t enabled[QUOTA_TYPES]);
  Errno startQuotas(int type);
  Errno SyncQuotaMgr(unsigned final);
  Errno EndQuotaMgr();
  void DeleteOpenInstances();
  Errno openQuotaFile(int type);
  void closeQuotaFile(int type);
  Errno readQuotaFile(int type, int64_t position, DiskQuotaInfo* out, unsigned validate);
  Errno FlushQuotaFile(int type);
  // Entry mutex held: the entry's record written, a position given first
  // when it has none; 666 once the file system has panicked.
  Errno WriteEntry(int type, QuotaEntry* qe, unsigned flushNow);
  Errno freeFilePosition(int type, QuotaEntry* qe);
  bool isQuotaFile(int inodeNum, int snapId) const;
  bool isQuotaFile(int inodeNum, int snapId, int type) const;
  void handleNodeFailurePhase0();
  void dump(unsigned cede);

  void acquirePosMutex() { posMutex.acquire(); }
  void releasePosMutex() { posMutex.release(); }
  void acquireComputeShareMutex() { computeShareMutex.acquire(); }
  void releaseComputeShareMutex() { computeShareMutex.release(); }
  void acquireOnlineQuotacheckMgrMutex() { onlineQuotacheckMgrMutex.acquire(); }
  void releaseOnlineQuotacheckMgrMutex() { onlineQuotacheckMgrMutex.release(); }

  // --- shares, usage, revokes and limits (QuotaShares.cpp)
  Errno ComputeShare(QuotaShare* request, QuotaShare* reply, unsigned* granted, int32_t from,
                     unsigned singleRound);
  Errno UpdateUsage(QuotaShare* update, QuotaShare* shadowUpdate, int32_t from);
  Errno SyncQuotaClt(QuotaShare* updates, int count, unsigned withShadow, int32_t from);
  Errno Relinquish(QuotaShare* share, int32_t from, unsigned haveMutex);
  Errno FreeClientNodeEntry(QuotaShare* share, QuotaShare* shadowUpdate, int32_t from);
  Errno RevokeFromClients(int type, QuotaEntry* qe, float fraction, int forced);
  void mergeUpdate(QuotaEntry* qe, QuotaShare* update, int32_t from);
  Errno ReplyForQueryMgr(StartQuotaCltReply* reply);
  Errno GetQuotas(unsigned wantUser, unsigned uid, unsigned wantGroup, unsigned gid,
                  unsigned forceUpdate, QuotaInfo* userOut, QuotaInfo* groupOut,
                  OnOffReply* status);
  Errno SetLimits(int type, QuotaInfo* qi, unsigned takeEntryType, unsigned gracePeriodsOnly);
  Errno SetSGDefLimits(int type, QuotaInfo* qi);
  Errno SetDefaultLimits(QuotaEntry* qe, int type);
  Errno ReportQuotas(unsigned wantUser, unsigned wantGroup, unsigned forceUpdate, unsigned* nUser,
                     QuotaInfoList** userList, unsigned* nGroup, QuotaInfoList** groupList,
                     Errno* userStatus, Errno* groupStatus, unsigned* userOn, unsigned* groupOn,
                     unsigned* userDefaultOn, unsigned* groupDefaultOn);

  // --- the quota check (QuotaCheck.cpp): the usage counted again from the
  // inodes and the entries corrected; the differences (verbose) are the
  // caller's to free.
  Errno OfflineQuotacheck(int* fd, sockaddr_in client, int pid, int verbose, unsigned* complete,
                          int* count, QCheckDiff** diffs);
  Errno OnlineQuotacheck(int* fd, sockaddr_in client, int pid, int verbose, unsigned* complete,
                         int* count, QCheckDiff** diffs, int* nodeFailures);
  Errno startOnlineQuotacheck(int* count);
  void endOnlineQuotacheck();
  void nextQuotacheckPosition();
  // Type 20: where the scan stands, the asked inode marked to be visited.
  void MarkAndGetQuotaCheckPos(int32_t* position, int32_t* region, int32_t* segment);

  // --- enforcement and default quotas switched, usage pulled from the
  // clients (QuotaSwitch.cpp)
  Errno QuotaOn(int type);
  Errno QuotaOff(int type);
  Errno DefQuotaOnOff(int type, unsigned on, unsigned applyToInitial);
  // The mutexes of the given entries held (released across the messages).
  void ForceUsageUpdate(unsigned userWanted, unsigned groupWanted, QuotaEntry* userEntry,
                        QuotaEntry* groupEntry);
  void EnterCSandComCritSec();
  void ExitCSandComCritSec();
  void waitComputeShareCond();
  void bcastComputeShareCond() { computeShareCond.broadcast(0); }

  // Block figures between subblocks and the commands' units.
  int64_t subblocksToKB(int64_t sb, bool roundUp) const;
  int64_t bytesToLimit(int64_t bytes) const;

 private:
  void giveBackShare(QuotaEntry* qe, const QuotaShare* share);
  void fillInfo(QuotaEntry* qe, int type, QuotaInfo* out);
  Errno loadRecords(int type, int64_t nRecords, bool existing, bool* rewriteP);
  Errno appendBlankBlock(int type);
  Errno writeRecordAt(int type, int64_t position, const QuotaEntry& qe);
};

// The manager's hooks for the file system's manager and file layers.
Errno StripeGroupProcessQuotas(StripeGroup* sg, const uint32_t enabled[QUOTA_TYPES]);
Errno StripeGroupRemoveDeinstalledQuotaFiles(StripeGroup* sg, uint32_t enabled[QUOTA_TYPES]);
// The named files (none: the type is kept) become the quota files of the
// enabled types, the descriptor written once; no manager is started.  A
// file named for a type that is not enabled gives 237.
Errno StripeGroupReplaceQuotaFiles(StripeGroup* sg, const uint32_t enabled[QUOTA_TYPES],
                                   const char* const names[QUOTA_TYPES]);

// The quota service (QuotaService.cpp): registered with the file layer's
// start once the RPC layer is up; the nodes that mount a file system, for
// the manager's messages to its clients (room for 1025).
void quotaClassInit();
// The quota commands' messages at the manager (QuotaCmdMsgs.cpp) and the
// quota check's (QuotaCheck.cpp).
bool isQuotaCommandMsg(int type);
Errno serveQuotaCommandMsg(RpcContext* ctx, StripeGroup* sg, int type, uint8_t* body, uint32_t len);
Errno serveQuotaCheckMsg(RpcContext* ctx, StripeGroup* sg, int type, uint8_t* body, uint32_t len);
void quotaMountDests(StripeGroup* sg, int32_t* dests, int* n);
// The quota check's count of one user file: one inode and its usage to the
// shadow entries of its owner and its group (found or made, *made counting
// those made).  An online check's entries take the clients' reports at the
// same time.
Errno quotaCountInShadow(QuotaHashTab* const shadow[QUOTA_TYPES], uint32_t uid, uint32_t gid,
                         int64_t usage, int* made);
// The online scan's step at index of its region for inode ino: true when it
// opens the inode, else the inode is passed at once.
bool quotaCheckVisitOrPass(QuotaMgr* m, int index, int ino);
