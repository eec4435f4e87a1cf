// Lookup, attributes, attribute changes and access checks of the module's
// files, and the release of their nodes (see NodeOps.h).  Everything runs on
// the daemon's cached inode under the file's inode lock; only an owner
// change under quotas, a truncation and the last release of a deleted inode
// go to the daemon.
#include "kernext/linux/NodeOps.h"
#include "kernext/linux/ReadWrite.h"

#include <cstring>

#include "classes/basic/ErrnoMap.h"
#include "fs/names/AclAccess.h"
#include "fs/cache/OpenFile.h"
#include "kernext/FileRequests.h"
#include "kernext/KTrace.h"
#include "kernext/KernelAccess.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelLookup.h"
#include "kernext/KernelOperation.h"
#include "kernext/MountCatalog.h"
#include "kernext/NamespaceRequests.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"

namespace {

bool isSuperUser(const ext_cred_t* cred) { return cred != nullptr && cred->uid == 0; }

// The check of wanted (the access word) against the locked file's mode,
// owner, group and ACL.
Errno checkAccess(KernelOperation* kop, zeltVfsData_t* vfs, OpenFile* of, unsigned wanted,
                  unsigned aclMask, const ext_cred_t* cred)
{
  const InodeHeader& h = of->metadata.inode.h;
  if (h.extendedAcl == 0)
    return IaccessNoAcl(h.mode, h.uid, h.gid, wanted, cred);
  return IaccessAcl(kop, vfs, h.mode, h.uid, h.gid, h.extendedAcl, vfs->fsId,
                    (int)of->key.w[2], wanted, aclMask, cred);
}

// The ACL mask of an access word.
unsigned aclMaskOf(unsigned wanted)
{
  unsigned m = 0;
  if (wanted & PERM_READ)
    m |= 0x1;
  if (wanted & PERM_WRITE)
    m |= 0x6;
  if (wanted & PERM_EXEC)
    m |= 0x20;
  if (wanted & ACC_ADMIN)
    m |= ACL_MASK_ADMIN;
  return m;
}

// The local cluster's realm: owners recorded by an ACL of another realm are
// not members of a local group.
const ext_id_t& localRealm()
{
  static const ext_id_t zero{};
  return zero;
}

// Lookup of ".": the directory itself, with one more OS reference.
Errno lookupSelf(KernelOperation* kop, zeltVfsData_t* vfs, void* dirOsNodeP, zeltNode_t* dirNode,
                 void** osNodePP, zeltNode_t** nodePP, const ext_cred_t* cred)
{
  if (!dirNode->isSnaplinkDir()) {
    OpenFile* of = nullptr;
    WhatLocked wl;
    Errno rc = lockFile(kop, olmRead, dirNode->fileId, LockModes::ro, &of, &wl, LF_DIR_SEARCH);
    if (rc == E_NOENT)
      return E_NOTDIR;
    if (rc != E_OK)
      return rc;
    rc = checkAccess(kop, vfs, of, PERM_EXEC, aclMaskOf(PERM_EXEC), cred);
    unlockFile(of, wl);
    if (rc != E_OK)
      return rc;
  }
  int refs = cxiRefOSNode(nullptr, dirNode, dirOsNodeP, 1);
  ASSERT_TEXT(refs != 0, "cxiRefOSNode != 0");
  *osNodePP = dirOsNodeP;
  *nodePP = dirNode;
  return E_OK;
}

// The set-id bits go for a caller other than the super-user.
void dropSetIdBits(InodeHeader& h, const ext_cred_t* cred)
{
  if (!isSuperUser(cred))
    h.mode = (h.mode & ~(S_ISUID_BIT | S_ISGID_BIT)) | MODE_CHANGED;
}

void touchCtime(OpenFile* of)
{
  uint32_t sec, nsec;
  cxiGetTOD(&sec, &nsec);
  of->metadata.inode.h.ctime = InodeTime{sec, nsec};
  __atomic_add_fetch(&of->metadata.inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
}

Errno changeMode(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                 unsigned newMode, const ext_cred_t* cred)
{
  InodeHeader& h = of->metadata.inode.h;
  if (!isSuperUser(cred) && cred->uid != h.uid &&
      checkAccess(kop, vfs, of, ACC_ADMIN, ACL_MASK_ADMIN, cred) != E_OK)
    return E_PERM;
  if (!isSuperUser(cred)) {
    if ((h.mode & 0xF000) != 0x4000)
      newMode &= ~S_ISVTX_BIT;
    if (!cxiIsGroupmember(h.gid, localRealm(), cred))
      newMode &= ~S_ISGID_BIT;
  }
  h.mode = (h.mode & ~0xFFFu) | (newMode & 0xFFF) | MODE_CHANGED;
  touchCtime(of);
  statUpdateOSNode(&of->metadata, of, node, SU_MODE);
  return E_OK;
}

// The owner check comes before anything changes: a caller that is not the
// owner may not even clear the set-id bits.
Errno changeOwner(KernelOperation* kop, zeltNode_t* node, OpenFile* of, unsigned uid,
                  unsigned gid, int flags, ext_cred_t* cred)
{
  InodeHeader& h = of->metadata.inode.h;
  bool newOwner = !(flags & CXI_CHOWN_KEEP_OWNER) && uid != h.uid;
  bool newGroup = !(flags & CXI_CHOWN_KEEP_GROUP) && gid != h.gid;
  if (!isSuperUser(cred)) {
    if (cred->uid != h.uid)
      return E_PERM;
    if (newOwner && uid != cred->uid)
      return E_PERM;
    if (newGroup && !cxiIsGroupmember(gid, localRealm(), cred))
      return E_PERM;
  }
  Errno rc = E_OK;
  if (!newOwner && !newGroup) {
    dropSetIdBits(h, cred);
    touchCtime(of);
  } else if (quotaClientActive(kop->sgP)) {
    int nfs = kop->sgP->nfsSync && cxiIsNFSThread() ? CHOWN_NFS_SYNC : 0;
    rc = kKVLChown(kop, h.generation, of, flags | nfs, uid, gid, cred);
  } else {
    dropSetIdBits(h, cred);
    if (newOwner)
      h.uid = uid;
    if (newGroup)
      h.gid = gid;
    touchCtime(of);
  }
  statUpdateOSNode(&of->metadata, of, node, SU_OWNER | SU_MODE);
  return rc;
}

// Mode and owner changes under the file's exclusive inode lock.
Errno setattrLocked(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int cmd,
                    long arg1, long arg2, long arg3, ext_cred_t* cred)
{
  OpenFile* of = nullptr;
  WhatLocked wl;
  Errno rc = lockFile(kop, olmWrite, node->fileId, LockModes::xw, &of, &wl, LF_ATTR_CHANGE);
  if (rc != E_OK)
    return rc;
  if (cmd == CXI_SETATTR_MODE)
    rc = changeMode(kop, vfs, node, of, (unsigned)arg1, cred);
  else
    rc = changeOwner(kop, node, of, (unsigned)arg1, (unsigned)arg2, (int)arg3, cred);
  unlockFile(of, wl);
  return rc;
}

Errno setTimes(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int cmd, long arg1,
               long arg2, long arg3, ext_cred_t* cred)
{
  auto* a = reinterpret_cast<cxiTimeStruc_t*>(arg1);
  auto* m = reinterpret_cast<cxiTimeStruc_t*>(arg2);
  auto* c = reinterpret_cast<cxiTimeStruc_t*>(arg3);
  // Storing all three times unchecked is for the super-user (restore);
  // anyone else is held to the rule of given times: the owner only, and
  // the change time is now.
  if (cmd == CXI_SETATTR_TIMES_STORE && !isSuperUser(cred)) {
    cmd = CXI_SETATTR_TIMES_GIVEN;
    c = nullptr;
  }
  return kKVLSettime(kop, vfs, node->fileId, cmd, a, m, c, cred, node);
}

}  // namespace

Errno getVattr(KernelOperation* kop, zeltVfsData_t* vfs, cxiNode_t* node, cxiVattr_t* va,
               int flags, int flags2)
{
  if (kop->nPages != 0)
    kop->resetPageUsage();
  Errno rc = kKVLGetattr(kop, vfs, static_cast<zeltNode_t*>(node), (unsigned)flags,
                         (unsigned)flags2, va);
  return Errno(tracedErrno(rc, "getattr", node));
}

int zeltLookup(zeltVfsData_t* vfs, void* dirOsNodeP, zeltNode_t* dirNode, void*,
               const char* name, void** osNodePP, zeltNode_t** nodePP, int64_t* inoP,
               cxiVattr_t*, unsigned*, ext_cred_t* cred)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  if (std::strlen(name) > MAX_NAME_LEN) {
    *inoP = -1;
    return PelorToOruErrno(E_NAMETOOLONG);
  }
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, 1);
  if (rc == E_OK) {
    if (std::strcmp(name, ".") == 0)
      rc = lookupSelf(&kop, vfs, dirOsNodeP, dirNode, osNodePP, nodePP, cred);
    else
      rc = zeltNode_t::lookup(&kop, vfs, dirNode, dirOsNodeP, name, cred, osNodePP, nodePP,
                              nullptr);
  }
  if (rc == E_OK) {
    ASSERT_TEXT(*nodePP != nullptr, "*gnPP != NULL");
    *inoP = (*nodePP)->fileId.inodeNum;
  } else {
    *osNodePP = nullptr;
    *nodePP = nullptr;
    *inoP = -1;
  }
  return tracedErrno(rc, "lookup", dirNode);
}

