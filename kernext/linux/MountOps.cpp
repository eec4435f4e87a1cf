// Mount, statistics, sync and unmount of the module (see MountOps.h).  A
// mount makes the record, catalogues it and asks the daemon to mount; the
// daemon fills in the record's identity and root through the control
// device while the request is outstanding.
#include "kernext/linux/MountOps.h"
#include "platform/host/CxiNode.h"

#include <cstring>

#include "classes/basic/ErrnoMap.h"
#include "kernext/FsRequests.h"
#include "kernext/KTrace.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/MountCatalog.h"
#include "kernext/linux/NamespaceOps.h"
#include "kernext/ModuleLocks.h"
#include "logger/Assert.h"
#include "platform/host/Cxi.h"
#include "stripe/StripeGroup.h"

int MountIdCounter = 100;

namespace {

constexpr int kRootInode = 3;
constexpr int kMaxNameLength = 255;
constexpr int kMountExtraBytes = 32768;   // beyond the largest block, per operation
// The daemon's unmount answer when the file system is not mounted there.
constexpr int kNotMountedThere = 46;

char* pinnedCopy(const char* s)
{
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(cxiMallocPinned(n));
  if (p)
    std::memcpy(p, s, n);
  return p;
}

void freeRecord(zeltVfsData_t* vfs)
{
  cxiFreePinned(vfs->devName);
  cxiFreePinned(vfs->options);
  cxiFreePinned(vfs);
}

// Whether a catalogued record keeps a new mount of its device out: one that
// is mounted, or still mounting (two concurrent mounts of one device would
// otherwise both proceed), and neither carried over, forced out nor
// unmounting.
bool holdsDevice(const zeltVfsData_t* v)
{
  int f = v->vfsFlags;
  return (f & (VFS_CARRIED | VFS_FORCED | VFS_UNMOUNTING)) == 0 &&
         (f & (VFS_MOUNTED | VFS_MOUNTING)) != 0;
}

// Catalogues vfs unless its device is held by another record: 0 or 16.
Errno catalogue(zeltVfsData_t* vfs)
{
  karv_mounts_lock();
  for (zeltVfsData_t* v = karv_mount_list; v; v = v->next)
    if (std::strcmp(v->devName, vfs->devName) == 0 && holdsDevice(v)) {
      karv_mounts_unlock();
      return E_BUSY;
    }
  incrAllMountVersions(vfs);
  karv_mount_links_lock();
  vfs->next = karv_mount_list;
  karv_mount_list = vfs;
  karv_mount_links_unlock();
  karv_mounts_unlock();
  return E_OK;
}

void uncatalogue(zeltVfsData_t* vfs)
{
  karv_mounts_lock();
  karv_mount_links_lock();
  for (zeltVfsData_t** pp = &karv_mount_list; *pp; pp = &(*pp)->next)
    if (*pp == vfs) {
      *pp = vfs->next;
      break;
    }
  karv_mount_links_unlock();
  karv_mounts_unlock();
}

// A mount id given by the caller is used as it is; the counter moves past
// it, so that later mounts get ids of their own.
int takeMountId(int given)
{
  if (given == -1)
    return __atomic_fetch_add(&MountIdCounter, 1, __ATOMIC_SEQ_CST);
  int cur = __atomic_load_n(&MountIdCounter, __ATOMIC_SEQ_CST);
  while (cur <= given &&
         !__atomic_compare_exchange_n(&MountIdCounter, &cur, given + 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return given;
}

int pagesPerOperation(int pageSize)
{
  int maxBlock = segMaxBlockSize(SharedSegmentBase);
  return (maxBlock + pageSize - 1) / pageSize + (kMountExtraBytes + pageSize - 1) / pageSize;
}

// Steps 4-7 of the mount: identity, ids and the page declaration.
void fillRecord(zeltVfsData_t* vfs, void* osVfsP, int pageSize, zeltVfsData_t* earlierP,
                StripeGroup* heldSg, int mountId)
{
  vfs->clampFlags &= ~VFS_LOCKS_CLAMPED;
  vfs->next = nullptr;
  vfs->osVfsP = osVfsP;
  if (earlierP) {
    vfs->fsId = earlierP->fsId;
    vfs->uniqueId = earlierP->uniqueId;
    vfs->localId = earlierP->localId;
    vfs->sgPtr = heldSg;
    vfs->vfsFlags = (vfs->vfsFlags | VFS_CARRIED) & ~VFS_FRESH;
  } else {
    vfs->fsId = 0;
    vfs->localId = __atomic_fetch_add(&LocalSGIdCounter, 1, __ATOMIC_SEQ_CST);
    vfs->sgPtr = nullptr;
    vfs->vfsFlags = (vfs->vfsFlags | VFS_FRESH) & ~VFS_CARRIED;
  }
  vfs->mountId = takeMountId(mountId);
  vfs->pagesPerOperation = pagesPerOperation(pageSize);
  vfs->syncVisited = 0;
}

// The daemon mounts the file system of a fresh record (steps 10-12).
Errno mountThroughDaemon(KernelOperation* kop, zeltVfsData_t* vfs, const char* fsName,
                         int helperPid, int readOnly)
{
  Errno rc = kKVLMount(MBMountBegin, fsName, vfs->options, helperPid, unsigned(vfs->mountId),
                       unsigned(readOnly));
  if (rc == E_OK) {
    vfs->vfsFlags |= VFS_MOUNTED;
    ASSERT(vfs->gnRootP != __null);
    return E_OK;
  }
  cxiReleaseMountRoot(vfs->osVfsP);
  zeltNode_unCache(kop, vfs);
  uncatalogue(vfs);
  vfs->gnRootP = nullptr;
  return rc;
}

}  // namespace

char* cxiStrncpy(char* dest, const char* src, int n)
{
  int i = 0;
  for (; i < n && src[i]; i++)
    dest[i] = src[i];
  for (; i < n; i++)
    dest[i] = '\0';
  return dest;
}

int kxDebugHook(int)
{
  return 0;
}

// A new mount of a file system with data management tells the session
// that takes mount events and waits for its answer, before the OS puts the
// mount in place: an abort fails the mount with the application's error
// (EIO when it gives none).
static Errno mountEvent(zeltVfsData_t* vfs)
{
  auto* sg = static_cast<StripeGroup*>(vfs->sgPtr);
  if (sg == nullptr || !sg->dmapiEnabled || vfs->gnRootP == nullptr)
    return E_OK;
  KernelOperation kop;
  if (kop.holdDaemonSeg(vfs, 0) != E_OK)
    return E_OK;
  int appErr = 0;
  Errno rc = dmGenerateMountEvent(&kop, 0, vfs, static_cast<zeltNode_t*>(vfs->gnRootP), &appErr);
  return rc == E_DM_ABORTED && appErr > 0 ? Errno(appErr) : rc;
}

// The daemon's mount of a record taken back, as its end would: the root
// and cached nodes go, the daemon unmounts at once.
static void undoMount(zeltVfsData_t* vfs)
{
  KernelOperation kop;
  cxiReleaseMountRoot(vfs->osVfsP);
  zeltNode_unCache(&kop, vfs);
  if (kop.holdDaemonSeg(vfs, 1) == E_OK)
    (void)kKVLUnmount(&kop, unsigned(vfs->mountId), 1);
  vfs->vfsFlags &= ~VFS_MOUNTED;
  incrAllMountVersions(vfs);
  uncatalogue(vfs);
  vfs->gnRootP = nullptr;
}

int zeltMount(void* osVfsP, int pageSize, const char* fsName, const char* devName,
              const char* options, zeltVfsData_t** vfsPP, void** rootPP, int64_t* rootInoP,
              zeltVfsData_t* earlierP, int helperPid, int mountId, int readOnly, int flag)
{
  *vfsPP = nullptr;
  *rootPP = nullptr;
  *rootInoP = -1;
  zeltVfsData_t* vfs = static_cast<zeltVfsData_t*>(cxiMallocPinned(sizeof(zeltVfsData_t)));
  if (!vfs)
    return PelorToOruErrno(E_NOMEM);
  std::memset(vfs, 0, sizeof *vfs);
  vfs->devName = pinnedCopy(devName);
  vfs->options = pinnedCopy(options ? options : "");
  Errno rc = E_OK;
  if (!vfs->devName || !vfs->options) {
    rc = E_NOMEM;
  } else {
    vfs->clampFlags = uint8_t(flag & VFS_KEPT_FLAG);
    vfs->vfsFlags = VFS_MOUNTING | (readOnly ? VFS_READONLY : 0);
    *vfsPP = vfs;
    KernelOperation kop;
    rc = kop.holdDaemonSeg(earlierP, 1);
    if (rc == E_OK) {
      fillRecord(vfs, osVfsP, pageSize, earlierP, kop.sgP, mountId);
      KTRACE_STR(TRACE_VNODE, 1, TRC_MOUNT, 2, 2, vfs->mountId, readOnly, vfs->devName);
      rc = catalogue(vfs);
    }
    if (rc == E_OK && earlierP)
      vfs->vfsFlags |= VFS_MOUNTED;
    else if (rc == E_OK)
      rc = mountThroughDaemon(&kop, vfs, fsName, helperPid, readOnly);
  }
  KTRACE(TRACE_VNODE, 1, TRC_MOUNT_DONE, 4, vfs->mountId, vfs->localId, vfs->vfsFlags, rc);
  if (rc != E_OK) {
    ASSERT(vfs->gnRootP == __null);
    freeRecord(vfs);
    *vfsPP = nullptr;
    return PelorToOruErrno(rc);
  }
  vfs->vfsFlags &= ~VFS_MOUNTING;
  if (!earlierP && (rc = mountEvent(vfs)) != E_OK) {
    undoMount(vfs);
    freeRecord(vfs);
    *vfsPP = nullptr;
    return PelorToOruErrno(rc);
  }
  if (!earlierP) {
    *rootPP = vfs->gnRootP;
    *rootInoP = kRootInode;
  }
  cxiIncModuleCounter(1);
  return 0;
}

void statfsCounts(const StripeGroupDesc& desc, const StatfsAllocView& view, cxiStatfs_t* st)
{
  int64_t total = desc.nFullBlocks;
  int64_t freeBlocks = 0;
  if (view.hasServer && desc.subblocksPerFullBlock > 0) {
    freeBlocks = view.freeSubblocks / desc.subblocksPerFullBlock;
    freeBlocks = freeBlocks > total ? total : freeBlocks < 0 ? 0 : freeBlocks;
  }
  int64_t maxInodes = desc.maxInodes;
  int64_t freeInodes = 0;
  if (view.hasServer && view.hasInodeMap) {
    freeInodes = (maxInodes - desc.nInodes) + view.freeInodes;
    freeInodes = freeInodes > maxInodes ? maxInodes : freeInodes < 0 ? 0 : freeInodes;
  }
  st->blockSize = uint32_t(desc.fullBlockSize);
  st->totalBlocks = uint64_t(total);
  st->freeBlocks = st->availBlocks = uint64_t(freeBlocks);
  st->totalInodes = uint64_t(maxInodes);
  st->freeInodes = uint64_t(freeInodes);
  st->fragmentSize = uint32_t(desc.subblockSize);
}

// The pack name: the stripe group's name after its last "/", at most its
// last 31 characters, with its zero.
static void packName(const char* sgName, char* out)
{
  const char* slash = sgName ? std::strrchr(sgName, '/') : nullptr;
  const char* base = slash ? slash + 1 : sgName ? sgName : "";
  size_t n = std::strlen(base);
  if (n > 31)
    base += n - 31;
  std::memcpy(out, base, std::strlen(base) + 1);
}

// Old free figures are waited for until the daemon's next exchange with the
// allocation manager brings new ones, a few tenths of a second, but no
// longer than this: each node's df shows what the others' show, once their
// changes reached the manager (at their periodic sync at the latest).
constexpr int kFiguresWaitMs = 2000;
constexpr int kFiguresLookMs = 10;

int zeltStatfs(zeltVfsData_t* vfsP, cxiStatfs_t* statP)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfsP, KOP_MUST_BE_MOUNTED, -1, 0);
  if (rc)
    return rc;
  StripeGroup* sg = kop.sgP;
  int32_t reports = 0;
  if (sgAskFigures(sg, &reports))
    for (int waited = 0; waited < kFiguresWaitMs && !sgFiguresCame(sg, reports);
         waited += kFiguresLookMs)
      cxiSleep(kFiguresLookMs);
  StatfsAllocView view;
  if (sgStatfsView(sg, &view) != E_OK)
    view = StatfsAllocView();
  std::memset(statP, 0, sizeof *statP);
  statfsCounts(sg->sgDesc, view, statP);
  statP->fsId[0] = uint32_t(vfsP->fsId);
  statP->fsId[1] = uint32_t(vfsP->localId);
  cxiStrncpy(statP->fsName, vfsP->devName, int(sizeof statP->fsName));
  packName(sg->nameP, statP->packName);
  statP->nameMax = kMaxNameLength;
  KTRACE(TRACE_VNODE, 2, TRC_STATFS, 2, vfsP->localId, 0);
  return 0;
}

