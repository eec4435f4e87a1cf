// The operation context's block slots: up to six locked blocks of its file,
// each optionally covered by a byte-range token on exactly that block, and
// the whole-file byte-range lock that replaces per-block tokens when an
// operation needs the ranges of several blocks.
#include "fs/names/FSOperation.h"

#include "fs/cache/BufferDesc.h"
#include "logger/Assert.h"

namespace {
// Range ends are inclusive: with 512-byte blocks, block 3 is 1536 to 2047. Equal ranges cover each
// other.
bool rangeCovers(const ByteRange& outer, const ByteRange& inner)
{
  return outer.start <= inner.start && inner.end <= outer.end;
}
}  // namespace

// The slot for a block: the one that holds it, else the first
// empty one; slot 0 when nothing is active.
FSOperation::fsBuff* FSOperation::chooseSlot(int64_t dataBlockNum)
{
  if (activeBuff < 0) {
    ASSERT_TEXT(nBuffs == 0, "nBuffs == 0");
    ASSERT_TEXT(fsBuffTab[0].dataBlockNum == -1, "fsbP->dataBlockNum == -1");
    return &fsBuffTab[0];
  }
  ASSERT(nBuffs > 0);
  // The scan can't stop at the first empty slot, because a release leaves gaps. With blocks 3 and
  // 5 in slots 0 and 1, releasing 3 empties slot 0, and a request for 5 must still find slot 1.
  fsBuff* emptyP = nullptr;
  for (fsBuff& f : fsBuffTab) {
    if (f.dataBlockNum == dataBlockNum)
      return &f;
    if (f.dataBlockNum == -1 && emptyP == nullptr)
      emptyP = &f;
  }
  // A block beyond the six slots asserts here, so callers must release one first.
  ASSERT_TEXT(emptyP != nullptr, "fsbP != __null");
  return emptyP;
}

// The block's byte-range token, unless the slot or
// the whole-file lock already covers it.
Errno FSOperation::takeBlockRange(fsBuff* fP, int64_t dataBlockNum, int flags, bool* tookP)
{
  *tookP = false;
  bool wantXw = (flags & FSOP_RANGE_XW) != 0;
  // One block's token at a time: with block 3's token held, a token for block 5 is refused before
  // anything changes. Under the whole-file lock this can't trigger, since lockRange leaves the
  // count at 0.
  if (fP->brLock == BRLock::nl && nRangesLocked >= 1)
    return E_RANGE_RELOCK;
  if (brLock != BRLock::nl) {
    ASSERT_TEXT(!(wantXw && brLock != BRLock::xw),
                "!((flags & 0x00004000) && brLock != BRLock::xw)");
    ASSERT(rangeCovers(range, blockRange(fsOfP, dataBlockNum)));
    return E_OK;
  }
  // A token already in the slot is never strengthened: asking for xw over a held ro asserts.
  if (fP->brLock != BRLock::nl) {
    ASSERT_TEXT(fP->rangeHold > 0 || fP->bufLock != LkObj::nl,
                "fsbP->rangeHold > 0 || fsbP->bufLock != LkObj::nl");
    ASSERT_TEXT(!(wantXw && fP->brLock != BRLock::xw),
                "!((flags & 0x00004000) && fsbP->brLock != BRLock::xw)");
    return E_OK;
  }
  // Mode and range go into the slot before the call that uses them, so a failure has to clear both
  // or the slot would claim a token it lacks.
  fP->brLock = wantXw ? BRLock::xw : BRLock::ro;
  fP->range = blockRange(fsOfP, dataBlockNum);
  Errno e = fsOfP->brl.brLock(fP->range, fP->brLock, &fP->rangeHandle, 0, 0, nullptr);
  if (e != E_OK) {
    fP->brLock = BRLock::nl;
    fP->range = ByteRange{0, 0};
    return e;
  }
  *tookP = true;
  return E_OK;
}

// Leaves nRangesLocked to the caller: relBuff lowers it, while a failed acquireBuffer has not
// counted the token yet.
void FSOperation::dropBlockRange(fsBuff* fP)
{
  fsOfP->brl.brUnlock(fP->range, fP->brLock, fP->rangeHandle);
  fP->brLock = BRLock::nl;
  fP->range = ByteRange{0, 0};
}