int zeltGetattr(zeltVfsData_t* vfs, zeltNode_t* node, cxiVattr_t* va, int flags)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, 1);
  if (rc != E_OK)
    return tracedErrno(rc, "getattr", node);
  return getVattr(&kop, vfs, node, va, flags, 0);
}

int zeltAccess(zeltVfsData_t* vfs, zeltNode_t* node, unsigned wanted, int who, ext_cred_t* cred)
{
  ASSERT_TEXT(who == 0, "who == 0");
  if (wanted & ~ACC_VALID_BITS)
    return PelorToOruErrno(E_INVAL);
  bool write = wanted & PERM_WRITE;
  if (node->isSnaplinkDir())
    return write ? PelorToOruErrno(E_ROFS) : 0;
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED | (write ? KOP_CHANGES_FS : 0), -1, 1);
  if (rc != E_OK)
    return tracedErrno(rc, "access", node);
  OpenFile* of = nullptr;
  WhatLocked wl;
  rc = lockFile(&kop, olmRead, node->fileId, LockModes::ro, &of, &wl, LF_ACCESS);
  if (rc != E_OK)
    return tracedErrno(rc, "access", node);
  if (!(node->nodeValidity & 1))
    statUpdateOSNode(&of->metadata, of, node, SU_ACL);
  if (write && (vfs->vfsFlags & VFS_READONLY))
    rc = E_ROFS;
  else
    rc = checkAccess(&kop, vfs, of, wanted, aclMaskOf(wanted), cred);
  unlockFile(of, wl);
  return tracedErrno(rc, "access", node);
}

