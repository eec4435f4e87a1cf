// The kernel's file and block locking: lockFile and lockFile2 find a cached
// file, take the DMAPI and inode locks an operation needs and have the
// daemon fetch the inode when the cache is not enough; lockBuffer does the
// same for one block and decides whether the cached data serve the request.
#include "kernext/KernelFileLock.h"

#include "classes/basic/CpuStripes.h"
#include "fs/names/DmLockTable.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFileReq.h"
#include "kernext/KernelHashRequests.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "lockmgr/SharedHashTab.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

void countFileCacheStat(int32_t GlobalFS::*counter)
{
  GlobalFS* g = gblFS();
  if (g != nullptr && !daemonGone())
    __atomic_add_fetch(&(g->*counter), 1, __ATOMIC_ACQ_REL);
}

void warmFileLock(OpenFile* ofP)
{
  prefetchLinesForWrite(&ofP->inodeLk, sizeof ofP->inodeLk);
  prefetchLinesForWrite(lockStatsOf(otInode), sizeof(uint64_t));
  if (GlobalFS* g = gblFS())
    prefetchLinesForWrite(&g->kernelInodeLockHits, sizeof g->kernelInodeLockHits);
}

namespace {

// After a fetch, which returns without the object mutex: take it again,
// unless the daemon died meanwhile.
Errno retakeMutex(CacheObj* cP, Errno e)
{
  if (e == E_DAEMON_DEATH)
    return e;
  Errno me = cP->mutex.kAcquire();
  return me != E_OK ? E_DAEMON_DEATH : e;
}

OpenFileReq inodeFetchRequest(const FileUID& fileId)
{
  OpenFileReq r{};
  r.inodeNum = fileId.inodeNum;
  r.gen = fileId.gen.raw;
  r.snapId = fileId.snapId;
  r.dirInode = -1;
  r.dirGen = GenNum::any;
  r.dirSnapId = 0;
  r.prefetchWord = -1;
  r.prefetchIndex = 0xFFFF;
  return r;
}

Errno fetchInodeLock(KernelOperation* kop, OpenFile* ofP, const FileUID& fileId,
                     LkObj::LockModeEnum lm, int flags)
{
  OpenFileReq req = inodeFetchRequest(fileId);
  countFileCacheStat(&GlobalFS::kernelInodeFetches);
  ofP->mutex.release();
  Errno e = kShHashFetch(kop, ofP, otInode, (short)lm, flags, &req, (int)sizeof req);
  e = retakeMutex(ofP, e);
  ASSERT_TEXT(e != E_OK || ofP->inodeLk.get_obj_status() == LkObj::valid,
              "err != E_OK || ofP->inodeLk.get_obj_status() == LkObj::valid");
  if (e == E_OK && ofP->metadata.inode.h.status() == INODE_DELETED) {
    ofP->inodeLk.unlock_vfs_m(ofP, lm);
    return E_NOENT;
  }
  return e;
}

bool isSnapshotFile(const OpenFile* ofP) { return ofP->key.w[3] != 0; }
int maxSnapId(const OpenFile* ofP) { return ofP->sgP->sgDesc.maxSGSnapId; }

// The checks of a freshly taken local inode lock: the generation asked for,
// and for a changing mode the snapshot state.  E_NEEDS_FETCH sends the
// caller to the daemon; every failure has dropped the lock.
Errno checkLockedInode(OpenFile* ofP, const FileUID& fileId, LkObj::LockModeEnum lm)
{
  ASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid,
              "ofP->inodeLk.get_obj_status() == LkObj::valid");
  Errno e = E_OK;
  if (fileId.gen.raw != GenNum::any &&
      !sameGeneration(ofP->metadata.inode.h.generation.value(), fileId.gen.value()))
    e = E_NOENT;
  else if (lmAllowsInodeChange(lm) && isSnapshotFile(ofP))
    e = E_SNAPSHOT_FILE;
  else if (lmAllowsInodeChange(lm) && ofP->metadata.inodeCopiedSnapId < maxSnapId(ofP))
    e = E_NEEDS_FETCH;   // the daemon's fetch copies the inode to the snapshot
  if (e != E_OK)
    ofP->inodeLk.unlock_vfs_m(ofP, lm);
  return e;
}

