// zeltFattr (zelt_ops slot 24), the kernel end of the user library's
// per-file command call: the checks common to every command (node type,
// super-user for the restore interface, a usable mount, the open record of
// the current mount), then the command.  The inode scan and the by-inode
// commands are in FileRestoreOps.cpp.
#include "kernext/linux/FileAttrOps.h"

#include "classes/basic/ErrnoMap.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/FattrRecords.h"
#include "kernext/FcntlRequest.h"
#include "kernext/FileRequests.h"
#include "kernext/FsRequests.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelErrorLog.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/LockPerf.h"
#include "kernext/TruncOps.h"
#include "kernext/Vinfo.h"
#include "platform/host/Cxi.h"
#include "platform/host/CxiNode.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int OPEN_READ = 0x1, OPEN_WRITE = 0x2;

Errno copyIn32(void* user, int32_t* v)
{
  return Errno(cxiCopyIn(user, v, sizeof *v));
}

// A value of -1 is accepted and passed on; it is also what getBuffering reports for a file without
// a usable open instance.
Errno setBuffering(FattrCall& c)
{
  int32_t v = 0;
  if (Errno e = copyIn32(c.a1, &v))
    return e;
  if (v < -1)
    return FATTR_MINUS_ONE;
  return kKVLSetBuffs(c.kop, v, c.openFlags, c.vinfo);
}

Errno getBuffering(FattrCall& c)
{
  if (c.a1 == nullptr)
    return FATTR_MINUS_ONE;
  OpenInstance* oi = c.vinfo->oiP;
  int32_t v = oi != nullptr && oi != VINFO_DISCONNECTED_OI ? oi->userSetBuffering : -1;
  return Errno(cxiCopyOut(&v, c.a1, sizeof v));
}

Errno getReplFactors(FattrCall& c)
{
  // Zeroed so that a word the call does not fill carries no stack contents to the user.
  int32_t w[5] = {};
  Errno e = kKVLGetVRfattr(c.kop, c.node->fileId, FA_GET_REPL_FACTORS, &w[0], &w[1], &w[2], &w[3],
                           &w[4]);
  if (e != E_OK)
    return e;
  return Errno(cxiCopyOut(w, c.a1, REPL_FACTORS_BYTES));
}

Errno setReplFactors(FattrCall& c)
{
  int32_t w[5];
  if (Errno e = Errno(cxiCopyIn(c.a1, w, REPL_FACTORS_BYTES)))
    return e;
  vrfattrReasonCodeInfo reason{};
  Errno e = kKVLSetVRfattr(c.kop, c.vinfo, FA_SET_REPL_FACTORS, w[0], w[1], w[2], w[3], &reason,
                           c.cred);
  // The reason is copied out after a failure too, since that is when it matters. If this copy
  // fails, its error replaces the command's result.
  if (c.a2 != nullptr)
    if (Errno ce = Errno(cxiCopyOut(&reason, c.a2, sizeof reason)))
      e = ce;
  return e;
}

Errno ioHints(FattrCall& c)
{
  // No hints is a success, decided before the open is looked at, so it holds for NFS and
  // disconnected opens as well.
  if (c.a1 == nullptr)
    return E_OK;
  if (c.vinfo->viIsNFS)
    return E_INVAL;
  OpenInstance* oi = c.vinfo->oiP;
  if (oi == nullptr || oi == VINFO_DISCONNECTED_OI)
    return E_NOT_MOUNTED;
  return processFcntlRequest(c.kop, c.vfs, c.node, oi, c.a1, (c.openFlags & OPEN_WRITE) != 0);
}

Errno preallocate(FattrCall& c)
{
  unsigned char rec[PREALLOC_RANGE_BYTES];
  if (Errno e = Errno(cxiCopyIn(c.a1, rec, sizeof rec)))
    return e;
  zelt_prealloc_range r = zelt_prealloc_range::decode(rec);
  if (r.start < 0 || r.length < 0)
    return E_INVAL;
  // Tested before the write permission: an empty range succeeds even on a file opened for reading,
  // while a negative one has already been refused.
  if (r.length == 0)
    return E_OK;
  if ((c.openFlags & OPEN_WRITE) == 0)
    return E_ACCES;
  Errno e = fileWriteEvent(c.kop, c.vfs, c.node, 0, r.start, r.length);
  if (e != E_OK)
    return e;
  // zeltFattr checked the mount before the dispatch, but the write event has run since, so it is
  // checked again before blocks are allocated.
  if (!mountCurrent(c.vfs, c.vinfo))
    return E_NOT_MOUNTED;
  e = kKVLPreAlloc(c.kop, c.vinfo, c.openFlags, r.start, r.length, c.cred);
  return afterNoSpace(c.kop, c.vfs, 0, e);
}

