// The SMB open lock object of a cached file: the share reservations of the
// file's opens on this node, counted per access and deny bit, under a token
// whose mode is itself a share mode.  Conflicts are never waited for.  The
// counting is built into the daemon and the module; the daemon's acquire
// (with its token) is SMBShare.cpp, the module's kernext/SMBShareKernel.cpp.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/LkObj.h"

class OpenInstance;
class KernelOperation;

// Share modes: bit 0x40 marks one; access R M A and deny R M A below it.
constexpr int SMB_SHARE = 0x40, SMB_ACC_R = 0x20, SMB_ACC_M = 0x10, SMB_ACC_A = 0x08,
              SMB_DENY_R = 0x04, SMB_DENY_M = 0x02, SMB_DENY_A = 0x01;
constexpr int SMB_SHARE_BITS = 0x3F;
// The lock argument's flag: the deny bits are counted in the open's total.
constexpr int SMB_COUNTED_DENY = 0x8000;
// The open instance's counter slots (OpenInstance::smbShareCounts): one per
// bit, R M A then deny R M A, and the counted-deny total.
constexpr int SMB_COUNTED_TOTAL = 6;

inline bool smbIsShareMode(int m) { return (m & SMB_SHARE) != 0; }
// a permits b: share modes by their bits, others by the token table.
bool smbModePermits(int a, int b);
bool smbModesCompatible(int a, int b);
// The instance's counter of a bit (0x20 ... 0x01).
int smbBitIndex(int bit);
// "(A:R   D: M )" for a share mode.
const char* smbShareModeName(int m);

class LkObjSMB : public LkObj {
 public:
  int32_t SMBlockmode = 0;     // nl, or 0x40 with every bit that has holders
  int32_t readCount = 0;
  int32_t writeMCount = 0;
  int32_t writeACount = 0;
  int32_t denyRCount = 0;
  int32_t denyWMCount = 0;
  int32_t denyWACount = 0;

  LkObjSMB(CacheObj* cP, unsigned short objType) : LkObj(cP, objType) {}

  int32_t* countOf(int bit);
  void LockStateAcquire(int lm);
  void LockStateRelease(int lm);
  // The open's own counts leave the object at its close (mutex held).
  void SMBCloseM(OpenInstance* oiP);
  char* SMBlockStateToString(char* buf) const;
  // Counts lm in the open's counters (and its counted deny total).
  static void countInInstance(OpenInstance* oiP, int lm, bool counted, int delta);
  // The result of a conflict that remains: 13 when some open's deny bits
  // were not all counted, else 708.
  static Errno conflictResult(CacheObj* cP);
  // The first NFS open of the file whose access lm denies, if any.
  static OpenInstance* nfsOpenInTheWay(CacheObj* cP, int lm);

#ifndef KARV_KERNEL
  void SMBunlock_pelor(CacheObj* cP, int lm);
  Errno SMBlock_pelor_m(CacheObj* cP, int lm_want, int* gotMode, int move, int Tflags);
  Errno SMBchange_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int* gotMode, int move,
                             int Tflags, OpenInstance* oiP);
  Errno SMBchange_lock_pelor_m(CacheObj* cP, int lm_have, int lm_want, int* gotMode, int move,
                               int Tflags, OpenInstance* oiP);
  Errno SMBmodify_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int flags,
                             OpenInstance* oiP);
  static Errno SMBchange_token(CacheObj* cP, LkObj* loP, int tm, int Tflags, int move);
#else
  // A change of the file through an open that did not declare writing (an
  // NFS open made for a read) counts as a writer against the oplocks and
  // takes access-modify; *tookP when this call took it.
  static Errno smbTakeWriteAccess(KernelOperation* kop, OpenInstance* oiP, bool* tookP);
  Errno SMBlock_vfs_m(CacheObj* cP, OpenInstance* oiP, int lm, int flags);
  Errno SMBlock_fetch_vfs_m(KernelOperation* kop, CacheObj* cP, OpenInstance* oiP, int arg,
                            int smbFlags);
  void SMBunlock_vfs_m(CacheObj* cP, OpenInstance* oiP, int arg);
#endif
};
