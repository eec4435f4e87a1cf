// The operation context's stripe-group pin and file locks: the DMAPI lock
// by the thread's operation context, the inode lock and its conversions,
// and handing a locked file over.  Block slots and byte ranges are in
// FSOperationBuffers.cpp.
#include "fs/names/FSOperation.h"

#include "fs/cache/FileCache.h"
#include "fs/cache/GlobalFS.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {
// Flag word of the inode read that getFileLock makes for write modes.
constexpr int GFL_WRITE_READ_FLAGS = GI_COPY_TO_SNAPSHOT | GI_ACCEPT_UNLINKED;
// The top byte of lock flags: which tokens of the file come together.
constexpr unsigned INTENT_MASK = 0xFF000000u;
// The file's byte-range token tree state that marks the file's DMAPI token
// as fetched together with a range.
constexpr int BR_TREE_MULTI = 3;
constexpr int TOKEN_WITH_RANGE_TREE = 0x10000000;
}  // namespace

int reqDmLockMode(int opLockMode)
{
  int context = dmThreadContext();
  ASSERT(context >= 0 && context < N_DM_CONTEXTS);
  ASSERT(opLockMode >= olmNone && opLockMode <= olmWrite);
  int dm = reqDmLockTable[context][opLockMode];
  ASSERT_TEXT(dm != DM_LOCK_INV, "dm != inv");
  return dm;
}

void fsOperationClassInit()
{
  FSOperation::classInit();
}

void FSOperation::fsbReset(fsBuff* fP)
{
  fP->dataBlockNum = -1;
  fP->bdP = nullptr;
  fP->bufLock = LkObj::nl;
  fP->rangeHold = 0;
  fP->brLock = BRLock::nl;
  fP->range = ByteRange{0, 0};
}

FSOperation::FSOperation()
    : sgP(nullptr), fsOfP(nullptr), nBuffs(0), activeBuff(-1), nRangesLocked(0),
      brLock(BRLock::nl), range{0, 0}, rangeHandle(nullptr), dmLockMode(LkObj::nl),
      lockmode(LkObj::nl), bgP(nullptr), bufLock(LkObj::nl)
{
  for (fsBuff& f : fsBuffTab) {
    f.rangeHandle = nullptr;
    fsbReset(&f);
  }
}

FSOperation::~FSOperation()
{
  ASSERT_TEXT(lockmode == LkObj::nl, "lockmode == LkObj::nl");
  ASSERT_TEXT(dmLockMode == LkObj::nl, "dmLockMode == LkObj::nl");
  ASSERT_TEXT(bgP == nullptr, "bgP == __null");
  ASSERT_TEXT(bufLock == LkObj::nl, "bufLock == LkObj::nl");
  ASSERT_TEXT(nRangesLocked == 0, "nRangesLocked == 0");
  ASSERT_TEXT(brLock == BRLock::nl, "brLock == BRLock::nl");
  if (sgP != nullptr)
    sgP->EndUse();
}

Errno FSOperation::CheckSGUse(StripeGroup* sg)
{
  if (sg == nullptr || !sg->isMountable())
    return E_NOT_MOUNTED;
  if (sg->isPanicked())
    return E_PANIC;
  sgP = sg;
  sg->BeginUse();
  if (sg->isPanicked()) {
    sg->EndUse();
    sgP = nullptr;
    return E_PANIC;
  }
  return E_OK;
}

void FSOperation::bindFile(OpenFile* ofP)
{
  if (fsOfP == nullptr)
    fsOfP = ofP;
  ASSERT_TEXT(fsOfP == ofP, "fsOfP == ofP");
}

Errno FSOperation::createLockedFile(StripeGroup* sg, FileUID fileId, OperationLockMode olm,
                                    int mode, OpenFile** ofPP, unsigned* newP, int flags)
{
  Errno e = LockFile(&fsOfP, sg, fileId, olm, mode, &lockmode, &dmLockMode, flags | LF_CREATE);
  if (e != E_OK)
    return e;
  unsigned initialised = 0;
  if (!fsOfP->cached) {
    e = fsOfP->InitOpenFile(fileId, sg);
    if (e != E_OK) {
      ASSERT_TEXT(!fsOfP->cached, "fsOfP->isNotCached()");
      // The locks go with the file: nothing may stay held once it is cleared.
      relFileLock();
      fsOfP = nullptr;
      return e;
    }
    initialised = 1;
  }
  ASSERT_TEXT(fsOfP->metadata.inodeNum() == fileId.inodeNum,
              "fsOfP->getInodeNum() == fileId.inodeNum");
  *ofPP = fsOfP;
  if (newP != nullptr)
    *newP = initialised;
  return E_OK;
}

