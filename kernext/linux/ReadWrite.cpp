// The read and write operations of the table: the request's checks, the
// open's check, the data-management event, then the fast path when the
// instance may use it and the general path otherwise; for synchronous
// writers through one open, the shared flush of their group.
#include "kernext/linux/ReadWrite.h"

#include "classes/basic/ErrnoMap.h"
#include "dm/DmFormat.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelSynch.h"
#include "kernext/MountRecord.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/NodeOps.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MAX_MOUNT_INDEX = 31;
// The data-management flags of the data path (the event types are
// dm/DmFormat.h's).
constexpr int DM_FLAG_NONBLOCK = 2, DM_FLAG_APPEND = 4;
// The wake-up of waiting synchronous writers whose group dissolved.
constexpr int SYNC_GROUP_DISSOLVED = WAKE_CODE_BASE + 0x100;
constexpr int COALESCE_BUCKETS = 8;

// The request's own checks: 0 to go on, else the call's result (0 for an
// empty request).
int requestCheck(const cxiUio_t* uioP, bool* doneP)
{
  *doneP = true;
  if (uioP->uio_resid == 0)
    return 0;
  if (uioP->uio_offset < 0 || uioP->uio_resid < 0)
    return E_INVAL;
  *doneP = false;
  return 0;
}

// Invisible I/O of data management: its kind becomes the operation's
// context.
void takeIoKind(KernelOperation* kop, cxiUio_t* uioP)
{
  int kind = uioIoKind(uioP);
  if (kind == 0)
    return;
  uioClearIoKind(uioP);
  kop->context = kind;
  kop->dmEventsAllowed = 0;
}

bool invisible(const KernelOperation* kop) { return kop->context >= CONTEXT_INVISIBLE; }

Errno checkOpen(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP,
                int oflags, ext_cred_t* credP, int byInode)
{
  if (vinfoP->viIsNFS) {
    vinfoLock(vinfoP);
    if (vinfoP->oiP == nullptr) {
      vinfoUnlock(vinfoP);
      Errno e = openNFS(kop, vfsP, cnP, vinfoP, oflags, credP);
      if (e != E_OK)
        return e;
      vinfoLock(vinfoP);
      if (byInode && vinfoP->oiP != nullptr)
        vinfoP->oiP->flags &= (uint8_t)~OI_KERNEL_UPDATE_ATIME;
    }
    vinfoUnlock(vinfoP);
  }
  int idx = vinfoP->openMountIndex;
  ASSERT_TEXT(idx <= MAX_MOUNT_INDEX, "vinfoP->openMountIndex < 32");
  // A record whose open noted no mount version (-1) has none to compare.
  if (idx >= 0 && vinfoP->openMountVersion != vfsP->mountVersions[idx])
    return E_NOT_MOUNTED;
  return E_OK;
}

FileUID fileUidOf(const cxiNode_t* cnP, const OpenFile* ofP);

// The data-management event of a read or write, when the file system
// wants one.  A call through an open without its node (the layer's own
// transfers) names the file by the open's node.
Errno dataEvent(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP,
                int event, int flags, const cxiUio_t* uioP, int* checkFileSizeP, int64_t* sizeP)
{
  *checkFileSizeP = 0;
  *sizeP = 0;
  StripeGroup* sgP = kop->sgP;
  if (!kop->dmEventsAllowed || sgP == nullptr || !sgP->dmapiEnabled)
    return E_OK;
  void* osNode = nullptr;
  zeltNode_t* found = nullptr;
  if (cnP == nullptr) {
    vinfoLock(vinfoP);
    OpenInstance* oiP = instanceOf(vinfoP);
    FileUID fid = oiP != nullptr && oiP->ofP != nullptr ? fileUidOf(nullptr, oiP->ofP) : FileUID{};
    vinfoUnlock(vinfoP);
    if (fid.inodeNum > 0 && zeltNode_t::findButDontCreate(sgP, fid, &osNode, &found) == E_OK)
      cnP = found;
  }
  int appError = 0;
  Errno e = dmGenerateDataEvent(kop, vfsP, cnP, event, flags, uioP->uio_offset, uioP->uio_resid,
                                checkFileSizeP, sizeP, &appError);
  if (osNode != nullptr)
    cxiPutOSNode(osNode);
  if (e == E_DM_APP_ERROR && PelorToOruErrno(appError) == appError)
    return (Errno)appError;
  ASSERT_TEXT(!*checkFileSizeP || (flags & DM_FLAG_APPEND), "!checkFileSize || (flags & 4)");
  return e;
}

