// Kernel operations and their holds: the segment with the mounted file
// system, the quiesce gate, the page budget and its first-come waiters.
// Every counter here is guarded by SegmentLock.
#include "kernext/KernelOperation.h"

#include "classes/basic/CpuStripes.h"
#include "kernext/KernelCalls.h"
#include "kernext/ModuleLocks.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/ThMutex.h"

// Brackets a kernel call between kBegin, or another hold call, and the destructor of
// KernelOperation. A hold with a file system counts itself in segmentHold and in the StripeGroup's
// vfsUsers, sleeps while that file system is quiesced, and then may take a usage right and declare
// pages; the release returns what was taken and wakes the threads waiting for it. A quiesce closes
// the gate to new users and waits until the remaining ones are asleep in it. Helpers that take
// SegmentLock themselves are called with it dropped, so state read earlier may change across them.
constinit SegmentHoldState segmentHold;

// Lives on the stack of the thread asleep in waitForSimplePageDecl, so a waker may touch it only
// while it holds SegmentLock.
struct PudWaiter {
  int n;
  cxiWaitEvent_t event;
  PudWaiter* nextP;
};

namespace {

PudWaiter*& firstPudWaiterP = segmentHold.firstPudWaiterP;
PudWaiter*& lastPudWaiterP = segmentHold.lastPudWaiterP;
cxiWaitEvent_t quiesceSGThreadsCond;
cxiWaitEvent_t quiesceSGCommandCond;

constexpr int MOUNT_STATE_BITS = 0x78;   // bits 3-6

bool segmentUsable() { return CanMapSharedSeg == 1 && NeedToUnmapSharedSeg != 1; }

// Pages of one operation (SegmentLock held).
void declarePages(int n)
{
  // A newcomer also queues while others wait, even if its pages would fit, or a stream of small
  // requests could starve a large one. With 1000 pages available, 700 declared and an empty queue,
  // n = 300 is granted and n = 301 waits.
  if (!firstPudWaiterP && nPagesDeclared + n <= nPagesAvailable)
    nPagesDeclared += n;
  else
    waitForSimplePageDecl(n);
}

// The release takes SegmentLock itself, so the caller's lock is dropped around it and taken again
// for the caller to release.
void undoHold(SegMapStatus* statusP, StripeGroup* sg, unsigned newVfsUse)
{
  cxiBlockingMutexRelease(&SegmentLock);
  ReleaseDaemonSegAndSG(SegHeld, 0, sg, newVfsUse, 0, 0);
  cxiBlockingMutexAcquire(&SegmentLock);
  *statusP = SegNotMapped;
}

// Steps 1-4 of a hold with a file system (SegmentLock held).
Errno pinSG(SegMapStatus* statusP, zeltVfsData_t* vfs, StripeGroup** sgP,
            unsigned* newVfsUseIncrementedP)
{
  if (!segmentUsable()) {
    *statusP = SegNotMapped;
    return E_DAEMON_DEATH;
  }
  SegmentHoldCount++;
  *statusP = SegHeld;
  ASSERT(vfs != __null);
  StripeGroup* sg = static_cast<StripeGroup*>(vfs->sgPtr);
  if (!sg) {
    cxiBlockingMutexRelease(&SegmentLock);
    ReleaseDaemonSeg(SegHeld, 0);
    cxiBlockingMutexAcquire(&SegmentLock);
    *statusP = SegNotMapped;
    return E_NOT_MOUNTED;
  }
  sg->vfsUsers++;
  // During a transition newcomers are counted a second time, so that leaveSG can tell when only
  // they remain.
  if (sg->transitionToNewVfsUsers) {
    ASSERT(newVfsUseIncrementedP != __null);
    sg->newVfsUsers++;
    *newVfsUseIncrementedP = 1;
  }
  *sgP = sg;
  return E_OK;
}

// Step 5: wait while the file system is quiesced (SegmentLock held).
Errno waitForQuiesce(SegMapStatus* statusP, StripeGroup* sg, unsigned newVfsUse)
{
  // Tested again after a wake, because another quiesce may have begun before this thread got the
  // lock back.
  while (sg->quiesceAllOps) {
    if (daemonGone()) {
      undoHold(statusP, sg, newVfsUse);
      return E_DAEMON_DEATH;
    }
    // quiesceUsers is raised only for the sleep. On the failure paths it drops first and vfsUsers
    // later, so this user holds the quiesce up until leaveSG has taken it out.
    sg->quiesceUsers++;
    int rc = cxiWaitEventWait(&quiesceSGThreadsCond, &SegmentLock, 1);
    sg->quiesceUsers--;
    if (rc == WAKE_INTERRUPTED) {
      undoHold(statusP, sg, newVfsUse);
      return E_INTR;
    }
    ASSERT(rc == (1));
  }
  return E_OK;
}

// Every kernel operation takes SegmentLock twice and writes these lines
// under it, after another CPU wrote them last: asked for before the lock
// is taken, they arrive together instead of one after the other while the
// lock is held.
void warmHold(const StripeGroup* sg)
{
  prefetchLinesForWrite(&segmentHold, sizeof segmentHold);
  if (sg != nullptr)
    prefetchLinesForWrite(&sg->vfsUsers, sizeof sg->vfsUsers);
}

}  // namespace

