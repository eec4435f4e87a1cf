// The daemon's lock operations on lock objects: the local conversion, the
// taking and changing of modes with the token work they need (the
// acquire-pending protocol and the own downgrade of an incomparable token),
// downgrade, unlock and the hand-over of a lock to a kernel thread.
#include "lockmgr/LkObj.h"

#include "lockmgr/RevokeTab.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/DebugOutput.h"
#include "classes/basic/EnumNames.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/QdDevice.h"

namespace {

constexpr uint32_t thisNodeAddr = 0;   // the token callbacks' "this node"

bool isShare(int m) { return (m & 0x40) != 0; }

}  // namespace

void LkObj::disposeParkedRevoke()
{
  if (revokeP == nullptr)
    return;
  RevokeTab* rtP = lockSegment() ? lockSegment()->revokeTables[ctTokenType] : nullptr;
  RevokeTab::disposeRevokeRequest(rtP, revokeP, rrUnlocked);
  revokeP = nullptr;
}

Errno LkObj::modify_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int flags)
{
  // What the kernel was told of the object under the mode held is read
  // before the mode changes (QdDevice::post).
  QdDevice::settleAbout(cP);
  ASSERT(!((lm_have | lm_want) & 0x40));
  ASSERT(cP->mutex.isLockedBySelfOrEnded());
  if ((flags & LF_NEEDVALID) && status == invalid)
    return E_INVALID_OBJ;
  LockTypeStats* st = lockStatsOf(ctTokenType);
  uint64_t conflict = ConflictMask[lm_want] | ((flags & LF_WAITACQPEND) ? lsAcqPend : 0);
  uint64_t extra = (flags & LF_HONOURRESERVE) ? xlock_state : 0;
  uint64_t own = ls_update_table[lm_have];
  bool reserved = false;
  int waits = 0;
  while ((((lock_state - own) | extra) & conflict) != 0) {
    if (flags & LF_NONBLOCK) {
      st->misses++;
      return E_WOULDBLOCK;
    }
    // From the 16th wait on a real conflict, reserve the mode so that new
    // compatible holders stop overtaking it.
    if (++waits >= 16 && xlock_state == 0 &&
        ((lock_state - own) & ConflictMaskNoOverflow[lm_want]) != 0) {
      xlock_state = ls_update_table[lm_want];
      reserved = true;
    }
    lockCond.wait(wait_reason_tab[lm_want].code, wait_reason_tab[lm_want].text);
    if ((flags & LF_NEEDVALID) && status == invalid) {
      if (reserved) {
        xlock_state = 0;
        lockCond.broadcast(0);
      }
      return E_INVALID_OBJ;
    }
    extra = ((flags & LF_HONOURRESERVE) && !reserved) ? xlock_state : 0;
  }
  lock_state = lock_state - own + ls_update_table[lm_want];
  if (reserved) {
    xlock_state = 0;
    lockCond.broadcast(0);
  }
  if (lmIsSemiExclusive[lm_want]) {
    writer = myWriterId();
    lock_flags |= lfDaemonWriter;
  } else if (lmIsSemiExclusive[lm_have]) {
    writer = -1;
    lock_flags &= ~lfDaemonWriter;
  }
  if (lmStrictlyStrongerOrEqual[lm_want][lm_have]) {
    st->acquires++;
    if (waits)
      st->sleeps++;
  } else {
    if (hasWaiters())
      lockCond.broadcast(0);
    disposeParkedRevoke();
  }
  return E_OK;
}