// The restore steps reach the daemon with the sync of the file system.
Errno syncWithRestore(FattrCall& c, uint32_t flags, const zelt_snap_ident* id)
{
  zelt_rcontrol rc{};
  rc.flags = flags;
  // Without an identity the restore fields stay zero and the flags alone say what is asked; a
  // plain sync passes flags of 0 as well.
  if (id != nullptr) {
    rc.resIdVersion = id->version;
    rc.resIdSnapId = id->resIdSnapId;
    std::memcpy(&rc.resIdStripeId, id->resIdStripeId, sizeof rc.resIdStripeId);
    rc.resIdTime = id->snapTime;
  }
  return kKVLSyncOneFS(c.kop, c.kop->sgP, &rc);
}

constexpr uint32_t RC_START = 1, RC_END = 2, RC_ENABLE = 0x10, RC_DISABLE = 0x10000000;

Errno restoreRequest(FattrCall& c, zelt_restore_req* reqP)
{
  if (c.a1 == nullptr)
    return E_INVAL;
  unsigned char rec[RESTORE_REQ_BYTES];
  if (Errno e = Errno(cxiCopyIn(c.a1, rec, sizeof rec)))
    return e;
  // Both ends of a restore go through this check, so neither reaches the sync on a file system
  // mounted for writing. The request is decoded only once it has passed.
  if ((c.vfs->vfsFlags & VFS_READONLY) == 0)
    return E_RESTORE_NOT_RDONLY;
  *reqP = zelt_restore_req::decode(rec);
  return E_OK;
}

Errno startRestore(FattrCall& c)
{
  zelt_restore_req req;
  if (Errno e = restoreRequest(c, &req))
    return e;
  const StripeGroupDesc& d = c.kop->sgP->sgDesc;
  if ((int64_t)req.image.version > d.curFmtVersion)
    return E_FORMAT;
  const zelt_snap_ident& b = req.base;
  // A magic of zero means that no base was given, and the base checks are skipped. Any other value
  // must be the right magic before the remaining fields are believed.
  if (b.magic != 0) {
    if (b.magic != SNAP_IDENT_MAGIC)
      return E_BAD_SNAP_IDENT;
    if (std::memcmp(b.resIdStripeId, &d.resIdStripeId, 8) != 0)
      return E_DOM;
    // The base may not be newer than what the file system was restored to: base snapshot 7 against
    // a recorded 5 is refused, while 5 against 5 passes.
    if (b.resIdSnapId > getBE64(d.resIdSnapId))
      return E_RANGE;
    if (b.version > req.image.version)
      return E_FORMAT;
  }
  return syncWithRestore(c, RC_START, &b);
}

Errno endRestore(FattrCall& c)
{
  zelt_restore_req req;
  if (Errno e = restoreRequest(c, &req))
    return e;
  // The end passes the identity of the image, where the start passed that of the base.
  return syncWithRestore(c, RC_END, &req.image);
}

Errno fsRestorable(FattrCall& c)
{
  if ((c.vfs->vfsFlags & VFS_READONLY) == 0)
    return E_RESTORE_NOT_RDONLY;
  // The address serves as a yes or no and is never read through: non-null enables, null disables.
  return syncWithRestore(c, c.a1 != nullptr ? RC_ENABLE : RC_DISABLE, nullptr);
}

Errno logGeneric(FattrCall&)
{
  if (!cxiIsSuperUser())
    return E_PERM;
  logGenIF(0, __FILE__, __LINE__, 98, 15, nullptr, nullptr, logGetTag());
  return E_OK;
}

Errno lockPerf(FattrCall& c)
{
  if (!cxiIsSuperUser())
    return E_PERM;
  vrLockPerf rec;
  if (Errno e = Errno(cxiCopyIn(c.a1, &rec, sizeof rec)))
    return e;
  // The file and its lock state go into the call record, and zeltFattr unlocks them after the
  // dispatch. That is why the returns below do not unlock.
  Errno e = lockFile(c.kop, olmNone, c.node->fileId, LockModes::ro, &c.of, &c.wl, 0);
  if (e != E_OK)
    return e;
  testLockPerf(c.kop, c.of, &rec);
  return Errno(cxiCopyOut(&rec, c.a1, sizeof rec));
}