Errno HoldDaemonSegAndSG(SegMapStatus* statusP, int* wordP, zeltVfsData_t* vfs, StripeGroup** sgPP,
                         unsigned* newVfsUseIncrementedP, int* nPagesDeclaredP,
                         unsigned* usageRightP)
{
  // Read without the lock, which is enough for a prefetch hint; pinSG reads sgPtr again under it.
  warmHold(static_cast<const StripeGroup*>(vfs ? vfs->sgPtr : nullptr));
  cxiBlockingMutexAcquire(&SegmentLock);
  StripeGroup* sg = nullptr;
  unsigned dummy = 0;
  Errno rc = pinSG(statusP, vfs, &sg, newVfsUseIncrementedP ? newVfsUseIncrementedP : &dummy);
  if (rc == E_OK)
    rc = waitForQuiesce(statusP, sg, newVfsUseIncrementedP ? *newVfsUseIncrementedP : 0);
  if (rc != E_OK) {
    cxiBlockingMutexRelease(&SegmentLock);
    return rc;
  }
  // A nonzero value means the caller already has a right. If the daemon is gone the flag stays 0,
  // and the release then skips the right.
  if (usageRightP && !*usageRightP && WaitMBUsageRight())
    *usageRightP = 1;
  if (nPagesDeclaredP) {
    ASSERT(*nPagesDeclaredP == 0);
    declarePages(vfs->pagesPerOperation);
    *nPagesDeclaredP = vfs->pagesPerOperation;
  }
  ASSERT(sgPP != __null);
  *sgPP = sg;
  cxiBlockingMutexRelease(&SegmentLock);
  return E_OK;
}

// Skips the quiesce gate, so it may pin a file system that is being quiesced; that user counts in
// vfsUsers but not in quiesceUsers, and the quiesce waits for its release. newVfsUseIncrementedP
// must not be null while a transition runs.
Errno HoldDaemonSegAndSGNonBlock(SegMapStatus* statusP, int* wordP, zeltVfsData_t* vfs,
                                 StripeGroup** sgPP, unsigned* newVfsUseIncrementedP)
{
  cxiBlockingMutexAcquire(&SegmentLock);
  StripeGroup* sg = nullptr;
  Errno rc = pinSG(statusP, vfs, &sg, newVfsUseIncrementedP);
  if (rc == E_OK) {
    ASSERT(sgPP != __null);
    *sgPP = sg;
  }
  cxiBlockingMutexRelease(&SegmentLock);
  return rc;
}

// The transition ends when every earlier user has left (SegmentLock held,
// released around the transition mutex, which is never taken under it).
static void leaveSG(StripeGroup* sg, unsigned newVfsUse)
{
  sg->vfsUsers--;
  if (newVfsUse)
    sg->newVfsUsers--;
  // Equal counts mean that the remaining users all came after the transition began: with 5 users
  // of whom 3 are new, the second old one to leave makes it 3 == 3. Clearing the flag before the
  // lock is dropped keeps another leaver from ending the same transition again.
  if (sg->transitionToNewVfsUsers && sg->newVfsUsers == sg->vfsUsers) {
    sg->transitionToNewVfsUsers = 0;
    cxiBlockingMutexRelease(&SegmentLock);
    if (sg->transitionMutex.kAcquire() == E_OK) {
      ThCond* condP = static_cast<ThCond*>(&sg->transitionCond);
      if (condP->waitCount > 0)
        condP->broadcast(0);
      sg->transitionMutex.release();
    }
    cxiBlockingMutexAcquire(&SegmentLock);
  }
  if (sg->quiesceAllOps && sg->vfsUsers == sg->quiesceUsers)
    cxiWaitEventBroadcast(&quiesceSGCommandCond);
}

