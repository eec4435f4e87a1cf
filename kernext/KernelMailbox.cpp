// The kernel's end of the mailboxes: taking a free mailbox, queuing it for a
// daemon handler and sleeping for the reply, the mailbox usage rights that
// bound how many kernel threads are inside the daemon, and the daemon's
// calls that switch the channel on and off.  Mailbox memory is the
// daemon's; the kernel only moves mailboxes between lists.
#include "kernext/KernelCalls.h"
#include "kernext/KernelOperation.h"
#include "kernext/ModuleLocks.h"
#include "logger/Assert.h"
#include "tasking/Mailbox.h"

#include <cstring>

void* Mailbox_eventWordArrayP = nullptr;
int mbUseThreads = 0;

namespace {

struct MBUseWaiter {
  cxiWaitEvent_t event;
  MBUseWaiter* nextP;
};
MBUseWaiter* firstMBUseWaiterP;
MBUseWaiter* lastMBUseWaiterP;

MailboxState* kernelMailboxState()
{
  if (!SharedSegmentBase)
    return nullptr;
  return *reinterpret_cast<MailboxState**>(SharedSegmentBase + SHSEG_MAILBOX_STATE_OFFSET);
}

bool channelDown(MailboxState* st) { return !st->active || daemonGone(); }

void appendUseWaiter(MBUseWaiter* w)
{
  w->nextP = nullptr;
  if (lastMBUseWaiterP)
    lastMBUseWaiterP->nextP = w;
  else
    firstMBUseWaiterP = w;
  lastMBUseWaiterP = w;
}

// Wakes the first idle handler of the class (queue mutex held).
void wakeOneHandler(MailboxState* st, int c)
{
  for (MBWaitElement* weP = st->waitingElementP[c]; weP; weP = weP->nextP)
    if (weP->waiting) {
      weP->waiting = 0;
      weP->cond.broadcast(0);
      return;
    }
}

// Queues the mailbox on its class and wakes a handler; 0 with the queue
// mutex held, else the mutex is not held.
Errno queueToDaemon(MailboxState* st, Mailbox* mbP)
{
  StaticThMutex& qm = st->queueMutex[mbP->allocType];
  Errno rc = qm.kAcquire();
  if (rc)
    return rc;
  if (channelDown(st)) {
    qm.release();
    return E_DAEMON_DEATH;
  }
  st->kernelQueue[mbP->allocType].append(mbP);
  return E_OK;
}

}  // namespace

Errno KernelMailbox::getFree(KernelOperation* kop, MailboxAllocType typeNeeded, unsigned wait,
                             KernelMailbox** mbPP)
{
  ASSERT(typeNeeded >= (int)MBKernelWorker && typeNeeded <= (int)MBKernelDmEventBox);
  *mbPP = nullptr;
  MailboxState* st = kernelMailboxState();
  if (!st || KARVSessionId == -1 || KARVSessionId == -2)
    return E_DAEMON_DEATH;
  StaticThMutex& fm = st->freeListMutex[typeNeeded];
  Errno rc = fm.kAcquire();
  if (rc)
    return rc;
  for (;;) {
    if (channelDown(st)) {
      fm.release();
      return E_DAEMON_DEATH;
    }
    if (Mailbox* mbP = st->freeList[typeNeeded].takeHead()) {
      st->allocSuccesses[typeNeeded]++;
      fm.release();
      mbP->callerContext = kop ? uint32_t(kop->context) : 0;
      *mbPP = static_cast<KernelMailbox*>(mbP);
      return E_OK;
    }
    if (!wait) {
      fm.release();
      return E_WOULDBLOCK;
    }
    st->allocFailures[typeNeeded]++;
    rc = st->freeListCond[typeNeeded].kWait(WR_KERNEL_WAIT_FOR_MAILBOX, "wait for mailbox");
    if (channelDown(st) || rc == E_DAEMON_DEATH) {
      if (rc != E_DAEMON_DEATH)
        fm.release();
      return E_DAEMON_DEATH;
    }
    if (typeNeeded == MBKernelDmEventBox && rc == E_DM_EVENTBOX_GONE) {
      fm.release();
      return rc;
    }
  }
}

void KernelMailbox::kFree()
{
  ASSERT(allocType >= (int)MBKernelWorker && allocType <= (int)MBKernelDmEventBox);
  MailboxState* st = kernelMailboxState();
  if (!st)
    return;
  StaticThMutex& fm = st->freeListMutex[allocType];
  if (fm.kAcquire() != E_OK)
    return;
  st->freeList[allocType].append(this);
  st->freeListCond[allocType].signal();
  fm.release();
}

