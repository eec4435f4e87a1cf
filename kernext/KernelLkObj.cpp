// The kernel module's lock operations on the daemon's lock objects.  A
// kernel thread takes a mode locally only when the node's token permits it
// and the content is valid; otherwise it is refused (E_NEEDS_FETCH) and the
// caller has the daemon fetch the object and hand the lock over.
#include "kernext/KernelHashRequests.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/RevokeTab.h"
#include "platform/host/Cxi.h"
#include "tasking/SharedSeg.h"

// Declared in KernelState.h, which this file cannot include beside the
// segment's layout.
class PageAllocator;
PageAllocator* segmentPagePool()
{
  SharedSeg* seg = lockSegment();
  return seg != nullptr ? seg->PagePoolP : nullptr;
}

namespace {

Errno refusal(int flags) { return (flags & LO_NONBLOCK) ? E_WOULDBLOCK : E_NEEDS_FETCH; }

void countGrant(LockTypeStats* st, int conflicts, bool slept)
{
  st->acquires++;
  if (conflicts > 1)
    st->misses++;
  if (slept)
    st->sleeps++;
}

void countFailedWait(LockTypeStats* st)
{
  st->misses++;
  st->sleeps++;
}

}  // namespace

// After a release or weakening: wake every waiter to re-test, and hand a
// parked revoke back to the revoke workers.
void LkObj::releasedM()
{
  if (hasWaiters())
    lockCond.broadcast(0);
  if (revokeP != nullptr) {
    SharedSeg* seg = lockSegment();
    RevokeTab* rtP = seg ? seg->revokeTables[ctTokenType] : nullptr;
    ASSERT(rtP != __null);
    RevokeTab::disposeRevokeRequest(rtP, revokeP, rrUnlocked);
    revokeP = nullptr;
  }
}

// One wait for mode m against the others' holds (the word less own).  From
// the 16th try on a real conflict the mode is reserved, so that new requests
// it conflicts with wait behind it, until the holders have left.
Errno LkObj::waitForMode(int m, uint64_t own, int tries, bool* slept, bool* reservedP)
{
  Errno e = E_OK;
  *slept = true;
  if (tries > 15 && xlock_state == 0 && ((lock_state - own) & ConflictMaskNoOverflow[m]) != 0) {
    xlock_state = ls_update_table[m];
    while (e == E_OK && ((lock_state - own) & ConflictMask[m]) != 0)
      e = lockCond.kWait(wait_reason_tab[m].code, wait_reason_tab[m].text);
    if (e == E_OK) {
      xlock_state = 0;
      lockCond.broadcast(0);
      if (reservedP)
        *reservedP = true;
    }
    return e;
  }
  return lockCond.kWait(wait_reason_tab[m].code, wait_reason_tab[m].text);
}

// Takes lm (or lx in its place when makeValid and the content is invalid)
// for the calling kernel thread, with the token checked against checkMode.
Errno LkObj::takeLocal(CacheObj* cP, int lm_want, int checkMode, bool makeValid, int flags,
                       int* lmGot)
{
  ASSERT(lm_want != LkObj::wo || (get_obj_type() == 2));
  ASSERT(lm_want != LkObj::rs || (get_obj_type() == 2));
  LockTypeStats* st = lockStatsOf(ctTokenType);
  int tries = 0, conflicts = 0;
  bool slept = false;
  for (;;) {
    int m = lm_want;
    if (status != valid) {
      if (makeValid && !(flags & LO_NOMAKEVALID))
        m = lx;
      else if (!makeValid && lm_want != lx)
        return refusal(flags);
    }
    if (!TokenPermits[eff_token_mode][checkMode])
      return refusal(flags);
    if (((lock_state | xlock_state) & ConflictMask[m]) == 0) {
      lock_state += ls_update_table[m];
      if (lmIsSemiExclusive[m])
        writer = cxiGetThreadId();
      cP->holdCount++;
      countGrant(st, conflicts, slept);
      if (lmGot)
        *lmGot = m;
      return E_OK;
    }
    if (flags & LO_NONBLOCK) {
      st->misses++;
      return E_WOULDBLOCK;
    }
    tries++;
    conflicts++;
    Errno e = waitForMode(m, 0, tries, &slept);
    if (e) {
      countFailedWait(st);
      return e;   // after 307 the mutex is no longer held
    }
  }
}