// The event flags of the open: a non-blocking open waits for an application
// only as long as the event time-out allows, when event time-outs are on
// (the segment's tick count is not negative).
int dmEventFlags(int oflags)
{
  const DmSharedBlock* b = dmShared();
  return (oflags & RW_O_NONBLOCK) && b != nullptr && b->eventTicks >= 0 ? DM_FLAG_NONBLOCK : 0;
}

FileUID fileUidOf(const cxiNode_t* cnP, const OpenFile* ofP)
{
  if (cnP != nullptr)
    return static_cast<const zeltNode_t*>(cnP)->fileId;
  return FileUID{(int32_t)ofP->key.w[2], GenNum(GenNum::any), (int32_t)ofP->key.w[3]};
}

// The classic number of a call's result; an EIO is traced by its file,
// which a transfer through an open without its node (the host's) names by
// the open's file.
int tracedResult(Errno e, const char* op, const cxiNode_t* cnP, KARVVInfo* vinfoP)
{
  if (cnP != nullptr || PelorToOruErrno(e) != E_IO)
    return tracedErrno(e, op, cnP);
  vinfoLock(vinfoP);
  const OpenInstance* oiP = instanceOf(vinfoP);
  long long ino = oiP != nullptr && oiP->ofP != nullptr ? fileUidOf(nullptr, oiP->ofP).inodeNum : -1;
  vinfoUnlock(vinfoP);
  return tracedErrnoOf(e, op, ino);
}

// The end of a call: attributes when asked for, the classic numbering.
int endCall(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP,
            cxiVattr_t* vattrP, Errno e, const char* op)
{
  if (vattrP != nullptr) {
    Errno ae = getVattr(kop, vfsP, cnP, vattrP, vinfoP->viIsNFS, 0);
    if (e == E_OK)
      e = ae;
  }
  return tracedResult(e, op, cnP, vinfoP);
}

void unlockFast(OpenFile* ofP, LkObj::LockModeEnum mode, LkObj::LockModeEnum dmMode)
{
  ofP->inodeLk.unlock_vfs_m(ofP, mode);
  if (dmMode != LockModes::nl)
    ofP->dmapiLk.unlock_vfs_m(ofP, dmMode);
}

// What a fast path needs besides its arguments.
struct FastCall {
  KernelOperation* kop;
  zeltVfsData_t* vfsP;
  KARVVInfo* vinfoP;
  cxiUio_t* uioP;
  int oflags;
  cxiNode_t* cnP;
  OpenFile* ofP;
  ext_cred_t* credP;
};

