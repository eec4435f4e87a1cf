// The kernel build of the shared condition variables and shared/exclusive
// locks, and the daemon's condition-variable and thread-identity requests
// (codes 2, 4, 5, 10 and 101).  A condition variable sleeps in the wait
// state of its mutex, so that releasing the mutex, going to sleep and being
// signalled are serialised by one blocking mutex.
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/KernelSynch.h"
#include "logger/Assert.h"
#include "tasking/ThreadStats.h"

void ThCond::construct(NotGlobalMutexClass* mutex, int name)
{
  threadStat(tsCondCreatedK);
  init(mutex, name);
}

ThCond::ThCond(NotGlobalMutexClass* mutex, int name)
{
  construct(mutex, name);
}

ThCond::~ThCond()
{
  if (ctlMutexP && kernelWaitsDisabled())
    return;
  threadStat(tsCondDestroyedK);
  ASSERT(waitCount == 0);
  ASSERT(condvarEventWordP == nullptr);
  condvarMagic = CONDVAR_MAGIC_DEAD;
}

namespace {

// What a sleeper's wake-up code means to its waiter.
Errno wakeResult(int r)
{
  if (r == WAKE_INTERRUPTED)
    return E_INTR;
  if (r == WAKE_DAEMON_DEATH)
    return E_DAEMON_DEATH;
  if (r > 0xFFF)
    return r - WAKE_CODE_BASE;
  if (r != 0 && r != WAKE_SIGNALLED)
    logAssertFailed(0, __FILE__, __LINE__, r, 0, 0, nullptr, "unexpected wake-up code");
  return E_OK;
}

// A woken sleeper's look at the event word, under the state's blocking
// mutex.  Another sleeper may have freed the word meanwhile: only the
// current one is looked at.
void afterWake(ThCond* c, KernelSynchState* st)
{
  cxiWaitEvent_t* ev = (cxiWaitEvent_t*)c->condvarEventWordP;
  if (st->kssDisabled) {
    c->condvarEventWordP = nullptr;
  } else if (ev && !cxiWaitEventHasWaiters(ev)) {
    SynchEventWordBlock::freeEvent(st, ev);
    c->condvarEventWordP = nullptr;
  }
}

}  // namespace

// Called with the state's blocking mutex held; returns with it released.
// The wait of a request that a waker answered (CXI_WAIT_ENDS_REQUEST) had
// its after-wake step done by the waker: its caller may already have freed
// the condition variable.
Errno ThCond::internalWait(KernelSynchState* st, unsigned interruptible, void* owner)
{
  Errno rc = E_OK;
  if (st->kssDisabled) {
    rc = E_DAEMON_DEATH;
  } else {
    if (condvarEventWordP == nullptr)
      condvarEventWordP = SynchEventWordBlock::allocEvent(st, owner);
    int r = cxiWaitEventWait((cxiWaitEvent_t*)condvarEventWordP, &st->lock, interruptible);
    if (!cxiRequestAnswered())
      afterWake(this, st);
    rc = wakeResult(r);
  }
  cxiBlockingMutexRelease(&st->lock);
  return rc;
}

// The sleep itself: returns without the mutex, waitCount not yet lowered.
static Errno sleepReleasing(ThCond* c, unsigned interruptible)
{
  c->checkMagic();
  ASSERT(c->ctlMutexP->isLockedBySelf());
  threadStat(tsWaitK);
  condvarNameSleep(c->condvarName);
  c->waitCount++;
  KernelSynchState* st = c->ctlMutexP->synchState();
  cxiBlockingMutexAcquire(&st->lock);
  c->ctlMutexP->releaseLockHeld(st);
  Errno rc = c->internalWait(st, interruptible, c);
  if (!interruptible)
    ASSERT(rc != E_INTR);
  return rc;
}

static Errno kernelWait(ThCond* c, unsigned interruptible)
{
  Errno rc = sleepReleasing(c, interruptible);
  if (rc == E_DAEMON_DEATH)
    return rc;   // without the mutex, waitCount left as it is
  Errno err = c->ctlMutexP->kAcquire();
  if (err != E_OK)
    return err;
  c->waitCount--;
  ASSERT(c->waitCount >= 0);
  return rc;
}

Errno ThCond::kWait(int reasonCode, const char* reason)
{
  return kernelWait(this, 0);
}

Errno ThCond::kInterruptibleWait(int reasonCode, const char* reason)
{
  return kernelWait(this, 1);
}

