// Defining and registering the daemon's shared segment (with its header
// check), and the platform calls that only pass a question on to the
// portability layer: segment size limit, kernel boundary, pinned I/O buffers,
// page-out thread marks, blocking-mutex statistics and the mount information
// a restarting daemon reads back.
#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/MountRecord.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t SHARED_SEG_MAGIC = 0x62F30B4C;
constexpr uint32_t SHARED_SEG_VERSION = 7;

// Ends the module's use of the segment; called with SegmentLock held.
void detachAllSegments()
{
  SegMapStatus s;
  int w = 0;
  MapDaemonSeg(&s, &w);
  NeedToUnmapSharedSeg = 0;
  CanMapSharedSeg = 0;
  UnMapDaemonSeg(s, w);
}

}  // namespace

int kxDefineShSeg(long segAddr, long wordP)
{
  if (!kxIsRoot())
    return E_PERM;
  SharedSegmentBase = uint64_t(segAddr);
  return cxiCopyOut(&SharedSegmentBase, reinterpret_cast<void*>(wordP),
                    sizeof SharedSegmentBase)
             ? E_FAULT
             : 0;
}

// Unregisters the segment (flag 0) or registers it after checking its header.
// A failed check withdraws the registration again, so that no kernel
// operation holds a segment whose header is wrong.
int kxRegisterKARVSegLocked(int flag)
{
  if (flag == 0) {
    if (CanMapSharedSeg) {
      NeedToUnmapSharedSeg = 1;
      if (SegmentHoldCount == 0)
        detachAllSegments();
    }
    return 0;
  }
  CanMapSharedSeg = 1;
  NeedToUnmapSharedSeg = 0;
  SegmentHoldCount = 0;
  SegMapStatus s;
  int w = 0;
  MapDaemonSeg(&s, &w);
  if (s != SegMapped) {
    cxiSetErrno(E_NOMEM);
    return -1;
  }
  uint32_t header[2] = {0, 0};
  const uint32_t* seg = reinterpret_cast<const uint32_t*>(SharedSegmentBase);
  int rc = 0;
  // Only memory the layer shares with the daemon is read.
  if (seg && cxiSharedMemoryContains(SharedSegmentBase, sizeof header))
    std::memcpy(header, seg, sizeof header);
  if (!seg || header[0] != SHARED_SEG_MAGIC || header[1] != SHARED_SEG_VERSION) {
    CanMapSharedSeg = 0;
    cxiSetErrno(E_INVAL);
    rc = -1;
  }
  UnMapDaemonSeg(s, w);
  return rc;
}

int kxRegisterKARVSeg(unsigned long arg)
{
  if (!kxIsRoot()) {
    cxiSetErrno(E_PERM);
    return -1;
  }
  cxiBlockingMutexAcquire(&SegmentLock);
  int rc = kxRegisterKARVSegLocked(int(long(arg)));
  cxiBlockingMutexRelease(&SegmentLock);
  KTRACE(TRACE_SHARED, 0, TRC_SEGMENT, 2, int(long(arg)), rc);
  return rc;
}

int kxGetMountInfoByID(long mountId, long recordP)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  if (mountId == 0)
    return E_INVAL;
  zeltVfsData_t* v;
  int rc = getVfsByMountid(int(mountId), &v);
  if (rc)
    return rc;
  if (!recordP)
    return 0;
  static_assert(sizeof(MountInfoRecord) == 2060);
  MountInfoRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.localId = uint32_t(v->localId);
  std::snprintf(rec.devName, sizeof rec.devName, "%s", v->devName);
  std::snprintf(rec.options, sizeof rec.options, "%s", v->options);
  if ((v->clampFlags & VFS_LOCKS_CLAMPED) && std::strlen(rec.options) <= 1017)
    std::strcat(rec.options, " Clamp");
  return cxiCopyOut(&rec, reinterpret_cast<void*>(recordP), sizeof rec);
}

int kxCatalogGetMounts(unsigned long recordP)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  if (!recordP)
    return E_INVAL;
  uint32_t rec[33] = {};
  karv_mounts_lock();
  for (zeltVfsData_t* v = karv_mount_list; v && rec[0] < 32; v = v->next)
    if (cxiGetPrivVfsP(v->osVfsP))
      rec[1 + rec[0]++] = uint32_t(v->mountId);
  karv_mounts_unlock();
  return cxiCopyOut(rec, reinterpret_cast<void*>(recordP), sizeof rec);
}

int kxuvmount(long mountId, long, long)
{
  // Invalidating every OS node of a mount changes kernel state: only the
  // daemon and the super-user may ask for it.
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  zeltVfsData_t* v;
  if (getVfsByMountid(int(mountId), &v) != 0)
    return -1;
  zeltNode_invalidateAllOSNode(v->localId, 0x60003, -1, nullptr);
  return 0;
}

int kxBlockingMutexStatsCtl(long op, long bufP, long size)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  if (op == 0) {
    cxiBlockingMutexStatsReset();
    return 0;
  }
  if (op != 1)
    return E_INVAL;
  if (size < BLOCKING_MUTEX_STATS_BYTES)
    return E_2BIG;
  uint32_t table[BLOCKING_MUTEX_NAMES][2];
  cxiBlockingMutexStats(table);
  return cxiCopyOut(table, reinterpret_cast<void*>(bufP), BLOCKING_MUTEX_STATS_BYTES);
}

int kxCalcMaxSharedSegment(long limit, long wordP)
{
  if (!kxIsRoot())
    return E_PERM;
  uint32_t size = 0;
  int rc = cxiCalcMaxSharedSegment(uint32_t(limit), &size);
  if (rc)
    return rc;
  return cxiCopyOut(&size, reinterpret_cast<void*>(wordP), sizeof size) ? E_FAULT : 0;
}

int kxPinKernelIOBuffer(long addr, long len, long wordP)
{
  if (!kxIsRoot())
    return E_PERM;
  return withSegmentHold([=] {
    uint32_t handle = 0;
    int rc = cxiKibdPin(reinterpret_cast<void*>(addr), int(len), &handle);
    if (rc == 0)
      rc = cxiCopyOut(&handle, reinterpret_cast<void*>(wordP), sizeof handle);
    return Errno(rc);
  });
}

int kxUnpinKernelIOBuffer(unsigned long handle)
{
  if (!kxIsRoot())
    return E_PERM;
  return withSegmentHold([handle] {
    cxiKibdUnpin(uint32_t(handle));
    return E_OK;
  });
}

int kxUnpinAllKernelIOBuffers(unsigned long)
{
  if (!kxIsRoot())
    return E_PERM;
  cxiKibdUnpinAll();
  return 0;
}

int kxGetKernelBoundary(unsigned long wordP)
{
  if (!kxIsRoot())
    return E_PERM;
  uint64_t b = cxiGetKernelBoundary();
  return cxiCopyOut(&b, reinterpret_cast<void*>(wordP), sizeof b) ? E_FAULT : 0;
}

int kxSetPageoutThread(unsigned long)
{
  return kxIsRoot() ? cxiSetPageoutThread() : 0;
}

int kxClearPageoutThread(unsigned long)
{
  return kxIsRoot() ? cxiClearPageoutThread() : 0;
}
