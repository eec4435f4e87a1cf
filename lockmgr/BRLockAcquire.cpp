// Taking a byte-range lock: the token test and the one fetch per file that
// the file's other lockers wait for, the local conflicts, a slot (own, else
// global, else wait), and the flush of memory-mapped pages.
#include "lockmgr/BRLock.h"

namespace {

bool overlaps(const ByteRange& a, const ByteRange& b)
{
  return a.start <= b.end && b.start <= a.end;
}

// Which lists conflict with a request: bit m for every lock of list m, bit
// 4+m for overlapping locks of list m only.
unsigned conflictLists(int lm)
{
  switch (lm) {
    case BRLock::xw: return (1u << BRLock::sx) | (16u << BRLock::ro) | (16u << BRLock::xw);
    case BRLock::ro: return (1u << BRLock::sx) | (16u << BRLock::xw);
    case BRLock::sx: return (1u << BRLock::ro) | (1u << BRLock::xw);
  }
  ASSERT_FAIL("bad lock mode");
  return 0;
}

}  // namespace

bool BRL::conflicts(const ByteRange& range, int lm, ByteRange* desrangeP) const
{
  unsigned which = conflictLists(lm);
  bool found = false;
  for (int m = BRLock::ro; m <= BRLock::sx; m++) {
    bool all = which & (1u << m), ovl = which & (16u << m);
    if (!all && !ovl)
      continue;
    for (BRLock* bP = ll.heldListHeadPP[m]; bP; bP = bP->nextP) {
      if (all || overlaps(bP->range, range)) {
        found = true;
      } else if (desrangeP != nullptr) {
        // A lock beside the range trims what a revoke may take.
        if (bP->range.end < range.start && bP->range.end > desrangeP->start)
          desrangeP->start = bP->range.end;
        if (bP->range.start > range.end && bP->range.start < desrangeP->end)
          desrangeP->end = bP->range.start;
      }
    }
  }
  return found;
}

// A slot of the file's own, else a global one; null after a wait for one
// (the file's mutex was released meanwhile, so the caller tests again).
BRLock* BRL::takeSlot(Errno* errP)
{
  BRLockGlobal& g = brGlobal();
  *errP = E_OK;
  if (BRLock* bP = ll.heldListHeadPP[BRLock::nl]) {
    ASSERT(!bP->isGlobal);
    ll.heldListHeadPP[BRLock::nl] = bP->nextP;
    g.stats.nLocalSlotsUsed++;
    return bP;
  }
  if (g.mutex.kAcquire() != E_OK) {
    ofP->mutex.release();   // 307 leaves the caller without the file's mutex
    *errP = E_DAEMON_DEATH;
    return nullptr;
  }
  if (BRLock* bP = g.freeListP) {
    ASSERT(bP->isGlobal);
    g.freeListP = bP->nextP;
    g.mutex.release();
    g.stats.nGlobalSlotsUsed++;
    return bP;
  }
  // The global mutex is held from the test to the wait, and every freeing of
  // a slot that a waiter could use broadcasts under it: no wake-up is lost.
  g.stats.nSlotAllocWaits++;
  ll.nSlotWaiters++;
  ofP->mutex.release();
  if (g.cond.kWait(4109, "waiting for slot for BR lock") == E_DAEMON_DEATH) {
    *errP = E_DAEMON_DEATH;
    return nullptr;
  }
  g.mutex.release();
  *errP = ofP->mutex.kAcquire() == E_OK ? Errno(E_OK) : Errno(E_DAEMON_DEATH);
  if (*errP == E_OK)
    ll.nSlotWaiters--;
  return nullptr;
}

ByteRange BRL::alignInwards(const ByteRange& range, const ByteRange& des) const
{
  uint64_t g = getGranul();
  ByteRange r = des;
  if (r.start != 0)
    r.start = (r.start + g - 1) / g * g;
  if (r.end != ByteRange::infinity)
    r.end = (r.end + 1) / g * g - 1;
  ASSERT(r.start <= range.start && r.end >= range.end);
  return r;
}