Errno LkObj::lock_vfs_m(CacheObj* cP, int lm_want, int flags)
{
  return takeLocal(cP, lm_want, lm_want, false, flags, nullptr);
}

Errno LkObj::lock_vfs_v(CacheObj* cP, int lm_want, int flags, int* lmGot)
{
  int check = (lm_want == lx || (flags & LO_NOTOKENCHECK)) ? (int)nl : lm_want;
  return takeLocal(cP, lm_want, check, true, flags, lmGot);
}

Errno LkObj::modify_lock_vfs(CacheObj* cP, int lm_have, int lm_want, int flags)
{
  ASSERT(holdsM(lm_have));
  LockTypeStats* st = lockStatsOf(ctTokenType);
  uint64_t own = ls_update_table[lm_have];
  int tries = 0, conflicts = 0;
  bool slept = false;
  while ((((lock_state - own) | xlock_state) & ConflictMask[lm_want]) != 0) {
    if (flags & LO_NONBLOCK) {
      st->misses++;
      return E_WOULDBLOCK;
    }
    tries++;
    conflicts++;
    bool wasReserved = false;
    Errno e = waitForMode(lm_want, own, tries, &slept, &wasReserved);
    if (e) {
      countFailedWait(st);
      return e;
    }
    if (wasReserved)
      break;   // after the reservation the change is made at once
  }
  lock_state = lock_state - own + ls_update_table[lm_want];
  if (lmIsSemiExclusive[lm_have])
    writer = -1;
  if (lmIsSemiExclusive[lm_want])
    writer = cxiGetThreadId();
  if (lmStrictlyStrongerOrEqual[lm_want][lm_have]) {
    countGrant(st, conflicts, slept);
    return E_OK;
  }
  releasedM();
  return E_OK;
}

Errno LkObj::change_lock_vfs(CacheObj* cP, int lm_have, int lm_want, int flags)
{
  ASSERT(lm_have != nl);
  ASSERT(lm_want != nl);
  if (!(flags & LO_MUTEXHELD)) {
    Errno e = cP->mutex.kAcquire();
    if (e)
      return e;
  }
  ASSERT(holdsM(lm_have));
  Errno e;
  if (!TokenPermits[eff_token_mode][lm_want]) {
    e = refusal(flags);
  } else {
    e = modify_lock_vfs(cP, lm_have, lm_want, flags);
    // The token may have shrunk while this thread slept.
    if (e == E_OK && !TokenPermits[eff_token_mode][lm_want]) {
      e = modify_lock_vfs(cP, lm_want, lm_have, flags | LO_NONBLOCK);
      if (e == E_OK)
        e = refusal(flags);
    }
  }
  if (!(flags & LO_MUTEXHELD) && e != E_DAEMON_DEATH)
    cP->mutex.release();
  return e;
}

Errno LkObj::downgrade_lock_vfs(CacheObj* cP, int lm_have, int lm_want)
{
  ASSERT(lmStrictlyWeakerOrEqual[lm_want][lm_have]);
  ASSERT(lm_want != nl);
  Errno e = cP->mutex.kAcquire();
  if (e)
    return e;
  ASSERT(holdsM(lm_have));
  if (lmIsSemiExclusive[lm_have] && !lmIsSemiExclusive[lm_want])
    writer = -1;
  lock_state = lock_state - ls_update_table[lm_have] + ls_update_table[lm_want];
  releasedM();
  cP->mutex.release();
  return E_OK;
}

void LkObj::unlock_vfs_m(CacheObj* cP, int lm_have)
{
  ASSERT(holdsM(lm_have));
  if (lmIsSemiExclusive[lm_have])
    writer = -1;
  lock_state -= ls_update_table[lm_have];
  releasedM();
  ASSERT(cP->holdCount > 1);
  cP->holdCount--;
}

void LkObj::unlock_vfs(CacheObj* cP, int lm_have)
{
  if (cP->mutex.kAcquire() != E_OK)
    return;
  ASSERT(holdsM(lm_have));
  if (lmIsSemiExclusive[lm_have])
    writer = -1;
  lock_state -= ls_update_table[lm_have];
  releasedM();
  cP->cacheObjReleM();
}
