// The kernel build of the shared mutexes: kernel threads take them directly
// and sleep here; daemon threads sleep here through the control device
// (codes 16 and 17).  Also the wait states, their event words, and the
// switch that fails every wait when the daemon goes away (code 3).
#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/KernelSynch.h"
#include "kernext/ModuleLocks.h"
#include "kernext/ModulePhase.h"
#include "logger/Assert.h"
#include "tasking/ThreadStats.h"

KernelSynchState kernelSynchState[N_SYNCH_STATES];
SynchEventWord SynchEventWordBlock::overflowEvent;
NotGlobalMutexClass* KernelSegMutexListP;

// A kernel thread is named by the small id the host gives it, shifted past
// the two flag bits, with the kernel bit set.
uintptr_t kernelHolder()
{
  return ((uintptr_t)cxiGetThreadId() << 2) | LW_KERNEL;
}

// A signaller keeps the answers of the daemon threads it woke until the
// mutex is free, which they take first; nothing it does after the release
// may hold them (see cxiWaitAnswerAll).
void kernelMutexReleased()
{
  cxiGiveOwedAnswers();
}

KernelSynchState* BaseMutexClass::synchState() const
{
  return &kernelSynchState[((uintptr_t)this >> 5) & (N_SYNCH_STATES - 1)];
}

static SynchEventWord* wordOf(cxiWaitEvent_t* e)
{
  return (SynchEventWord*)((char*)e - __builtin_offsetof(SynchEventWord, event));
}

cxiWaitEvent_t* SynchEventWordBlock::allocEvent(KernelSynchState* st, void* owner)
{
  if (st->freeListP == nullptr) {
    SynchEventWordBlock* b = (SynchEventWordBlock*)cxiMallocPinned(sizeof(SynchEventWordBlock));
    if (b == nullptr) {
      overflowEvent.owner = owner;
      return &overflowEvent.event;
    }
    b->magic = EVENT_BLOCK_MAGIC;
    b->nextP = st->blockListP;
    st->blockListP = b;
    b->word[0].owner = nullptr;
    for (int i = EVENT_WORDS_PER_BLOCK - 1; i >= 1; i--) {
      cxiWaitEventInit(&b->word[i].event);
      b->word[i].owner = st->freeListP;
      st->freeListP = &b->word[i];
    }
    // Entry 0 is handed out below like any free word.
    b->word[0].owner = st->freeListP;
    st->freeListP = &b->word[0];
  }
  SynchEventWord* w = st->freeListP;
  st->freeListP = (SynchEventWord*)w->owner;
  threadStat(tsEventWordsAlloc);
  w->owner = owner;
  cxiWaitEventInit(&w->event);
  return &w->event;
}

void SynchEventWordBlock::freeEvent(KernelSynchState* st, cxiWaitEvent_t* e)
{
  if (e == &overflowEvent.event)
    return;
  SynchEventWord* w = wordOf(e);
  w->owner = st->freeListP;
  st->freeListP = w;
  threadStat(tsEventWordsFreed);
}

// Every sleeper of the state wakes with 307.
void SynchEventWordBlock::wakeAllWaiters(int index)
{
  for (SynchEventWordBlock* b = kernelSynchState[index].blockListP; b; b = b->nextP)
    for (SynchEventWord& w : b->word)
      if (cxiWaitEventHasWaiters(&w.event))
        cxiWaitEventBroadcastRC(&w.event, WAKE_DAEMON_DEATH);
  if (index == 0 && cxiWaitEventHasWaiters(&overflowEvent.event))
    cxiWaitEventBroadcastRC(&overflowEvent.event, WAKE_DAEMON_DEATH);
}

void SynchEventWordBlock::reInitialize(int index)
{
  KernelSynchState* st = &kernelSynchState[index];
  while (SynchEventWordBlock* b = st->blockListP) {
    st->blockListP = b->nextP;
    b->magic = EVENT_BLOCK_MAGIC_DEAD;
    cxiFreePinned(b);
  }
  st->freeListP = nullptr;
}