// getFileLock's DMAPI lock, in the mode that the thread's context asks for.
Errno FSOperation::takeDmapiLock(OpenFile* ofP, OperationLockMode olm, int flags, int* dmP)
{
  *dmP = LkObj::nl;
  StripeGroup* sg = ofP->metadata.sgP();
  // A second call on the same file keeps the DMAPI lock it already holds.
  if (sg == nullptr || !sg->dmapiEnabled || olm == olmNone || dmLockMode != LkObj::nl)
    return E_OK;
  int dm = reqDmLockMode(olm);
  if (dm == LkObj::nl)
    return E_OK;
  int Tflags = 0;
  if (flags & INTENT_MASK) {
    Tflags = (int)((unsigned)flags & INTENT_MASK) | TOKEN_MULTI_ACQUIRE;
    if (ofP->brLk.crtGetTreeState() == BR_TREE_MULTI)
      Tflags |= TOKEN_WITH_RANGE_TREE;
  }
  int got = LkObj::nl;
  Errno e = ofP->dmapiLk.lock_pelor_m(ofP, dm, &got, (flags & LOCK_FLAGS_MASK) | LF_NOLX, Tflags);
  if (e != E_OK)
    return e;
  ofP->dmapiLk.ctIncUseStats(sg->stcP, got);
  ofP->dmapiLk.status = LkObj::valid;
  *dmP = got;
  return E_OK;
}

// getFileLock's inode lock: a new one, or a weaker one than held.
Errno FSOperation::takeInodeLock(OpenFile* ofP, int mode, int flags, bool* mutexHeldP)
{
  int lockFlags = flags & LOCK_FLAGS_MASK & ~FSOP_READ_INODE;
  if (lockmode != LkObj::nl) {
    ofP->mutex.release();
    *mutexHeldP = false;
    ASSERT_TEXT(!(flags & LO_NONBLOCK), "!(flags & LO_NONBLOCK)");
    ofP->inodeLk.downgrade_lock_pelor(ofP, lockmode, mode, &lockmode);
  } else {
    int got = LkObj::nl;
    Errno e = ofP->inodeLk.lock_pelor_m(ofP, mode, &got, lockFlags, 0);
    if (e != E_OK)
      return e;
    lockmode = got;
  }
  if (!(flags & FSOP_READ_INODE))
    return E_OK;
  if (*mutexHeldP) {
    ofP->mutex.release();
    *mutexHeldP = false;
  }
  int readFlags = lmAllowsInodeChange(mode) ? GFL_WRITE_READ_FLAGS : GI_ACCEPT_UNLINKED;
  Errno e = ofP->metadata.getInode(GenNum(GenNum::any), readFlags, nullptr);
  if (e != E_OK)
    return e;
  if (lockmode != mode)
    ofP->inodeLk.downgrade_lock_pelor(ofP, lockmode, mode, &lockmode);
  return E_OK;
}

Errno FSOperation::getFileLock(OpenFile* ofP, int mode, OperationLockMode olm, int flags)
{
  bindFile(ofP);
  Errno e = ofP->mutex.kAcquire();
  if (e != E_OK)
    return e;
  bool mutexHeld = true;
  int dm = LkObj::nl;
  e = takeDmapiLock(ofP, olm, flags, &dm);
  if (e == E_OK && lockmode != mode)
    e = takeInodeLock(ofP, mode, flags, &mutexHeld);
  if (e == E_OK) {
    if (dm != LkObj::nl)
      dmLockMode = dm;
    if (mutexHeld)
      ofP->mutex.release();
    return E_OK;
  }
  if (!mutexHeld)
    ofP->mutex.acquire();
  // A hold of our own keeps the file while its locks (and their holds) go.
  ofP->cacheObjHoldM();
  if (lockmode != LkObj::nl)
    ofP->inodeLk.unlock_pelor_m(ofP, lockmode);
  lockmode = LkObj::nl;
  if (dm != LkObj::nl)
    ofP->dmapiLk.unlock_pelor_m(ofP, dm);
  ofP->cacheObjReleM();
  return e;
}

