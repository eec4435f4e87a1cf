// Open and close in the module (see OpenOps.h): the checks of the open's
// kind, the open through the daemon (every O_TRUNC open, and every open the
// local path cannot finish), the pairing of the open instance with its
// per-open record, and the close that discards a record of an earlier
// mount, finishes locally when it can, and otherwise asks the daemon.
#include "kernext/linux/OpenOps.h"

#include <iterator>

#include "classes/basic/ErrnoMap.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/ByteRangeTokens.h"
#include "kernext/FileRequests.h"
#include "kernext/Hints.h"
#include "kernext/KTrace.h"
#include "kernext/KernelOperation.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/NamespaceOps.h"
#include "kernext/linux/NodeOps.h"
#include "kernext/linux/OpenLocal.h"
#include "kernext/linux/ReadWrite.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

bool writeType(int openFlags) { return (openFlags & OF_WRITE_TYPE) != 0; }

// A snapshot's files are read-only: an open must read and may neither write
// nor truncate.
bool snapshotRefuses(const zeltNode_t* node, int openFlags)
{
  return node->fileId.snapId != 0 && (!(openFlags & OF_READ) || writeType(openFlags));
}

bool overOpenFileMemory()
{
  GlobalFS* g = gblFS();
  return g != nullptr && g->fileCacheMem > 0 && g->openFileMemUsed > g->fileCacheMem;
}

// The record of a completed open, paired with its instance.
KARVVInfo* takeRecord(zeltVfsData_t* vfs, zeltNode_t* node, OpenInstance* oi, int iflags)
{
  auto* vi = static_cast<KARVVInfo*>(oi->vinfoP);
  ASSERT_TEXT(vi->oiP == oi, "oiP->vinfoP->oiP == oiP");
  getMountVersion(vfs, node, vi);
  vi->viInUse = 1;
  if (iflags & IF_SKIP_UIOMOVE)
    oi->flags |= OIF_SKIP_UIOMOVE;
  return vi;
}

// A truncating open of a managed file raises the truncate event first.
Errno truncateEvent(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node)
{
  if (node->nType != cxiVREG || !dmEventEnabled(kop, DM_EV_TRUNCATE))
    return E_OK;
  int appErr = 0;
  Errno rc = dmGenerateDataEvent(kop, vfs, node, DM_EV_TRUNCATE, 0, 0, 0, nullptr, nullptr,
                                 &appErr);
  return rc == E_DM_ABORTED ? dmAbortError(appErr) : rc;
}

Errno openThroughDaemon(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node,
                        int openFlags, int iflags, ext_cred_t* cred, KARVVInfo** vinfoPP)
{
  if (openFlags & OF_TRUNC) {
    Errno rc = truncateEvent(kop, vfs, node);
    if (rc != E_OK)
      return rc;
  }
  FileUID fid = node->fileId;
  OpenInstance* oi = nullptr;
  Errno rc = kKVLOpen(kop, &fid, openFlags, &oi, cred, vfs, 0, 0, nullptr);
  if (rc != E_OK)
    return rc;
  *vinfoPP = takeRecord(vfs, node, oi, iflags);
  return E_OK;
}

// The node's open count goes down; its last open ends the node's mapping.
Errno dropOpenCount(zeltNode_t* node, Errno rc)
{
  int old = __atomic_fetch_sub(&node->openCount, 1, __ATOMIC_SEQ_CST);
  ASSERT_TEXT(old > 0, "oldcnt > 0");
  return rc;
}

// The open's record goes again when its bookkeeping fails.
Errno undoOpen(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int openFlags,
               KARVVInfo* vi, Errno rc)
{
  if (rc == E_DAEMON_DEATH)
    return rc;
  kop->dmEventsAllowed = 0;
  vi->viInUse = 1;
  closeFile(kop, vfs, node, openFlags, vi);
  return rc;
}

}  // namespace

Errno openOplockBookkeeping(KernelOperation* kop, OpenInstance* oi, bool write, bool share)
{
  OpenFile* of = oi->ofP;
  Errno rc = of->mutex.kAcquire();
  if (rc != E_OK)
    return rc;
  SMBOpLkLkObj& lk = of->smbOpLkLk;
  if (!write) {
    if (lk.nOplocksExclusive == 0 && lmStrictlyStrongerOrEqual[lk.eff_token_mode][LockModes::ro]) {
      oi->smbAccess = opAccessRead;
      lk.nReaders++;
    } else {
      rc = lk.oplockOpenM(oi, opAccessRead);
    }
  } else {
    if (lk.nOplocksShared + lk.nOplocksExclusive == 0 &&
        lmStrictlyStrongerOrEqual[lk.eff_token_mode][LockModes::wf]) {
      oi->smbAccess = opAccessWrite;
      lk.nWriters++;
    } else {
      rc = lk.oplockOpenM(oi, opAccessWrite);
    }
    if (rc == E_OK && share) {
      rc = of->smbOpenLk.SMBlock_fetch_vfs_m(kop, of, oi, SMB_SHARE | SMB_ACC_M, 0);
      if (rc == E_SHARE_CONFLICT)
        rc = E_ACCES;
    }
  }
  if (rc != E_DAEMON_DEATH)
    of->mutex.release();
  return rc;
}