void ReleaseDaemonSegAndSG(SegMapStatus status, int word, StripeGroup* sg,
                           unsigned newVfsUseIncremented, int nPages, unsigned usageRight)
{
  if (status == SegNotMapped || (status == SegMapped && !sg))
    return;
  warmHold(sg);
  cxiBlockingMutexAcquire(&SegmentLock);
  if (nPages > 0) {
    nPagesDeclared -= nPages;
    if (firstPudWaiterP)
      wakeupSimplePageDeclWaiters();
  }
  if (sg)
    leaveSG(sg, newVfsUseIncremented);
  if (usageRight)
    ReleaseMBUsageRight();
  SegmentHoldCount--;
  cxiBlockingMutexRelease(&SegmentLock);
}

void waitForSimplePageDecl(int n)
{
  // Queued, such a request would sleep for good and block those behind it. It may push
  // nPagesDeclared over the budget, and requests that could fit then wait until its pages are
  // returned.
  if (nPagesAvailable < n) {
    // It can never fit: granted at once.
    nPagesDeclared += n;
    return;
  }
  PudWaiter w{n, {}, nullptr};
  cxiWaitEventInit(&w.event);
  if (lastPudWaiterP)
    lastPudWaiterP->nextP = &w;
  else
    firstPudWaiterP = &w;
  lastPudWaiterP = &w;
  // The waker unlinks w and adds its pages before the signal, so nothing is counted after the
  // wait.
  cxiWaitEventWait(&w.event, &SegmentLock, 0);
}

void wakeupSimplePageDeclWaiters()
{
  while (firstPudWaiterP && nPagesDeclared + firstPudWaiterP->n <= nPagesAvailable) {
    PudWaiter* w = firstPudWaiterP;
    firstPudWaiterP = w->nextP;
    if (!firstPudWaiterP)
      lastPudWaiterP = nullptr;
    nPagesDeclared += w->n;
    cxiWaitEventSignal(&w->event);
  }
}

void ReclaimIfNeeded(int, unsigned) {}

KernelOperation::~KernelOperation()
{
  if (segStatus == SegNotMapped)
    return;
  // held tells a counted hold from the plain mapping of mapDaemonSeg, which is undone by an unmap.
  if (held)
    ReleaseDaemonSegAndSG(segStatus, segHandle, sgP, newVfsUseIncremented, nPages, usageRight);
  else
    UnMapDaemonSeg(segStatus, segHandle);
}

Errno KernelOperation::kBegin(zeltVfsData_t* vfs, int checks, PudDeclType type, cxiContext_t ctx)
{
  context = ctx;
  if (!vfs && checks)
    return E_NOT_MOUNTED;
  if (vfs) {
    // The state bits are compared as a whole, so a mount with another of them set besides
    // VFS_MOUNTED is refused too.
    if ((checks & KOP_MUST_BE_MOUNTED) && (vfs->vfsFlags & MOUNT_STATE_BITS) != VFS_MOUNTED)
      return E_NOT_MOUNTED;
    if ((checks & KOP_CHANGES_FS) && (vfs->vfsFlags & VFS_READONLY))
      return E_ROFS;
  }
  // A repeated begin takes no second user, pages or usage right, though the mount checks above run
  // again.
  if (segStatus != SegNotMapped)
    return E_OK;
  Errno rc = vfs ? HoldDaemonSegAndSG(&segStatus, &segHandle, vfs, &sgP, &newVfsUseIncremented,
                                      type == 1 ? &nPages : nullptr, &usageRight)
                 : HoldDaemonSeg(&segStatus, &segHandle);
  if (rc)
    return rc;
  held = 1;
  return E_OK;
}

