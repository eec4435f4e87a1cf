// The local open and close (see OpenLocal.h): the file's inode lock is taken
// only when this node's token already covers it, and the open instance
// comes from the daemon's free list and goes back to it.  Whatever the
// daemon must see (a file destroyed or to destroy, one over the cache's
// limit, a pending snapshot copy, data shipping, prefetch or oplock state)
// goes to it.
#include "kernext/linux/OpenLocal.h"

#include "fs/cache/FileCache.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelOperation.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/NamespaceOps.h"
#include "kernext/linux/OpenOps.h"
#include "kernext/linux/ReadWrite.h"
#include "logger/Assert.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

namespace {

// Data shipping beyond its start phases refuses writers.
constexpr int DS_MODE_STARTED = 2;
constexpr Errno E_TXTBSY = 26;

bool writeType(int openFlags) { return (openFlags & OF_WRITE_TYPE) != 0; }

// The instance's state for this open, under the file's object mutex.
void setUpInstance(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   OpenInstance* oi, int openFlags, int iflags, bool dioAttr)
{
  oi->openDone = 1;
  // A reading open takes the fast path when the file has blocks cached
  // (the daemon's open tests the same), not only dirty ones: a file read
  // again after its writer's sync has every block cached and clean.
  if (!(openFlags & OF_WRITE)) {
    if (__atomic_load_n(&of->nBufs, __ATOMIC_RELAXED) == 0)
      oi->flags |= OIF_NO_FAST_RDWR;
    else
      oi->flags &= uint8_t(~OIF_NO_FAST_RDWR);
  }
  if ((openFlags & OF_DIRECT) || dioAttr) {
    oi->flags |= OIF_OPEND_DIRECT | OIF_NO_FAST_RDWR;
    __atomic_add_fetch(&of->dioCount, 1, __ATOMIC_SEQ_CST);
  }
  if ((openFlags & OF_CREAT) && kop->context <= LAST_PLAIN_CONTEXT) {
    ASSERT_TEXT(of->inodeLk.status == LkObj::valid, "inodeLk.obj_status == LkObj::valid");
    uint32_t sec, nsec;
    cxiGetTOD(&sec, &nsec);
    of->metadata.inode.h.mtime = of->metadata.inode.h.ctime = InodeTime{sec, nsec};
    __atomic_add_fetch(&of->metadata.inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
    statUpdateOSNode(&of->metadata, of, node, SU_TIMES);
  }
  oi->openFlags = openFlags;
  if (updatesAccessTime(kop, vfs))
    oi->flags |= OI_KERNEL_UPDATE_ATIME;
  else
    oi->flags &= uint8_t(~OI_KERNEL_UPDATE_ATIME);
  if (iflags & IF_SKIP_UIOMOVE)
    oi->flags |= OIF_SKIP_UIOMOVE;
}

// Under the object mutex: an instance from the free list, set up; 201 when
// the daemon must make one.  dioAttr: the file's attribute asks for direct
// I/O.
Errno attachLocal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                  int openFlags, int iflags, bool dioAttr, KARVVInfo** vinfoPP)
{
  if (of->dsOFState.dsMode > DS_MODE_STARTED && writeType(openFlags))
    return E_TXTBSY;
  OpenInstance* oi = nullptr;
  Errno rc = OpenInstance::takeFreeInstance(of, &oi);
  if (rc != E_OK)
    return rc;
  if (oi == nullptr) {
    OpenInstance::uncountInstance(of);
    return E_NEEDS_FETCH;
  }
  setUpInstance(kop, vfs, node, of, oi, openFlags, iflags, dioAttr);
  auto* vi = static_cast<KARVVInfo*>(oi->vinfoP);
  ASSERT_TEXT(vi->oiP == oi, "oiP->vinfoP->oiP == oiP");
  getMountVersion(vfs, node, vi);
  vi->viInUse = 1;
  *vinfoPP = vi;
  return E_OK;
}

// What only the daemon can take back: data shipping, prefetch.
bool needsDaemonClose(const OpenInstance* oi)
{
  return oi->dsOIState.dsInstanceType != 0 || oi->active || oi->prefetchRequested || oi->pendingPrefetchList.getNPrefetchSpecs() != 0 ||
         oi->pendingReleaseList.getNPrefetchSpecs() != 0;
}

// Times a read or write changed without marking the inode dirty: the
// close marks it, so that the next sync or revoke writes them (on a node
// that is not the metanode, ships them to it).
bool timesChanged(const OpenFile* of)
{
  return of->metadata.atimeDirty != 0 || of->metadata.mtimeDirty != 0;
}

// The file must go to the daemon at this close (mutex and ro lock held).
// The last close of a file with record locks resets them there: a file left
// cached with its kernel lock list attached could not be evicted later.
bool daemonMustSeeClose(const OpenFile* of)
{
  const GlobalFS* g = gblFS();
  bool last = of->openInstCount == 1;
  if (last && (of->destroyOnLastClose || of->advLkObjP != nullptr ||
               g->openFiles - 1 > g->cacheLimit))
    return true;
  return (of->metadata.inodeDirtyCount != 0 || timesChanged(of)) &&
         of->metadata.inodeCopiedSnapId < of->sgP->sgDesc.maxSGSnapId;
}

}  // namespace

