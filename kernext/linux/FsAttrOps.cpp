// zeltFsAttr (zelt_ops slot 25), the per-file-system commands of the user
// library's vrfsattr call: the handle of a mounted file system and one of
// its snapshots by name or by id, and by handle the mount point's path, the
// file system's and the snapshot's names, the recorded restore identity and
// the snapshot directory's name.
#include <cstring>

#include "classes/basic/ErrnoMap.h"
#include "kernext/FattrRecords.h"
#include "kernext/KernelOperation.h"
#include "kernext/MountCatalog.h"
#include "kernext/linux/FileAttrOps.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

namespace {

// Answers one request on a caller's handle: the handle is copied into an FsAttrCall, the requested
// code works on that copy, and the copy goes back only when the code has set copyBack. A name
// request finds the mounted file system by device name and fills in the identity; the other codes
// find it through the identity already in the handle. Both routes begin the kernel operation
// before they read the stripe group's descriptor. Paths and names go straight to buffers whose
// addresses the handle carries. Snapshot id 0 stands for the file system itself throughout.
enum FsAttrCode : int {
  HANDLE_VIA_NAME = 30, HANDLE_VIA_ID = 31, PATH_VIA_HANDLE = 32, FSNAME_VIA_HANDLE = 33,
  SNAPNAME_VIA_HANDLE = 34, RESTORE_VIA_HANDLE = 35, SNAPDIR_VIA_HANDLE = 36
};
constexpr Errno E_BAD_HANDLE_MAGIC = Errno(195), E_NO_SUCH_SNAPSHOT = Errno(196);
constexpr Errno E_NXIO_NAME = Errno(6);   // the path or name asked for is not there
constexpr int NAME_MAX_BYTES = 1024;

// A linear search of the descriptor's snapshot items that ignores their status. It returns a
// pointer into the descriptor's own table, not a copy, or null when no item has the id, including
// id 0 unless an item carries it.
const SGSnapData* snapItem(StripeGroup* sg, int snapId)
{
  const StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nSGSnapItems; i++)
    if (d.snapDataP[i].snapId == snapId)
      return &d.snapDataP[i];
  return nullptr;
}

bool snapValid(StripeGroup* sg, int snapId)
{
  const SGSnapData* s = snapItem(sg, snapId);
  return s != nullptr && s->snapStatus == SnapValid;
}

}  // namespace

// Callers rule out unusable snapshots with snapValid first; here a nonzero id only has to be in
// the table. An unlisted id still gets magic, version, snapshot id and file system id encoded, but
// the limits in the handle stay as they were.
Errno initFsSnapHandle(StripeGroup* sg, int snapId, zelt_fssnap_handle* h)
{
  zelt_snap_ident id = zelt_snap_ident::decode(h->ident);
  id.magic = SNAP_IDENT_MAGIC;
  id.version = (uint32_t)sg->sgDesc.curFmtVersion;
  id.snapId = (uint64_t)(int64_t)snapId;
  std::memcpy(id.fsId, &sg->uid, 8);
  const SGSnapData* s = snapId != 0 ? snapItem(sg, snapId) : nullptr;
  if (snapId != 0 && s == nullptr) {
    id.encode(h->ident);
    return E_BAD_SNAP_IDENT;
  }
  // The file system itself has no snapshot item, so its restore fields and time are zeroed rather
  // than left with what the caller's handle held.
  id.resIdSnapId = s != nullptr ? getBE64(s->resIdSnapId) : 0;
  if (s != nullptr)
    std::memcpy(id.resIdStripeId, &s->resIdStripeId, 8);
  else
    std::memset(id.resIdStripeId, 0, 8);
  id.snapTime = s != nullptr ? getBE64(s->snapTime) : 0;
  id.encode(h->ident);
  h->inodeLimit = (uint32_t)sg->sgDesc.nInodes;
  h->blockSize = (uint32_t)sg->sgDesc.fullBlockSize;
  return E_OK;
}