int zeltSetattr(zeltVfsData_t* vfs, zeltNode_t* node, int cmd, long arg1, long arg2, long arg3,
                ext_cred_t* cred)
{
  if (node->fileId.snapId != 0)
    return PelorToOruErrno(E_PERM);
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED | KOP_CHANGES_FS, -1, 1);
  if (rc != E_OK)
    return tracedErrno(rc, "setattr", node);
  switch (cmd) {
    case CXI_SETATTR_SIZE:
      rc = ftruncInternal(&kop, vfs, node, nullptr, *reinterpret_cast<const int64_t*>(arg1), 2,
                          cred);
      break;
    case CXI_SETATTR_MODE:
    case CXI_SETATTR_OWNER:
      rc = setattrLocked(&kop, vfs, node, cmd, arg1, arg2, arg3, cred);
      break;
    case CXI_SETATTR_TIMES_GIVEN:
    case CXI_SETATTR_TIMES_STORE:
    case CXI_SETATTR_TIMES_NOW:
      rc = setTimes(&kop, vfs, node, cmd, arg1, arg2, arg3, cred);
      break;
    default:
      rc = E_INVAL;
  }
  return tracedErrno(rc, "setattr", node);
}

int zeltRele(zeltVfsData_t* vfs, zeltNode_t*, void* osNodeP, int ctx)
{
  KernelOperation kop;
  kop.context = ctx;
  Errno rc = zeltNode_t::rele(&kop, vfs, osNodeP);
  ASSERT_TEXT(rc == E_OK, "rc == 0");
  return 0;
}

int zeltInodeDelete(zeltVfsData_t* vfs, zeltNode_t* node, int noWait, ext_cred_t* cred)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfs, KOP_MUST_BE_MOUNTED, -1, 1);
  if (rc != E_OK)
    return rc;
  FileUID fid = node->fileId;
  Errno relRc = zeltNode_t::rele(&kop, vfs, node->osNodeP);
  ASSERT_TEXT(relRc == E_OK, "rc == 0");
  // An idle node pruned from the OS's cache ends here too: when the daemon
  // no longer holds the file, nothing is left to finish, and asking would
  // only read its inode again (and push another file out of the cache).
  // A file to be destroyed at its last close stays held until then.
  if (!fileCachedInFull(vfs, fid))
    return 0;
  return kKVLInodeDelete(&kop, &fid, (unsigned)noWait, cred, vfs);
}
