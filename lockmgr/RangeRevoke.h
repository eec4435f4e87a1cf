// Byte-range token revokes at this node: a FIFO of RangeRevokeRequests for
// a pool of at most 20 range revoke workers.  A worker decides how much of
// the desired range to give up without hurting the file's sequential
// readers and writers, locks that range against local byte-range lockers
// and has the file give its token back for it.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "lockmgr/ByteRange.h"
#include "lockmgr/CacheObj.h"
#include "tm/TokenID.h"

class TokenClass;
class BRL;
struct RevokeReq;
struct RangeRevokeMsg;

constexpr int maxRangeRevokeWorkers = 20;

struct RangeRevokeRequest {
  enum State : int32_t { rrrReady = 0, rrrProcessing = 1, rrrDone = 2 };
  TokenClass* tcP;
  RevokeReq* revokeHandleP;
  TokenID_t revokeId;
  ObjKey key;
  int32_t objType;
  int32_t tm;                 // the byte-range mode asked: nl, ro, xw
  ByteRange required;
  ByteRange desired;
  int64_t seq;
  uint32_t flags;
  HiResTime arrival;
  RangeRevokeRequest* nextP;
  int32_t state;

  void rrrHandle();
  void dump(HiResTime now) const;
};

// What the worker needs to know of one open instance of the file: its
// activity, open flags, access mode and prefetch state.
struct RangeRevokeInstance {
  bool active;
  uint32_t openFlags;         // 0x02: skipped by ro revokes
  int accessMode;             // 1: the window starts at the last access
  int strategy;               // 0 none, 1 blockUp, 2 blockDown, 3 exact, 4 userDefined
  int64_t stride;             // exact: its sign gives the direction
  uint64_t prev1Offset;
  uint64_t prefetchBlockStartOffset;
};

// The range to give up: desired narrowed by each instance as the sequential
// access rules say.  Required and desired must be aligned to g.
ByteRange rrrGrantedRange(const ByteRange& required, const ByteRange& desired, uint64_t g,
                          const RangeRevokeInstance* instP, int n, int tm);

// The open file's side of a range revoke, which the file layer provides;
// without one the file has no byte-range lockers and no open instances,
// and its range token is given back directly.
struct RangeRevokeFileOps {
  // The file's byte-range locks, or none.
  BRL* (*brlOf)(CacheObj* fileP);
  // Whole-file byte-range tokens; granularity otherwise.
  bool (*wholeFile)(CacheObj* fileP, uint64_t* granulP);
  // Up to max open instances into instP; their number.
  int (*instances)(CacheObj* fileP, RangeRevokeInstance* instP, int max);
  // Flushes, invalidates and gives the token back for the range,
  // answering the revoke (OpenFile::relinquishBRT).
  Errno (*relinquishBRT)(CacheObj* fileP, const ByteRange& r, int tm, RevokeReq* rrP);
  // Has the kernel drop this node's mapped pages of the range, writing
  // back dirty ones, before the range is locked against this node's users
  // (a dirty page is written through them).
  void (*flushMapped)(CacheObj* fileP, const ByteRange& r);
  // The same once the revoke holds the range locked, refused (41) while a
  // page-in of the node runs: that page-in may wait for the revoke's lock
  // with its pages held locked by the kernel, which the drop waits for.
  Errno (*flushMappedUnlessPaging)(CacheObj* fileP, const ByteRange& r);
};
extern RangeRevokeFileOps rangeRevokeFileOps;

class RangeRevokeQueue {
 public:
  static void processRangeRevokeRequest(RangeRevokeRequest* rP);
  static void RangeRevokeWorker(void* argP);
  static void RangeRevokeWorkerExit(void* argP);
  static void DumpRevokes();
  // Starts one worker: true when it runs (the daemon's thread pool, or a
  // process's own threads).
  typedef bool (*WorkerStarter)(void (*body)(void*));
  static WorkerStarter starter;

  static RangeRevokeRequest* revokeListP;
  static int nRevokeReady, highRevokeReady, nRevokeProcessing, nRevokeTotal;
  static int nRangeRevokeWorkers, highRangeRevokeWorkers;
};

// The token client's hand-off of an incoming byte-range or fcntl revoke.
Errno RangeRevokeHandler(RangeRevokeMsg* msgP);
// The record locks' revoke of an fcntl range (their module).
Errno RecLockRevokeHandler(RangeRevokeMsg* msgP);
