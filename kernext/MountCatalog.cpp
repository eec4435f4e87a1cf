// The mount catalogue: the daemon binds a mount record to its file system
// once it has mounted it (the record then serves kernel requests) and
// unbinds every record of the file system when it unmounts; every change
// moves the record's mount versions on, so that per-open state cached
// under the old binding is seen as stale.
#include "kernext/MountCatalog.h"

#include <cstring>

#include "fs/names/Direct.h"
#include "fs/meta/Inode.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/NamespaceRequests.h"
#include "platform/host/Cxi.h"
#include "platform/host/CxiNode.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int E_COPY = 14;
constexpr int InvalidateFlags = 0x60003;

bool usable(const zeltVfsData_t* v)
{
  return (v->vfsFlags & VFS_MOUNTED) && !(v->vfsFlags & VFS_FORCED) && v->osVfsP != nullptr;
}

// Unbinding: every record of the file system stops being served.
void unbind(uint64_t uid)
{
  karv_mounts_lock();
  for (zeltVfsData_t* v = karv_mount_list; v != nullptr; v = v->next)
    if (v->uniqueId == uid) {
      v->vfsFlags &= ~VFS_MOUNTED;
      incrAllMountVersions(v);
      v->sgPtr = nullptr;
    }
  karv_mounts_unlock();
}

}  // namespace

Errno getVfsBySgUid(uint64_t uid, zeltVfsData_t** vfsPP, int* errP)
{
  *vfsPP = nullptr;
  if (errP != nullptr)
    *errP = 0;
  karv_mounts_lock();
  zeltVfsData_t* v = karv_mount_list;
  while (v != nullptr && v->uniqueId != uid)
    v = v->next;
  *vfsPP = v;
  Errno rc = v == nullptr ? E_NOENT : usable(v) ? E_OK : E_NOT_MOUNTED;
  karv_mounts_unlock();
  if (rc != E_OK && errP != nullptr)
    *errP = E_COPY;
  return rc;
}

bool isServedStripeGroup(const void* sgP)
{
  bool found = false;
  karv_mounts_lock();
  for (zeltVfsData_t* v = karv_mount_list; v != nullptr && !found; v = v->next)
    found = v->sgPtr == sgP && usable(v);
  karv_mounts_unlock();
  return found;
}

Errno getVfsBySgName(const char* name, zeltVfsData_t** vfsPP)
{
  *vfsPP = nullptr;
  Errno rc = E_NOENT;
  karv_mounts_lock();
  for (zeltVfsData_t* v = karv_mount_list; v != nullptr; v = v->next) {
    if (!usable(v))
      continue;
    KernelOperation kop;
    Errno e = kop.kBegin(v, KOP_MUST_BE_MOUNTED, -1, 1);
    if (e != E_OK) {
      rc = e;
      break;
    }
    if (kop.sgP != nullptr && kop.sgP->nameP != nullptr && std::strcmp(kop.sgP->nameP, name) == 0) {
      *vfsPP = v;
      rc = E_OK;
      break;
    }
  }
  karv_mounts_unlock();
  return rc;
}