Errno dispatch(FattrCall& c)
{
  // Codes without a case here, the attribute commands among them, go on to fattrRestoreCommand. A
  // command added here belongs in fattrServed as well.
  switch (c.code) {
    case SET_BUFFERING: return setBuffering(c);
    case GET_BUFFERING: return getBuffering(c);
    case FA_GET_REPL_FACTORS: return getReplFactors(c);
    case FA_SET_REPL_FACTORS: return setReplFactors(c);
    case IO_HINTS: return ioHints(c);
    case PREALLOCATE_FILE: return preallocate(c);
    case ZELT_SYNC_FS: return syncWithRestore(c, 0, nullptr);
    case ZELT_START_RESTORE: return startRestore(c);
    case ZELT_END_RESTORE: return endRestore(c);
    case ZELT_FS_RESTORABLE: return fsRestorable(c);
    case KERNEL_LOGGENERIC: return logGeneric(c);
    case TEST_LOCK_PERF: return lockPerf(c);
    default: return fattrRestoreCommand(c);
  }
}

// The host's attribute requests name a file, not an open of it: the
// attribute commands go on without an open record, and a change then
// checks the caller's write permission.
bool attributeCommand(int code)
{
  return code == GET_ALL_ATTRS || code == PUT_ALL_ATTRS || code == GET_XATTR || code == SET_XATTR;
}

}  // namespace

// zeltFattr uses this to decide where a result goes: a code missing from the list has its result
// written to a2, over whatever its command put there.
bool fattrServed(int code)
{
  switch (code) {
    case SET_BUFFERING: case GET_BUFFERING: case FA_GET_REPL_FACTORS: case FA_SET_REPL_FACTORS:
    case IO_HINTS: case PREALLOCATE_FILE: case GET_ALL_ATTRS: case PUT_ALL_ATTRS: case GET_XATTR:
    case SET_XATTR: case ZELT_SYNC_FS: case ZELT_START_RESTORE: case ZELT_END_RESTORE:
    case ZELT_FS_RESTORABLE: case ZELT_IREADX: case ZELT_IWRITEX: case ZELT_OPEN_FSSNAPHANDLE:
    case KERNEL_LOGGENERIC:
    case TEST_LOCK_PERF:
      return true;
    default:
      return code >= GET_INODE_BLOCK && code <= ZELT_IPUT_ATTRS;
  }
}

int zeltFattr(zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vinfo, int openFlags, int code,
              void* a1, void* a2, ext_cred_t* cred)
{
  if (node->nType != cxiVREG && !fattrAnyType(code))
    return PelorToOruErrno(E_INVAL);
  // This depends on the numbering of the codes: a new command numbered above SET_XATTR is for the
  // super-user without further code, and one at or below it must make its own check.
  if (code > SET_XATTR && !cxiIsSuperUser())
    return PelorToOruErrno(E_PERM);
  KernelOperation kop;
  int checks = KOP_MUST_BE_MOUNTED | (code == PREALLOCATE_FILE ? KOP_CHANGES_FS : 0);
  Errno rc = kop.kBegin(vfs, checks, -1, 1);
  if (rc != E_OK)
    return PelorToOruErrno(rc);
  // The open flags are reduced to the read and write bits, and the file starts out null with an
  // empty lock state, so the unlock below has defined values even if no command runs.
  FattrCall c{&kop, vfs, node, vinfo, openFlags & (OPEN_READ | OPEN_WRITE), code, a1, a2, cred,
              nullptr, WhatLocked{}, false};
  // The lock is taken before the mount is checked and held until the command has ended and the
  // file is unlocked, so the check and the command run under one hold.
  if (vinfo != nullptr) {
    vinfoLock(vinfo);
    rc = mountCurrent(vfs, vinfo) ? E_OK : E_NOT_MOUNTED;
  } else if (code != FA_GET_REPL_FACTORS && !attributeCommand(code)) {
    rc = E_INVAL;
  }
  if (rc == E_OK)
    rc = dispatch(c);
  // Reached on every path after the call record is built, including a refused mount or a missing
  // open record, so commands can return early with the file still locked.
  unlockFile(c.of, c.wl);
  if (vinfo != nullptr)
    vinfoUnlock(vinfo);
  // The OS's attributes of the file miss the new blocks (and a size that
  // grew) until it asks again; a preallocation that ran out of space keeps
  // the blocks it had.
  // A change of the file's named attributes: what the OS knew of them goes.
  if (code == PREALLOCATE_FILE || code == SET_XATTR || code == PUT_ALL_ATTRS)
    cxiNodeStale(node);
  // Leaves before the tracing and the copy to a2, so the caller gets a bare -1 and a2 is not
  // written here.
  if (rc == FATTR_MINUS_ONE)
    return -1;
  int result = tracedErrno(rc, "file attribute call", node);
  // Most served commands use a2 for their own data or not at all, so the result is written there
  // only when the command set resultToA2 or the code is not served. A failure of this copy does
  // not change the returned result.
  if (a2 != nullptr && (c.resultToA2 || !fattrServed(code)))
    cxiCopyOut(&result, a2, sizeof result);
  return result;
}
