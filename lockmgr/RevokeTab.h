// Whole-object token revokes at this node: one RevokeTab per object type
// queues RevokeRequests for a pool of revoke workers, which drain the local
// users that the downgrade would strand, run the type's revoke callback and
// give the token down through the token client.  A request that must wait
// for local holders parks on its lock object and is handed back by the next
// local release (daemon or kernel module, through disposeRevokeRequest).
#pragma once

#include <cstdint>

#include "lockmgr/CacheObj.h"
#include "tasking/ThMutex.h"
#include "tm/TokenID.h"

class SharedHashTab;
class TokenClass;
struct RevokeReq;
struct RevokeMsg;

enum RevokeRequestState : int32_t {
  rrNew = 0, rrLockWait = 1, rrUnlocked = 2, rrProcessing = 3, rrDone = 6
};

// At most this many whole-object revoke workers run in the daemon.
constexpr int maxRevokeWorkers = 20;

struct RevokeRequest {
  int32_t state;
  TokenClass* tcP;
  RevokeReq* revokeHandleP;
  TokenID_t revokeId;
  ObjKey key;
  uint16_t objType;
  CacheObj* cP;              // held by the request
  int32_t reqMode;
  uint32_t reqFlags;
  uint32_t reqAddr;
  uint64_t sequence_number;
  int32_t unused;
  int32_t lockAttempts;
  int32_t reserved;          // 1 while it owns the lock object's waiting-mode word
  RevokeRequest* nextP;

#ifndef KARV_KERNEL
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);
  // 1 when finished, 0 when parked on its lock object.
  int handle(class RevokeTab* rtP);
  void dump(const char* prefix) const;
#endif
};

class RevokeTab {
 public:
  SharedHashTab* htP;
  uint16_t objType;
  ThCond revokeCond;         // on the revoke mutex; workers wait here
  RevokeRequest* readyHeadP;
  RevokeRequest* readyTailP;
  int32_t nRevokePending;
  int32_t nRevokeReady;
  int32_t nRevokeProcessing;
  int32_t nRevokeWaiting;
  int32_t nRevokeWorkers;

  // The one mutex of all tables, lists and counters (in the segment).
  static StaticThMutex* revokeMutexP;
  static int nRevokeWorkersTotal;
  static int highRevokeWorkers;
  static int highRevokeWorkersTotal;

  // The only way a request changes its queue state.
  static void disposeRevokeRequest(RevokeTab* rtP, RevokeRequest* rP, RevokeRequestState newState);

#ifndef KARV_KERNEL
  RevokeTab(SharedHashTab* htP, unsigned short objType);
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);
  static Errno Initialize();
  // The type's table in the segment, made on first use by its class's table.
  static void createFor(SharedHashTab* htP, int objType);
  static RevokeTab* of(int objType);
  void startRevokeWorker();
  void startRevokeWorkerMutexHeld();
  static void RevokeWorkerThread(void* argP);
  static void RevokeWorkerExit(void* argP);
  void RevokeWorker();
  void dump(unsigned int full) const;
  void checkCounts() const;

  // Starts one worker thread for the table: true when it runs.  The daemon
  // uses its thread pools; a process without them may install its own.
  typedef bool (*WorkerStarter)(RevokeTab* rtP, void (*body)(void*));
  static WorkerStarter starter;
#endif
};

#ifndef KARV_KERNEL
// The token client's hand-off of an incoming whole-object revoke.
Errno TokenRevokeHandler(RevokeMsg* msgP);
#endif