Errno KernelOperation::holdDaemonSeg(zeltVfsData_t* vfs, unsigned blocking)
{
  if (segStatus != SegNotMapped)
    return E_OK;
  Errno rc;
  if (!vfs)
    rc = HoldDaemonSeg(&segStatus, &segHandle);
  else if (blocking)
    rc = HoldDaemonSegAndSG(&segStatus, &segHandle, vfs, &sgP, &newVfsUseIncremented, nullptr,
                            &usageRight);
  else
    rc = HoldDaemonSegAndSGNonBlock(&segStatus, &segHandle, vfs, &sgP, &newVfsUseIncremented);
  held = 1;
  return rc;
}

void KernelOperation::mapDaemonSeg()
{
  if (segStatus != SegNotMapped)
    return;
  MapDaemonSeg(&segStatus, &segHandle);
  held = 0;
}

void KernelOperation::releaseSG()
{
  if (!sgP)
    return;
  cxiBlockingMutexAcquire(&SegmentLock);
  sgP->vfsUsers--;
  cxiBlockingMutexRelease(&SegmentLock);
  sgP = nullptr;
}

Errno KernelOperation::declarePageUsage(zeltVfsData_t* vfs, PudDeclType type)
{
  ASSERT(segStatus != SegNotMapped);
  ASSERT(nPages == 0);
  if (type != 1)
    return E_OK;
  cxiBlockingMutexAcquire(&SegmentLock);
  nPages = vfs->pagesPerOperation;
  declarePages(nPages);
  cxiBlockingMutexRelease(&SegmentLock);
  return E_OK;
}

void KernelOperation::resetPageUsage()
{
  if (nPages <= 0)
    return;
  cxiBlockingMutexAcquire(&SegmentLock);
  nPagesDeclared -= nPages;
  if (firstPudWaiterP)
    wakeupSimplePageDeclWaiters();
  cxiBlockingMutexRelease(&SegmentLock);
  // Zero tells the destructor that no pages are left to return, and lets declarePageUsage run
  // again.
  nPages = 0;
}

int kxSetNPagesAvailable(unsigned long n)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  cxiBlockingMutexAcquire(&SegmentLock);
  nPagesAvailable = unsigned(n) < unsigned(MIN_PAGES_AVAILABLE) ? MIN_PAGES_AVAILABLE : int(n);
  wakeupSimplePageDeclWaiters();
  cxiBlockingMutexRelease(&SegmentLock);
  return 0;
}

int kxQuiesceOperations(long sgAddr)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  StripeGroup* sg = reinterpret_cast<StripeGroup*>(sgAddr);
  return withSegmentHold([sg] {
    cxiBlockingMutexAcquire(&SegmentLock);
    // Set before the wait, so that new users stop at the gate. With 3 users of whom 1 sleeps
    // there, the wait ends when the other 2 have left.
    sg->quiesceAllOps = 1;
    while (sg->vfsUsers != sg->quiesceUsers)
      cxiWaitEventWait(&quiesceSGCommandCond, &SegmentLock, 0);
    cxiBlockingMutexRelease(&SegmentLock);
    return E_OK;
  });
}

int kxResumeOperations(long sgAddr)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  StripeGroup* sg = reinterpret_cast<StripeGroup*>(sgAddr);
  return withSegmentHold([sg] {
    cxiBlockingMutexAcquire(&SegmentLock);
    sg->quiesceAllOps = 0;
    cxiWaitEventBroadcast(&quiesceSGThreadsCond);
    cxiBlockingMutexRelease(&SegmentLock);
    return E_OK;
  });
}

void kxQuiesceInit()
{
  cxiWaitEventInit(&quiesceSGThreadsCond);
  cxiWaitEventInit(&quiesceSGCommandCond);
}

void kxQuiesceCleanup()
{
  cxiBlockingMutexAcquire(&SegmentLock);
  // Woken threads leave with E_DAEMON_DEATH only if daemonGone() is true by now; otherwise they
  // sleep again while their file system stays quiesced.
  cxiWaitEventBroadcast(&quiesceSGThreadsCond);
  cxiBlockingMutexRelease(&SegmentLock);
}