namespace {

// State of one call. The handlers change only the copy h, so a result written there reaches the
// caller only if copyBack is set as well.
struct FsAttrCall {
  KernelOperation kop;
  zelt_fssnap_handle h;
  void* user;
  bool copyBack = false;
};

// A name into the caller's buffer of *lenP bytes; 7 with the size needed
// when it does not fit.
Errno giveName(FsAttrCall& c, const char* text, int32_t* lenP, uint64_t to)
{
  if (text == nullptr)
    return E_NXIO_NAME;
  // The size counts the terminating NUL: "fs1" needs 4 bytes, so a length of 3 becomes 4 and the
  // call returns E_2BIG. copyBack has to be set on that error for the caller to learn the size. On
  // success the length is left unchanged.
  int32_t need = (int32_t)std::strlen(text) + 1;
  if (*lenP < need) {
    *lenP = need;
    c.copyBack = true;
    return E_2BIG;
  }
  return Errno(cxiCopyOut(text, reinterpret_cast<void*>(to), (size_t)need));
}

Errno handleViaName(FsAttrCall& c)
{
  // One byte more than the copy limit, and zero-filled, so that a name using all 1024 bytes still
  // ends in a NUL.
  char name[NAME_MAX_BYTES + 1] = {};
  if (Errno e = Errno(cxiCopyInstr(reinterpret_cast<void*>(c.h.fsNameP), name, NAME_MAX_BYTES, nullptr)))
    return e;
  // "/dev/fs1" and "fs1" both look up "fs1".
  const char* n = std::strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
  zeltVfsData_t* vfs = nullptr;
  if (Errno e = getVfsBySgName(n, &vfs))
    return e;
  if (Errno e = c.kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, 1))
    return e;
  int snapId = 0;
  if (c.h.snapNameP != 0) {
    char snap[NAME_MAX_BYTES + 1] = {};
    if (Errno e = Errno(cxiCopyInstr(reinterpret_cast<void*>(c.h.snapNameP), snap, NAME_MAX_BYTES, nullptr)))
      return e;
    const StripeGroupDesc& d = c.kop.sgP->sgDesc;
    // -1 marks "not found yet", since 0 already means that no snapshot was named. The search stops
    // at the first matching directory name, and an unknown name and a snapshot that is not
    // SnapValid give the same error.
    snapId = -1;
    for (int i = 0; i < d.nSGSnapItems && snapId < 0; i++)
      if (d.snapDataP[i].snapDirNameP != nullptr && std::strcmp(d.snapDataP[i].snapDirNameP, snap) == 0)
        snapId = d.snapDataP[i].snapId;
    if (snapId < 0 || !snapValid(c.kop.sgP, snapId))
      return E_NO_SUCH_SNAPSHOT;
  }
  c.copyBack = true;
  return initFsSnapHandle(c.kop.sgP, snapId, &c.h);
}

Errno pathViaHandle(FsAttrCall& c, int snapId)
{
  StripeGroup* sg = c.kop.sgP;
  if (sg->mountPointP == nullptr)
    return E_NXIO_NAME;
  if (snapId == 0)
    return giveName(c, sg->mountPointP, &c.h.pathLen, c.h.pathP);
  if (!snapValid(sg, snapId))
    return E_NO_SUCH_SNAPSHOT;
  const SGSnapData* s = snapItem(sg, snapId);
  if (s->snapDirNameP == nullptr)
    return E_NXIO_NAME;
  const char* dir = sg->sgDesc.snaplinkNameP != nullptr ? sg->sgDesc.snaplinkNameP : "";
  // The 3 covers two slashes and the NUL: "/fs", ".snaps" and "s1" give 3 + 6 + 2 + 3 = 14 bytes
  // for "/fs/.snaps/s1". An absent link name counts as empty and leaves two adjacent slashes.
  size_t n = std::strlen(sg->mountPointP) + std::strlen(dir) + std::strlen(s->snapDirNameP) + 3;
  char* path = static_cast<char*>(cxiMallocPinned(n));
  if (path == nullptr)
    return E_NOMEM;
  std::strcpy(path, sg->mountPointP);
  std::strcat(path, "/");
  std::strcat(path, dir);
  std::strcat(path, "/");
  std::strcat(path, s->snapDirNameP);
  Errno e = giveName(c, path, &c.h.pathLen, c.h.pathP);
  // giveName has already copied the text out, so the buffer is released whether or not that copy
  // succeeded.
  cxiFreePinned(path);
  return e;
}