Errno BRL::brLockM(const ByteRange& range, int lm, void** handleP, int brFlags,
                   long long rvkSeqNo, ByteRange* desrangeP)
{
  BRLockStats& st = brGlobal().stats;
  ASSERT(((brFlags & BR_REVOKE) != 0) == (rvkSeqNo != 0));
  int32_t me = brMyTid();
  bool didFetch = false;
  uint32_t revokesAtFetch = 0;
  Errno err = E_OK;
  BRLock* bP = nullptr;
  for (;;) {
    // 1. The token.
    if (multiNode && !(brFlags & (BR_REVOKE | BR_NOTOKEN))) {
      uint32_t revokesBefore = nRevokes;
      Errno t = ops()->testRange(this, range, lm);
      if (t == E_BR_NOTCOVERED && (brFlags & BR_NOFETCH) && ops()->testHeld != nullptr)
        t = ops()->testHeld(this, range, lm);
      // A revoke that ran while the token was fetched may have taken the
      // grant away again (the module's test knows only its own fetch):
      // the token is fetched anew.
      if (t == E_OK && didFetch && nRevokes != revokesAtFetch) {
        didFetch = false;
        fetchingThread = 0;
        cond.broadcast(E_OK);
        continue;
      }
      if (t == E_BR_NOTCOVERED) {
        if (brFlags & BR_NOFETCH) { err = E_WOULDBLOCK; break; }
        if (!didFetch && fetchingThread != 0) {
          st.nLockFetchPendingWaits++;
          if (cond.kWait(4105, "waiting for fetch-n-lock to complete") == E_DAEMON_DEATH)
            return E_DAEMON_DEATH;   // the mutex is lost
          continue;
        }
        ByteRange required = stretch(range), desired = required;
        if (brFlags & BR_TO_EOF)
          desired.end = ByteRange::infinity;
        else if (brFlags & BR_FROM_ZERO)
          desired.start = 0;
        else if (lm == BRLock::ro && roFetchRequired == 0)
          desired = ByteRange{0, ByteRange::infinity};
        didFetch = true;
        revokesAtFetch = nRevokes;
        fetchRange = desired;
        fetchingThread = me;
        ops()->incSeqNum(this);
        cond.broadcast(E_OK);
        ofP->mutex.release();
        st.nTokenFetches++;
        Errno f = ops()->acquireBRT(this, required, desired, lm);
        if (f == E_DAEMON_DEATH)
          return f;
        if (ofP->mutex.kAcquire() != E_OK)
          return E_DAEMON_DEATH;
        if (f != E_OK) { err = f; break; }
        continue;
      }
      if (t != E_OK) { err = t; break; }
      if (nRevokes != revokesBefore)
        continue;
      if (!didFetch && fetchingThread != 0 && overlaps(fetchRange, range)) {
        if (brFlags & BR_NONBLOCKFETCH) { err = E_WOULDBLOCK; break; }
        st.nLockFetchPendingWaits++;
        if (cond.kWait(4106, "lock waiting for fetch-n-lock to complete") == E_DAEMON_DEATH)
          return E_DAEMON_DEATH;   // the mutex is lost
        continue;
      }
      if (didFetch) {
        didFetch = false;
        fetchingThread = 0;
        cond.broadcast(E_OK);
      }
    }
    // 2. A revoke waits for a fetch made under the revoke's sequence number.
    if ((brFlags & BR_REVOKE) && fetchingThread != 0 && ops()->seqNum(this) == rvkSeqNo) {
      if (brFlags & BR_NONBLOCKFETCH) { err = E_WOULDBLOCK; break; }
      st.nRevokeFetchPendingWaits++;
      if (cond.kWait(4107, "revoke waiting for fetch-n-lock to complete") == E_DAEMON_DEATH)
        return E_DAEMON_DEATH;   // the mutex is lost
      continue;
    }
    // 3. Local conflicts.
    if (conflicts(range, lm, desrangeP)) {
      if (brFlags & BR_NONBLOCK) { err = E_WOULDBLOCK; break; }
      st.nLockConflictWaits++;
      if (cond.kWait(4108, "waiting because of local byte range lock conflict") == E_DAEMON_DEATH)
        return E_DAEMON_DEATH;   // the mutex is lost
      continue;
    }
    // 4. A slot.
    bP = takeSlot(&err);
    if (err != E_OK)
      return err;
    if (bP != nullptr)
      break;
  }
  if (bP == nullptr) {
    if (err == E_WOULDBLOCK)
      st.nNonBlockingLockFailures++;
    if (didFetch)
      fetchingThread = 0;
    cond.broadcast(E_OK);
    return err;
  }
  // 5. Record the lock.
  bool differs = desrangeP && (desrangeP->start != range.start || desrangeP->end != range.end);
  bP->range = differs ? alignInwards(range, *desrangeP) : range;
  // The caller learns the range recorded: a revoke gives back just that.
  if (desrangeP != nullptr)
    *desrangeP = bP->range;
  bP->tid = me;
  bP->brlm = (uint8_t)lm;
  bP->prevP = nullptr;
  bP->nextP = ll.heldListHeadPP[lm];
  if (bP->nextP)
    bP->nextP->prevP = bP;
  ll.heldListHeadPP[lm] = bP;
  *handleP = bP;
  st.nLocks[lm]++;
  // 6. Mapped pages.
  bool flushRo = lm == BRLock::ro && (brFlags & BR_REVOKE) && ops()->mappedMayBeDirty &&
                 ops()->mappedMayBeDirty(this);
  if (ops()->hasMappedPages && ops()->hasMappedPages(this) && !(brFlags & BR_NOMMAPFLUSH) &&
      (lm == BRLock::xw || lm == BRLock::sx || flushRo)) {
    ByteRange r = bP->range;
    ofP->mutex.release();
    Errno f = flushMappedPages(r);
    if (ofP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
    if (f != E_OK) {
      brUnlockM(r, lm, bP);
      if (didFetch)
        fetchingThread = 0;
      cond.broadcast(E_OK);
      *handleP = nullptr;
      return f;
    }
  }
  // 7.
  if (lm == BRLock::xw)
    nXLocksOrRelinquishes++;
  if (didFetch)
    fetchingThread = 0;
  cond.broadcast(E_OK);
  return E_OK;
}

Errno BRL::brLock(const ByteRange& range, int lm, void** handleP, int brFlags,
                  long long rvkSeqNo, ByteRange* desrangeP)
{
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  Errno err = brLockM(range, lm, handleP, brFlags, rvkSeqNo, desrangeP);
  if (err != E_DAEMON_DEATH)
    ofP->mutex.release();
  return err;
}