// The fast path under the file's held-token locks; E_NEEDS_FETCH sends
// the caller to the general path with nothing locked.
Errno tryFast(const FastCall& c, bool isRead, LkObj::LockModeEnum mode)
{
  OpenFile* ofP = c.ofP;
  warmFileLock(ofP);
  if (ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  LkObj::LockModeEnum dmMode = LockModes::nl;
  Errno e = lockFileHeldNoFetch(c.kop, ofP, isRead ? olmRead : olmWrite, mode, &dmMode);
  if (e == E_DAEMON_DEATH)
    return e;
  if (e != E_OK) {
    ofP->mutex.release();
    return E_NEEDS_FETCH;
  }
  int64_t size = fileSizeOf(ofP);
  BlockGeometry g = geometryOf(ofP);
  int64_t last = lastByteOf(c.uioP->uio_offset, c.uioP->uio_resid);
  if (isRead && invisible(c.kop) && c.uioP->uio_offset > size) {
    unlockFast(ofP, mode, dmMode);
    ofP->mutex.release();
    return E_INVAL;
  }
  // A write near the end (wf) may grow the file or change its last block,
  // which the general path does as the file's metanode: only a write
  // inside the file is fast.
  LkObj::LockModeEnum small = isRead ? LockModes::ro : LockModes::wo;
  if ((inDataShipping(ofP) && c.kop->context < CONTEXT_INVISIBLE) ||
      c.uioP->uio_resid > 2 * g.blockSize || (!isRead && mode != small) ||
      (mode == small && last >= size - g.blockSize)) {
    unlockFast(ofP, mode, dmMode);
    ofP->mutex.release();
    return E_NEEDS_FETCH;
  }
  ofP->mutex.release();
  if (isRead)
    e = kKVLReadFast(c.kop, c.vfsP, c.vinfoP, c.uioP, c.oflags, c.cnP, ofP);
  else
    e = kKVLWriteFast(c.kop, c.vfsP, c.vinfoP, c.uioP, c.oflags, c.cnP, ofP, c.credP);
  warmFileLock(ofP);
  if (ofP->mutex.kAcquire() == E_OK) {
    unlockFast(ofP, mode, dmMode);
    ofP->mutex.release();
  }
  if (e == E_COPY_TO_SNAPSHOT)
    return E_NEEDS_FETCH;
  return e;
}

bool fastAllowed(const OpenInstance* oiP)
{
  return (oiP->flags & (OIF_NO_FAST_RDWR | OIF_OPEND_DIRECT)) == 0;
}

LkObj::LockModeEnum chooseMode(const OpenFile* ofP, const cxiUio_t* uioP, bool isRead,
                               bool inv)
{
  // A range that would end past the largest offset ends there.
  int64_t last;
  if (__builtin_add_overflow(int64_t(uioP->uio_offset), int64_t(uioP->uio_resid), &last))
    last = INT64_MAX;
  last -= 1;
  bool nearEnd = last >= fileSizeOf(ofP) - geometryOf(ofP).blockSize;
  if (isRead)
    return inv || nearEnd ? LockModes::rf : LockModes::ro;
  return nearEnd ? LockModes::wf : LockModes::wo;
}

// The general paths lock the open's own file, as the fast path does: the
// open keeps it cached, and a look-up in the file table, whose mutex every
// file's look-up takes, would only find it again.  The record handed to
// lockFile2 holds the file with its mutex, as a look-up would leave it.
Errno lockOpenFile2(const FastCall& c, OperationLockMode olm, FileUID fid,
                    LkObj::LockModeEnum lmTry, LkObj::LockModeEnum lm, OpenFile** ofPP,
                    WhatLocked* wlP, int tag)
{
  *wlP = WhatLocked{};
  *ofPP = nullptr;
  if (c.ofP->mutex.kAcquire() != E_OK)
    return E_DAEMON_DEATH;
  c.ofP->cacheObjHoldM();
  wlP->held = 1;
  *ofPP = c.ofP;
  return lockFile2(c.kop, olm, fid, lmTry, lm, ofPP, wlP, tag);
}

Errno generalRead(const FastCall& c, LkObj::LockModeEnum mode, int pageOptions = 0)
{
  setNoFastRdWr(instanceOf(c.vinfoP));
  FileUID fid = fileUidOf(c.cnP, c.ofP);
  OpenFile* ofP = nullptr;
  WhatLocked wl;
  bool inv = invisible(c.kop);
  Errno e = lockOpenFile2(c, olmRead, fid, mode, inv ? LockModes::rf : LockModes::ro, &ofP, &wl,
                          RW_TAG_READ);
  if (e != E_OK) {
    vinfoUnlock(c.vinfoP);
    return e;
  }
  int got = 1;
  if (inv && c.uioP->uio_offset > fileSizeOf(ofP)) {
    e = E_INVAL;
  } else {
    int readHole = 0;
    e = kKVLRead(c.kop, c.vfsP, c.cnP, c.vinfoP, RDWR_READ | pageOptions, c.uioP, c.oflags, fid,
                 ofP, c.credP, &wl, &readHole, 0, &got);
  }
  if (got)
    vinfoUnlock(c.vinfoP);
  unlockFile(ofP, wl);
  return e;
}

}  // namespace

