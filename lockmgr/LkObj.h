// Lock objects: one object type's whole-object lock inside a cached object.
// An LkObj is this node's client token for the object and the local lock of
// this node's threads, daemon and kernel alike, in the modes of
// LockModes.h; the local lock word is LockState.h's.  Every field changes
// under the cached object's mutex.  The daemon's operations (the *_pelor
// family) are in LkObj.cpp; the kernel module's (*_vfs) in kernext/.
#pragma once

#include <cstdint>

#include "lockmgr/CacheObj.h"
#include "lockmgr/LockModes.h"
#include "lockmgr/LockState.h"
#include "tm/ClientToken.h"

struct RevokeRequest;
struct LkTokenState;

// Flags of the daemon's lock operations.
constexpr int LF_NONBLOCK = 0x0002;
// With LF_NONBLOCK: still fetch a missing token, but from holders that do
// not use the object only (a holder that does answers busy, 16).
constexpr int LF_TRYTOKEN = 0x0004;
constexpr int LF_NOTOKEN = 0x0008;
constexpr int LF_NOLX = 0x0010;
constexpr int LF_HOLDRO = 0x0020;
constexpr int LF_HOLDXW = 0x0040;
constexpr int LF_WAITACQPEND = 0x0100;
constexpr int LF_NEEDVALID = 0x0800;
constexpr int LF_HONOURRESERVE = 0x2000;

class LkObj : public ClientToken {
 public:
  typedef LockModes::LockModeEnum LockModeEnum;
  enum { nl = 0, ro, wo, rf, wf, ww, wa, rs, xw, lx };
  enum ObjStatus : uint8_t { valid = 0, invalid = 1 };

  uint64_t lock_state;
  uint64_t xlock_state;     // 0, or the unit of the one reserved mode
  uint16_t lock_flags;
  uint8_t status;
  uint8_t eff_token_mode;   // the token mode the lock layer acts on
  intptr_t writer;          // holder of ww/wa/xw/lx; -1 when none
  ThCond lockCond;          // every lock, acquire-pending and revoke wait
  RevokeRequest* revokeP;   // revoke parked until local holders leave

  LkObj(CacheObj* owner, unsigned short otype);

  int get_obj_type() const { return ctTokenType; }
  int get_obj_status() const { return status; }
  bool hasWaiters() const { return lockCond.waitCount > 0; }
  CacheObj* cacheObjP(unsigned short otype) const;
  // The calling thread's identity as a writer: a daemon thread's holder
  // value, or a kernel thread's id.
  static intptr_t myWriterId();
  // The caller holds mode m (its count, or its bit with itself as writer).
  bool holdsM(int m) const;

#ifndef KARV_KERNEL
  Errno lock_pelor_m(CacheObj* cP, int lm_want, int* gotMode, int flags, int Tflags)
  {
    return change_lock_pelor_m(cP, nl, lm_want, gotMode, flags, Tflags);
  }
  Errno change_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int* gotMode, int flags,
                          int Tflags);
  Errno change_lock_pelor_m(CacheObj* cP, int lm_have, int lm_want, int* gotMode, int flags,
                            int Tflags);
  Errno modify_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int flags);
  void downgrade_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int* newMode);
  void unlock_pelor(CacheObj* cP, int lm);
  void unlock_pelor_m(CacheObj* cP, int lm);
  void xfer_lock_to_vfs(CacheObj* cP, int lmHave, int lmXfer, int kernelTid);
  void xfer_lock_to_vfs(int lmXfer, int kernelTid);
  static Errno change_token(CacheObj* cP, LkObj* loP, int tm, int Tflags, int* gotMode);
  void waitForTokenRevoke();
  void dump(const char* prefix, unsigned int full) const;
  // The token state kept by a compacted file, and its restoration.
  void compactToken(CacheObj* cP, LkTokenState* stateP);
  void expandToken(CacheObj* cP, const LkTokenState* stateP);
  static void dumpLockStat();
  static void resetLockStat();
  // The nodes that hold this object's token (TokenDests.cpp).
  Errno getTokenDests(uint32_t* dests, int* count, unsigned includeSelf);
  // Hands a parked revoke back to its revoke table as unlocked.
  void disposeParkedRevoke();
 protected:
  // Clears this thread's acquire-pending flag and wakes who waited for it.
  void endAcquirePending();
 private:
  Errno ownDowngrade(CacheObj* cP, int lm_have, int tm_need, int flags);
  void dropMode(CacheObj* cP, int lm);
#else
  Errno lock_vfs_m(CacheObj* cP, int lm_want, int flags);
  Errno lock_vfs_v(CacheObj* cP, int lm_want, int flags, int* lmGot);
  Errno modify_lock_vfs(CacheObj* cP, int lm_have, int lm_want, int flags);
  Errno change_lock_vfs(CacheObj* cP, int lm_have, int lm_want, int flags);
  Errno downgrade_lock_vfs(CacheObj* cP, int lm_have, int lm_want);
  void unlock_vfs(CacheObj* cP, int lm_have);
  void unlock_vfs_m(CacheObj* cP, int lm_have);
 private:
  Errno takeLocal(CacheObj* cP, int lm, int checkMode, bool makeValid, int flags, int* lmGot);
  void releasedM();
  Errno waitForMode(int m, uint64_t own, int tries, bool* slept, bool* reservedP = nullptr);
#endif
};

// The lock statistics record of an object type (in the shared segment; a
// private one while no segment is mapped).
struct LockTypeStats;
LockTypeStats* lockStatsOf(int otype);