// The block's descriptor, locked, by the file's own path or the buffer table.
Errno FSOperation::getBuffer(fsBuff*, int64_t dataBlockNum, int* lmP, int flags,
                             BufferDesc** bdPP)
{
  if (flags & FSOP_VIA_OPENFILE)
    return openFileAcquireBuffer(fsOfP, dataBlockNum, bdPP, lmP, flags);
  ASSERT_TEXT(!(flags & FSOP_ALLOC_OK), "!(flags & 0x001)");
  int lockFlags = flags & LOCK_FLAGS_MASK & ~FSOP_BUFFER_OWN_FLAGS;
  return bufferLookupAndLock(fsOfP, dataBlockNum, *lmP, lockFlags, bdPP, lmP);
}

// bgP and bufLock are copies of the active slot's fields, so a change to one side must be carried
// to the other.
void FSOperation::activate(int slot)
{
  activeBuff = slot;
  bgP = fsBuffTab[slot].bdP;
  bufLock = fsBuffTab[slot].bufLock;
}

// Takes the range token, then the flush flag, then the buffer lock, and on failure gives back just
// what this call took, leaving the active slot as it was. On success the flush flag stays with the
// caller.
Errno FSOperation::acquireBuffer(int64_t dataBlockNum, int bufLockmode, OpenFile* ofP, int flags)
{
  bindFile(ofP);
  fsBuff* fP = chooseSlot(dataBlockNum);
  int slot = (int)(fP - fsBuffTab);
  bool tookRange = false, tookFlush = false;
  Errno e = E_OK;
  if (flags & (FSOP_RANGE_RO | FSOP_RANGE_XW)) {
    e = takeBlockRange(fP, dataBlockNum, flags, &tookRange);
    if (e != E_OK)
      return e;
  }
  if (flags & FSOP_FLUSH_FLAG) {
    e = fsOfP->AcquireFlushFlag(0, 0);
    tookFlush = e == E_OK;
  }
  // A slot kept only for its token has bufLock nl, so its buffer is locked again, but nBuffs is
  // not raised because the block number already matches.
  bool reuse = e == E_OK && fP->dataBlockNum == dataBlockNum && fP->bufLock != LkObj::nl;
  if (reuse) {
    ASSERT_TEXT(fP->bufLock == bufLockmode || fP->bufLock == LkObj::lx,
                "fsbP->bufLock == bufLockmode || fsbP->bufLock == LkObj::lx");
  } else if (e == E_OK) {
    BufferDesc* bdP = nullptr;
    int granted = bufLockmode;
    e = getBuffer(fP, dataBlockNum, &granted, flags, &bdP);
    if (e == E_OK) {
      fP->bdP = bdP;
      fP->bufLock = granted;
      if (fP->dataBlockNum != dataBlockNum) {
        fP->dataBlockNum = dataBlockNum;
        nBuffs++;
      }
    }
  }
  if (e != E_OK) {
    if (tookFlush)
      fsOfP->ReleaseFlushFlag(0);
    if (tookRange)
      dropBlockRange(fP);
    return e;
  }
  activate(slot);
  if (tookRange)
    nRangesLocked++;
  return E_OK;
}

