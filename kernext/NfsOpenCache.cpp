// The NFS open cache and its watcher thread (see NfsOpenCache.h).  The list
// runs from the least recently released record at the head to the most
// recent at the tail; every change of it is made under the NFS lock, which
// is never held across the layer's close of a record.
#include "kernext/NfsOpenCache.h"

#include <cstdio>
#include <new>

#include "classes/basic/ErrnoMap.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/MountRecord.h"
#include "logger/Assert.h"
#include "platform/host/Cxi.h"
#include "platform/host/CxiNode.h"

// Keeps one counted open per OS node, found through the pointer that the node itself carries, so a
// repeated request reuses the open instead of making another. GetNFS takes a reference and
// ReleaseNFS drops it; a record at zero stays cached until the watcher's pass, a stale cleanup, a
// targeted close or the shutdown takes it off the list and hands it to CloseNFS. List, count and
// reference counts share the NFS lock. NFSWatchKprocInit must run first, because it links the list
// head to itself and GetNFS asserts a running watcher.
NFSData NFSLRUHead;
int32_t NumNFSDataObjects = 0;
int32_t MaxOpenNFSFiles = 1000;
cxiKProcData_t NFSKProc = {-2};

namespace {

constexpr int kIdleSeconds = 3;
constexpr int kPassMs = 1000, kSleepStepMs = 50;
constexpr int BMN_NFS_WATCH = 22;

void unlink(NFSData* n)
{
  n->prev->next = n->next;
  n->next->prev = n->prev;
  // Linked to itself, the record holds no pointer into the list while it is off it.
  n->next = n->prev = n;
}

void appendTail(NFSData* n)
{
  n->prev = NFSLRUHead.prev;
  n->next = &NFSLRUHead;
  NFSLRUHead.prev->next = n;
  NFSLRUHead.prev = n;
}

void pushHead(NFSData* n)
{
  n->next = NFSLRUHead.next;
  n->prev = &NFSLRUHead;
  NFSLRUHead.next->prev = n;
  NFSLRUHead.next = n;
}

bool listEmpty() { return NFSLRUHead.next == &NFSLRUHead; }

void initRecordVinfo(KARVVInfo* vi)
{
  VinfoInit(vi);
  vi->viInUse = 1;
  vi->viIsNFS = 1;
  vi->oiP = nullptr;
  vi->vinfoNext = nullptr;
}

// Released at or before the cut-off (seconds first, then the fraction).
bool idleSince(const NFSData* n, uint32_t cutSec, uint32_t cutNsec)
{
  return n->lastUseTime[0] < cutSec ||
         (n->lastUseTime[0] == cutSec && n->lastUseTime[1] <= cutNsec);
}

// The watcher sleeps a pass's time unless it is asked to stop meanwhile.
bool sleepPass()
{
  // Twenty naps of 50 ms, so a stop request is noticed after about one nap rather than a full
  // second.
  for (int slept = 0; slept < kPassMs; slept += kSleepStepMs) {
    if (__atomic_load_n(&NFSKProc.terminate, __ATOMIC_ACQUIRE))
      return false;
    cxiSleep(kSleepStepMs);
  }
  return !__atomic_load_n(&NFSKProc.terminate, __ATOMIC_ACQUIRE);
}

void signalPassDone()
{
  cxiBlockingMutexAcquire(&NFSKProc.lock);
  cxiWaitEventBroadcast(&NFSKProc.startStopEvent);
  cxiBlockingMutexRelease(&NFSKProc.lock);
}

void nfsWatchKproc(void*)
{
  while (sleepPass()) {
    uint32_t sec = 0, nsec = 0;
    cxiGetTOD(&sec, &nsec);
    nfsWatchPass(sec, nsec);
    signalPassDone();
  }
  // Waiters for a pass are woken here too, since no further pass will come. The pid changes under
  // the same lock that NFSWatchKprocWait holds when it checks it.
  cxiBlockingMutexAcquire(&NFSKProc.lock);
  cxiWaitEventBroadcast(&NFSKProc.startStopEvent);
  NFSKProc.pid = -2;
  cxiWaitEventBroadcast(&NFSKProc.kprocEvent);
  cxiBlockingMutexRelease(&NFSKProc.lock);
}

}  // namespace