int zeltRead(zeltVfsData_t* vfsP, cxiNode_t* cnP, int oflags, cxiUio_t* uioP, KARVVInfo* vinfoP,
             void*, cxiVattr_t* vattrP, ext_cred_t* credP, int byInode)
{
  bool done;
  int rc = requestCheck(uioP, &done);
  if (done)
    return rc;
  KernelOperation kop;
  Errno e = kop.kBegin(vfsP, KOP_MUST_BE_MOUNTED, 1, 1);
  if (e != E_OK)
    return tracedResult(e, "read", cnP, vinfoP);
  takeIoKind(&kop, uioP);
  e = checkOpen(&kop, vfsP, cnP, vinfoP, oflags, credP, byInode);
  int checkSize;
  int64_t dmSize;
  if (e == E_OK)
    e = dataEvent(&kop, vfsP, cnP, vinfoP, DM_EVENT_READ, dmEventFlags(oflags), uioP, &checkSize,
                  &dmSize);
  if (e != E_OK)
    return tracedResult(e, "read", cnP, vinfoP);
  vinfoLock(vinfoP);
  OpenInstance* oiP = instanceOf(vinfoP);
  FastCall c{&kop, vfsP, vinfoP, uioP, oflags, cnP, oiP->ofP, credP};
  LkObj::LockModeEnum mode = chooseMode(c.ofP, uioP, true, invisible(&kop));
  if (fastAllowed(oiP)) {
    e = tryFast(c, true, mode);
    if (e != E_NEEDS_FETCH) {
      vinfoUnlock(vinfoP);
      if (e == E_OK && vattrP == nullptr)
        return 0;
      return endCall(&kop, vfsP, cnP, vinfoP, vattrP, e, "read");
    }
  }
  e = generalRead(c, mode);
  return endCall(&kop, vfsP, cnP, vinfoP, vattrP, e, "read");
}

Errno kKVLPageIn(zeltVfsData_t* vfsP, cxiNode_t* cnP, KARVVInfo* vinfoP, cxiUio_t* uioP,
                 ext_cred_t* credP, bool writeFault)
{
  KernelOperation kop;
  Errno e = kop.kBegin(vfsP, KOP_MUST_BE_MOUNTED, -1, 1);
  if (e != E_OK)
    return e;
  takeIoKind(&kop, uioP);
  vinfoLock(vinfoP);
  FastCall c{&kop, vfsP, vinfoP, uioP, 0, cnP, instanceOf(vinfoP)->ofP, credP};
  // A page that a store may dirty is read under the write lock, so that
  // the node holds the token its page-out will need.
  LkObj::LockModeEnum mode = chooseMode(c.ofP, uioP, true, false);
  return generalRead(c, mode, RDWR_MMAP | (writeFault ? RDWR_WRITE_FAULT : 0));
}