Errno setMountInfo(zeltVfsData_t* vfs, uint64_t deviceId, uint64_t uid, int localId, StripeGroup* sg,
                   int passOn, const BlockSizeInfo* bsi, int flags)
{
  vfs->uniqueId = uid;
  vfs->localId = localId;
  vfs->fsId = deviceId;
  vfs->sgPtr = deviceId == MOUNT_DEVICE_NONE ? nullptr : sg;
  if (bsi != nullptr)
    vfs->pagesPerOperation = bsi->words[0] + bsi->words[1];
  KernelOperation kop;
  void* osNode = nullptr;
  zeltNode_t* root = nullptr;
  Errno rc = kop.holdDaemonSeg(vfs, 0);
  if (rc == E_OK)
    rc = zeltNode_t::findOrCreateWithAttrs(&kop, vfs, FileUID{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0},
                                           &osNode, &root, nullptr);
  // The layer keeps the root's reference for the mount's life; a second
  // binding finds it kept and gives this one back below.
  int held = osNode != nullptr;
  if (rc == E_OK)
    rc = Errno(cxiSetMountInfo(vfs->osVfsP, deviceId, passOn, osNode, root, &held, static_cast<zeltNode_t*>(vfs->gnRootP)));
  if (rc == E_OK && (flags & MOUNT_BIND_DM_EVENT) && !(vfs->vfsFlags & VFS_MOUNTING) && sg->dmapiEnabled) {
    rc = dmGenerateMountEvent(&kop, 0, vfs, root);
    if (rc != E_OK && !held)
      cxiReleaseMountRoot(vfs->osVfsP);
  }
  if (rc == E_OK && !(vfs->vfsFlags & VFS_MOUNTING))
    vfs->vfsFlags |= VFS_MOUNTED;
  if (held)
    cxiPutOSNode(osNode);
  // A daemon that binds a record again (after its restart, or a second
  // binding) finds the root it recorded before: it stays the mount's root.
  if (vfs->gnRootP == nullptr)
    vfs->gnRootP = rc == E_OK ? root : nullptr;
  incrAllMountVersions(vfs);
  return rc;
}

int kxSetMountInfoByID(long mountId, long deviceIdP, long uidP, long bindingP, long blockSizeP)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  uint64_t deviceId = MOUNT_DEVICE_NONE, uid = 0;
  if (deviceIdP != 0 && cxiCopyIn(reinterpret_cast<void*>(deviceIdP), &deviceId, sizeof deviceId) != 0)
    return E_COPY;
  if (uidP != 0 && cxiCopyIn(reinterpret_cast<void*>(uidP), &uid, sizeof uid) != 0)
    return E_COPY;
  if (deviceId == MOUNT_DEVICE_NONE) {
    unbind(uid);
    return E_OK;
  }
  if (mountId == 0 || bindingP == 0)
    return E_INVAL;
  zeltVfsData_t* vfs = nullptr;
  if (getVfsByMountid(int(mountId), &vfs) != 0 || vfs == nullptr)
    return E_NOENT;
  MountBinding b;
  if (cxiCopyIn(reinterpret_cast<void*>(bindingP), &b, sizeof b) != 0)
    return E_COPY;
  BlockSizeInfo bsi;
  bool haveBsi = blockSizeP != 0;
  if (haveBsi && cxiCopyIn(reinterpret_cast<void*>(blockSizeP), &bsi, sizeof bsi) != 0)
    return E_COPY;
  auto* sg = reinterpret_cast<StripeGroup*>(uintptr_t(b.sgWord));
  Errno rc = setMountInfo(vfs, deviceId, uid, b.localId, sg, b.passOn, haveBsi ? &bsi : nullptr, b.flags);
  zeltNode_invalidateAllOSNode(vfs->localId, InvalidateFlags, -1, nullptr);
  return rc;
}

Errno RemoveFile(KernelOperation* kop, zeltVfsData_t*, zeltNode_t* fileNode, zeltNode_t* dirNode,
                 char* name, ext_cred_t* cred)
{
  int uses = cxiCheckOpen(fileNode);
  unsigned stillOpen = uses == 1 || uses == 2;
  return kKVLRemove(kop, dirNode->fileId, name, fileNode->fileId, cred, stillOpen);
}

Errno RenameFile(KernelOperation* kop, zeltNode_t* srcNode, zeltNode_t* oldDirNode, char* oldName,
                 zeltNode_t* targetNode, zeltNode_t* newDirNode, char* newName, ext_cred_t* cred)
{
  if (std::strcmp(oldName, ".") == 0 || std::strcmp(oldName, "..") == 0)
    return E_INVAL;
  if (srcNode == targetNode)
    return E_OK;
  FileUID target = targetNode != nullptr ? targetNode->fileId : FileUID{-1, GenNum(~0u), -1};
  return kKVLRename(kop, oldDirNode->fileId, oldName, srcNode->fileId, newDirNode->fileId, newName, target,
                    cred);
}