// Overwrites the decoded identity with the recorded one, keeping only its magic. The file system
// id is replaced too, so the returned handle names the recorded source, which need not be the file
// system that was asked.
Errno restoreViaHandle(FsAttrCall& c, zelt_snap_ident* id)
{
  const StripeGroupDesc& d = c.kop.sgP->sgDesc;
  if (!(d.resIdFlags & StripeGroupDesc::ResIdClean))
    return E_RESTORE_NOT_RDONLY;
  id->version = getBE32(d.resIdVersion);
  id->snapId = id->resIdSnapId = getBE64(d.resIdSnapId);
  std::memcpy(id->fsId, &d.resIdStripeId, 8);
  std::memcpy(id->resIdStripeId, &d.resIdStripeId, 8);
  id->snapTime = getBE64(d.resIdTime);
  id->encode(c.h.ident);
  c.copyBack = true;
  return E_OK;
}

Errno byHandle(FsAttrCall& c, int code)
{
  zelt_snap_ident id = zelt_snap_ident::decode(c.h.ident);
  if (id.magic != SNAP_IDENT_MAGIC)
    return E_BAD_SNAP_IDENT;
  uint64_t uid = 0;
  std::memcpy(&uid, id.fsId, 8);
  zeltVfsData_t* vfs = nullptr;
  int err = 0;
  if (Errno e = getVfsBySgUid(uid, &vfs, &err))
    return e;
  if (Errno e = c.kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, 1))
    return e;
  StripeGroup* sg = c.kop.sgP;
  // A handle may come from an older format version but not from a newer one. Widening to 64 bits
  // keeps a large unsigned version from comparing as negative.
  if ((int64_t)id.version > sg->sgDesc.curFmtVersion)
    return E_FORMAT;
  int snapId = (int)(uint32_t)id.snapId;
  switch (code) {
    case HANDLE_VIA_ID:
      if (snapId != 0 && !snapValid(sg, snapId))
        return E_NO_SUCH_SNAPSHOT;
      c.copyBack = true;
      return initFsSnapHandle(sg, snapId, &c.h);
    case PATH_VIA_HANDLE: return pathViaHandle(c, snapId);
    case FSNAME_VIA_HANDLE: return giveName(c, sg->nameP, &c.h.fsNameLen, c.h.fsNameP);
    case SNAPNAME_VIA_HANDLE: {
      if (snapId == 0)
        return giveName(c, "", &c.h.snapNameLen, c.h.snapNameP);
      // Uses snapItem, not snapValid, so a snapshot's name can be read whatever its status, unlike
      // its path.
      const SGSnapData* s = snapItem(sg, snapId);
      if (s == nullptr)
        return E_NO_SUCH_SNAPSHOT;
      return giveName(c, s->snapDirNameP, &c.h.snapNameLen, c.h.snapNameP);
    }
    case RESTORE_VIA_HANDLE:
      if ((vfs->vfsFlags & VFS_READONLY) == 0)
        return E_RESTORE_NOT_RDONLY;
      return restoreViaHandle(c, &id);
    // Only SNAPDIR_VIA_HANDLE arrives here, because zeltFsAttr passes on no code outside 31 to 36.
    default:
      return giveName(c, sg->sgDesc.snaplinkNameP, &c.h.snapNameLen, c.h.snapNameP);
  }
}

}  // namespace

int zeltFsAttr(int code, void* handle)
{
  // Getting a handle by name or by id is open to any user; the codes from 32 up need the
  // super-user, and this is checked before the handle is read.
  if (code > HANDLE_VIA_ID && !cxiIsSuperUser())
    return PelorToOruErrno(E_PERM);
  if (handle == nullptr)
    return PelorToOruErrno(E_INVAL);
  FsAttrCall c;
  c.user = handle;
  if (Errno e = Errno(cxiCopyIn(handle, &c.h, sizeof c.h)))
    return PelorToOruErrno(e);
  Errno rc = E_OK;
  if (c.h.magic != FSSNAP_HANDLE_MAGIC)
    rc = E_BAD_HANDLE_MAGIC;
  else if (code == HANDLE_VIA_NAME)
    rc = handleViaName(c);
  else if (code > HANDLE_VIA_NAME && code <= SNAPDIR_VIA_HANDLE)
    rc = byHandle(c, code);
  else
    rc = E_INVAL;
  // A failed copy of the handle back is not reported.
  if (c.copyBack)
    cxiCopyOut(&c.h, handle, sizeof c.h);
  return PelorToOruErrno(rc);
}
