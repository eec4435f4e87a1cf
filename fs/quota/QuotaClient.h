// The quota client of one file system on a mounting node: it charges every
// block and inode allocation to the owner's user and group ids against the
// shares that the quota manager granted, asks for more only when a charge
// does not fit, and reports the usage it counted.  QuotaClientShares.cpp
// holds its exchanges with the manager.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/quota/QuotaEntry.h"
#include "fs/quota/QuotaMgr.h"
#include "fs/quota/QuotaMsgFormat.h"
#include "tasking/ThMutex.h"

struct RpcContext;
struct VrcReply;
class StripeGroup;

class QuotaClient {
 public:
  uint32_t quotaInstalled[QUOTA_TYPES] = {};
  uint32_t quotaOn[QUOTA_TYPES] = {1, 1};
  uint32_t defaultQuotaOn[QUOTA_TYPES] = {};
  uint32_t clean = 1;
  StripeGroup* sgP;
  QuotaHashTab* entryTable[QUOTA_TYPES] = {};
  uint32_t onlineQuotacheckRunning = 0;
  int32_t currCheckRegion = -1;
  int32_t currCheckSegment = -1;
  int32_t currCheckInodeIndex = -1;
  ThMutex onlineQuotacheckCltMutex;
  ThMutex updQuoMgrMutex;
  ThCond updQuoMgrCond;
  uint32_t updQuoMgrActive = 0;
  // The check's closing report (EndOnlineQuotacheck) takes each entry's
  // usage and shadow usage together: it waits for the usage changes under
  // way and holds new ones off while it runs, and from its start until the
  // clean-up no other report carries usage, which the manager's
  // reassignment would overwrite (guarded by onlineQuotacheckCltMutex).
  int32_t checkChangesInFlight = 0;
  uint32_t checkFetching = 0;
  uint32_t checkEnding = 0;
  ThCond checkFetchCond;
  QuotaHashTab* shadowTable[QUOTA_TYPES] = {};
  int32_t inodePrefetchThreshold = 10;
  int32_t blockPrefetchThreshold = 320;

  QuotaClient(StripeGroup* sg, Errno* err);
  ~QuotaClient();
  QuotaClient(const QuotaClient&) = delete;
  QuotaClient& operator=(const QuotaClient&) = delete;

  // Charges: reserved, then confirmed or cancelled; credits of frees.  206
  // for an inode that is not counted (success with nothing charged), 122
  // when the charge does not fit and the caller is not exempt.
  Errno GetLocalQuota(uint32_t id, int type, int64_t nBlocks, int nInodes, int inodeNum, int snapId);
  // A confirmed charge asks the manager for more share when little is
  // left; within a usage change the caller asks afterwards instead
  // (prefetch false, then PrefetchAfterCharge), since the closing report
  // of an online check waits for the change while the manager, inside the
  // check's exclusive section, holds every share request back.
  Errno FixLocalQuota(uint32_t id, int type, int64_t nBlocks, int nInodes, unsigned succeeded,
                      bool prefetch = true);
  void PrefetchAfterCharge(uint32_t id, int type);
  Errno FreeLocalQuota(uint32_t id, int type, int64_t nBlocks, int nInodes, int inodeNum, int snapId);
  bool NeedToCount(int inodeNum, int snapId) const;
  bool isQuotaFile(int inodeNum, int snapId) const;

  // Answers to the manager.
  Errno QuotaOn(int type, QuotaShare** shares, int* count, unsigned* allocated);
  Errno QuotaOff(int type);
  Errno DefQuotaOnOff(int type, unsigned on);
  Errno WantUpdate(int type, uint32_t id, QuotaShare* out);
  Errno Revoke(const QuRevokeRequest* request, QuotaShare* reply);
  Errno ReplyPrefetch(const QuotaShare* grant, unsigned granted);
  Errno handleManagerMsg(RpcContext* ctx, int type, uint8_t* body, uint32_t len);

  // Exchanges this client starts (QuotaClientShares.cpp).
  Errno startQuotaClient();
  Errno SyncQuotaClt();
  Errno endQuotaClient();
  Errno sendQuotaShareRequest(QuotaEntry* qe, QuotaShare* request, unsigned* granted);
  void UpdateUsage(uint32_t id, int type, QuotaEntry* qe);
  void PrefetchLocalShare(QuotaEntry* qe, int type);
  Errno sendRelinquish(QuotaShare* share);

  // The online quota check (QuotaClientCheck.cpp); the online-check mutex
  // held for AddToShadowTable and FixShadowTable.
  Errno InitiateShadowTables();
  Errno AddToShadowTable(uint32_t id, int type, int64_t blocks, int inodes);
  Errno LockInodeRegion(int region, int segment);
  Errno beforeCurrentQuotacheckPos(int region, int segment, int index, unsigned* notYetChecked,
                                   unsigned haveMutex);
  // The manager's answer pos {index, region, segment} to the question about
  // the inode at region, segment, index: whether the scan has yet to count
  // it (1) or not (0).  The client's own view of the scan only moves forward.
  unsigned takeCheckAnswer(int region, int segment, int index, const int32_t pos[3]);
  Errno FixShadowTable(uint32_t uid, uint32_t gid, int64_t blocks, int inodes, int region,
                       int segment, int index);
  // Around a charge's or credit's change of usage and shadow usage.
  void beginUsageChange();
  void endUsageChange();
  bool usageReportsHeld() const { return __atomic_load_n(&checkEnding, __ATOMIC_ACQUIRE) != 0; }
  Errno StartOnlineQuotacheck();
  Errno EndOnlineQuotacheck();
  void CleanCheckStructures();
  Errno serveOnlineCheckMsg(RpcContext* ctx, const uint8_t* body);

  void acquireUpdQuoMgrFlag();
  void releaseUpdQuoMgrFlag();
  void cleanupAfterSGMgrFailure();
  void dump(unsigned cede);

 private:
  Errno joinRunningCheck(const StartQuotaCltReply& rep);
  Errno askCheckPosition(int region, int segment, int index, int32_t pos[3]);
  bool exempt(int type) const;
  Errno chargedEntry(uint32_t id, int type, int inodeNum, int snapId, QuotaEntry** qeP);
};

// One request to the file system's manager, found again while it changes
// (the manager call loop): the name and up to two body parts.  On success
// the reply is the caller's to free with vrcFreeReplyData.
Errno callQuotaMgr(StripeGroup* sg, int type, const void* part1, int len1, const void* part2,
                   int len2, VrcReply* reply);
