// Truncate, clear and fsync in the module (see TruncOps.h).  Each change
// goes to the daemon under the open's record mutex, after the mount-version
// check, so that it cannot overlap the record's close.
#include "kernext/TruncOps.h"
#include "kernext/linux/OpenOps.h"

#include "classes/basic/ErrnoMap.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/FsRequests.h"
#include "kernext/KernelErrorLog.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/Vinfo.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

bool dataEventsOn(KernelOperation* kop)
{
  return kop->dmEventsAllowed && kop->sgP != nullptr && kop->sgP->dmapiEnabled;
}

// An abort's error is the application's code when it is a plain error
// number.
Errno abortError(Errno rc, int appErr, Errno otherwise)
{
  if (rc != E_DM_APP_ABORT)
    return rc;
  return appErr != 0 && PelorToOruErrno(appErr) == appErr ? Errno(appErr) : otherwise;
}

Errno afterNoSpace(KernelOperation* kop, zeltVfsData_t* vfs, int evFlags, Errno rc)
{
  if (!dataEventsOn(kop) || PelorToOruErrno(rc) != E_NOSPC)
    return rc;
  int appErr = 0;
  Errno ev = dmGenerateNospaceEvent(kop, vfs, nullptr, evFlags, &appErr);
  return ev == E_DM_APP_ABORT && appErr != 0 ? abortError(ev, appErr, E_DM_APP_ABORT) : rc;
}

// The record still belongs to this mount (called under its mutex); a
// record whose open noted no mount version has none to compare.
bool mountCurrent(zeltVfsData_t* vfs, KARVVInfo* vi)
{
  int idx = vi->openMountIndex;
  ASSERT_TEXT(idx < 32, "vinfoP->openMountIndex < 32");
  return idx < 0 || vi->openMountVersion == vfs->mountVersions[idx];
}

Errno fileWriteEvent(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int evFlags,
                     int64_t offset, int64_t length)
{
  if (!dataEventsOn(kop))
    return E_OK;
  int appErr = 0, checkSize = 0;
  int64_t seenSize = 0;
  Errno rc = dmGenerateDataEvent(kop, vfs, node, DM_EVENT_WRITE, evFlags, offset, length,
                                 &checkSize, &seenSize, &appErr);
  return abortError(rc, appErr, rc);
}

namespace {

// The segment keeps no event timeout of the data-management layer yet: a
// non-blocking caller always asks for a non-blocking event.
int eventFlags(int flags)
{
  return (flags & TF_NONBLOCK) ? DM_FLAG_NONBLOCK : 0;
}

constexpr int KIND_CHANGE = KOP_MUST_BE_MOUNTED | KOP_CHANGES_FS;
constexpr PudDeclType DECLARE_PAGES = 1, NO_PAGES = -1;
constexpr cxiContext_t CALL_CONTEXT = 1;
// Calls of the data-management interface itself raise no events.
constexpr cxiContext_t DM_OWN_CONTEXT = 3;

void takeMountVersion(zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vi)
{
  int index = node->fileId.snapId > 0 ? node->fileId.snapId & 31 : 0;
  vi->openMountIndex = index;
  vi->openMountVersion = vfs->mountVersions[index];
}

// A temporary open of the file for a truncate without one.
Errno openForTruncate(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int flags,
                      ext_cred_t* cred, KARVVInfo** viP)
{
  FileUID fid = node->fileId;
  OpenInstance* oi = nullptr;
  Errno rc = kKVLOpen(kop, &fid, flags | TF_WRITE, &oi, cred, vfs, 0, 0, nullptr);
  if (rc != E_OK)
    return rc;
  auto* vi = static_cast<KARVVInfo*>(oi->vinfoP);
  ASSERT_TEXT(vi != nullptr && vi->oiP == oi, "vinfoP->oiP == openedOiP");
  takeMountVersion(vfs, node, vi);
  *viP = vi;
  return E_OK;
}

Errno truncateEvent(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int evFlags,
                    int64_t newSize, int* checkSizeP, int64_t* seenSizeP)
{
  if (!dataEventsOn(kop))
    return E_OK;
  int appErr = 0;
  Errno rc = dmGenerateDataEvent(kop, vfs, node, DM_EVENT_TRUNCATE, evFlags, newSize, 0, checkSizeP,
                                 seenSizeP, &appErr);
  return abortError(rc, appErr, rc);
}

Errno sendTruncate(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vi,
                   int flags, int64_t newSize, ext_cred_t* cred, int checkSize, int64_t seenSize)
{
  vinfoLock(vi);
  Errno rc = E_NOT_MOUNTED;
  if (mountCurrent(vfs, vi)) {
    if (kop->sgP->nfsSync && cxiIsNFSThread())
      flags |= TF_SYNC;
    rc = kKVLFtrunc(kop, node->fileId, vi, flags, newSize, cred, (unsigned)checkSize, seenSize);
  }
  vinfoUnlock(vi);
  return rc;
}

// A reservation taken for one truncate alone goes with it.
void releaseTruncateShare(OpenInstance* oiP)
{
  OpenFile* ofP = oiP->ofP;
  if (ofP->mutex.kAcquire() != E_OK)
    return;
  ofP->smbOpenLk.SMBunlock_vfs_m(ofP, oiP, SMB_SHARE | SMB_ACC_M);
  ofP->mutex.release();
}

}  // namespace