// Sleepers whose wait ends a daemon thread's request are answered here,
// once the blocking mutex is released, rather than by their kernel threads
// after these wake: the daemon thread goes on one wake-up sooner.  Their
// after-wake step is done for them first, under the same mutex.  Sleepers
// of the shared overflow event may belong to other condition variables,
// whose words only they can clear, and are left to wake themselves.
void ThCond::internalSignal(unsigned all, Errno err)
{
  KernelSynchState* st = ctlMutexP->synchState();
  cxiBlockingMutexAcquire(&st->lock);
  cxiWaitEvent_t* ev = (cxiWaitEvent_t*)condvarEventWordP;
  cxiWaitElement_t* kept = nullptr;
  int code = WAKE_SIGNALLED;
  if (!st->kssDisabled && ev && cxiWaitEventHasWaiters(ev)) {
    ASSERT(waitCount > 0);
    bool overflow = ev == &SynchEventWordBlock::overflowEvent.event;
    bool wakeAll = all || overflow || err != 0;
    if (wakeAll)
      code = WAKE_CODE_BASE + err;
    if (overflow) {
      cxiWaitEventBroadcastRC(ev, code);
    } else {
      kept = cxiWaitEventWakeKeeping(ev, code, wakeAll);
      if (kept)
        afterWake(this, st);
    }
  }
  cxiBlockingMutexRelease(&st->lock);
  if (kept)
    cxiWaitAnswerAll(kept, wakeResult(code));
}

void ThCond::signal()
{
  checkMagic();
  ASSERT(ctlMutexP->isLockedBySelf());
  threadStat(tsSignalK);
  if (waitCount != 0)
    internalSignal(0, 0);
}

void ThCond::broadcast(Errno err)
{
  ASSERT(err != E_DAEMON_DEATH);
  checkMagic();
  ASSERT(ctlMutexP->isLockedBySelf());
  threadStat(tsBroadcastK);
  if (waitCount != 0)
    internalSignal(1, err);
}

int SynchEventWordBlock::getCondWaiters(int blockNumber, BaseCondvarClass** out)
{
  int n = 0;
  for (KernelSynchState& st : kernelSynchState) {
    for (SynchEventWordBlock* b = st.blockListP; b; b = b->nextP, n++) {
      if (n != blockNumber)
        continue;
      int count = 0;
      for (SynchEventWord& w : b->word)
        if (w.owner && cxiWaitEventHasWaiters(&w.event))
          out[count++] = (BaseCondvarClass*)w.owner;
      return count;
    }
  }
  return -1;
}

// ---- shared/exclusive locks, kernel side ---------------------------------

Errno ThSXLock::acquireShared()
{
  Errno rc = mutex.kAcquire();
  if (rc)
    return rc;
  while (exclusiveHolderP != nullptr) {
    rc = cond.kWait(0x4805, "waiting for shared ThSXLock");
    if (rc)
      return rc;
  }
  nShared++;
  threadStat(tsSXSharedK);
  mutex.release();
  return E_OK;
}

int ThSXLock::tryExclusive()
{
  if (mutex.kAcquire() != E_OK)
    return 0;
  int got = 0;
  if (nShared == 0 && weakExclusiveHolderP == nullptr && exclusiveHolderP == nullptr) {
    exclusiveHolderP = (Thread*)(uintptr_t)cxiGetThreadId();
    got = 1;
  }
  threadStat(tsSXTryExclK);
  mutex.release();
  return got;
}

void ThSXLock::releaseShared()
{
  if (mutex.kAcquire() != E_OK)
    return;
  ASSERT(nShared > 0);
  if (--nShared == 0)
    cond.broadcast(E_OK);
  mutex.release();
}

void ThSXLock::releaseExclusive()
{
  if (mutex.kAcquire() != E_OK)
    return;
  ASSERT(exclusiveHolderP == (Thread*)(uintptr_t)cxiGetThreadId());
  exclusiveHolderP = nullptr;
  cond.broadcast(E_OK);
  mutex.release();
}

// ---- control-device requests ---------------------------------------------

int kxWaitCondvar(unsigned long condAddr)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  return withSegmentHold([condAddr] {
    ThCond* c = (ThCond*)condAddr;
    KernelSynchState* st = c->ctlMutexP->synchState();
    cxiBlockingMutexAcquire(&st->lock);
    c->ctlMutexP->releaseLockHeld(st);
    return c->internalWait(st, 1 | CXI_WAIT_ENDS_REQUEST, c);
  });
}

int kxSignalOrBroadcastCondvar(long condAddr, long all, long err)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  return withSegmentHold([=] {
    ((ThCond*)condAddr)->internalSignal((unsigned)all, (Errno)err);
    return E_OK;
  });
}

int kxGetCondWaiters(long block, long bufferP)
{
  if (!kxIsDaemonOrRoot())
    return -1;
  BaseCondvarClass* found[EVENT_WORDS_PER_BLOCK];
  int n = -1;
  for (int i = 0; i < N_SYNCH_STATES; i++)
    cxiBlockingMutexAcquire(&kernelSynchState[i].lock);
  n = SynchEventWordBlock::getCondWaiters((int)block, found);
  for (int i = N_SYNCH_STATES - 1; i >= 0; i--)
    cxiBlockingMutexRelease(&kernelSynchState[i].lock);
  if (n > 0 && cxiCopyOut(found, (void*)bufferP, n * sizeof found[0]) != 0)
    return -1;
  return n;
}

// Kernel holders are named by their id (see kernelHolder).
int kxStackAddrToThreadID(long stackAddr, long tidP)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  int tid = (int)(((uintptr_t)stackAddr & ~LW_FLAGS) >> 2);
  return cxiCopyOut(&tid, (void*)tidP, sizeof tid);
}

int kxThreadPtrToThreadID(long, long)
{
  return 0;
}