// The node holds a token mode not comparable with the one it needs: it
// downgrades its own token to a mode both permit, running the type's revoke
// callback itself under the revoke lock mode.
Errno LkObj::ownDowngrade(CacheObj* cP, int lm_have, int tm_need, int flags)
{
  for (;;) {
    int tm_have = eff_token_mode;
    if (TokenPermits[tm_need][tm_have])
      return E_OK;
    int tm_downgrade =
        (TokenPermits[tm_have][wo] && TokenPermits[tm_need][wo]) ? (int)wo : (int)ro;
    int revokeMode = lm_have != nl ? (int)xw : RevokeLockMode[tm_have][tm_downgrade];
    Errno e = modify_lock_pelor(cP, lm_have, revokeMode, flags);
    if (e)
      return e;
    while (lock_flags & lfRevokeProcessing)
      lockCond.wait(4097, "change_token waiting for revoke handler to finish");
    if (eff_token_mode != tm_have) {
      e = modify_lock_pelor(cP, revokeMode, lm_have, LF_NONBLOCK);
      ASSERT(e == E_OK);
      continue;
    }
    lock_flags |= lfOwnDowngrade;
    TokenRevokeFn revoke = ObjTypeCallbackTab[ctTokenType].token_revoke;
    e = revoke ? revoke(cP, this, tm_need, thisNodeAddr, 0, nullptr, 0, &tm_downgrade, nullptr)
               : E_OK;
    if (e == E_OK)
      eff_token_mode = (uint8_t)tm_downgrade;
    Errno back = modify_lock_pelor(cP, revokeMode, lm_have, LF_NONBLOCK);
    ASSERT(back == E_OK);
    lock_flags &= ~lfOwnDowngrade;
    disposeParkedRevoke();
    return e;
  }
}

void LkObj::endAcquirePending()
{
  lock_state &= ~lsAcqPend;
  if (hasWaiters())
    lockCond.broadcast(0);
  disposeParkedRevoke();
}

Errno LkObj::change_lock_pelor_m(CacheObj* cP, int lm_have, int lm_want, int* gotMode,
                                 int flags, int Tflags)
{
  ASSERT(cP->magic == CACHEOBJ_MAGIC);
  ASSERT(cP->holdCount > 0);
  ASSERT(!isShare(lm_have) && !isShare(lm_want));
  ASSERT(lm_want != nl);
  ASSERT(cP->mutex.isLockedBySelfOrEnded());
  ASSERT(holdsM(lm_have));

  int tm_need = (lm_want == lx || (flags & LF_NOTOKEN)) ? (int)nl : lm_want;
  bool useLx = lm_want != lx && !lmStrictlyWeakerOrEqual[lm_want][lm_have] && !(flags & LF_NOLX);
  if (flags & LF_HOLDRO)
    lm_want = ro;
  else if (flags & LF_HOLDXW)
    lm_want = xw;

  bool acquirePendingByMe = false;
  Errno e = E_OK;
  int m = lm_want;
  for (;;) {                                           // A
    if (!TokenPermits[eff_token_mode][tm_need]) {
      const bool tryToken = (flags & (LF_NONBLOCK | LF_TRYTOKEN)) == (LF_NONBLOCK | LF_TRYTOKEN);
      if ((flags & LF_NONBLOCK) && !tryToken) {
        e = E_WOULDBLOCK;
        break;
      }
      if (!acquirePendingByMe) {
        while ((lock_state & (lsAcqPend | lsLxLock)) || (lock_flags & lfRevokeProcessing)) {
          if (tryToken) {
            e = E_WOULDBLOCK;
            break;
          }
          lockCond.wait(4099, "change_lock_pelor waiting to set acquirePending flag");
        }
        if (e)
          break;
      }
      if (!TokenPermits[eff_token_mode][tm_need])  {
        if (!acquirePendingByMe) {
          lock_state |= lsAcqPend;
          flags &= ~LF_HONOURRESERVE;
          acquirePendingByMe = true;
        }
        e = ownDowngrade(cP, lm_have, tm_need, flags);
        if (e)
          break;
        e = ObjTypeCallbackTab[ctTokenType].change_token(
            cP, this, tm_need, tryToken ? (Tflags | (int)CTM_A_TRY_REVOKE) : Tflags, nullptr);
        if (e)
          break;
        // The token is in hand: a holder of a conflicting mode may be
        // waiting for the flag to upgrade its own token, and this thread
        // is about to wait for that holder's mode.  Ending the acquire here
        // lets both go on; a revoke while this thread waits is seen below
        // and retried.  A metanode acquire may get less than it asked, so
        // it keeps the flag until it holds its mode.
        if (!(Tflags & CTM_A_METANODE_ACQUIRE) && TokenPermits[eff_token_mode][tm_need]) {
          endAcquirePending();
          acquirePendingByMe = false;
        }
      }
    }
    // Take the lock: lx in place of an upgrade while the content is invalid.
    m = (status == invalid && useLx) ? (int)lx : lm_want;
    bool retryA = false;
    for (;;) {                                         // C
      int mf = flags | ((m == lx && !acquirePendingByMe) ? LF_WAITACQPEND : 0);
      e = modify_lock_pelor(cP, lm_have, m, mf);
      if (e)
        break;
      if (!TokenPermits[eff_token_mode][tm_need]) {    // revoked while asleep
        if (!acquirePendingByMe) {
          Errno back = modify_lock_pelor(cP, m, lm_have, LF_NONBLOCK);
          ASSERT(back == E_OK);
          retryA = true;
          break;
        }
        ASSERT(Tflags & CTM_A_METANODE_ACQUIRE);
      }
      if (!useLx)
        break;
      if (status == invalid) {
        if (m == lx)
          break;
        Errno back = modify_lock_pelor(cP, m, lm_have, LF_NONBLOCK);
        ASSERT(back == E_OK);
        m = lx;
        continue;
      }
      if (m == lx) {
        Errno back = modify_lock_pelor(cP, lx, lm_want, LF_NONBLOCK);
        ASSERT(back == E_OK);
        m = lm_want;
      }
      break;
    }
    if (!retryA)
      break;
  }

  if (acquirePendingByMe)
    endAcquirePending();
  if (e) {
    m = lm_have;
    ASSERT(tm_need != nl || (flags & (LF_NONBLOCK | LF_NEEDVALID)));
  } else if (lm_have == nl) {
    cP->holdCount++;
  }
  if (gotMode)
    *gotMode = m;
  return e;
}