Errno lockDmapi(KernelOperation* kop, OpenFile* ofP, LkObj::LockModeEnum m, int flags)
{
  Errno e = ofP->dmapiLk.lock_vfs_m(ofP, m, flags);
  if (e == E_NEEDS_FETCH && !(flags & LO_NOFETCH)) {
    ofP->mutex.release();
    e = kShHashFetch(kop, ofP, otDMAPI, (short)m, flags, nullptr, 0);
    e = retakeMutex(ofP, e);
  }
  return e;
}

// The file's entry held, with its object mutex.
Errno holdFile(KernelOperation* kop, const FileUID& fileId, int flags, OpenFile** ofPP)
{
  SharedHashTab* htP = tableOfClass(ocFile);
  if (htP == nullptr)
    return E_NEEDS_FETCH;
  CacheObj* cP = nullptr;
  Errno e = htP->lookupAndHold(&cP, openFileKey(kop->sgP, fileId), kop->sgP, flags);
  if (e == E_OK && cP->isCompact()) {
    // A compacted entry (LO_COMPACTOK) has no lock objects to take; only
    // the daemon's expansion makes it a file that can be locked.
    cP->cacheObjReleM();
    return E_NEEDS_FETCH;
  }
  *ofPP = (OpenFile*)cP;
  return e;
}

// The inode mode of lockFile2: lmTry when the token permits it and it is
// free now, lm otherwise.
Errno lockInodeTry(KernelOperation* kop, OpenFile* ofP, const FileUID& fileId,
                   LkObj::LockModeEnum lmTry, LkObj::LockModeEnum lm, int flags,
                   LkObj::LockModeEnum* gotP)
{
  *gotP = lm;
  if ((int)lmTry != (int)lm && TokenPermits[ofP->inodeLk.eff_token_mode][lmTry] &&
      ofP->dsOFState.dsMode == 0) {
    Errno e = lockFileHeldM(kop, ofP, fileId, lmTry, flags | LO_NONBLOCK);
    if (e != E_WOULDBLOCK) {
      *gotP = lmTry;
      return e;
    }
  }
  return lockFileHeldM(kop, ofP, fileId, lm, flags);
}

// The common body of lockFile and lockFile2 once the file is held with its
// mutex: the DMAPI lock, then the inode lock.
Errno lockHeldFile(KernelOperation* kop, OperationLockMode olm, const FileUID& fileId,
                   LkObj::LockModeEnum lmTry, LkObj::LockModeEnum lm, OpenFile* ofP,
                   WhatLocked* wlP, int flags)
{
  LkObj::LockModeEnum m = dmOpLockMode(kop, olm);
  Errno e = E_OK;
  if (m != LockModes::nl) {
    e = lockDmapi(kop, ofP, m, flags);
    if (e == E_OK)
      wlP->dmLockMode = (uint8_t)m;
  }
  if (e == E_OK && lm != LockModes::nl) {
    LkObj::LockModeEnum got = lm;
    e = lockInodeTry(kop, ofP, fileId, lmTry, lm, flags, &got);
    if (e == E_OK)
      wlP->inodeLockMode = (uint8_t)got;
  }
  return e;
}

Errno finishLockFile(Errno e, OpenFile* ofP, WhatLocked* wlP)
{
  if (e != E_DAEMON_DEATH)
    ofP->mutex.release();
  if (e != E_OK) {
    // unlockFile takes the mutex itself, and gives up when the daemon died.
    unlockFile(ofP, *wlP);
    *wlP = WhatLocked();
    return e;
  }
  if (lmAllowsInodeChange(wlP->inodeLockMode))
    ASSERT(!isSnapshotFile(ofP) && ofP->metadata.inodeCopiedSnapId >= maxSnapId(ofP));
  return E_OK;
}

}  // namespace

LkObj::LockModeEnum dmOpLockMode(KernelOperation* kop, OperationLockMode olm)
{
  if (kop->sgP == nullptr || !kop->sgP->dmapiEnabled)
    return LkObj::LockModeEnum(LkObj::nl);
  ASSERT(kop->context >= 0 && kop->context < N_DM_CONTEXTS);
  int dmLm = reqDmLockTable[kop->context][olm];
  ASSERT_TEXT(dmLm != DM_LOCK_INV, "dmLm != (LkObj::LockModeEnum)inv");
  return LkObj::LockModeEnum(dmLm);
}