namespace {

void countCoalesced(int nWaiting)
{
  int bucket = nWaiting < COALESCE_BUCKETS - 1 ? nWaiting : COALESCE_BUCKETS - 1;
  countVfsStat(vsCoalesceFsync1 + bucket);
}

void mergeRange(KARVVInfo* v, const ByteRange& r)
{
  if (r.start > r.end)
    return;   // empty
  if (r.start < v->pendingSyncRange.start)
    v->pendingSyncRange.start = r.start;
  if (r.end > v->pendingSyncRange.end)
    v->pendingSyncRange.end = r.end;
}

bool rangeEmpty(const ByteRange& r) { return r.start > r.end; }

// A synchronous writer leaves its group without a flush; the last one
// dissolves it and tells the waiters to look again.
void leaveSyncGroup(KARVVInfo* v)
{
  if (__atomic_sub_fetch(&v->nActiveSyncWriters, 1, __ATOMIC_ACQ_REL) != 0)
    return;
  resetPendingSync(v);
  if (v->nWaitingSyncWriters > 0) {
    cxiWaitEventBroadcastRC(&v->vinfoEvent, SYNC_GROUP_DISSOLVED);
    v->nWaitingSyncWriters = 0;
  }
}

// The shared flush of the synchronous writers through one open; the record
// is held.  The result is this writer's flush result, or another's.
Errno groupCommit(KernelOperation* kop, KARVVInfo* v, OpenFile* ofP, bool counted, bool osync,
                  bool ownFlush, const ByteRange& written, ext_cred_t* credP)
{
  int myFlags = osync ? 0 : SYNC_FLAGS_NO_OSYNC;
  if (__atomic_load_n(&v->nActiveSyncWriters, __ATOMIC_ACQUIRE) == 1) {
    cxiYield();
    if (__atomic_load_n(&v->nActiveSyncWriters, __ATOMIC_ACQUIRE) > 1)
      countVfsStat(vsYieldSyncWriters);
  }
  if (counted)
    __atomic_sub_fetch(&v->nActiveSyncWriters, 1, __ATOMIC_ACQ_REL);
  mergeRange(v, written);
  if (myFlags == 0)
    v->pendingSyncFlags = 0;
  while (__atomic_load_n(&v->nActiveSyncWriters, __ATOMIC_ACQUIRE) > 0 && !ownFlush) {
    v->nWaitingSyncWriters++;
    int rc = cxiWaitEventWait(&v->vinfoEvent, &v->vinfoMutex, 0);
    if (rc == SYNC_GROUP_DISSOLVED) {
      mergeRange(v, written);
      if (myFlags == 0)
        v->pendingSyncFlags = 0;
      continue;
    }
    if (rc < WAKE_CODE_BASE)
      continue;   // not the group's wake-up: look again
    Errno result = (Errno)(rc - WAKE_CODE_BASE);
    if (result == E_OK)
      countVfsStat(vsAvoidedFsyncs);
    return result;
  }
  Errno e = E_OK;
  if (!(rangeEmpty(v->pendingSyncRange) && v->pendingSyncFlags == SYNC_FLAGS_NO_OSYNC &&
        !ownFlush)) {
    e = kKVLFsync(kop, (int)ofP->key.w[2], v->pendingSyncFlags, v->pendingSyncRange, credP);
    countVfsStat(vsSyncWrites);
    countCoalesced(v->nWaitingSyncWriters);
  }
  resetPendingSync(v);
  if (v->nWaitingSyncWriters > 0) {
    cxiWaitEventBroadcastRC(&v->vinfoEvent, WAKE_CODE_BASE + e);
    v->nWaitingSyncWriters = 0;
  }
  return e;
}

// The general write: the file locked for writing, the copy to the latest
// snapshot asked of the daemon once, the append's upgrade, the write, and
// the group commit of a synchronous writer.
struct WriteCall {
  FastCall c;
  bool counted;
  bool osync;
  int checkFileSize;
  int64_t dmSize;
};

bool appendOrNFS(const WriteCall& w)
{
  return (w.c.oflags & RW_O_APPEND) || w.c.vinfoP->viIsNFS;
}

Errno lockForWrite(const WriteCall& w, LkObj::LockModeEnum mode, FileUID fid, OpenFile** ofPP,
                   WhatLocked* wlP)
{
  const FastCall& c = w.c;
  *wlP = WhatLocked{};
  *ofPP = nullptr;
  bool dsCase = inDataShipping(c.ofP) && !invisible(c.kop);
  if (!appendOrNFS(w) || dsCase)
    return lockOpenFile2(c, olmWrite, fid, mode, LockModes::wo, ofPP, wlP, RW_TAG_WRITE);
  return lockFile(c.kop, olmWrite, fid, LockModes::wa, ofPP, wlP, RW_TAG_APPEND);
}

Errno generalWrite(const WriteCall& w, LkObj::LockModeEnum mode, int* syncNeededP,
                   ByteRange* writtenP, int* gotP)
{
  const FastCall& c = w.c;
  setNoFastRdWr(instanceOf(c.vinfoP));
  FileUID fid = fileUidOf(c.cnP, c.ofP);
  OpenFile* ofP;
  WhatLocked wl;
  bool copied = false;
  for (;;) {
    Errno e = lockForWrite(w, mode, fid, &ofP, &wl);
    if (e != E_OK)
      return e;
    if (!copied && !(c.oflags & RW_O_APPEND) &&
        (int)ofP->metadata.inode.h.dataCopiedSnapId < maxSnapIdOf(ofP)) {
      BlockGeometry g = geometryOf(ofP);
      int64_t first = g.blockOf(c.uioP->uio_offset);
      int64_t last = g.blockOf(lastByteOf(c.uioP->uio_offset, c.uioP->uio_resid));
      unlockFile(ofP, wl);
      copied = true;
      e = kKVLCopyDataOnWrite(c.kop, fid, first, last, c.credP);
      if (e != E_OK)
        return e;
      continue;
    }
    bool dsCase = inDataShipping(ofP) && !invisible(c.kop);
    if (appendOrNFS(w) && !dsCase && wl.inodeLockMode != LockModes::wa) {
      LkObj::LockModeEnum held = (LkObj::LockModeEnum)wl.inodeLockMode;
      e = upgradeFileLock(c.kop, ofP, fid, &held, LockModes::wa, RW_TAG_APPEND);
      wl.inodeLockMode = (uint8_t)held;
      if (e != E_OK) {
        unlockFile(ofP, wl);
        return e;
      }
    }
    e = kKVLWrite(c.kop, c.vfsP, c.cnP, c.vinfoP, 0, c.uioP, c.oflags, fid, ofP, c.credP, &wl,
                  w.checkFileSize, w.dmSize, syncNeededP, writtenP, gotP);
    unlockFile(ofP, wl);
    return e;
  }
}

// A write ending in no space tells data management.
Errno nospaceEvent(KernelOperation* kop, zeltVfsData_t* vfsP, cxiNode_t* cnP, int flags, Errno e)
{
  StripeGroup* sgP = kop->sgP;
  if (PelorToOruErrno(e) != E_NOSPC || !kop->dmEventsAllowed || sgP == nullptr ||
      !sgP->dmapiEnabled)
    return e;
  int appError = 0;
  Errno de = dmGenerateNospaceEvent(kop, vfsP, cnP, flags, &appError);
  if (de == E_DM_APP_ERROR && PelorToOruErrno(appError) == appError)
    return (Errno)appError;
  return E_NOSPC;
}

// One attempt of the write from its data-management event on; 681 asks
// for another.
Errno writeOnce(WriteCall& w, int dmFlags)
{
  FastCall& c = w.c;
  Errno e = dataEvent(c.kop, c.vfsP, c.cnP, c.vinfoP, DM_EVENT_WRITE, dmFlags, c.uioP, &w.checkFileSize,
                      &w.dmSize);
  if (e != E_OK) {
    if (w.counted)
      leaveSyncGroup(c.vinfoP);
    return e;
  }
  vinfoLock(c.vinfoP);
  OpenInstance* oiP = instanceOf(c.vinfoP);
  c.ofP = oiP->ofP;
  bool took = false;
  if ((e = LkObjSMB::smbTakeWriteAccess(c.kop, oiP, &took)) != E_OK) {
    vinfoUnlock(c.vinfoP);
    if (w.counted)
      leaveSyncGroup(c.vinfoP);
    return e;
  }
  LkObj::LockModeEnum mode = chooseMode(c.ofP, c.uioP, false, false);
  if (fastAllowed(oiP) && !w.checkFileSize && !w.counted) {
    LkObj::LockModeEnum fastMode = (c.oflags & RW_O_APPEND) ? LockModes::wa : mode;
    e = tryFast(c, false, fastMode);
    if (e != E_NEEDS_FETCH) {
      vinfoUnlock(c.vinfoP);
      return e;
    }
  }
  int syncNeeded = 0, got = 1;
  ByteRange written{SYNC_RANGE_EMPTY, 0};
  e = generalWrite(w, mode, &syncNeeded, &written, &got);
  if ((w.counted || syncNeeded) && !got)
    vinfoLock(c.vinfoP);
  got = got || w.counted || syncNeeded;
  if (e == E_OK && (w.counted || syncNeeded))
    e = groupCommit(c.kop, c.vinfoP, c.ofP, w.counted, w.osync, syncNeeded != 0, written,
                    c.credP);
  else if (e != E_OK && w.counted)
    leaveSyncGroup(c.vinfoP);
  if (got)
    vinfoUnlock(c.vinfoP);
  if (e == E_DM_FILE_SIZE_CHANGED) {
    ASSERT_TEXT(w.checkFileSize == 1, "checkFileSize == 1");
    if (w.counted)
      __atomic_add_fetch(&c.vinfoP->nActiveSyncWriters, 1, __ATOMIC_ACQ_REL);
  }
  return e;
}

}  // namespace

