// Byte-range locks: each cached open file keeps a BRL with four lock slots of
// its own, one held list per mode and its token fetch state; 256 global slots
// serve files with more locks.  A lock is granted locally when the file's
// byte-range token covers the range, else one thread fetches the token for
// the stretched range while the file's other lockers wait for that fetch.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/ByteRange.h"
#include "lockmgr/CacheObj.h"
#include "tasking/ThMutex.h"

class BRL;
struct RevokeReq;

// Byte-range lock flags.
constexpr int BR_REVOKE = 0x0001;
constexpr int BR_TO_EOF = 0x0002;
constexpr int BR_FROM_ZERO = 0x0004;
constexpr int BR_NOTOKEN = 0x0010;
constexpr int BR_NOMMAPFLUSH = 0x0020;
constexpr int BR_NONBLOCK = 0x0100;
constexpr int BR_NOFETCH = 0x0400;
constexpr int BR_NONBLOCKFETCH = 0x0800;

constexpr Errno E_BR_NOTCOVERED = (Errno)239;

class BRLock {
 public:
  enum BRLockMode : uint8_t { nl = 0, ro = 1, xw = 2, sx = 3 };

  BRLock* nextP;
  BRLock* prevP;
  ByteRange range;
  int32_t tid;
  uint8_t isGlobal;
  uint8_t brlm;

  static const char* lockModeToString(int m);
  // The 256 global slots on one free list; 12 when they cannot be allocated.
  static Errno brClassInit();
  void brDump() const;
};

struct BRLockStats {
  uint32_t nLocks[4];          // per mode; nl is never counted
  uint32_t nLocalSlotsUsed;
  uint32_t nGlobalSlotsUsed;
  uint32_t nSlotAllocWaits;
  uint32_t nLockFetchPendingWaits;
  uint32_t nRevokeFetchPendingWaits;
  uint32_t nLockConflictWaits;
  uint32_t nTokenFetches;
  uint32_t nNonBlockingLockFailures;
  void resetCounts();
  void dumpStatistics() const;
};
static_assert(sizeof(BRLockStats) == 48);

constexpr int nGlobalBRLocks = 256;

// The global pool's anchor, in the shared segment's header where the kernel
// module finds it: free list, its mutex and condition, statistics.
struct BRLockGlobal {
  BRLock* freeListP;
  StaticThMutex mutex;         // taken inside a file's mutex, never around it
  StaticThCond cond;
  BRLockStats stats;
  BRLock* slotsP;
};
// The anchor of the mapped segment (a private one while a daemon test runs
// without a segment).
BRLockGlobal& brGlobal();

class BRLockList {
 public:
  BRLock locks[4];
  BRLock* heldListHeadPP[4];   // index nl: the file's free list of own slots
  int32_t nSlotWaiters;

  void locksInit();
  void brDumpList() const;
};

// What the byte-range locks need of the open file that embeds them: its
// range token, its token fetch and its memory-mapped pages.
struct BRFileOps {
  // 0 when the token covers the range in the mode, 239 when not, or an error.
  Errno (*testRange)(BRL* brlP, const ByteRange& r, int lm);
  // The token fetch (file's mutex not held).
  Errno (*acquireBRT)(BRL* brlP, const ByteRange& required, const ByteRange& desired, int lm);
  int64_t (*seqNum)(BRL* brlP);
  void (*incSeqNum)(BRL* brlP);
  bool (*hasMappedPages)(BRL* brlP);
  bool (*mappedMayBeDirty)(BRL* brlP);
  // The kernel's flush of the range's mapped pages.
  Errno (*flushMapped)(BRL* brlP, ByteRange r);
  // For a lock that may not fetch (BR_NOFETCH), when testRange finds the
  // range not covered: 0 when the token this node holds covers it after
  // all, or 239.  Null: such a lock goes by testRange alone.
  Errno (*testHeld)(BRL* brlP, const ByteRange& r, int lm);
};

#ifdef KARV_KERNEL
// The module's own routines for the open files (the daemon's table in the
// BRL holds daemon addresses); set by the module's file layer.
extern const BRFileOps* brKernelFileOps;
#endif

class BRL {
 public:
  BRLockList ll;
  CacheObj* ofP;               // the open file; its mutex guards all below
  void* tokenDomainP;
  uint32_t nRevokes;
  uint32_t nXLocksOrRelinquishes;
  ByteRange fetchRange;
  int32_t fetchingThread;
  ThCond cond;
  // The open file's part.
  const BRFileOps* opsP;        // daemon addresses: the module uses its own
  uint32_t granul;             // all ones: whole-file tokens
  int32_t roFetchRequired;     // the file's word that keeps ro fetches to the range
  bool multiNode;

  // Guard the file system's queue of range revokes.
  static StaticThMutex classMutex;
  static StaticThCond revokeCond;

  BRL(CacheObj* ofP, const BRFileOps* ops);
  // The class mutex and condition; in multi-node mode 20 range revoke workers.
  static Errno Initialize();
  // The class mutex and condition once, for whichever user comes first.
  static void classInit();
  void InitBRL(CacheObj* fileP, void* domainP);
  void CleanBRL();

  Errno brLock(const ByteRange& range, int lm, void** handleP, int brFlags, long long rvkSeqNo,
               ByteRange* desrangeP);
  Errno brLockM(const ByteRange& range, int lm, void** handleP, int brFlags, long long rvkSeqNo,
                ByteRange* desrangeP);
  void brUnlock(const ByteRange& range, int lm, void* handle);
  void brUnlockM(const ByteRange& range, int lm, void* handle);

#ifndef KARV_KERNEL
  // The token fetch of the file's BR range token, under the file's mutex.
  // Flags 0x0001 (mode nl) and 0x0100 (nl or ro) give ranges back: their
  // result is 0 whatever the token manager answers.
  Errno AcquireBRToken(const ByteRange& required, const ByteRange& desired, ByteRange& granted,
                       int lm, int flags, RevokeReq* revokeReq);
  // The routines of a file whose BR range token is its BrObj of that type
  // (no mapped pages).
  static const BRFileOps brTokenOps;
#endif
  uint32_t getGranul() const { return granul; }
  ByteRange stretch(const ByteRange& r) const;
  ByteRange adjustRange(ByteRange r, unsigned forward, unsigned reverse) const;
  Errno flushMappedPages(ByteRange r);
  void xcdb() const;

 private:
#ifdef KARV_KERNEL
  const BRFileOps* ops() const { return brKernelFileOps; }
#else
  const BRFileOps* ops() const { return opsP; }
#endif
  bool conflicts(const ByteRange& range, int lm, ByteRange* desrangeP) const;
  BRLock* takeSlot(Errno* errP);
  // false when the global mutex is lost (daemon death).
  bool freeSlot(BRLock* bP);
  ByteRange alignInwards(const ByteRange& range, const ByteRange& des) const;
};

// The calling thread's id for lock slots and fetches (never 0): a kernel
// thread's id from the host (at most 32767), a daemon thread's above that.
int32_t brMyTid();
