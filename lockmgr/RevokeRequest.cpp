// One whole-object revoke at this node: queued by TokenRevokeHandler and
// carried out by a revoke worker (handle), which takes the revoke lock mode
// without waiting, runs the type's revoke callback and gives the token down
// through the token client, or parks until local holders leave (a
// conditional revoke answers busy instead).
#include "lockmgr/RevokeTab.h"

#include "classes/basic/EnumNames.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/SGLockCalls.h"
#include "tasking/DebugOutput.h"
#include "tm/ClientRecords.h"
#include "tm/TokenClass.h"

namespace {

// The new share mode: the held access bits that meet the asked deny bits
// and the held deny bits that meet the asked access bits are given up.
int shareDowngrade(int held, int asked)
{
  // A share mode keeps access bits in 0 to 2, deny bits in 3 to 5 and the mark 0x40. Example: held
  // 0x5B (access 3, deny 3) against asked 0x51 (access 1, deny 2) keeps access 3 & ~2 = 1 and deny
  // 3 & ~1 = 2, giving 0x51.
  int h = held & 0x3F, a = asked & 0x3F;
  int access = h & 0x07, deny = (h >> 3) & 0x07;
  int aAccess = a & 0x07, aDeny = (a >> 3) & 0x07;
  access &= ~aDeny;
  deny &= ~aAccess;
  int m = access | (deny << 3);
  // With no bit left the mark goes too, so the result is plain 0 and not 0x40.
  return m == 0 ? 0 : (m | 0x40);
}

// Entered and left with the object's mutex held, but it is dropped around the reply, so the caller
// must not rely on object state read before. Callers clear lfRevokePending afterwards, so a revoke
// arriving in the gap is still answered 302.
void answer(RevokeRequest* rP, CacheObj* cP, int code)
{
  cP->mutex.release();
  replyRevokeReq(rP->revokeHandleP, code);
  cP->mutex.acquire();
}

}  // namespace

// Returns 0 whatever happens; the outcome travels in the reply. A revoke that is queued is
// answered later from handle(), and one that is not is answered here.
Errno TokenRevokeHandler(RevokeMsg* msgP)
{
  ASSERT(msgP->seq != 0 && msgP->tid.tokType < 13);
  int type = msgP->tid.tokType;
  RevokeTab* rtP = RevokeTab::of(type);
  StripeGroup* sgP = msgP->tcP->tcSgP;
  CacheObj* cP = nullptr;
  ObjKey key = {{msgP->tid.key[0], msgP->tid.key[1], msgP->tid.key[2], msgP->tid.key[3]}};
  // LO_CREAT makes an object even when this node has none, so the request has a lock object to
  // work on. Success returns with the object's mutex held and one hold taken; a type without a
  // revoke table becomes E_NOENT and ends in the panic branch.
  Errno e = rtP != nullptr ? rtP->htP->lookupAndHold(&cP, key, sgP, LO_CREAT | LO_REVOKE) : E_NOENT;
  int code = 0;
  if (e == 0) {
    LkObj* loP = cP->lkObjP((unsigned short)type);
    // A lock object carries one revoke at a time. The flag is set under the object's mutex and
    // stays on while the request is queued, running or parked.
    if (loP->lock_flags & lfRevokePending) {
      code = 302;
    } else {
      ASSERT(!(loP->lock_flags & lfRevokeProcessing));
      RevokeRequest* rP = new RevokeRequest;
      // The class's operator new is noexcept, so lack of memory shows as nullptr and not as an
      // exception.
      if (rP == nullptr) {
        code = E_PANIC;
        sgLockPanic(sgP, E_NOMEM, 0);
      } else {
        loP->lock_flags |= lfRevokePending;
        cP->mutex.release();
        *rP = RevokeRequest{};
        rP->state = rrNew;
        rP->tcP = msgP->tcP;
        rP->revokeHandleP = msgP->rrP;
        rP->revokeId = msgP->tid;
        rP->key = key;
        rP->objType = (uint16_t)type;
        rP->cP = cP;   // the look-up's hold becomes the request's
        rP->reqMode = msgP->mode;
        rP->reqFlags = msgP->flags;
        rP->reqAddr = (uint32_t)msgP->reqNode;
        rP->sequence_number = (uint64_t)msgP->seq;
        // Queue first, then start a worker: startRevokeWorker decides from the counts that this
        // call raises. From here on a worker may finish and delete the request, so rP is not
        // touched again.
        RevokeTab::disposeRevokeRequest(rtP, rP, rrNew);
        rtP->startRevokeWorker();
        return 0;
      }
    }
  } else if (e == 302) {
    code = 302;
  } else {
    sgLockPanic(sgP, e, 0);
    code = E_PANIC;
  }
  // Reached when nothing was queued: the look-up's hold and mutex are given back before the reply.
  // cP is null when the look-up failed.
  if (cP != nullptr) cP->cacheObjReleM();
  replyRevokeReq(msgP->rrP, code);
  return 0;
}