// One daemon sync per pass of the OS's sync over the mounts, since the
// request syncs all file systems.  A pass begins at a mount visited already
// or when no mount is marked; the first visit after a mount thus syncs too.
int zeltSyncfs(zeltVfsData_t* vfsP)
{
  KernelOperation kop;
  Errno rc = kop.kBegin(vfsP, KOP_MUST_BE_MOUNTED, -1, 0);
  if (rc)
    return rc;
  karv_mounts_lock();
  bool wasVisited = vfsP->syncVisited != 0, anyVisited = false;
  for (zeltVfsData_t* v = karv_mount_list; v; v = v->next) {
    anyVisited = anyVisited || v->syncVisited;
    if (wasVisited)
      v->syncVisited = 0;
  }
  vfsP->syncVisited = 1;
  karv_mounts_unlock();
  bool send = wasVisited || !anyVisited;
  KTRACE(TRACE_VNODE, 1, TRC_SYNCFS, 3, vfsP->localId, int(wasVisited), int(send));
  if (!send)
    return 0;
  return kKVLSyncFS(&kop, cxiIsKupdateThread() ? 0 : 1);
}

void zeltUncache(zeltVfsData_t* vfsP)
{
  KernelOperation kop;
  kop.mapDaemonSeg();
  zeltNode_unCache(&kop, vfsP);
}