int zeltWrite(zeltVfsData_t* vfsP, cxiNode_t* cnP, int oflags, cxiUio_t* uioP,
              KARVVInfo* vinfoP, void*, cxiVattr_t* vattrP, ext_cred_t* credP, int byInode)
{
  bool done;
  int rc = requestCheck(uioP, &done);
  if (done)
    return rc;
  if (cnP != nullptr && static_cast<zeltNode_t*>(cnP)->fileId.snapId != 0)
    return E_PERM;
  KernelOperation kop;
  int access = byInode ? KOP_MUST_BE_MOUNTED : KOP_MUST_BE_MOUNTED | KOP_CHANGES_FS;
  Errno e = kop.kBegin(vfsP, access, 1, 1);
  if (e != E_OK)
    return tracedResult(e, "write", cnP, vinfoP);
  takeIoKind(&kop, uioP);
  e = checkOpen(&kop, vfsP, cnP, vinfoP, oflags, credP, byInode);
  if (e != E_OK)
    return tracedResult(e, "write", cnP, vinfoP);
  int dmFlags = dmEventFlags(oflags) |
                ((oflags & RW_O_APPEND) || vinfoP->viIsNFS ? DM_FLAG_APPEND : 0);
  WriteCall w{{&kop, vfsP, vinfoP, uioP, oflags, cnP, nullptr, credP}, false, false, 0, 0};
  w.osync = (oflags & RW_O_SYNC) != 0;
  w.counted = w.osync && (!vinfoP->viIsNFS || cxiIsNFSThread());
  if (w.counted)
    __atomic_add_fetch(&vinfoP->nActiveSyncWriters, 1, __ATOMIC_ACQ_REL);
  do
    e = writeOnce(w, dmFlags);
  while (e == E_DM_FILE_SIZE_CHANGED);
  e = nospaceEvent(&kop, vfsP, cnP, dmFlags, e);
  if (e == E_OK && vattrP == nullptr)
    return 0;
  return endCall(&kop, vfsP, cnP, vinfoP, vattrP, e, "write");
}
