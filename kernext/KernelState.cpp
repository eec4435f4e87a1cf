// Module-wide words, the caller checks of the control-device handlers, and
// the holds on the daemon's shared segment.
#include "kernext/KernelState.h"

#include "kernext/ModuleLocks.h"
#include "kernext/MountRecord.h"
#include "bufmgr/PageAllocator.h"
#include "platform/host/Cxi.h"

int DaemonPID = -2;
int KARVSessionId = -1;
int myNodeAddr = -1;  // until the daemon registers this node's address
int multiNode = 1;
int clusterType = 1;
int LocalSGIdCounter = 1;
uint64_t SharedSegmentBase = 0;
int KARVAddrSpace = 0;
int ArchInfo = 0;
zeltVfsData_t* karv_mount_list = nullptr;

bool kxIsRoot()
{
  return cxiIsSuperUser();
}

bool kxIsDaemonOrRoot()
{
  int pid = cxiGetPid();
  return (DaemonPID > 0 && pid == DaemonPID) || cxiIsSuperUser();
}

Errno HoldDaemonSeg(SegMapStatus* statusP, int* wordP)
{
  cxiBlockingMutexAcquire(&SegmentLock);
  Errno rc = E_DAEMON_DEATH;
  *statusP = SegNotMapped;
  if (CanMapSharedSeg == 1 && NeedToUnmapSharedSeg != 1) {
    // The daemon's page pool, whose buffers the module queues and reads,
    // is named in the segment's header once the daemon has made it.
    if (PageAllocator* pool = segmentPagePool())
      PagePoolP = pool;
    SegmentHoldCount++;
    *statusP = SegHeld;
    rc = E_OK;
  }
  cxiBlockingMutexRelease(&SegmentLock);
  return rc;
}

void ReleaseDaemonSeg(SegMapStatus status, int word)
{
  if (status != SegHeld)
    return;
  cxiBlockingMutexAcquire(&SegmentLock);
  SegmentHoldCount--;
  cxiBlockingMutexRelease(&SegmentLock);
}

// The segment is always addressable in the module: it is mapped in the host
// at the daemon's address.
void MapDaemonSeg(SegMapStatus* statusP, int* wordP)
{
  *statusP = SegMapped;
}

void UnMapDaemonSeg(SegMapStatus status, int word) {}

void incrAllMountVersions(zeltVfsData_t* vfsP)
{
  for (uint32_t& v : vfsP->mountVersions)
    v++;
}

int getVfsByMountid(int mountId, zeltVfsData_t** vfsPP)
{
  karv_mounts_lock();
  zeltVfsData_t* v = karv_mount_list;
  while (v && v->mountId != mountId)
    v = v->next;
  karv_mounts_unlock();
  *vfsPP = v;
  return v ? 0 : E_NOENT;
}