int zeltFtrunc(zeltVfsData_t* vfs, zeltNode_t* node, int flags, int64_t newSize,
               KARVVInfo* vinfoP, ext_cred_t* cred, int dmEvents)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KIND_CHANGE, DECLARE_PAGES, CALL_CONTEXT);
  if (rc != E_OK)
    return rc;
  kop.dmEventsAllowed = dmEvents != 0;
  return ftruncInternal(&kop, vfs, node, vinfoP, newSize, flags, cred);
}

Errno ftruncInternal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, void* vinfoP,
                     int64_t newSize, int flags, ext_cred_t* cred)
{
  if (node->fileId.snapId != 0)
    return PelorToOruErrno(E_PERM);
  ASSERT_TEXT(kop->sgP != nullptr, "dmSgP != __null");
  int evFlags = eventFlags(flags);
  auto* vi = static_cast<KARVVInfo*>(vinfoP);
  bool opened = false, tookShare = false;
  Errno rc;
  for (;;) {
    int checkSize = 0;
    int64_t seenSize = 0;
    rc = truncateEvent(kop, vfs, node, evFlags, newSize, &checkSize, &seenSize);
    if (rc != E_OK)
      break;
    if (vi == nullptr) {
      rc = openForTruncate(kop, vfs, node, flags, cred, &vi);
      if (rc != E_OK)
        break;
      opened = true;
    } else if (vi->oiP == nullptr) {
      ASSERT_TEXT(vi->viIsNFS == 1, "vinfoP->viIsNFS == 1");
      rc = openNFS(kop, vfs, node, vi, flags, cred);
      if (rc != E_OK)
        break;
    }
    if (!tookShare && (rc = LkObjSMB::smbTakeWriteAccess(kop, vi->oiP, &tookShare)) != E_OK)
      break;
    rc = sendTruncate(kop, vfs, node, vi, flags, newSize, cred, checkSize, seenSize);
    if (rc != E_SIZE_CHANGED)
      break;
    // The size moved since the event: the application sees the new one.
    ASSERT_TEXT(checkSize == 1, "checkFileSize == 1");
  }
  rc = afterNoSpace(kop, vfs, evFlags, rc);
  kop->resetPageUsage();
  if (opened) {
    kop->dmEventsAllowed = 0;   // the temporary open ends without a close event
    int closeRc = closeFile(kop, vfs, node, 0, vi);
    if (rc == E_OK)
      rc = Errno(closeRc);
  } else if (tookShare) {
    releaseTruncateShare(vi->oiP);
  }
  return PelorToOruErrno(rc);
}