int zeltOpen(zeltVfsData_t* vfs, zeltNode_t* node, int openFlags, int iflags,
             KARVVInfo** vinfoPP, ext_cred_t* cred)
{
  *vinfoPP = nullptr;
  if (snapshotRefuses(node, openFlags))
    return PelorToOruErrno(E_PERM);
  KernelOperation kop;
  int checks = KOP_MUST_BE_MOUNTED | (writeType(openFlags) ? KOP_CHANGES_FS : 0);
  Errno rc = kop.kBegin(vfs, checks, -1, 1);
  if (rc != E_OK)
    return tracedErrno(rc, "open", node);
  if (writeType(openFlags) && node->nType == cxiVDIR)
    return PelorToOruErrno(E_ISDIR);
  if (node->isSnaplinkDir())
    return 0;
  if (overOpenFileMemory())
    return PelorToOruErrno(E_NOMEM);
  KARVVInfo* vi = nullptr;
  rc = E_NEEDS_FETCH;
  if (!(openFlags & OF_TRUNC))
    rc = openLocal(&kop, vfs, node, openFlags, iflags, &vi);
  if (rc == E_NEEDS_FETCH)
    rc = openThroughDaemon(&kop, vfs, node, openFlags, iflags, cred, &vi);
  if (rc != E_OK)
    return tracedErrno(rc, "open", node);
  if (node->nType == cxiVREG) {
    // Samba and the lock daemon take their own reservations.
    bool write = writeType(openFlags) && !cxiIsSambaOrLockdThread();
    rc = openOplockBookkeeping(&kop, vi->oiP, write, write);
    if (rc != E_OK)
      return tracedErrno(undoOpen(&kop, vfs, node, openFlags, vi, rc), "open", node);
  }
  __atomic_add_fetch(&node->openCount, 1, __ATOMIC_SEQ_CST);
  *vinfoPP = vi;
  return 0;
}

int closeFile(KernelOperation* kop, zeltVfsData_t*, zeltNode_t* node, int openFlags,
              KARVVInfo* vinfoP)
{
  ASSERT_TEXT(vinfoP != nullptr, "vinfoP != NULL");
  ASSERT_TEXT(!vinfoP->disconnected, "!vinfoP->disconnected");
  ASSERT_TEXT(!vinfoP->rwPageDone, "!vinfoP->rwPageDone");
  vinfoP->viInUse = 0;
  auto* oi = vinfoP->oiP;
  // An open that still ships the file stops its part of the episode: the
  // file's other writers wait for that stop.
  dataShipCloseStop(kop, oi);
  OpenFile* of = oi->ofP;
  Errno rc = oi->flags & OIF_HAS_WRITTEN ? E_NEEDS_FETCH : closeLocal(kop, vinfoP);
  if (rc == E_OK || rc == E_NEEDS_FETCH)
    (void)kKVLdmCloseEvent(kop, of);
  if (rc == E_NEEDS_FETCH)
    rc = kKVLClose(kop, vinfoP, openFlags);
  kop->resetPageUsage();
  return tracedErrno(rc, "close", node);
}

int zeltClose(zeltVfsData_t* vfs, zeltNode_t* node, int openFlags, KARVVInfo* vinfoP,
              int closeEvent)
{
  if (vinfoP == nullptr) {
    ASSERT_TEXT(node->isSnaplinkDir(), "gnP->isSnaplinkDir()");
    return 0;
  }
  ASSERT_TEXT(vinfoP->viInUse, "vinfoP->viInUse");
  KernelOperation kop;
  kop.dmEventsAllowed = closeEvent != 0;
  if (vinfoP->rwPageDone) {
    mmFlushseg(node, vinfoP, ByteRange{0, ByteRange::infinity}, 1);
    vinfoP->rwPageDone = 0;
  }
  int index = vinfoP->openMountIndex;
  ASSERT_TEXT(index >= 0 && index < int(std::size(vfs->mountVersions)),
              "(index >= 0) && (index < (31 + 1))");
  // A record of an earlier mount belongs to no daemon state any more.
  if (vfs->mountVersions[index] != vinfoP->openMountVersion) {
    VinfoDiscard(vinfoP);
    return tracedErrno(dropOpenCount(node, E_OK), "close", node);
  }
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, 1);
  if (rc == E_OK && vfs->mountVersions[index] != vinfoP->openMountVersion)
    rc = E_NOT_MOUNTED;
  if (rc != E_OK) {
    VinfoDiscard(vinfoP);
    return tracedErrno(dropOpenCount(node, rc), "close", node);
  }
  // The daemon took the record back (its snapshot went): its instance is
  // closed already, only the record is left to free.
  if (vinfoP->disconnected) {
    VinfoDiscard(vinfoP);
    return tracedErrno(dropOpenCount(node, E_OK), "close", node);
  }
  vinfoP->viInUse = 0;
  OpenFile* of = vinfoP->oiP != nullptr ? vinfoP->oiP->ofP : nullptr;
  rc = closeLocal(&kop, vinfoP);
  if (rc == E_OK)
    (void)kKVLdmCloseEvent(&kop, of);
  if (rc == E_NEEDS_FETCH)
    return dropOpenCount(node, closeFile(&kop, vfs, node, openFlags, vinfoP));
  return tracedErrno(dropOpenCount(node, rc), "close", node);
}