Errno GetNFS(void* osNodeP, KARVVInfo** vinfoPP, int* accessP)
{
  ASSERT_TEXT(NFSKProc.pid > 0, "((&NFSKProc)->pid > 0)");
  ASSERT_TEXT(osNodeP != nullptr, "vP != __null");
  *vinfoPP = nullptr;
  karv_nfs_lock();
  auto* n = static_cast<NFSData*>(cxiGetNfsP(osNodeP));
  if (n != nullptr) {
    n->refCount++;
    // Access only accumulates over the record's life: a read (1) followed by a write (2) leaves 3,
    // and the caller gets that union back.
    n->accessFlags |= uint32_t(*accessP) & 3;
  } else {
    // The lock stays held from the lookup to cxiSetNfsP, so two requests for one node cannot both
    // create a record.
    void* mem = cxiMallocPinned(sizeof(NFSData));
    if (mem == nullptr) {
      karv_nfs_unlock();
      return E_NOMEM;
    }
    n = new (mem) NFSData{};
    initRecordVinfo(&n->vinfo);
    n->osNodeP = osNodeP;
    n->refCount = 1;
    n->accessFlags = uint32_t(*accessP);
    appendTail(n);
    NumNFSDataObjects++;
    (void)cxiOpenNFS(osNodeP);
    cxiSetNfsP(osNodeP, n);
  }
  *vinfoPP = &n->vinfo;
  *accessP = int(n->accessFlags);
  karv_nfs_unlock();
  return E_OK;
}

Errno ReleaseNFS(void* osNodeP)
{
  karv_nfs_lock();
  NFSData* n = osNodeP != nullptr ? static_cast<NFSData*>(cxiGetNfsP(osNodeP)) : nullptr;
  if (n == nullptr) {
    karv_nfs_unlock();
    return osNodeP == nullptr ? E_INVAL : E_NOENT;
  }
  n->refCount--;
  ASSERT_TEXT(n->refCount >= 0, "nfsP->refCount >= 0");
  if (n->refCount == 0) {
    // Moving the record to the tail with a fresh time keeps the idle records in release order,
    // which lets nfsWatchPass stop at the first one too young.
    unlink(n);
    cxiGetTOD(&n->lastUseTime[0], &n->lastUseTime[1]);
    appendTail(n);
  }
  karv_nfs_unlock();
  return E_OK;
}

void CloseNFS(NFSData* n)
{
  // Detached before the lock is dropped: a GetNFS running during the close then finds no record
  // and makes a new one, rather than taking a reference on memory about to be freed. The lock is
  // held again on return, but the list may have changed, so callers must not rely on neighbours
  // remembered from before.
  cxiSetNfsP(n->osNodeP, nullptr);
  KARVVInfo* vi = n->vinfo.oiP != nullptr ? &n->vinfo : nullptr;
  karv_nfs_unlock();
  (void)cxiCloseNFS(n->osNodeP, vi);
  VinfoTerm(&n->vinfo);
  n->~NFSData();
  cxiFreePinned(n);
  karv_nfs_lock();
}

void nfsWatchPass(uint32_t nowSec, uint32_t nowNsec)
{
  uint32_t cutSec = nowSec - kIdleSeconds, cutNsec = nowNsec;
  karv_nfs_lock();
  // The count bounds the pass, because records in use go back to the tail and would otherwise come
  // round for ever. The empty test is still needed, as others can remove records while CloseNFS
  // has the lock dropped.
  int n = NumNFSDataObjects;
  for (int i = 0; i < n && !listEmpty(); i++) {
    NFSData* r = NFSLRUHead.next;
    unlink(r);
    if (r->refCount > 0) {
      appendTail(r);
      continue;
    }
    ASSERT_TEXT(r->refCount == 0, "nfsP->refCount == 0");
    // At 100 s and 500 ns the cut-off is 97 s and 500 ns: a release at exactly that time is
    // closed, one at 501 ns is kept. With 1001 records the oldest idle one goes whatever its age,
    // and at 1000 only age counts.
    if (NumNFSDataObjects > MaxOpenNFSFiles || idleSince(r, cutSec, cutNsec)) {
      NumNFSDataObjects--;
      CloseNFS(r);
      continue;
    }
    pushHead(r);
    break;
  }
  karv_nfs_unlock();
}

void kxFindCloseNFS1(OpenInstance* oiP)
{
  karv_nfs_lock();
  for (NFSData* r = NFSLRUHead.next; r != &NFSLRUHead; r = r->next) {
    if (r->vinfo.oiP != oiP)
      continue;
    if (r->refCount == 0) {
      unlink(r);
      NumNFSDataObjects--;
      CloseNFS(r);
    }
    // Leaving the loop is required after a close, since r is freed. A matching record still in use
    // is left alone.
    break;
  }
  karv_nfs_unlock();
}

int kxFindCloseNFS(long oi)
{
  if (!cxiIsSuperUser()) {
    cxiSetErrno(E_PERM);
    return -1;
  }
  kxFindCloseNFS1(reinterpret_cast<OpenInstance*>(oi));
  return 0;
}