Errno FSOperation::changeFileLock(int newMode, unsigned* relockedP, int flags)
{
  *relockedP = 0;
  ASSERT_TEXT(fsOfP != nullptr, "fsOfP != __null");
  if (lockmode == newMode)
    return E_OK;
  ASSERT_TEXT(lockmode != LkObj::nl, "lockmode != LkObj::nl");
  int lockFlags = flags & LOCK_FLAGS_MASK;
  int got = lockmode;
  Errno e = fsOfP->inodeLk.change_lock_pelor(fsOfP, lockmode, newMode, &got,
                                             lockFlags | LO_NONBLOCK, 0);
  if (e == E_WOULDBLOCK) {
    fsOfP->inodeLk.unlock_pelor(fsOfP, lockmode);
    lockmode = LkObj::nl;
    *relockedP = 1;
    fsOfP->mutex.acquire();
    // The lock's own hold keeps the file; until it is granted, ours does.
    fsOfP->cacheObjHoldM();
    got = LkObj::nl;
    e = fsOfP->inodeLk.lock_pelor_m(fsOfP, newMode, &got, lockFlags & ~LO_NONBLOCK, 0);
    fsOfP->cacheObjReleM();
  }
  if (e != E_OK) {
    lockmode = got;
    return e;
  }
  lockmode = got;
  if (lockmode != newMode)
    fsOfP->inodeLk.downgrade_lock_pelor(fsOfP, lockmode, newMode, &lockmode);
  return E_OK;
}

void FSOperation::relFileLock()
{
  if (fsOfP == nullptr) {
    ASSERT(lockmode == LkObj::nl && dmLockMode == LkObj::nl);
    return;
  }
  if (lockmode == LkObj::nl && dmLockMode == LkObj::nl)
    return;
  fsOfP->mutex.acquire();
  fsOfP->cacheObjHoldM();
  if (lockmode != LkObj::nl)
    fsOfP->inodeLk.unlock_pelor_m(fsOfP, lockmode);
  if (dmLockMode != LkObj::nl)
    fsOfP->dmapiLk.unlock_pelor_m(fsOfP, dmLockMode);
  lockmode = dmLockMode = LkObj::nl;
  fsOfP->cacheObjReleM();
}

OpenFile* FSOperation::detachLockedFile()
{
  lockmode = LkObj::nl;
  relFileLock();
  OpenFile* ofP = fsOfP;
  fsOfP = nullptr;
  return ofP;
}

void FSOperation::relAllLocks()
{
  relAllBuffers(0);
  relFileLock();
  fsOfP = nullptr;
}

Errno FSOperation::createOpenInstance(OpenInstance** oiPP, StripeGroup* sg, FileUID fileId,
                                      OperationLockMode olm, int lmWanted, long long allocLsn,
                                      OpenInstancePurpose purpose, unsigned* createdP, int flags,
                                      int recSize, unsigned recFlags)
{
  ASSERT_TEXT(lmWanted != LkObj::nl, "lm_wanted != LkObj::nl");
  ASSERT_TEXT(lockmode == LkObj::nl, "lockmode == LkObj::nl");
  *oiPP = nullptr;
  fsOfP = nullptr;
  if (createdP != nullptr)
    *createdP = 0;
  OpenFile* ofP = nullptr;
  Errno e = createLockedFile(sg, fileId, olm, lmWanted, &ofP, createdP, flags);
  if (e != E_OK)
    return e;
  int readFlags = GI_ACCEPT_UNLINKED;
  if (purpose == oipCreate) {
    if (ofP->inodeLk.status == LkObj::valid)
      __atomic_fetch_add(&gblFS()->createCachedFileReuse, 1, __ATOMIC_RELAXED);
    readFlags = GI_COPY_TO_SNAPSHOT | GI_ACCEPT_FREE;
  } else if (purpose == oipAcceptFree) {
    readFlags = GI_ACCEPT_FREE | GI_ACCEPT_UNLINKED;
  }
  e = ofP->metadata.getInode(fileId.gen, readFlags, nullptr);
  // An inode lock taken while the cached inode was not valid comes as lx;
  // with the inode read it is the mode asked for, which the callers check.
  if (e == E_OK && lockmode == LkObj::lx && lmWanted != LkObj::lx)
    ofP->inodeLk.downgrade_lock_pelor(ofP, lockmode, lmWanted, &lockmode);
  if (e == E_OK && recSize != 0)
    e = initForRecOriented(ofP, recSize, recFlags);
  if (e == E_OK)
    e = NewOpenInstance(oiPP, ofP, allocLsn);
  if (e != E_OK) {
    relFileLock();
    fsOfP = nullptr;
  }
  return e;
}