Errno LkObj::change_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int* gotMode, int flags,
                               int Tflags)
{
  cP->mutex.acquire();
  Errno e = change_lock_pelor_m(cP, lm_have, lm_want, gotMode, flags, Tflags);
  cP->mutex.release();
  return e;
}

Errno LkObj::change_token(CacheObj* cP, LkObj* loP, int tm, int Tflags, int* gotMode)
{
  ASSERT(cP->mutex.isLockedBySelfOrEnded());
  ASSERT(cP->sgP != nullptr);
  ASSERT(loP->lock_state & lsAcqPend);
  if (tm == nl)
    Tflags |= CTM_A_EXACT;
  int got = nl;
  Errno e = loP->ctAcquire(cP, tm, &got, (uint32_t)Tflags, nullptr, 0);
  if (e)
    return e;
  int eff = tm;
  if (Tflags & (CTM_A_OPLOCK_READER | CTM_A_METANODE_ACQUIRE | CTM_A_OPLOCK_WRITER))
    eff = got;
  else
    ASSERT(got == nl || lmStrictlyStrongerOrEqual[got][tm]);
  if (gotMode)
    *gotMode = eff;
  else
    loP->eff_token_mode = (uint8_t)eff;
  return E_OK;
}

// Takes a held mode out of the word, waking whoever it blocked.
void LkObj::dropMode(CacheObj* cP, int lm)
{
  QdDevice::settleAbout(cP);
  ASSERT(holdsM(lm));
  lock_state -= ls_update_table[lm];
  if (lmIsSemiExclusive[lm]) {
    writer = -1;
    lock_flags &= ~lfDaemonWriter;
  }
  if (hasWaiters())
    lockCond.broadcast(0);
  disposeParkedRevoke();
}

