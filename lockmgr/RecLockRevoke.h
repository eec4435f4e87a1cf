// The record locks' side of an fcntl range revoke: before this node gives
// up part of a file's fcntl range token, the local record locks in that
// range are consulted through the kernel, and the requester is told of a
// conflict, told to retry, or queued behind the local lock.  Also the
// kernel's remote retry, the reset and reclaim of a file's record locks.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "lockmgr/ByteRange.h"
#include "lockmgr/CacheObj.h"
#include "tm/TokenID.h"

class TokenClass;
class StripeGroup;
class KernelMailbox;
struct RevokeReq;
struct RangeRevokeMsg;
struct RecLockSleeper;
struct cxiFlock_t;

constexpr int maxRecLockRevokeWorkers = 10;
// The requester's lock-call flags that a revoke carries.
constexpr uint32_t rlfNoWait = 0x80, rlfTest = 0x800, rlfGiveUp = 0x100000;
// The range-token flags of the revoke's answers: give up, keep, keep busy.
constexpr uint32_t rlaGiveUp = 0x2100, rlaKeep = 0x2400, rlaKeepBusy = 0x2600;

struct RecLockRevokeRequest {
  enum State : int32_t { lrrReady = 0, lrrProcessing = 1, lrrDone = 2 };
  TokenClass* tcP;
  RevokeReq* rrP;             // answered when the revoke completes
  TokenID_t revokeId;
  ObjKey key;
  uint16_t objType;
  int32_t mode;               // wanted by the requester: 1 ro, 2 xw
  ByteRange range;
  int64_t tmSeq;
  uint32_t flags;
  uint64_t uword;             // the requester's waiter cookie
  int32_t node;               // the requester
  int32_t rlseq;              // its attempt
  int32_t state;
  RecLockRevokeRequest* nextP;
  HiResTime arrival;

  Errno handle();
  void dump(HiResTime now) const;

  static Errno Initialize();
  static void processRecLockRevokeRequest(RecLockRevokeRequest* rP);
  static void RecLockRevokeWorker(void* argP);
  static void RecLockRevokeWorkerExit(void* argP);
  // Starts one worker; true when it runs.
  typedef bool (*WorkerStarter)(void (*body)(void*));
  static WorkerStarter starter;

  static RecLockRevokeRequest* revokeListP;
  static int nRevokeReady, highRevokeReady, nRevokeProcessing, nRevokeTotal;
  static int nRecLockRevokeWorkers, highRecLockRevokeWorkers;
};

// What the revoke handling reaches outside the lock layer: the cached file,
// the kernel's calls and the fcntl range token, and the peers.  The daemon's
// table holds the real calls; the file layer sets lockListOf.
struct RecLockRevokeOps {
  // The cached file of key, held, its mutex held; the look-up's error.
  Errno (*lookup)(const ObjKey& key, StripeGroup* sgP, CacheObj** cPP);
  // The kernel's lock list of the file (the object its record locks are
  // on), or none.
  void* (*lockListOf)(CacheObj* cP);
  int (*lockRevoke)(CacheObj* cP);
  int (*unlockRevoke)(CacheObj* cP);
  int (*commonReclock)(void* lockList, cxiFlock_t* lockP, int cmd, void** recordP);
  int (*waitForFlock)(RecLockSleeper* s, void* record);
  // The fcntl range token (file mutex held).
  Errno (*acquire)(CacheObj* cP, int mode, uint32_t flags, const ByteRange& r, RevokeReq* rrP);
  void (*waitSeqNo)(CacheObj* cP, int64_t seq, const ByteRange& r, int mode);
  int (*nRanges)(CacheObj* cP);
  // Answers a revoke with a result (replyRevokeReq).
  Errno (*answer)(RevokeReq* rrP, int result);
  // A record-lock message to one node; the failure count.
  int (*send)(int32_t node, int type, const void* body, int len);
};
extern RecLockRevokeOps recLockRevokeOps;

// The revoke's fcntl data as the requester's kernel wrote it: its sleeper's
// address, then the sleep's sequence number.
void recLockRevokeCookie(const uint8_t fcntl[32], uint64_t* uwordP, int32_t* rlseqP);

// The daemon's record for a remote request queued behind a local lock.
void RecLockSleeperInit(RecLockSleeper* s);
void GetReturnAddr(RecLockSleeper* s, int32_t* nodeP, unsigned long long* cookieP, int* seqP);
void SetReturnAddr(RecLockSleeper* s, int32_t node, unsigned long long cookie, int seq);
Errno SendRemoteRetry(RecLockSleeper* s);

void RecLockReset(CacheObj* cP);
void RecLockReclaim(CacheObj* cP, const ByteRange& r, int* countP);
void RecLockReclaim(CacheObj* cP, const ByteRange& r);
void RecLockDumpRevokes();
