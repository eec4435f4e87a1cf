// The last release of a cached object's hold: its tokens are given up (or
// dropped when its file system is gone, or kept for compaction), then, with
// the table mutex taken after the object mutex was let go and the object
// checked again, it leaves its chain, leaves a compact form there when it
// keeps its tokens, and goes to the free list or is destroyed; with too many
// compacted objects it takes the place of the oldest instead.
#include "karvd/ConfigSettings.h"
#include "lockmgr/BrObj.h"
#include "lockmgr/CompactOpenFile.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/RecLockRevoke.h"
#include "lockmgr/SharedHashTab.h"
#include "stripe/SGLockCalls.h"
#include "tasking/linux/QdDevice.h"
#include "tm/AcquireFlags.h"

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
  for (int i = 0; i < nBrObjs(cP); i++)
    nthBrObj(cP, i)->crtCleanup(cP);
  cP->cacheObjFlags &= ~(cofFcntlNoTree | cofBRNoTree);
}

// The whole-object release leaves the fcntl range token, which a file
// keeps cached after its locks went (until another node asks for it): with
// no record lock left in the kernel it goes over the whole file.
void giveUpFcntlRanges(CacheObj* cP)
{
  if (recLockRevokeOps.nRanges(cP) == 0 && !(cP->cacheObjFlags & cofFcntlNoTree))
    return;
  ASSERT(recLockRevokeOps.lockListOf == nullptr || recLockRevokeOps.lockListOf(cP) == nullptr);
  (void)recLockRevokeOps.acquire(cP, BR_NL, CTM_A_EXACT, ByteRange{0, ByteRange::infinity}, nullptr);
  cP->cacheObjFlags &= ~cofFcntlNoTree;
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
    if (cP->holdCount == 1)
      giveUpFcntlRanges(cP);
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
  for (int i = 0; i < nBrObjs(cP); i++) {
    BrObj* bP = nthBrObj(cP, i);
    if (bP->ctSeqNum > htP->maxAcqSeqNo)
      htP->maxAcqSeqNo = bP->ctSeqNum;
    bP->crtCleanup(cP);
  }
}

// Compacts the object, unlinked from *linkP, into a compact form that takes
// its place in the chain; false when no compact form is to be had.
bool compactInto(SharedHashTab* htP, CacheObj* cP, BaseCacheObj** linkP)
{
  BaseCacheObj* c = htP->takeCompact();
  if (c == nullptr)
    return false;
  c->key = cP->key;
  c->cacheObjFlags = cofCompacted;
  c->setClassByte(cP->getObjClass(), lruNoList);
  c->sgP = cP->sgP;
  htP->opsP->compactObject(htP, cP, c);
  c->hashNextP = *linkP;
  *linkP = c;
  htP->nCompactInUse++;
  ASSERT(c->getObjClass() == 2);   // cP->getObjClass() == 2
  htP->placeCompact(c);
  htP->stats[hsCInserts]++;
  return true;
}

// With more compacted objects than allowed, the oldest of list 3 is expanded
// into the object being released, which takes its place; true when it did
// (the table mutex is then released).
bool stealCompact(SharedHashTab* htP, CacheObj* cP)
{
  if (htP->nCompactInUse <= htP->maxCompact)
    return false;
  BaseCacheObj* c = htP->lruListHead[3].lruNextP;
  ASSERT(c != &htP->lruListHead[3]);
  if (htP->invalidateVFS(c, 0x100000) == E_BUSY) {   // the kernel still uses it
    htP->makeCompactMRU(c);
    return false;
  }
  htP->initNewObject(cP, c->key, c->sgP);
  if (htP->opsP->expandObject(htP, c, cP) != E_OK) {
    dropTokensLocally(cP);
    cP->key = ObjKey{{0, 0, 0, 0}};
    cP->sgP = nullptr;
    cP->cacheObjFlags = 0;
    cP->holdCount = 0;
    return false;
  }
  BaseCacheObj** linkP = htP->chainLinkOf(c);
  ASSERT(linkP != nullptr);   // *nextPP != __null
  ASSERT(((CompactOpenFile*)c)->getHdrComplete() != civCompleteX);
  cP->hashNextP = c->hashNextP;
  *linkP = cP;
  htP->freeCompact(c);
  htP->nRegularInUse++;
  htP->appendLRU(cP, 0);
  htP->stats[hsCSteals]++;
  htP->htMutex.release();
  return true;
}