static void setWaitersBit(volatile uintptr_t* w, uintptr_t* oldP)
{
  uintptr_t old;
  do {
    old = lockWordRead(w);
  } while (!lockWordCas(w, old, old | LW_WAITERS));
  *oldP = old;
}

static void clearWaitersBit(volatile uintptr_t* w)
{
  uintptr_t old;
  do {
    old = lockWordRead(w);
  } while (!lockWordCas(w, old, old & ~LW_WAITERS));
}

namespace {
struct SpinTake {
  BaseMutexClass* m;
  uintptr_t owner;
};
bool spinTake(void* arg)
{
  SpinTake* t = static_cast<SpinTake*>(arg);
  return t->m->takeIfFree(t->owner);
}
}  // namespace

Errno BaseMutexClass::internalAcquire(uintptr_t newOwner)
{
  ASSERT(newOwner != 0 && (newOwner & LW_WAITERS) == 0);
  KernelSynchState* st = synchState();
  cxiBlockingMutexAcquire(&st->lock);
  Errno rc;
  for (;;) {
    if (st->kssDisabled) {
      rc = E_DAEMON_DEATH;
      break;
    }
    uintptr_t old;
    setWaitersBit(&lockWord, &old);
    bool first = (old & LW_WAITERS) == 0;
    if (lockWordCas(&lockWord, LW_WAITERS, newOwner | LW_WAITERS)) {
      if (first) {
        clearWaitersBit(&lockWord);
        ASSERT(mutexEventWordP == nullptr);
      }
      mutexNameStat(mutexName).acquires++;
      rc = E_OK;
      break;
    }
    if (first) {
      ASSERT(mutexEventWordP == nullptr);
      mutexEventWordP = SynchEventWordBlock::allocEvent(st, nullptr);
    } else {
      ASSERT(mutexEventWordP != nullptr);
    }
    mutexNameStat(mutexName).sleeps++;
    int r = cxiWaitEventWait((cxiWaitEvent_t*)mutexEventWordP, &st->lock,
                             (newOwner & LW_KERNEL) == 0);
    cxiWaitEvent_t* ev = (cxiWaitEvent_t*)mutexEventWordP;
    if (ev && !st->kssDisabled && !cxiWaitEventHasWaiters(ev)) {
      clearWaitersBit(&lockWord);
      SynchEventWordBlock::freeEvent(st, ev);
      mutexEventWordP = nullptr;
    } else if (ev == nullptr) {
      clearWaitersBit(&lockWord);
    }
    if (r == WAKE_INTERRUPTED) {
      rc = E_INTR;
      break;
    }
    if (r == WAKE_DAEMON_DEATH) {
      rc = E_DAEMON_DEATH;
      break;
    }
    if (r != 0 && r != WAKE_SIGNALLED)
      logAssertFailed(0, __FILE__, __LINE__, r, 0, 0, nullptr, "unexpected wake-up code");
    // A daemon thread takes the freed mutex itself (4: try again), so that
    // it is not held while the reply waits for that thread's processor.
    if ((newOwner & LW_KERNEL) == 0) {
      rc = E_INTR;
      break;
    }
    // The release that woke this thread left the mutex free, but a thread
    // that came meanwhile most often took it and lets it go a moment later:
    // a spin for that keeps this one from sleeping behind one more release
    // and wake-up, which cost a whole wait for a processor when every one
    // is busy.
    cxiBlockingMutexRelease(&st->lock);
    SpinTake take{this, newOwner};
    bool got = cxiSpinUntil(spinTake, &take);
    cxiBlockingMutexAcquire(&st->lock);
    if (got) {
      mutexNameStat(mutexName).acquires++;
      rc = E_OK;
      break;
    }
  }
  cxiBlockingMutexRelease(&st->lock);
  return rc;
}

