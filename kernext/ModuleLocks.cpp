// The module-wide blocking mutexes with their helpers, and the swap-out
// thread "zeltSwapdKproc".
#include "kernext/ModuleLocks.h"

#include "kernext/KTrace.h"
#include "kernext/KernelNode.h"
#include "kernext/MountRecord.h"
#include "logger/Assert.h"

#include <cstring>

// Sets up and ends the module-wide mutexes together, wraps three of them in acquire and release
// helpers, and runs one thread that prunes cached OS nodes. karv_lock_init has to run before any
// helper is called, and karv_lock_term after the last one. The thread and its controller share the
// SwapdKProc descriptor: zeltSwapdInit fills it and starts Swapd, which sleeps on startStopEvent,
// and zeltSwapdSignal either wakes it to prune or stops it.
cxiBlockingMutex_t pelor_nfs_lock;
cxiBlockingMutex_t pelor_mounts_lock;
cxiBlockingMutex_t MountLinksLock;
cxiBlockingMutex_t SharedMemoryLock;
cxiBlockingMutex_t MmapLockWord;
cxiBlockingMutex_t VinfoListLock;
// A pid of 0 or less means that no thread runs, so zeltSwapdSignal returns before it touches a
// lock or event that zeltSwapdInit has not made yet.
cxiKProcData_t SwapdKProc = {-2};
int swapdPrunePasses = 0;

void karv_lock_init()
{
  cxiBlockingMutexInit(&pelor_nfs_lock, BMN_NFS);
  cxiBlockingMutexInit(&pelor_mounts_lock, BMN_MOUNTS);
  // Shares the mount list's name but is a mutex of its own: holding one does not keep out a holder
  // of the other.
  cxiBlockingMutexInit(&MountLinksLock, BMN_MOUNTS);
  cxiBlockingMutexInit(&SegmentLock, BMN_SEGMENT);
  cxiBlockingMutexInit(&MmapLockWord, BMN_MMAP);
  cxiBlockingMutexInit(&VinfoListLock, BMN_VINFO_LIST);
  cxiBlockingMutexInit(&SharedMemoryLock, BMN_SHARED_MEMORY);
}

void karv_lock_term()
{
  cxiBlockingMutexTerm(&pelor_nfs_lock);
  cxiBlockingMutexTerm(&pelor_mounts_lock);
  cxiBlockingMutexTerm(&MountLinksLock);
  cxiBlockingMutexTerm(&SegmentLock);
  cxiBlockingMutexTerm(&MmapLockWord);
  cxiBlockingMutexTerm(&VinfoListLock);
  cxiBlockingMutexTerm(&SharedMemoryLock);
}

static void lockOne(cxiBlockingMutex_t* m)
{
  KTRACE(TRACE_MUTEX, 3, TRC_LOCK_ACQUIRE, 1, m->name);
  cxiBlockingMutexAcquire(m);
  KTRACE(TRACE_MUTEX, 3, TRC_LOCK_ACQUIRED, 1, m->name);
}

static void unlockOne(cxiBlockingMutex_t* m)
{
  KTRACE(TRACE_MUTEX, 3, TRC_LOCK_RELEASE, 1, m->name);
  cxiBlockingMutexRelease(m);
}

void karv_nfs_lock() { lockOne(&pelor_nfs_lock); }
void karv_nfs_unlock() { unlockOne(&pelor_nfs_lock); }
void karv_mounts_lock() { lockOne(&pelor_mounts_lock); }
void karv_mounts_unlock() { unlockOne(&pelor_mounts_lock); }
void karv_mount_links_lock() { cxiBlockingMutexAcquire(&MountLinksLock); }
void karv_mount_links_unlock() { cxiBlockingMutexRelease(&MountLinksLock); }

// Sheds a slice of the cached OS nodes of all mounts.
static void pruneOSNodes()
{
  __atomic_add_fetch(&swapdPrunePasses, 1, __ATOMIC_RELAXED);
  zeltNode_t::pruneOSNodes();
}

int zeltSwapdInit()
{
  cxiKProcData_t* kp = &SwapdKProc;
  ASSERT(kp->pid <= 0);
  cxiBlockingMutexInit(&kp->lock, BMN_SWAPD);
  cxiWaitEventInit(&kp->startStopEvent);
  cxiWaitEventInit(&kp->kprocEvent);
  kp->startWord = 0;
  kp->terminate = 0;
  kp->pid = -2;
  kp->func = Swapd;
  kp->fdata = kp;
  std::strncpy(kp->name, "zeltSwapdKproc", sizeof kp->name);
  return cxiStartKProc(kp) < 0 ? -1 : 0;
}

void Swapd(void* descriptor)
{
  cxiKProcData_t* kp = static_cast<cxiKProcData_t*>(descriptor);
  for (;;) {
    cxiBlockingMutexAcquire(&kp->lock);
    // Tested before the wait too, so that a stop requested during a pruning pass, when the lock is
    // free, is seen before the thread sleeps again.
    if (kp->terminate)
      break;
    cxiAddOSNodeUnused();
    cxiWaitEventWait(&kp->startStopEvent, &kp->lock, 1);
    if (kp->terminate)
      break;
    cxiBlockingMutexRelease(&kp->lock);
    pruneOSNodes();
  }
  // Both breaks leave the loop with the lock held.
  cxiBlockingMutexRelease(&kp->lock);
  cxiRemoveOSNodeUnused();
  cxiBlockingMutexAcquire(&kp->lock);
  kp->pid = -2;
  cxiWaitEventSignal(&kp->kprocEvent);
  cxiBlockingMutexRelease(&kp->lock);
}

void zeltSwapdSignal(unsigned stop)
{
  cxiKProcData_t* kp = &SwapdKProc;
  if (kp->pid <= 0)
    return;
  if (stop == 0) {
    if (KTRACE_ON(TRACE_VNODE, 3))
      _STraceNB(TRC_SWAPD_SIGNAL, 1, TRACE_NOSTR, stop);
    cxiWaitEventSignal(&kp->startStopEvent);
    return;
  }
  if (KTRACE_ON(TRACE_VNODE, 3))
    _STraceNB(TRC_SWAPD_STOP, 1, TRACE_NOSTR, stop);
  cxiStopKProc(kp);
  // The exiting thread takes this lock once more to set pid to -2, so the lock is ended only after
  // the stop.
  cxiBlockingMutexTerm(&kp->lock);
}