void LkObj::downgrade_lock_pelor(CacheObj* cP, int lm_have, int lm_want, int* newMode)
{
  ASSERT(lm_have != nl);
  ASSERT(lmStrictlyWeakerOrEqual[lm_want][lm_have]);
  QdDevice::settleAbout(cP);
  cP->mutex.acquire();
  ASSERT(holdsM(lm_have));
  lock_state = lock_state - ls_update_table[lm_have] + ls_update_table[lm_want];
  if (lmIsSemiExclusive[lm_have] && !lmIsSemiExclusive[lm_want]) {
    writer = -1;
    lock_flags &= ~lfDaemonWriter;
  }
  if (hasWaiters())
    lockCond.broadcast(0);
  disposeParkedRevoke();
  if (newMode)
    *newMode = lm_want;
  if (lm_want == nl) {
    cP->cacheObjReleM();
    return;
  }
  cP->mutex.release();
}

void LkObj::unlock_pelor(CacheObj* cP, int lm)
{
  cP->mutex.acquire();
  dropMode(cP, lm);
  cP->cacheObjReleM();
}

void LkObj::unlock_pelor_m(CacheObj* cP, int lm)
{
  ASSERT(cP->holdCount > 1);
  dropMode(cP, lm);
  cP->holdCount--;
  ASSERT(cP->holdCount > 0);
}

void LkObj::xfer_lock_to_vfs(CacheObj* cP, int lmHave, int lmXfer, int kernelTid)
{
  ASSERT(lmStrictlyStrongerOrEqual[lmHave][lmXfer]);
  int got = nl;
  Errno e = change_lock_pelor_m(cP, lmHave, lmXfer, &got, LF_NONBLOCK, 0);
  ASSERT(e == E_OK && got == lmXfer);
  xfer_lock_to_vfs(lmXfer, kernelTid);
}

void LkObj::xfer_lock_to_vfs(int lmXfer, int kernelTid)
{
  ASSERT(holdsM(lmXfer));
  ASSERT(lmXfer != lx);
  if (lmIsSemiExclusive[lmXfer]) {
    writer = kernelTid;
    lock_flags &= ~lfDaemonWriter;
  }
}

void LkObj::waitForTokenRevoke()
{
  while (lock_flags & lfRevokeProcessing)
    lockCond.wait(4097, "change_token waiting for revoke handler to finish");
}

void LkObj::dump(const char* prefix, unsigned int full) const
{
  const char* st = status == valid ? "valid" : status == invalid ? "invalid" : "??";
  dprintf("%s  %s: status %s, eff token %s, addr 0x%08lX, cond 0x%lX (0x%lX)\n", prefix,
          ObjTypeNameTab[ctTokenType], st, lockmodeToString(eff_token_mode), (unsigned long)this,
          (unsigned long)&lockCond, (unsigned long)&lockCond);
  char s1[128], s2[128], s3[64];
  dprintf("%s    lock state %s x %s flags %s, writer 0x%lX, hasWaiters %d\n", prefix,
          lockStateToString(lock_state, s1), xlock_state ? lockStateToString(xlock_state, s2) : "[]",
          lockFlagsToString(lock_flags, s3), (unsigned long)writer, hasWaiters() ? 1 : 0);
  if (revokeP)
    dprintf("%s    waiting revoke:\n", prefix);
}

void LkObj::dumpLockStat()
{
  dprintf("\nDump of LkObj lock statistics:\n");
  dprintf("    acquires     misses     sleeps Object type\n");
  for (int t = 2; t < objTypeMax; t++) {
    LockTypeStats* s = lockStatsOf(t);
    if (s->acquires || s->misses || s->sleeps)
      dprintf("  %10lld %10lld %10lld %s LkObj\n", (long long)s->acquires, (long long)s->misses,
              (long long)s->sleeps, ObjTypeNameTab[t]);
  }
}

void LkObj::resetLockStat()
{
  for (int t = 2; t < objTypeMax; t++)
    *lockStatsOf(t) = LockTypeStats{0, 0, 0};
}