Errno NotGlobalMutexClass::kAcquireSlow()
{
  if (kernelWaitsDisabled())
    return E_DAEMON_DEATH;
  checkMagic();
  ASSERT(!isLockedBySelf());
  uintptr_t newOwner = syncHolder();
  if (lockWordCas(&lockWord, 0, newOwner)) {
    threadStat(tsAcqFastK);
    mutexNameStat(mutexName).acquires++;
    return E_OK;
  }
  if (lockWordCas(&lockWord, LW_WAITERS, newOwner | LW_WAITERS)) {
    threadStat(tsAcqFastWaitingK);
    threadStat(tsAcqFastK);
    mutexNameStat(mutexName).acquires++;
    return E_OK;
  }
  // The holder is most often a daemon thread that lets the mutex go at its
  // next wait, a few microseconds on: taking it then saves this thread a
  // sleep and the holder's release a wake-up through the control device.
  SpinTake take{this, newOwner};
  if (cxiSpinUntil(spinTake, &take)) {
    threadStat(tsAcqFastK);
    mutexNameStat(mutexName).acquires++;
    return E_OK;
  }
  mutexNameStat(mutexName).misses++;
  threadStat(tsAcqGeneralK);
  Errno rc = internalAcquire(newOwner);
  ASSERT(rc != E_INTR);
  return rc;
}

void NotGlobalMutexClass::kAcquireStats(unsigned)
{
  threadStat(tsAcqFastK);
  mutexNameStat(mutexName).acquires++;
}

void BaseMutexClass::releaseLockHeld(KernelSynchState* st)
{
  uintptr_t old;
  do {
    old = lockWordRead(&lockWord);
  } while (!lockWordCas(&lockWord, old, old & LW_WAITERS));
  ASSERT((old & ~LW_WAITERS) != 0);
  if (old & LW_WAITERS)
    wakeSleeper(st);
}

// Under the state's lock, with the sleepers' bit seen set: one sleeper
// wakes to try again (all of them on the shared overflow word).
void BaseMutexClass::wakeSleeper(KernelSynchState* st)
{
  if (st->kssDisabled)
    return;
  ASSERT(mutexEventWordP != nullptr);
  cxiWaitEvent_t* ev = (cxiWaitEvent_t*)mutexEventWordP;
  if (ev == &SynchEventWordBlock::overflowEvent.event)
    cxiWaitEventBroadcast(ev);
  else
    cxiWaitEventSignal(ev);
}

// The daemon's thread freed the word before its release call (keeping the
// sleepers' bit): only a sleeper is woken here, and a holder that took the
// mutex meanwhile keeps it.
Errno BaseMutexClass::wakeAfterDaemonRelease()
{
  KernelSynchState* st = synchState();
  cxiBlockingMutexAcquire(&st->lock);
  if (lockWordRead(&lockWord) & LW_WAITERS)
    wakeSleeper(st);
  Errno rc = st->kssDisabled ? Errno(E_DAEMON_DEATH) : Errno(E_OK);
  cxiBlockingMutexRelease(&st->lock);
  return rc;
}

void BaseMutexClass::releaseSlow()
{
  checkMagic();
  ASSERT(isLockedBySelf());
  uintptr_t holder = lockWordRead(&lockWord) & ~LW_WAITERS;
  if (lockWordCas(&lockWord, holder, 0)) {
    threadStat(tsRelFastK);
    return;
  }
  threadStat(tsRelGeneralK);
  KernelSynchState* st = synchState();
  cxiBlockingMutexAcquire(&st->lock);
  releaseLockHeld(st);
  cxiBlockingMutexRelease(&st->lock);
}

void BaseMutexClass::releaseStats(unsigned, unsigned, int)
{
  threadStat(tsRelFastK);
}

int BaseMutexClass::tryAcquire()
{
  checkMagic();
  uintptr_t me = syncHolder();
  if (lockWordCas(&lockWord, 0, me) || lockWordCas(&lockWord, LW_WAITERS, me | LW_WAITERS)) {
    threadStat(tsTryOkK);
    mutexNameStat(mutexName).acquires++;
    return 1;
  }
  threadStat(tsTryFailK);
  mutexNameStat(mutexName).misses++;
  return 0;
}

