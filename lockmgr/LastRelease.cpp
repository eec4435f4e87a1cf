// The last release of a cached object's hold: its tokens are given up (or
// dropped when its file system is gone), then, with the table mutex taken
// after the object mutex was let go and the object checked again, it leaves
// its chain and goes to the free list or is destroyed.
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/StripeGroupInterim.h"

namespace {

// The file system is gone: forget the tokens without telling the server.
void dropTokensLocally(CacheObj* cP)
{
  cP->cacheObjFlags &= ~cofCompactOnRelease;
  for (int i = 0; i < cP->nLkObjs(); i++) {
    LkObj* loP = cP->nthLkObj(i);
    loP->status = LkObj::invalid;
    loP->eff_token_mode = LkObj::nl;
    loP->ctSetMode(LkObj::nl);
  }
  cP->cacheObjFlags &= ~(cofFcntlNoTree | cofBRNoTree);
}

// Gives the tokens up through the first lock object; local lockers wait on
// lsAcqPend meanwhile, and whoever re-held the object is woken after.
void giveUpTokens(CacheObj* cP)
{
  for (int i = 0; i < cP->nLkObjs(); i++) {
    LkObj* loP = cP->nthLkObj(i);
    loP->status = LkObj::invalid;
    ASSERT((loP->lock_state & 0x8000000000000000LL) == 0);
    loP->eff_token_mode = LkObj::nl;
    loP->lock_state |= lsAcqPend;
  }
  LkObj* firstP = cP->nthLkObj(0);
  if (cP->getObjClass() == ocFile) {
    firstP->ctReleaseTokens(cP, 1, 1);
  } else {
    int got;
    firstP->ctAcquire(cP, LkObj::nl, &got, CTM_A_EXACT, nullptr, 0);
  }
  ASSERT(!cP->hasTokens() || cP->holdCount > 1 || sgIsPanicked(cP->sgP));
  for (int i = 0; i < cP->nLkObjs(); i++) {
    LkObj* loP = cP->nthLkObj(i);
    loP->lock_state &= ~lsAcqPend;
    if (cP->holdCount > 1) {
      loP->lockCond.broadcast(0);
      loP->disposeParkedRevoke();
    }
  }
}

// A recycled object keeps no lock state and, without tokens, no mode.
void checkRecycled(SharedHashTab* htP, CacheObj* cP)
{
  for (int i = 0; i < cP->nLkObjs(); i++) {
    LkObj* loP = cP->nthLkObj(i);
    ASSERT(loP->lock_state == 0);
    ASSERT(loP->xlock_state == 0);
    ASSERT(loP->lock_flags == 0);
    if (htP->need_token) {
      ASSERT(loP->eff_token_mode == LkObj::nl);
      ASSERT(loP->ctGetMode() == LkObj::nl);
      if (loP->ctSeqNum > htP->maxAcqSeqNo)
        htP->maxAcqSeqNo = loP->ctSeqNum;
      loP->ctSeqNum = 0;
      loP->ctMode = loP->ctState = loP->ctFlags = 0;
    } else {
      ASSERT(loP->eff_token_mode == LkObj::xw || loP->eff_token_mode == LkObj::nl);
    }
  }
}

}  // namespace

void CacheObj::releaseLastHold()
{
  SharedHashTab* htP = tableOfClass(getObjClass());
  if (htP->maxCompact == 0)
    cacheObjFlags &= ~cofCompactOnRelease;
  ASSERT(mutex.isLockedBySelf());
  ASSERT(holdCount == 1);
  ASSERT(!cached);
  if (hasTokens()) {
    if (sgIsPanicked(sgP) || !sgIsInUse(sgP))
      dropTokensLocally(this);
    else if (!(cacheObjFlags & cofCompactOnRelease))
      giveUpTokens(this);
  }
  holdCount--;
  if (holdCount > 0) {
    ASSERT(holdCount > 0);
    mutex.release();
    return;
  }

  // Table mutex before object mutex: let go of the object, then look again.
  mutex.release();
  htP->htMutex.acquire();
  for (;;) {
    if (htP->chainLinkOf(this) == nullptr) {   // another thread finished it
      htP->htMutex.release();
      return;
    }
    mutex.acquire();
    if (holdCount > 0 || cached) {               // taken again meanwhile
      mutex.release();
      htP->htMutex.release();
      return;
    }
    ASSERT(!hasTokens() || (cacheObjFlags & 0x02));
    if (traverseCount == 0)
      break;
    mutex.release();
    while (traverseCount > 0)
      htP->htCond.wait(4102, "releaseLastHold waiting for SharedHashTabTraversal");
  }
  BaseCacheObj** linkP = htP->chainLinkOf(this);
  *linkP = hashNextP;
  hashNextP = nullptr;
  htP->nRegularInUse--;
  htP->stats[hsRemoves]++;

  ASSERT(!cached);
  ASSERT(!hasTokens());
  htP->removeLRU(this);
  cacheObjFlags = 0;
  sgP = nullptr;
  checkRecycled(htP, this);
  key = ObjKey{{0, 0, 0, 0}};
  if (htP->nRegularFree >= htP->maxFree) {
    mutex.release();
    htP->stats[hsDestroyed]++;
    htP->htMutex.release();
    htP->opsP->delete_entry(htP, this);
  } else {
    htP->pushFree(this);
    mutex.release();
    htP->htMutex.release();
  }
}