Errno lockFileHeldM(KernelOperation* kop, OpenFile* ofP, FileUID fileId, LkObj::LockModeEnum lm,
                    int flags)
{
  Errno e = ofP->inodeLk.lock_vfs_m(ofP, lm, flags);
  if (e == E_OK) {
    e = checkLockedInode(ofP, fileId, lm);
    if (e == E_OK) {
      countFileCacheStat(&GlobalFS::kernelInodeLockHits);
      return E_OK;
    }
  }
  if (e == E_NEEDS_FETCH && !(flags & LO_NOFETCH))
    return fetchInodeLock(kop, ofP, fileId, lm, flags);
  return e;
}

Errno lockFileHeld(KernelOperation* kop, OpenFile* ofP, FileUID fileId, LkObj::LockModeEnum lm,
                   int flags)
{
  Errno e = ofP->mutex.kAcquire();
  if (e != E_OK)
    return e;
  e = lockFileHeldM(kop, ofP, fileId, lm, flags);
  if (e != E_DAEMON_DEATH)
    ofP->mutex.release();
  return e;
}

Errno lockFile(KernelOperation* kop, OperationLockMode olm, FileUID fileId,
               LkObj::LockModeEnum lm, OpenFile** ofPP, WhatLocked* wlP, int flags)
{
  ASSERT_TEXT(wlP->isClean(), "whatLockedP->isClean()");
  OpenFile* ofP = nullptr;
  Errno e = holdFile(kop, fileId, flags, &ofP);
  if (e != E_OK)
    return e;
  wlP->held = 1;
  e = lockHeldFile(kop, olm, fileId, lm, lm, ofP, wlP, flags);
  *ofPP = ofP;
  return finishLockFile(e, ofP, wlP);
}

Errno lockFile2(KernelOperation* kop, OperationLockMode olm, FileUID fileId,
                LkObj::LockModeEnum lmTry, LkObj::LockModeEnum lm, OpenFile** ofPP,
                WhatLocked* wlP, int flags)
{
  OpenFile* ofP = nullptr;
  if (wlP->held) {
    ofP = *ofPP;
    ASSERT(ofP->key.w[2] == (uint32_t)fileId.inodeNum);
    ASSERT(wlP->inodeLockMode == LkObj::nl && wlP->dmLockMode == LkObj::nl);
  } else {
    ASSERT_TEXT(wlP->isClean(), "whatLockedP->isClean()");
    Errno e = holdFile(kop, fileId, flags, &ofP);
    if (e != E_OK)
      return e;
    wlP->held = 1;
  }
  Errno e = lockHeldFile(kop, olm, fileId, lmTry, lm, ofP, wlP, flags);
  *ofPP = ofP;
  return finishLockFile(e, ofP, wlP);
}

void unlockFile(OpenFile* ofP, WhatLocked whatLocked)
{
  if (!whatLocked.held) {
    ASSERT_TEXT(whatLocked.inodeLockMode == LkObj::nl, "whatLocked.inodeLockMode == LkObj::nl");
    ASSERT_TEXT(whatLocked.dmLockMode == LkObj::nl, "whatLocked.dmLockMode == LkObj::nl");
    return;
  }
  if (ofP->mutex.kAcquire() != E_OK)
    return;
  if (whatLocked.inodeLockMode != LkObj::nl)
    ofP->inodeLk.unlock_vfs_m(ofP, whatLocked.inodeLockMode);
  if (whatLocked.dmLockMode != LkObj::nl)
    ofP->dmapiLk.unlock_vfs_m(ofP, whatLocked.dmLockMode);
  ofP->cacheObjReleM();
}

Errno upgradeFileLock(KernelOperation* kop, OpenFile* ofP, FileUID fileId,
                      LkObj::LockModeEnum* held, LkObj::LockModeEnum wanted, int flags)
{
  Errno e = ofP->inodeLk.change_lock_vfs(ofP, *held, wanted, LO_NONBLOCK);
  if (e == E_OK) {
    *held = wanted;
    return E_OK;
  }
  if (e != E_WOULDBLOCK)
    return e;
  ofP->inodeLk.unlock_vfs(ofP, *held);
  *held = LkObj::LockModeEnum(LkObj::nl);
  e = lockFileHeld(kop, ofP, fileId, wanted, flags);
  if (e != E_OK)
    return e;
  *held = wanted;
  return E_AGAIN;
}

bool CompactOpenFile::tokensPermit(KernelOperation* kop, int olm, int lm) const
{
  int dm = dmOpLockMode(kop, (OperationLockMode)olm);
  return TokenPermits[dmapi.token >> 8][dm] && TokenPermits[inode.token >> 8][lm];
}