// Works out the weaker mode, locks out conflicting local users if need be, runs the callback and
// relinquishes through ctAcquire. Called without the revoke mutex; it takes the object's mutex and
// releases it before returning. After a return of 0 the request belongs to the lock object's
// parking slot, and the caller must leave it alone.
int RevokeRequest::handle(RevokeTab* rtP)
{
  ASSERT(state == rrProcessing);
  LkObj* loP = cP->lkObjP(objType);
  cP->mutex.acquire();
  Errno rc = 0;
  int newMode = 0, lockMode = -1, relFlags = 0;
  bool locked = false, didRelinquish = false, lockFailed = false;
  // This node's own acquire with the same sequence number, or its own downgrade, is still under
  // way, so the request parks. lockFailed stays false, so even a conditional revoke waits here and
  // is not answered busy.
  if (((loP->lock_state & lsAcqPend) && (uint64_t)loP->ctSeqNum == sequence_number) ||
      (loP->lock_flags & lfOwnDowngrade)) {
    rc = E_WOULDBLOCK;
  } else {
    int eff = loP->eff_token_mode;
    // The single hold is the request's own, so nobody uses the object and the whole token can go.
    // An object expanded from its compact form is excluded and takes one of the other two ways.
    bool alone = cP->holdCount == 1 && !(cP->cacheObjFlags & cofCompactOnRelease);
    bool share = !alone && (reqMode & 0x40);
    if (alone) {
      newMode = LkObj::nl;
      lockMode = LkObj::lx;
    } else if (share) {
      // The callback may replace the computed mode. lockMode stays -1 on this way, so no local
      // lock is taken.
      newMode = shareDowngrade(eff, reqMode);
      TokenRevokeFn cb = ObjTypeCallbackTab[objType].token_revoke;
      if (cb != nullptr) rc = cb(cP, loP, newMode, reqAddr, (int)reqFlags, this, 0, &newMode, &relFlags);
    } else {
      ASSERT(reqMode >= LkObj::ro && reqMode <= LkObj::xw);
      RevokeDowngradeTable tab = RevokeDowngradeMode[objType];
      ASSERT(tab != nullptr);
      newMode = tab[eff][reqMode];
      // The table must give a mode that is compatible with the asked one and no stronger than the
      // held one.
      ASSERT(newMode != -1 && lmCompatible[newMode][reqMode] && lmStrictlyWeakerOrEqual[newMode][eff]);
      lockMode = RevokeLockMode[eff][newMode];
      ASSERT(lockMode != -1);
    }
    if (lockMode >= 0 && rc == 0) {
      // The try does not block, so a worker is not tied up by a local holder; a refusal parks the
      // request below.
      rc = loP->modify_lock_pelor(cP, LkObj::nl, lockMode, LF_NONBLOCK);
      if (rc == E_WOULDBLOCK) {
        lockFailed = true;
        // lockAttempts survives parking. The first 15 refusals just park; from the 16th on the
        // request claims xlock_state, provided it is free and the conflict still shows in
        // lock_state.
        if (++lockAttempts >= 16 && loP->xlock_state == 0 &&
            ((loP->lock_state & ConflictMaskNoOverflow[lockMode]) != 0)) {
          loP->xlock_state = ls_update_table[lockMode];
          reserved = 1;
        }
      } else if (rc == 0) {
        locked = true;
        cP->holdCount++;
        if (reserved) {
          loP->xlock_state = 0;
          reserved = 0;
        }
        ASSERT((loP->lock_flags & lfRevokePending) && !(loP->lock_flags & lfRevokeProcessing));
        loP->lock_flags |= lfRevokeProcessing;
        // An object that the look-up has just created has nothing cached, so its callback is
        // skipped.
        if (cP->cached || (cP->cacheObjFlags & cofCompactOnRelease)) {
          rtP->startRevokeWorker();
          TokenRevokeFn cb = ObjTypeCallbackTab[objType].token_revoke;
          if (cb != nullptr) rc = cb(cP, loP, reqMode, reqAddr, (int)reqFlags, this, 0, &newMode, &relFlags);
        }
      }
    }
    if (rc == 0) {
      loP->eff_token_mode = (uint8_t)newMode;
      int got = -1;
      // The callback's relFlags go into the top byte, so 1 becomes 0x01000000. The revoke handle
      // goes along with the relinquish, and no separate answer is sent on success.
      rc = loP->ctAcquire(cP, newMode, &got, ((uint32_t)relFlags << 24) | CTM_A_RELINQUISH, revokeHandleP, 0);
      ASSERT(rc != 0 || got == newMode);
      didRelinquish = rc == 0;
    }
  }
  // A conditional revoke does not wait for this node's users: they keep
  // the token and the requester hears that it is busy.
  if (lockFailed && (reqFlags & CTM_A_TRY_REVOKE))
    rc = E_BUSY;
  int finished = 1;
  if (rc == 0) {
    ASSERT(didRelinquish);
    loP->lock_flags &= ~lfRevokePending;
    state = rrDone;
  } else if (rc == E_WOULDBLOCK) {
    // lfRevokePending is left on while parked, so a further revoke gets 302 and this slot holds
    // one request. Storing the pointer and changing the queue state both happen under the object's
    // mutex.
    ASSERT(loP->revokeP == nullptr);
    loP->revokeP = this;
    RevokeTab::disposeRevokeRequest(rtP, this, rrLockWait);
    finished = 0;
  } else if (rc == 13 || rc == E_BUSY || rc == 254 || rc == 317 || rc == 318 ||
             rc == E_CONDITIONAL_OK) {
    // These results go back to the requester unchanged, without a stripe group panic.
    answer(this, cP, rc);
    loP->lock_flags &= ~lfRevokePending;
    state = rrDone;
  } else {
    sgLockPanic(cP->sgP, rc, 0);
    if (!didRelinquish) answer(this, cP, E_PANIC);
    loP->lock_flags &= ~lfRevokePending;
    state = rrDone;
  }
  // The claim on xlock_state is kept for the next attempt only if the lock was refused again;
  // otherwise it would hold others back for nothing.
  if (reserved && !lockFailed) {
    loP->xlock_state = 0;
    reserved = 0;
  }
  loP->lock_flags &= ~lfRevokeProcessing;
  loP->lockCond.broadcast(0);
  // locked is also true when the callback or the relinquish failed after the lock was obtained, so
  // those ways unlock here too.
  if (locked && objType != otSMBOpen) {
    loP->unlock_pelor_m(cP, lockMode);
    cP->mutex.release();
  } else {
    cP->mutex.release();
  }
  return finished;
}

void RevokeRequest::dump(const char* prefix) const
{
  // Indexed by the state's value: 4 and 5 name no state, and values outside 0 to 6 are caught by
  // the range test below.
  static const char* const names[] = {"New", "LockWait", "Unlocked", "Processing", "???", "???", "Done"};
  dprintf("%s    key %08X:%08X:%08X:%08X, state %s, reqMode %d\n", prefix, key.w[0], key.w[1], key.w[2], key.w[3],
          state >= 0 && state <= 6 ? names[state] : "???", reqMode);
  dprintf("%s      reqFlags 0x%08X, sequence_number %d, reqAddr %u\n", prefix, reqFlags, (int)sequence_number,
          reqAddr);
}