// Tokens given up or kept for compaction; false when holds remain.
bool dropHold(SharedHashTab* htP, CacheObj* cP)
{
  if (htP->maxCompact == 0)
    cP->cacheObjFlags &= ~cofCompactOnRelease;
  ASSERT(cP->mutex.isLockedBySelfOrEnded());
  ASSERT(cP->holdCount == 1);
  ASSERT(!cP->cached);
  if (cP->hasTokens()) {
    if (sgIsPanicked(cP->sgP) || !sgIsInUse(cP->sgP))
      dropTokensLocally(cP);
    else if (!(cP->cacheObjFlags & cofCompactOnRelease))
      giveUpTokens(cP);
  }
  cP->holdCount--;
  if (cP->holdCount > 0) {
    ASSERT(cP->holdCount > 0);
    cP->mutex.release();
    return false;
  }
  return true;
}

// The object's chain link with both mutexes held, or null when the object
// was finished or taken again meanwhile (both mutexes then released).
BaseCacheObj** relockForRemoval(SharedHashTab* htP, CacheObj* cP)
{
  // Table mutex before object mutex: let go of the object, then look again.
  // Meanwhile another thread may finish the object and free it, so it is
  // looked for by its key and address and touched only when still there.
  ObjKey key = cP->key;
  cP->mutex.release();
  htP->htMutex.acquire();
  for (;;) {
    BaseCacheObj** linkP = htP->chainLinkOf(cP, key);
    if (linkP == nullptr) {   // another thread finished it
      htP->htMutex.release();
      return nullptr;
    }
    cP->mutex.acquire();
    if (cP->holdCount > 0 || cP->cached) {   // taken again meanwhile
      cP->mutex.release();
      htP->htMutex.release();
      return nullptr;
    }
    ASSERT(!cP->hasTokens() || (cP->cacheObjFlags & 0x02));
    if (cP->traverseCount == 0)
      return linkP;
    cP->mutex.release();
    // The wait lets the table mutex go: look for the object again after it.
    htP->htCond.wait(4102, "releaseLastHold waiting for SharedHashTabTraversal");
  }
}

void recycle(SharedHashTab* htP, CacheObj* cP)
{
  cP->key = ObjKey{{0, 0, 0, 0}};
  if (htP->nRegularFree >= htP->maxFree) {
    cP->mutex.release();
    htP->stats[hsDestroyed]++;
    htP->htMutex.release();
    htP->opsP->delete_entry(htP, cP);
  } else {
    htP->pushFree(cP);
    cP->mutex.release();
    htP->htMutex.release();
  }
}

}  // namespace

void CacheObj::releaseLastHold()
{
  // The kernel has read what it was told of the object before the object
  // may go (QdDevice::post).
  QdDevice::settleAbout(this);
  SharedHashTab* htP = tableOfClass(getObjClass());
  for (;;) {
    if (!dropHold(htP, this))
      return;
    BaseCacheObj** linkP = relockForRemoval(htP, this);
    if (linkP == nullptr)
      return;
    *linkP = hashNextP;
    hashNextP = nullptr;
    htP->nRegularInUse--;
    htP->stats[hsRemoves]++;
    if ((cacheObjFlags & cofCompactOnRelease) && (hasTokens() || !multiNode) &&
        !compactInto(htP, this, linkP)) {
      // No compact form: the object goes back and gives its tokens up.
      hashNextP = *linkP;
      *linkP = this;
      htP->nRegularInUse++;
      htP->htMutex.release();
      cacheObjFlags &= ~cofCompactOnRelease;
      holdCount++;
      continue;
    }
    ASSERT(!cached);
    ASSERT(!hasTokens());
    htP->removeLRU(this);
    cacheObjFlags = 0;
    sgP = nullptr;
    checkRecycled(htP, this);
    if (stealCompact(htP, this))
      continue;   // the stolen file's tokens go back in the ordinary way
    recycle(htP, this);
    return;
  }
}
