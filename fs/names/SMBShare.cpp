// The daemon's acquire of a share reservation (see SMBShare.h): the share
// token first, fetched from the token server when the node's share mode does
// not cover the wanted one, then the local count.  A conflict fails at once,
// after one idle NFS open that stands in the way was asked to close.
#include "fs/names/SMBShare.h"

#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "logger/Assert.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/KernelCalls.h"
#include "tm/AcquireFlags.h"

Errno LkObjSMB::SMBchange_token(CacheObj* cP, LkObj* loP, int tm, int Tflags, int move)
{
  ASSERT(cP->mutex.isLockedBySelfOrEnded());
  ASSERT(loP->lock_state & lsAcqPend);
  if (tm == nl)
    Tflags |= CTM_A_EXACT;
  if (move >= 1)
    Tflags |= CTM_A_MOVE;
  int got = nl;
  Errno e = loP->ctAcquire(cP, tm, &got, uint32_t(Tflags), nullptr, 0);
  if (e == E_OK)
    loP->eff_token_mode = uint8_t(got);
  return e;
}

Errno LkObjSMB::SMBmodify_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int flags,
                                     OpenInstance* oiP)
{
  if ((flags & LF_NEEDVALID) && status == invalid)
    return E_INVALID_OBJ;
  ASSERT(lm_have == nl);
  if (!smbModesCompatible(lm_want, SMBlockmode)) {
    OpenInstance* nfs = nfsOpenInTheWay(cP, lm_want);
    if (nfs != nullptr) {
      cP->mutex.release();
      kxFindCloseNFS(long(nfs));
      cP->mutex.acquire();
    }
    if (!smbModesCompatible(lm_want, SMBlockmode)) {
      lockStatsOf(ctTokenType)->misses++;
      return conflictResult(cP);
    }
  }
  LockStateAcquire(lm_want);
  if (oiP != nullptr)
    countInInstance(oiP, lm_want, false, 1);
  lockStatsOf(ctTokenType)->acquires++;
  return E_OK;
}

Errno LkObjSMB::SMBchange_lock_pelor_m(CacheObj* cP, int lm_have, int lm_want, int* gotMode,
                                       int move, int Tflags, OpenInstance* oiP)
{
  ASSERT(cP->magic == CACHEOBJ_MAGIC);
  ASSERT(cP->mutex.isLockedBySelfOrEnded());
  ASSERT(smbIsShareMode(lm_want) || lm_want == nl);
  bool acquirePendingByMe = false;
  Errno e = E_OK;
  for (;;) {
    if (!smbModePermits(eff_token_mode, lm_want)) {
      while ((lock_state & lsAcqPend) || (lock_flags & lfRevokeProcessing))
        lockCond.wait(4100, "change_lock_pelor waiting to set acquirePending flag");
      if (!smbModePermits(eff_token_mode, lm_want)) {
        lock_state |= lsAcqPend;
        acquirePendingByMe = true;
        // The token keeps the share bits this node holds already: a token
        // of the new mode alone would let other nodes past them.
        int tm = smbIsShareMode(eff_token_mode) ? (eff_token_mode | lm_want) : lm_want;
        e = SMBchange_token(cP, this, tm, Tflags, move);
        if (e != E_OK)
          break;
        status = valid;
      }
    }
    e = SMBmodify_lock_pelor(cP, lm_have, lm_want, 0, oiP);
    if (e != E_OK)
      break;
    if (smbModePermits(eff_token_mode, lm_want))
      break;
    if (acquirePendingByMe) {
      ASSERT(Tflags & CTM_A_METANODE_ACQUIRE);
      break;
    }
    // The token went while the mutex was out for an NFS close: give the
    // mode back and ask again.
    LockStateRelease(lm_want);
    if (oiP != nullptr)
      countInInstance(oiP, lm_want, false, -1);
  }
  if (acquirePendingByMe)
    endAcquirePending();
  ASSERT(e == E_OK || lm_want != nl);
  if (gotMode != nullptr)
    *gotMode = e == E_OK ? lm_want : lm_have;
  return e;
}

Errno LkObjSMB::SMBchange_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int* gotMode,
                                     int move, int Tflags, OpenInstance* oiP)
{
  cP->mutex.acquire();
  Errno e = SMBchange_lock_pelor_m(cP, lm_have, lm_want, gotMode, move, Tflags, oiP);
  cP->mutex.release();
  return e;
}

void LkObjSMB::SMBunlock_pelor(CacheObj* cP, int lm)
{
  cP->mutex.acquire();
  LockStateRelease(lm);
  cP->mutex.release();
}

Errno LkObjSMB::SMBlock_pelor_m(CacheObj* cP, int lm_want, int* gotMode, int move, int Tflags)
{
  return SMBchange_lock_pelor_m(cP, nl, lm_want, gotMode, move, Tflags, nullptr);
}