// A hole punch changes the file as a write does: it begins a changing
// operation, so that a read-only mount refuses it.
int zeltFclear(zeltVfsData_t* vfs, zeltNode_t* node, int flags, int64_t offset, int64_t length,
               KARVVInfo* vinfoP, ext_cred_t* cred)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KIND_CHANGE, DECLARE_PAGES, CALL_CONTEXT);
  if (rc != E_OK)
    return rc;
  return fclearInternal(&kop, vfs, node, flags, offset, length, vinfoP, cred);
}

Errno fclearInternal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int flags,
                     int64_t offset, int64_t length, KARVVInfo* vinfoP, ext_cred_t* cred)
{
  if (offset < 0 || length < 0)
    return PelorToOruErrno(E_INVAL);
  if (node->fileId.snapId != 0)
    return PelorToOruErrno(E_PERM);
  ASSERT_TEXT(vinfoP != nullptr, "vinfoP != __null");
  Errno rc = E_OK;
  if (vinfoP->oiP == nullptr) {
    ASSERT_TEXT(vinfoP->viIsNFS == 1, "vinfoP->viIsNFS == 1");
    rc = openNFS(kop, vfs, node, vinfoP, flags, cred);
    if (rc != E_OK)
      return PelorToOruErrno(rc);
  }
  if (kop->context > DM_OWN_CONTEXT)
    kop->dmEventsAllowed = 0;
  int evFlags = eventFlags(flags);
  ASSERT_TEXT(kop->sgP != nullptr, "dmSgP != __null");
  rc = fileWriteEvent(kop, vfs, node, evFlags, offset, length);
  if (rc != E_OK)
    return PelorToOruErrno(rc);
  bool took = false;
  if ((rc = LkObjSMB::smbTakeWriteAccess(kop, vinfoP->oiP, &took)) != E_OK)
    return PelorToOruErrno(rc);
  vinfoLock(vinfoP);
  rc = mountCurrent(vfs, vinfoP) ? kKVLClear(kop, vinfoP, flags, offset, length, cred)
                                 : E_NOT_MOUNTED;
  vinfoUnlock(vinfoP);
  return tracedErrno(afterNoSpace(kop, vfs, evFlags, rc), "hole punch", node);
}

namespace {

int syncRange(zeltVfsData_t* vfs, zeltNode_t* node, ByteRange range, ext_cred_t* cred)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, DECLARE_PAGES, CALL_CONTEXT);
  if (rc == E_OK)
    rc = kKVLFsync(&kop, node->fileId.inodeNum, 0, range, cred);
  return tracedErrno(rc, "fsync", node);
}

// The whole file system, written and forced before the answer.
int syncWholeFS(zeltVfsData_t* vfs)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, NO_PAGES, CALL_CONTEXT);
  zelt_rcontrol none{};
  if (rc == E_OK)
    rc = kKVLSyncOneFS(&kop, kop.sgP, &none);
  return PelorToOruErrno(rc);
}

}  // namespace

// Through FUSE neither sync(2) nor syncfs(2) reaches the file system: an
// fsync of its root directory ("sync MOUNTPOINT") syncs all of it.
int zeltFsync(zeltVfsData_t* vfs, zeltNode_t* node, int, ext_cred_t* cred)
{
  int rc = syncRange(vfs, node, ByteRange{0, ByteRange::infinity}, cred);
  if (rc == 0 && vfs->gnRootP == node)
    rc = syncWholeFS(vfs);
  return rc;
}

int zeltFsyncRange(zeltVfsData_t* vfs, zeltNode_t* node, int, int64_t offset, int64_t length,
                   ext_cred_t* cred)
{
  uint64_t last = length == 0 ? ByteRange::infinity : uint64_t(offset + length - 1);
  return syncRange(vfs, node, ByteRange{uint64_t(offset), last}, cred);
}

int zeltSyncNFS(zeltVfsData_t* vfs, zeltNode_t* node, int, ext_cred_t* cred)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KIND_CHANGE, NO_PAGES, CALL_CONTEXT);
  if (rc == E_OK && kop.sgP->nfsSync)
    rc = kKVLFsync(&kop, node->fileId.inodeNum, FSYNC_NFS, ByteRange{0, 0}, cred);
  return PelorToOruErrno(rc);
}