Errno KernelMailbox::sendToDaemonWithReply()
{
  ASSERT(allocType >= (int)MBKernelWorker && allocType <= (int)MBKernelDmEventBox);
  ASSERT(cxiGetPid() != -1);
  MailboxState* st = kernelMailboxState();
  if (!st)
    return E_DAEMON_DEATH;
  Errno rc = queueToDaemon(st, this);
  if (rc)
    return rc;
  ASSERT(nextWaitingP == NULL);
  ASSERT(prevWaitingP == NULL);
  ASSERT(!(mbReplyCond.waitCount > 0));
  nextWaitingP = st->inProgressP[allocType];
  if (nextWaitingP)
    nextWaitingP->prevWaitingP = this;
  st->inProgressP[allocType] = this;
  wakeOneHandler(st, allocType);
  replyPending = 1;
  // The handler answers under the queue mutex: the first wait leaves the
  // mutex to it rather than queue for it behind the handler's release.
  rc = mbReplyCond.kWaitThenRelease(WR_KERNEL_WAIT_FOR_REPLY, "waiting for mailbox reply");
  if (rc == E_OK && __atomic_load_n(&replyPending, __ATOMIC_ACQUIRE)) {
    // Woken by a wake-up meant for another sleeper of a shared event word.
    StaticThMutex& qm = st->queueMutex[allocType];
    if ((rc = qm.kAcquire()) != E_OK)
      return rc;
    while (replyPending && rc == 0)
      rc = mbReplyCond.kWait(WR_KERNEL_WAIT_FOR_REPLY, "waiting for mailbox reply");
    if (rc != E_DAEMON_DEATH)
      qm.release();
  }
  if (replyPending == 0 && rc != E_DAEMON_DEATH)
    rc = E_OK;
  return rc;
}

Errno KernelMailbox::sendToDaemon()
{
  MailboxState* st = kernelMailboxState();
  if (!st)
    return E_DAEMON_DEATH;
  Errno rc = queueToDaemon(st, this);
  if (rc)
    return rc;
  wakeOneHandler(st, allocType);
  st->queueMutex[allocType].release();
  return E_OK;
}

int WaitMBUsageRight()
{
  for (;;) {
    MailboxState* st = kernelMailboxState();
    int limit = st ? st->nMailboxes[MBKernelWorker] : 0;
    if (mbUseThreads < limit) {
      mbUseThreads++;
      return 1;
    }
    if (!st || channelDown(st))
      return 0;
    MBUseWaiter w;
    cxiWaitEventInit(&w.event);
    appendUseWaiter(&w);
    cxiWaitEventWait(&w.event, &SegmentLock, 0);
  }
}

void ReleaseMBUsageRight()
{
  mbUseThreads--;
  if (MBUseWaiter* w = firstMBUseWaiterP) {
    firstMBUseWaiterP = w->nextP;
    if (!firstMBUseWaiterP)
      lastMBUseWaiterP = nullptr;
    cxiWaitEventSignal(&w->event);
  }
}

// Wakes every waiter for a usage right, so that they see the daemon gone.
void wakeAllMBUseWaiters()
{
  cxiBlockingMutexAcquire(&SegmentLock);
  while (MBUseWaiter* w = firstMBUseWaiterP) {
    firstMBUseWaiterP = w->nextP;
    cxiWaitEventSignal(&w->event);
  }
  lastMBUseWaiterP = nullptr;
  cxiBlockingMutexRelease(&SegmentLock);
}

int KernelOperation::waitMBUsageRight()
{
  if (usageRight)
    return 0;
  cxiBlockingMutexAcquire(&SegmentLock);
  int taken = WaitMBUsageRight();
  cxiBlockingMutexRelease(&SegmentLock);
  if (taken)
    usageRight = 1;
  return taken;
}

int KernelOperation::releaseMBUsageRight()
{
  if (!usageRight)
    return 0;
  cxiBlockingMutexAcquire(&SegmentLock);
  ReleaseMBUsageRight();
  cxiBlockingMutexRelease(&SegmentLock);
  usageRight = 0;
  return 1;
}

int kxFreeMailboxStorage(unsigned long)
{
  if (!kxIsRoot())
    return E_PERM;
  void* old = __atomic_exchange_n(&Mailbox_eventWordArrayP, nullptr, __ATOMIC_ACQ_REL);
  if (old)
    cxiFreePinned(old);
  return 0;
}

int kxAllocEventWords(long n, long addressOut)
{
  if (!kxIsRoot())
    return E_PERM;
  kxFreeMailboxStorage(0);
  if (n < 0)
    return E_INVAL;
  cxiWaitEvent_t* words = static_cast<cxiWaitEvent_t*>(cxiMallocPinned(size_t(n) * 12 + 8));
  if (!words)
    return E_NOMEM;
  // A wait event of the layer is one pointer; the daemon hands them out 12
  // bytes apart, so they are laid out at that stride.
  char* base = reinterpret_cast<char*>(words);
  for (long i = 0; i < n; i++)
    cxiWaitEventInit(reinterpret_cast<cxiWaitEvent_t*>(base + 12 * i));
  Mailbox_eventWordArrayP = words;
  uint64_t addr = reinterpret_cast<uint64_t>(words);
  return cxiCopyOut(&addr, reinterpret_cast<void*>(addressOut), sizeof addr);
}

int kxInitKernelMailboxes(unsigned long)
{
  if (!kxIsRoot())
    return E_PERM;
  return withSegmentHold([] {
    if (MailboxState* st = kernelMailboxState())
      st->active = 1;
    return E_OK;
  });
}

int kxTerminateMailboxes(unsigned long)
{
  if (!kxIsRoot())
    return E_PERM;
  Errno rc = withSegmentHold([] {
    if (MailboxState* st = kernelMailboxState())
      for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
        bool q = st->queueMutex[c].tryAcquire();
        bool f = st->freeListMutex[c].tryAcquire();
        st->inProgressP[c] = nullptr;
        if (f)
          st->freeListMutex[c].release();
        if (q)
          st->queueMutex[c].release();
      }
    return E_OK;
  });
  if (rc == E_OK)
    wakeAllMBUseWaiters();
  return rc;
}