void BaseMutexClass::disableMutexWaits()
{
  for (KernelSynchState& st : kernelSynchState)
    st.kssDisabled = 1;
}

void BaseMutexClass_disableMutexWaits()
{
  BaseMutexClass::disableMutexWaits();
}

// Every sleeper wakes with 307 and later waits fail at once.
void BaseMutexClass_failAllWaits(Errno)
{
  for (int i = 0; i < N_SYNCH_STATES; i++) {
    cxiBlockingMutexAcquire(&kernelSynchState[i].lock);
    kernelSynchState[i].kssDisabled = 1;
    SynchEventWordBlock::wakeAllWaiters(i);
    cxiBlockingMutexRelease(&kernelSynchState[i].lock);
  }
  abandonAllReplyWaits();
  ThreadStatsUseSegment(nullptr);
}

void ThMutex::construct(int name)
{
  threadStat(tsMutexCreatedK);
  init(name);
  NotGlobalMutexClass* head = KernelSegMutexListP;
  if (head == nullptr || head->kAcquire() != E_OK)
    return;
  nextP = head->nextP;
  prevP = head;
  head->nextP->prevP = this;
  head->nextP = this;
  head->release();
}

ThMutex::ThMutex(int name)
{
  construct(name);
}

ThMutex::~ThMutex()
{
  // A static mutex that was never initialised has nothing to undo.
  if (mutexMagic == 0)
    return;
  threadStat(tsMutexDestroyedK);
  ASSERT(lockWordRead(&lockWord) == 0);
  if (!kernelWaitsDisabled())
    ASSERT(mutexEventWordP == nullptr);
  NotGlobalMutexClass* head = KernelSegMutexListP;
  bool held = head && head->kAcquire() == E_OK;
  prevP->nextP = nextP;
  nextP->prevP = prevP;
  if (held)
    head->release();
  nextP = prevP = this;
  mutexMagic = MUTEX_MAGIC_DEAD;
}

void Thread_initModule()
{
  cxiWaitEventInit(&SynchEventWordBlock::overflowEvent.event);
  for (KernelSynchState& st : kernelSynchState) {
    cxiBlockingMutexInit(&st.lock, BMN_SYNCH_STATE);
    st.kssDisabled = 1;
    st.blockListP = nullptr;
    st.freeListP = nullptr;
  }
  addSymbol("kSynchState ", kernelSynchState);
  addSymbol("overflowEvnt", &SynchEventWordBlock::overflowEvent);
}

void Thread_termModule()
{
  for (KernelSynchState& st : kernelSynchState)
    cxiBlockingMutexTerm(&st.lock);
}

// ---- control-device requests of daemon threads ---------------------------

int kxAcquireMutex(long mutex, long newOwner)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  return withSegmentHold(
      [=] { return ((BaseMutexClass*)mutex)->internalAcquire((uintptr_t)newOwner); });
}

int kxReleaseMutex(unsigned long mutex)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  return withSegmentHold([mutex] {
    return ((BaseMutexClass*)mutex)->wakeAfterDaemonRelease();
  });
}

int kxThreadInitOrTerm(unsigned long op)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  if (op == 0) {
    ThreadStatsUseSegment((char*)SharedSegmentBase);
    for (KernelSynchState& st : kernelSynchState)
      st.kssDisabled = 0;
  } else if (op == 1) {
    BaseMutexClass_failAllWaits(E_DAEMON_DEATH);
  } else {
    for (int i = 0; i < N_SYNCH_STATES; i++) {
      cxiBlockingMutexAcquire(&kernelSynchState[i].lock);
      SynchEventWordBlock::reInitialize(i);
      cxiBlockingMutexRelease(&kernelSynchState[i].lock);
    }
  }
  return 0;
}