int cleanupStaleNFS()
{
  karv_nfs_lock();
  int n = NumNFSDataObjects;
  for (int i = 0; i < n && !listEmpty(); i++) {
    NFSData* r = NFSLRUHead.next;
    // Taking from the head and appending to the tail visits the records without keeping a next
    // pointer across CloseNFS, which drops the lock.
    unlink(r);
    bool stale = false;
    if (r->refCount == 0 && r->vinfo.oiP != nullptr) {
      auto* vfs = static_cast<zeltVfsData_t*>(cxiGetPvP(r->osNodeP));
      int index = r->vinfo.openMountIndex;
      ASSERT_TEXT(index >= 0 && index < 32, "(index >= 0) && (index < (31 + 1))");
      // An open made at mount version 4 is stale once kxInvalidateSnapshot has moved that index's
      // counter to 5.
      stale = vfs == nullptr || vfs->mountVersions[index] != r->vinfo.openMountVersion;
    }
    if (stale) {
      NumNFSDataObjects--;
      CloseNFS(r);
    } else {
      appendTail(r);
    }
  }
  karv_nfs_unlock();
  return 0;
}

int kxCleanupStaleNFS(unsigned long)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  return cleanupStaleNFS();
}

void CloseNFSnow(void* osNodeP)
{
  karv_nfs_lock();
  auto* r = static_cast<NFSData*>(cxiGetNfsP(osNodeP));
  if (r != nullptr) {
    // The node is being removed, so no request may still hold its open.
    ASSERT_TEXT(r->refCount == 0, "nfsP->refCount == 0");
    unlink(r);
    NumNFSDataObjects--;
    CloseNFS(r);
  }
  karv_nfs_unlock();
}

Errno NFSWatchKprocInit()
{
  ASSERT_TEXT(!(NFSKProc.pid > 0), "!((&NFSKProc)->pid > 0)");
  // An empty list is the head pointing at itself; this must be set before the thread starts and
  // walks it.
  NFSLRUHead.next = NFSLRUHead.prev = &NFSLRUHead;
  NFSLRUHead.lastUseTime[0] = NFSLRUHead.lastUseTime[1] = 0;
  NFSLRUHead.osNodeP = nullptr;
  NFSLRUHead.accessFlags = 0;
  NFSLRUHead.refCount = -1;
  initRecordVinfo(&NFSLRUHead.vinfo);
  NumNFSDataObjects = 0;
  cxiBlockingMutexInit(&NFSKProc.lock, BMN_NFS_WATCH);
  cxiWaitEventInit(&NFSKProc.startStopEvent);
  cxiWaitEventInit(&NFSKProc.kprocEvent);
  NFSKProc.startWord = 0;
  NFSKProc.terminate = 0;
  NFSKProc.pid = -2;
  NFSKProc.fdata = &NFSKProc;
  NFSKProc.func = nfsWatchKproc;
  std::snprintf(NFSKProc.name, sizeof NFSKProc.name, "nfsWatchKproc");
  return cxiStartKProc(&NFSKProc) < 0 ? Errno(-1) : E_OK;
}

void NFSWatchKprocTerm()
{
  if (!(NFSKProc.pid > 0))
    return;
  // The watcher has to be gone before its mutex is destroyed, as it takes that mutex after each
  // pass.
  cxiStopKProc(&NFSKProc);
  cxiBlockingMutexTerm(&NFSKProc.lock);
  // Opens released less than a pass ago are closed here rather than left
  // to end the node with an assertion.
  karv_nfs_lock();
  while (!listEmpty()) {
    NFSData* r = NFSLRUHead.next;
    unlink(r);
    NumNFSDataObjects--;
    CloseNFS(r);
  }
  karv_nfs_unlock();
  ASSERT_TEXT(NumNFSDataObjects == 0, "NumNFSDataObjects == 0");
  VinfoTerm(&NFSLRUHead.vinfo);
}

void NFSWatchKprocWait()
{
  if (NFSKProc.pid <= 0)
    return;
  cxiBlockingMutexAcquire(&NFSKProc.lock);
  // Checked again under the lock: a watcher that has just ended made its last broadcast already,
  // and a wait begun now would not be woken by it.
  if (NFSKProc.pid > 0)
    cxiWaitEventWait(&NFSKProc.startStopEvent, &NFSKProc.lock, 0);
  cxiBlockingMutexRelease(&NFSKProc.lock);
}

int kxGetNFSWatchPid() { return NFSKProc.pid; }

int zeltGetNFS(void* osNodeP, KARVVInfo** vinfoPP, int* accessP)
{
  return GetNFS(osNodeP, vinfoPP, accessP);
}

int zeltReleaseNFS(void* osNodeP)
{
  return ReleaseNFS(osNodeP);
}
