// The module's per-open records: their set-up and end, the list of the
// records of open instances, and the daemon's calls that make a record for
// an open instance and disconnect the records of a file system.
#include "kernext/Vinfo.h"

#include <cstring>
#include <new>

#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "logger/Assert.h"

KARVVInfo* vinfoListHeadP = nullptr;

namespace {

void freeVinfo(KARVVInfo* vinfoP)
{
  VinfoTerm(vinfoP);
  cxiFreePinned(vinfoP);
}

// Whether the open instance belongs to an open file of the file system
// (and of the snapshot, unless snapId is -1).
bool belongsTo(const OpenInstance* oiP, StripeGroup* sgP, int snapId)
{
  const OpenFile* ofP = oiP->ofP;
  return ofP != nullptr && ofP->sgP == sgP && (snapId == -1 || ofP->key.w[3] == (uint32_t)snapId);
}

void disconnect(KARVVInfo* vinfoP, bool fromInstance)
{
  vinfoP->disconnected = 1;
  if (fromInstance)
    vinfoP->oiP->vinfoP = nullptr;
  vinfoP->oiP = VINFO_DISCONNECTED_OI;
}

// The records of one file system in use leave the list, disconnected.
void cleanupOne(StripeGroup* sgP, int snapId)
{
  KARVVInfo** linkP = &vinfoListHeadP;
  while (*linkP != nullptr) {
    KARVVInfo* v = *linkP;
    if (v->viInUse && belongsTo(v->oiP, sgP, snapId)) {
      *linkP = v->vinfoNext;
      v->vinfoNext = nullptr;
      disconnect(v, true);
    } else {
      linkP = &v->vinfoNext;
    }
  }
}

// The whole list goes: records in use wait for their discard, the others
// are freed now.
void cleanupAll()
{
  KARVVInfo* v = vinfoListHeadP;
  vinfoListHeadP = nullptr;
  while (v != nullptr) {
    KARVVInfo* next = v->vinfoNext;
    v->vinfoNext = nullptr;
    if (v->viInUse)
      disconnect(v, false);
    else
      freeVinfo(v);
    v = next;
  }
}

}  // namespace

void VinfoInit(KARVVInfo* vinfoP)
{
  vinfoP->disconnected = 0;
  vinfoP->rwPageDone = 0;
  vinfoP->osWord = -1;
  vinfoP->openMountIndex = -1;
  new (&vinfoP->vinfoMutex) cxiBlockingMutex_t{};
  cxiBlockingMutexInit(&vinfoP->vinfoMutex, BMN_VINFO);
  resetPendingSync(vinfoP);
  vinfoP->nActiveSyncWriters = 0;
  vinfoP->nWaitingSyncWriters = 0;
  cxiWaitEventInit(&vinfoP->vinfoEvent);
}

void VinfoTerm(KARVVInfo* vinfoP)
{
  cxiBlockingMutexTerm(&vinfoP->vinfoMutex);
  ASSERT_TEXT(vinfoP->nActiveSyncWriters == 0, "vinfoP->nActiveSyncWriters == 0");
  ASSERT_TEXT(vinfoP->nWaitingSyncWriters == 0, "vinfoP->nWaitingSyncWriters == 0");
}

int allocVinfo(OpenInstance* oiP)
{
  KARVVInfo* v = (KARVVInfo*)cxiMallocPinned(sizeof(KARVVInfo));
  if (v == nullptr)
    return E_NOMEM;
  VinfoInit(v);
  v->viInUse = 0;
  v->viIsNFS = 0;
  v->oiP = oiP;
  oiP->vinfoP = v;
  cxiBlockingMutexAcquire(&VinfoListLock);
  v->vinfoNext = vinfoListHeadP;
  vinfoListHeadP = v;
  cxiBlockingMutexRelease(&VinfoListLock);
  return 0;
}

void VinfoDiscard(KARVVInfo* vinfoP)
{
  cxiBlockingMutexAcquire(&VinfoListLock);
  ASSERT_TEXT(vinfoP->viInUse, "vinfoP->viInUse");
  bool gone = vinfoP->disconnected != 0;
  if (!gone) {
    vinfoP->viInUse = 0;
    vinfoP->rwPageDone = 0;
  }
  cxiBlockingMutexRelease(&VinfoListLock);
  if (gone)
    freeVinfo(vinfoP);
}

int cleanupVinfos(StripeGroup* sgP, int snapId)
{
  SegMapStatus s = SegNotMapped;
  int w = 0;
  if (sgP != nullptr) {
    Errno rc = HoldDaemonSeg(&s, &w);
    if (rc)
      return rc;
  }
  cxiBlockingMutexAcquire(&VinfoListLock);
  if (sgP != nullptr)
    cleanupOne(sgP, snapId);
  else
    cleanupAll();
  cxiBlockingMutexRelease(&VinfoListLock);
  if (sgP != nullptr)
    ReleaseDaemonSeg(s, w);
  return 0;
}

int kxAllocVinfo(unsigned long oiArg)
{
  if (!kxIsRoot())
    return E_PERM;
  return withSegmentHold([&] { return allocVinfo((OpenInstance*)oiArg); });
}

int kxCleanupVinfo(long sgArg, long snapId)
{
  if (!kxIsRoot())
    return E_PERM;
  return cleanupVinfos((StripeGroup*)sgArg, (int)snapId);
}