namespace {

// The daemon unmounts a fresh, mounted record (steps 3-6): 0 when it did or
// is gone.
Errno unmountThroughDaemon(zeltVfsData_t* vfsP, int force)
{
  KernelOperation kop;
  if (kop.holdDaemonSeg(vfsP, 1) != E_OK)
    return E_OK;
  StripeGroup* sg = kop.sgP;
  if (!force && sg->dmapiEnabled && __atomic_load_n(&sg->nDmapiAccessRights, __ATOMIC_SEQ_CST) > 0)
    return E_BUSY;
  Errno rc = kKVLUnmount(&kop, unsigned(vfsP->mountId), unsigned(force));
  if (rc == kNotMountedThere || rc == E_PANIC || rc == E_DAEMON_DEATH)
    rc = E_OK;
  if (rc == E_OK) {
    vfsP->vfsFlags &= ~VFS_MOUNTED;
    incrAllMountVersions(vfsP);
  }
  return rc;
}

}  // namespace

int zeltUnmount(zeltVfsData_t* vfsP, int force)
{
  vfsP->vfsFlags = (vfsP->vfsFlags | VFS_UNMOUNTING) & ~VFS_MOUNTING;
  Errno rc = E_OK;
  if ((vfsP->vfsFlags & (VFS_MOUNTED | VFS_FRESH)) == (VFS_MOUNTED | VFS_FRESH))
    rc = unmountThroughDaemon(vfsP, force);
  KTRACE(TRACE_VNODE, 1, TRC_UNMOUNT, 4, vfsP->mountId, force, vfsP->vfsFlags, rc);
  if (rc != E_OK) {
    vfsP->vfsFlags &= ~VFS_UNMOUNTING;
    return PelorToOruErrno(rc);
  }
  if (force)
    vfsP->vfsFlags |= VFS_FORCED;
  else
    vfsP->vfsFlags &= ~VFS_FORCED;
  return 0;
}

void zeltFinishUnmount(zeltVfsData_t* vfsP)
{
  if (!vfsP) {
    cxiIncModuleCounter(0);
    return;
  }
  ASSERT(vfsP->vfsFlags & VFS_UNMOUNTING);
  KTRACE(TRACE_VNODE, 1, TRC_FINISH_UNMOUNT, 2, vfsP->mountId, vfsP->vfsFlags);
  if ((vfsP->vfsFlags & (VFS_MOUNTED | VFS_FRESH)) == (VFS_MOUNTED | VFS_FRESH)) {
    KernelOperation kop;
    if (kop.holdDaemonSeg(vfsP, 1) == E_OK)
      (void)kKVLUnmount(&kop, unsigned(vfsP->mountId), 1);
  }
  vfsP->vfsFlags &= ~VFS_MOUNTED;
  uncatalogue(vfsP);
  freeRecord(vfsP);
  cxiIncModuleCounter(0);
}

int zeltReady()
{
  return CanMapSharedSeg == 1 && segIsReady(SharedSegmentBase) ? 0 : 1;
}
