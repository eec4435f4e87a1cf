// The kernel's end of the mailboxes: taking a free mailbox, queuing it for a
// daemon handler and sleeping for the reply, the mailbox usage rights that
// bound how many kernel threads are inside the daemon, and the daemon's
// calls that switch the channel on and off.  Mailbox memory is the
// daemon's; the kernel only moves mailboxes between lists.
#include "kernext/KernelCalls.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelSynch.h"
#include "kernext/ModuleLocks.h"
#include "logger/Assert.h"
#include "tasking/Mailbox.h"

#include <cstring>

void* Mailbox_eventWordArrayP = nullptr;

struct MBUseWaiter {
  cxiWaitEvent_t event;
  MBUseWaiter* nextP;
};

namespace {

MBUseWaiter*& firstMBUseWaiterP = segmentHold.firstMBUseWaiterP;
MBUseWaiter*& lastMBUseWaiterP = segmentHold.lastMBUseWaiterP;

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

// Wakes the first idle handler of the class (queue mutex held): the record
// whose sleeping handler the caller must still wake, once the mutex is
// free (wakeHandlerWord), else null.
MBWaitElement* wakeOneHandler(MailboxState* st, int c)
{
  for (MBWaitElement* weP = st->waitingElementP[c]; weP; weP = weP->nextP)
    if (weP->waiting) {
      uint32_t was = __atomic_exchange_n(&weP->waiting, 0u, __ATOMIC_SEQ_CST);
      weP->cond.broadcast(0);
      return was == WORK_AWAITED_ASLEEP ? weP : nullptr;
    }
  return nullptr;
}

// Woken only after the mutex was let go, the handler finds it free.  The
// record stays in the daemon's state: a wake-up that comes late only makes
// its next sleeper look at its flag again.
void wakeHandlerWord(MBWaitElement* weP)
{
  if (weP)
    cxiWakeWord(&weP->waiting);
}

// The mailbox each kernel thread sleeps on for its reply, by kernel thread
// id: the daemon-death path finds the sleepers here without the queue
// mutex, which the dead daemon may hold.
Mailbox* replyWaiter[32768];

// Sleeps on the reply word until the handler clears it (and wakes this
// thread itself when it finds it asleep), or the daemon's death abandons
// it.  A sender registered after the death path looked finds the waits
// disabled, since that path disables them before it looks.
Errno awaitReply(Mailbox* mbP)
{
  volatile uint32_t* word = &mbP->replyPending;
  Mailbox** slotP = &replyWaiter[cxiGetThreadId()];
  __atomic_store_n(slotP, mbP, __ATOMIC_SEQ_CST);
  Errno rc = E_OK;
  for (;;) {
    uint32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (v == 0)
      break;
    if (v == REPLY_ABANDONED || kernelWaitsDisabled()) {
      rc = E_DAEMON_DEATH;
      break;
    }
    // The time limit only bounds a sleep whose wake-up went astray.
    cxiAwaitWord(word, REPLY_PENDING, REPLY_SENDER_SLEEPS, 1000);
  }
  __atomic_store_n(slotP, nullptr, __ATOMIC_RELEASE);
  return rc;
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
  MBWaitElement* handlerP = wakeOneHandler(st, allocType);
  replyPending = REPLY_PENDING;
  // The handler answers under the queue mutex, and the reply wakes this
  // thread directly: the wait needs no mutex.
  st->queueMutex[allocType].release();
  wakeHandlerWord(handlerP);
  return awaitReply(this);
}

Errno KernelMailbox::sendToDaemon()
{
  MailboxState* st = kernelMailboxState();
  if (!st)
    return E_DAEMON_DEATH;
  Errno rc = queueToDaemon(st, this);
  if (rc)
    return rc;
  MBWaitElement* handlerP = wakeOneHandler(st, allocType);
  st->queueMutex[allocType].release();
  wakeHandlerWord(handlerP);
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

// Abandons every reply wait: the daemon that owes the answers is gone.
// Called once waits are disabled.
void abandonAllReplyWaits()
{
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (Mailbox*& slot : replyWaiter) {
    Mailbox* mbP = __atomic_load_n(&slot, __ATOMIC_SEQ_CST);
    if (!mbP)
      continue;
    uint32_t v = __atomic_load_n(&mbP->replyPending, __ATOMIC_ACQUIRE);
    while (v != 0 && v != REPLY_ABANDONED &&
           !__atomic_compare_exchange_n(&mbP->replyPending, &v, REPLY_ABANDONED, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {
    }
    cxiWakeWord(&mbP->replyPending);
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