// Callers must acquire their blocks again afterwards, as every slot and per-block token is
// released first. brLock is set only once the lock is granted, so a failure leaves nothing for
// relAllBuffers to unlock.
Errno FSOperation::lockRange(int mode)
{
  ASSERT_TEXT(brLock == BRLock::nl, "brLock == BRLock::nl");
  relAllBuffers(0);
  ASSERT(nRangesLocked == 0);
  ASSERT_TEXT(fsOfP->inodeLk.status == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
  ASSERT_TEXT(__atomic_load_n(&fsOfP->metadata.inode.h.fileSize, __ATOMIC_ACQUIRE) > 0,
              "fsOfP->getFileSize() > 0");
  range = ByteRange{0, ByteRange::infinity};
  Errno e = fsOfP->brl.brLock(range, mode, &rangeHandle, 0, 0, nullptr);
  if (e != E_OK)
    return e;
  brLock = mode;
  return E_OK;
}

void FSOperation::releaseBuffer(unsigned done, int keepMode)
{
  ASSERT_TEXT(bgP != nullptr, "bgP != __null");
  ASSERT_TEXT(bufLock != LkObj::nl, "bufLock != LkObj::nl");
  ASSERT_TEXT(activeBuff >= 0, "activeBuff >= 0");
  ASSERT_TEXT(bgP == fsBuffTab[activeBuff].bdP, "bgP == fsBuffTab[activeBuff].bdP");
  // The slot's copy is what relBuff releases, so the operation's current mode is written back
  // first.
  fsBuffTab[activeBuff].bufLock = bufLock;
  relBuff(activeBuff, done, keepMode, 0);
}

void FSOperation::releaseBuffer(int64_t dataBlockNum, unsigned done, int keepMode,
                                unsigned keepRange)
{
  if (nBuffs == 0)
    return;
  for (int i = 0; i < FSOP_MAX_BUFFS; i++)
    if (fsBuffTab[i].dataBlockNum == dataBlockNum) {
      relBuff(i, done, keepMode, keepRange);
      return;
    }
}

void FSOperation::relBuff(int slot, unsigned done, int keepMode, unsigned keepRange)
{
  fsBuff* fP = &fsBuffTab[slot];
  if (fP->dataBlockNum == -1)
    return;
  if (done && fP->bufLock != LkObj::nl)
    bufferMoveToDone(fP->bdP);
  // With keepMode other than nl the descriptor stays locked in that mode and belongs to the
  // caller; the slot forgets it either way.
  if (keepMode != fP->bufLock && fP->bufLock != LkObj::nl)
    bufferChangeLock(fP->bdP, fP->bufLock, keepMode);
  fP->bufLock = LkObj::nl;
  // A nonzero rangeHold keeps the slot occupied and counted in nBuffs. A later release without
  // keepRange does not lower it; relAllBuffers(0) does.
  if (keepRange)
    fP->rangeHold++;
  if (fP->rangeHold == 0) {
    if (fP->brLock != BRLock::nl) {
      dropBlockRange(fP);
      nRangesLocked--;
    }
    fsbReset(fP);
    nBuffs--;
  }
  ASSERT_TEXT(nBuffs >= 0, "nBuffs >= 0");
  // An emptied slot passes the active role on. A kept one stays active with bgP set but bufLock
  // nl, until its block is acquired again.
  if (slot == activeBuff && fP->dataBlockNum == -1)
    clearActive();
  else if (slot == activeBuff)
    bufLock = LkObj::nl;
}

void FSOperation::clearActive()
{
  ASSERT(activeBuff >= 0);
  bufLock = LkObj::nl;
  bgP = nullptr;
  fsBuff* fP = &fsBuffTab[activeBuff];
  ASSERT_TEXT(fP->brLock == BRLock::nl, "fP->brLock == BRLock::nl");
  // relBuff arrives with the slot already reset and counted, so this must not lower nBuffs a
  // second time.
  if (fP->dataBlockNum != -1) {
    fsbReset(fP);
    nBuffs--;
    ASSERT(nBuffs >= 0);
  }
  activeBuff = -1;
  if (nBuffs == 0)
    return;
  for (int i = 0; i < FSOP_MAX_BUFFS; i++)
    if (fsBuffTab[i].dataBlockNum != -1) {
      activate(i);
      return;
    }
  ASSERT_TEXT(nBuffs == 0, "nBuffs == 0");
}

void FSOperation::relAllBuffers(unsigned keepRanges)
{
  for (int i = 0; i < FSOP_MAX_BUFFS && nBuffs > 0; i++) {
    // Without this, relBuff would keep held slots and their tokens, and the nRangesLocked check
    // below would fail.
    if (!keepRanges)
      fsBuffTab[i].rangeHold = 0;
    relBuff(i, 0, LkObj::nl, keepRanges);
  }
  if (keepRanges)
    return;
  ASSERT(nRangesLocked == 0);
  if (brLock != BRLock::nl) {
    fsOfP->brl.brUnlock(range, brLock, rangeHandle);
    brLock = BRLock::nl;
  }
}

void FSOperation::raiseBufLockToXw()
{
  ASSERT(bgP != nullptr && activeBuff >= 0);
  // Both modes already suffice; lx must not be converted down to xw.
  if (bufLock == LkObj::xw || bufLock == LkObj::lx)
    return;
  ASSERT_TEXT(bufLock >= LkObj::ww, "bufLock >= LkObj::ww");
  int got = bufLock;
  Errno e = bgP->lk.change_lock_pelor(bgP, bufLock, LkObj::xw, &got, 0, 0);
  ASSERT(e == E_OK && got == LkObj::xw);
  // Both copies change together, since a release by block number reads only the slot's mode.
  bufLock = fsBuffTab[activeBuff].bufLock = LkObj::xw;
}