Errno lockFileHeldNoFetch(KernelOperation* kop, OpenFile* ofP, OperationLockMode olm,
                          LkObj::LockModeEnum mode, LkObj::LockModeEnum* dmModeP)
{
  LkObj::LockModeEnum dm = dmOpLockMode(kop, olm);
  *dmModeP = dm;
  if (dm != LockModes::nl) {
    Errno rc = ofP->dmapiLk.lock_vfs_m(ofP, dm, LO_NOFETCH);
    if (rc != E_OK)
      return rc;
  }
  // Any generation: the caller compares it.  The inode lock's checks drop
  // the lock on failure: a snapshot file (30) or one whose inode the daemon
  // must first copy to the latest snapshot (201).
  FileUID anyGen{(int32_t)ofP->key.w[2], GenNum(GenNum::any), (int32_t)ofP->key.w[3]};
  Errno rc = lockFileHeldM(kop, ofP, anyGen, mode, LO_NOFETCH);
  if (rc == E_SNAPSHOT_FILE)
    rc = E_ROFS;
  if (rc != E_OK && rc != E_DAEMON_DEATH && dm != LockModes::nl)
    ofP->dmapiLk.unlock_vfs_m(ofP, dm);
  return rc;
}

Errno openLocal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int openFlags,
                int iflags, KARVVInfo** vinfoPP)
{
  LkObj::LockModeEnum mode = (openFlags & OF_CREAT) && kop->context <= LAST_PLAIN_CONTEXT
                                 ? LockModes::wo
                                 : LockModes::ro;
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(kop, olmRead, node->fileId, mode, &of, &wl, LO_NOFETCH);
  if (rc == E_DAEMON_DEATH)
    return rc;
  if (rc != E_OK)
    return E_NEEDS_FETCH;
  // A file destroyed since its node was looked up keeps its generation and
  // this node's inode lock until the inode is used again; the daemon's
  // open refuses it, where an instance here would write into no blocks.
  if (of->metadata.inode.h.status() == INODE_DELETED) {
    unlockFile(of, wl);
    return E_NEEDS_FETCH;
  }
  // The attribute file is read before the object mutex is taken.
  bool dioAttr = of->metadata.kCheckDioAttr(kop);
  rc = of->mutex.kAcquire();
  if (rc != E_OK)
    return rc;
  rc = attachLocal(kop, vfs, node, of, openFlags, iflags, dioAttr, vinfoPP);
  of->mutex.release();
  unlockFile(of, wl);
  return rc;
}

Errno closeLocal(KernelOperation*, KARVVInfo* vinfoP)
{
  OpenInstance* oi = vinfoP->oiP;
  OpenFile* of = oi->ofP;
  if (needsDaemonClose(oi))
    return E_NEEDS_FETCH;
  Errno rc = oi->hideAndWaitUntilIdle();
  if (rc != E_OK)
    return rc;
  rc = of->mutex.kAcquire();
  if (rc != E_OK)
    return rc;
  rc = of->inodeLk.lock_vfs_m(of, LockModes::ro, LO_NOFETCH);
  if (rc == E_DAEMON_DEATH)
    return rc;
  if (rc != E_OK) {
    of->mutex.release();
    return E_NEEDS_FETCH;
  }
  of->cacheObjHoldM();
  rc = E_NEEDS_FETCH;
  if (!daemonMustSeeClose(of)) {
    if (timesChanged(of))
      __atomic_add_fetch(&of->metadata.inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
    if (oi->flags & OIF_IS_MMAP)
      of->mmapDataP = nullptr;
    if (oi->flags & OIF_OPEND_DIRECT)
      __atomic_sub_fetch(&of->dioCount, 1, __ATOMIC_SEQ_CST);
    // The open's access, oplock and reservations leave the file's counts;
    // a break that waits for this holder is told.
    bool held = oi->smbOplock != smbOplockNone;
    of->smbOpLkLk.oplockCloseM(oi);
    if (oi->smbShareFlag)
      of->smbOpenLk.SMBCloseM(oi);
    if (held && of->oplockChangeWaiters)
      smbOplockNotify(of);
    oi->detachToFreeList(of);
    rc = E_OK;
  }
  of->inodeLk.unlock_vfs_m(of, LockModes::ro);
  of->cacheObjReleM();
  return rc;
}
