// The module's record-lock sleepers, their queues and the revoke lock, and
// the control-device calls through which the daemon tests, places and waits
// for local locks on behalf of other nodes and posts waiting requests.
#include "kernext/RecLocks.h"

#include <cstring>

#include "kernext/FileRequests.h"
#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "logger/Assert.h"

namespace {

// Parks blocked lock requests as sleepers on two linked lists, wakes them or hands them back when
// the blocker goes, and shares one revoke lock between kernel threads and the daemon. Kernel
// operations enqueue, wait and dequeue through waitForFlock; sendFlock posts a sleeper by address
// and sequence number, as Retry does for local ones. Copies of daemon records enter through
// kxWaitForFlock. RecLockSleepLock guards the queue links and is taken before a sleeper's own
// mutex; rlMutex guards the rl variables. RecLocModuleInit must run first, and RecLocModuleReset
// with a nonzero state opens the daemon's lock calls.
RecLockSleeper* kxRecLockAcquires = nullptr;
RecLockSleeper* kxRecLockSleepers = nullptr;
cxiBlockingMutex_t RecLockSleepLock;
// Extra holds of RecLockSleepLock by the thread that already has it. When Retry calls sendFlock
// this goes from 0 to 1 and back to 0, and Retry's own release then frees the mutex.
int RecLockSleepCount = 0;
// Starts at 1 because a sequence number of 0 marks a sleeper whose sleep is over.
int32_t kxRecLockSequence = 1;

cxiBlockingMutex_t rlMutex;
cxiWaitEvent_t rlEventWord;
bool rlLockHeld = false, rlHeldByDaemon = false, rlWaiters = false;
bool rlDaemonLocksDisabled = true;
// With rlDaemonPID and rlOwner, describes the lock kxCommonReclock placed for the daemon, so that
// RecLocModuleReset can remove it when the channel closes.
void* rlGnodeP = nullptr;
int rlDaemonPID = -1;
uint32_t rlOwner = 0;

// Returns a reference so that Enque and Deque can replace the head in place. A value other than
// rlqAcquire picks the sleep queue.
RecLockSleeper*& headOf(int queue)
{
  return queue == rlqAcquire ? kxRecLockAcquires : kxRecLockSleepers;
}

void sleepLockAcquire()
{
  if (cxiBlockingMutexHeldByCaller(&RecLockSleepLock))
    RecLockSleepCount++;
  else
    cxiBlockingMutexAcquire(&RecLockSleepLock);
}

void sleepLockRelease()
{
  if (RecLockSleepCount > 0)
    RecLockSleepCount--;
  else
    cxiBlockingMutexRelease(&RecLockSleepLock);
}

// Pushes the sleeper at the front. It must not be on a queue already, because its links are
// overwritten.
void Enque(int queue, RecLockSleeper* s, void* waitingRecord)
{
  s->prev = nullptr;
  s->filockp = waitingRecord;
  s->queue = queue;
  sleepLockAcquire();
  RecLockSleeper*& head = headOf(queue);
  s->next = head;
  if (head) head->prev = s;
  head = s;
  s->state |= queue == rlqSleep ? rlsSleep : rlsAcquire;
  // The caller field must be set before this point, as it decides between a kernel operation and a
  // daemon copy. A freshly initialised sleeper enqueued with opEnqueTokenVfs ends with 0x01 + 0x80
  // + 0x08 + 0x20 = 0xA9.
  s->state |= (s->caller == s ? rlsVnodeOp : rlsRevokeOp) | rlsQueued;
  sleepLockRelease();
}

// Leaves caller and filockp alone, so Retry and kxRecLockReset can still use them afterwards.
// Those two pass lockHeld as true because they hold the queue lock for their whole walk.
void Deque(int queue, RecLockSleeper* s, bool lockHeld)
{
  if (!lockHeld) sleepLockAcquire();
  RecLockSleeper*& head = headOf(queue);
  if (s->prev) {
    s->prev->next = s->next;
  } else {
    // A sleeper without a predecessor must be the head of the queue named, which catches a wrong
    // queue argument.
    ASSERT(head == s);
    head = s->next;
  }
  if (s->next) s->next->prev = s->prev;
  if (!lockHeld) sleepLockRelease();
  s->next = s->prev = nullptr;
  s->queue = rlqNone;
  s->state = rlsNew;
}

int Wait(RecLockSleeper* s)
{
  int rc = 0;
  cxiBlockingMutexAcquire(&s->mutex);
  // Set under the mutex before the posted bit is tested, so a post either is seen here or finds
  // the waiting bit and broadcasts.
  s->state |= rlsWaiting;
  if (!(s->state & rlsPosted)) rc = cxiWaitEventWait(&s->event, &s->mutex, 1);
  // A GetLock request caught by recovery ends with E_INTR even if it was posted.
  if ((s->state & rlsGetLock) && (s->state & rlsRecovering)) rc = E_INTR;
  // After a signal the number is still set; clearing it makes a late post miss this sleep.
  s->seq = 0;
  cxiWaitEventInit(&s->event);
  s->filockp = nullptr;
  cxiBlockingMutexRelease(&s->mutex);
  return rc == WAKE_SIGNALLED ? 0 : rc;
}

// The queued sleeper that a cookie names, or none: cookies that come from
// the daemon (or through it from another node) are compared, not followed.
RecLockSleeper* findQueued(uint64_t cookie)
{
  // The caller must hold the queue lock, and the result is good only while it does, since a waiter
  // may dequeue and free its sleeper afterwards.
  for (int q : {rlqAcquire, rlqSleep})
    for (RecLockSleeper* s = headOf(q); s; s = s->next)
      if (reinterpret_cast<uintptr_t>(s) == cookie) return s;
  return nullptr;
}

// For daemon copies that kxWaitForFlock allocated, once they are off the queue. A kernel
// operation's sleeper belongs to that operation and is not freed here.
void freeSleeper(RecLockSleeper* s)
{
  s->seq = 0;
  s->filockp = nullptr;
  s->caller = nullptr;
  cxiBlockingMutexTerm(&s->mutex);
  cxiFreePinned(s);
}

}  // namespace

// Sets each field except the lock request, which the caller fills in. The toNode of -1 makes it a
// local sleeper, to be posted rather than freed by Retry.
void RecLockSleeperInit(RecLockSleeper* s)
{
  s->seq = kxRecLockSequence++;
  cxiBlockingMutexInit(&s->mutex, BMN_REC_LOCK_SLEEPER);
  s->retryFcn = nullptr;
  s->queue = rlqNone;
  s->prev = s->next = nullptr;
  s->caller = nullptr;
  s->state = rlsNew;
  cxiWaitEventInit(&s->event);
  s->filockp = nullptr;
  s->toNode = -1;
  s->returnAddr = 0;
  s->result = 0;
}

void GetFlock(RecLockSleeper* s, cxiFlock_t* flock)
{
  *flock = s->lock;
  flock->l_owner = cxiGetFcntlOwner(&s->lock);
  s->state |= rlsRead;
}

void SetFlock(RecLockSleeper* s, const cxiFlock_t* flock)
{
  cxiBlockingMutexAcquire(&s->mutex);
  // Copies just the bytes before l_owner, so the sleeper keeps its own owner word when a
  // conflicting lock is reported into it.
  std::memcpy(&s->lock, flock, offsetof(cxiFlock_t, l_owner));
  s->state |= rlsWritten;
  cxiBlockingMutexRelease(&s->mutex);
}

void Post(RecLockSleeper* s, int32_t seq)
{
  cxiBlockingMutexAcquire(&s->mutex);
  // The first matching post clears the number, so a repeat is ignored: with seq 7, the first post
  // of 7 leaves 0 and a second 7 no longer matches.
  if (s->seq == seq) {
    s->filockp = nullptr;
    s->seq = 0;
    s->state |= rlsPosted;
    if (s->state & rlsWaiting) cxiWaitEventBroadcast(&s->event);
  }
  cxiBlockingMutexRelease(&s->mutex);
}

// Returns 0 whether or not a sleeper was found, so the sender cannot tell a stale post from a
// delivered one.
int sendFlock(uint64_t cookie, int32_t seq, const cxiFlock_t* flockP, int32_t result)
{
  // Held from lookup to post, so the sleeper cannot leave the queue in between. Post still
  // compares the number again, because Wait clears it under the sleeper's mutex alone.
  sleepLockAcquire();
  RecLockSleeper* s = findQueued(cookie);
  if (s && s->seq == seq && (s->state & (rlsSleep | rlsAcquire))) {
    // The lock and the result are stored before the post so that they are in place when the waiter
    // wakes.
    if (flockP) SetFlock(s, flockP);
    s->result = result;
    // A request still carrying a retry function is ended by its own
    // operation's wait; the post reaches it like any other.
    Post(s, seq);
  }
  sleepLockRelease();
  return 0;
}

int waitForFlock(RecLockSleeper* s, void* waitingRecord, int op, unsigned long* retryIdP)
{
  // Operations 4 to 6 use the acquire queue, the others the sleep queue.
  int queue = (op >= opEnqueTokenVfs && op <= opDequeTokenVfs) ? rlqAcquire : rlqSleep;
  switch (op) {
    case opEnqueLockVfs:
    case opEnqueTokenVfs:
      s->caller = s;
      // The retry id is the sleeper's address, the same value sendFlock takes as a cookie.
      if (retryIdP) *retryIdP = reinterpret_cast<unsigned long>(s);
      Enque(queue, s, waitingRecord);
      return 0;
    case opWaitLockVfs:
    case opWaitTokenVfs: {
      ASSERT(s->caller == s && (s->state & rlsVnodeOp));
      int rc = Wait(s);
      // Dequeues whatever the wait returned, so the caller must not follow up with a dequeue
      // operation and may then free the sleeper. Wait has already dropped the sleeper's mutex,
      // which keeps the lock order.
      Deque(queue, s, false);
      s->caller = nullptr;
      return rc;
    }
    case opDequeLockVfs:
    case opDequeTokenVfs:
      ASSERT(s->caller == s && (s->state & rlsVnodeOp));
      Deque(queue, s, false);
      s->caller = nullptr;
      return 0;
    default:
      ASSERT((op == opWaitLockVfs) || (op == opDequeLockVfs) || (op == opWaitTokenVfs) ||
             (op == opDequeTokenVfs));
      return E_INVAL;
  }
}

// With a record, retries the sleepers blocked on it; with null, sweeps the whole queue and marks
// it recovering. Sleepers already marked either way are passed over.
void Retry(int queue, void* waitingRecord)
{
  sleepLockAcquire();
  for (RecLockSleeper *s = headOf(queue), *next; s; s = next) {
    // Read ahead because a remote sleeper is unlinked and freed below.
    next = s->next;
    if ((waitingRecord && s->filockp != waitingRecord) ||
        (s->state & (rlsRetrying | rlsRecovering)))
      continue;
    cxiBlockingMutexAcquire(&s->mutex);
    s->state |= waitingRecord ? rlsRetrying : rlsRecovering;
    cxiBlockingMutexRelease(&s->mutex);
    if (s->toNode == -1) {
      // A local sleeper is posted with result 0 and its own thread dequeues it. In a null sweep of
      // the sleep queue it is only marked.
      if (waitingRecord || queue != rlqSleep)
        sendFlock(reinterpret_cast<uintptr_t>(s), s->seq, nullptr, 0);
      continue;
    }
    Deque(queue, s, true);
    ASSERT(s->caller != s);
    KernelOperation kop;
    // The daemon's record address and the host's blocked request are both read from the sleeper,
    // so it is freed last.
    kKVLRemoteRetry(&kop, s->caller);
    cxiFcntlUnblock(s->filockp);
    freeSleeper(s);
  }
  sleepLockRelease();
}

int PelorRetry(void* waitingRecord)
{
  // A null record must stop here, since Retry would take it as a sweep of the queue.
  if (waitingRecord) Retry(rlqSleep, waitingRecord);
  return 0;
}

// ---- the revoke lock ------------------------------------------------------------
void RLlockRevoke(const void*)
{
  cxiBlockingMutexAcquire(&rlMutex);
  // A broadcast wakes all waiters but one gets the lock, so the others test again. This wait is
  // not interruptible, unlike the daemon's.
  while (rlLockHeld) {
    rlWaiters = true;
    cxiWaitEventWait(&rlEventWord, &rlMutex, 0);
  }
  rlLockHeld = true;
  cxiBlockingMutexRelease(&rlMutex);
}

namespace {
// The caller holds rlMutex. Clearing rlWaiters loses nobody, because a waiter that fails to get
// the lock sets it again before sleeping.
void releaseRevokeLock()
{
  rlLockHeld = rlHeldByDaemon = false;
  if (rlWaiters) {
    cxiWaitEventBroadcast(&rlEventWord);
    rlWaiters = false;
  }
}
}  // namespace

void RLunLockRevoke(const void*)
{
  cxiBlockingMutexAcquire(&rlMutex);
  ASSERT(rlLockHeld && !rlHeldByDaemon);
  releaseRevokeLock();
  cxiBlockingMutexRelease(&rlMutex);
}

int kxRLlockRevoke(long)
{
  if (!kxIsDaemonOrRoot()) return E_PERM;
  int rc = 0;
  cxiBlockingMutexAcquire(&rlMutex);
  while (rc == 0 && rlLockHeld && !rlDaemonLocksDisabled) {
    rlWaiters = true;
    if (cxiWaitEventWait(&rlEventWord, &rlMutex, 1) == WAKE_INTERRUPTED) rc = E_DAEMON_DEATH;
  }
  // Overrides the loop's result, so a closed channel refuses the daemon even when the lock is
  // free.
  if (rlDaemonLocksDisabled) rc = E_DAEMON_DEATH;
  if (rc == 0) rlLockHeld = rlHeldByDaemon = true;
  cxiBlockingMutexRelease(&rlMutex);
  return rc;
}

int kxRLunLockRevoke(long)
{
  if (!kxIsDaemonOrRoot()) return E_PERM;
  cxiBlockingMutexAcquire(&rlMutex);
  if (rlDaemonLocksDisabled) {
    // RecLocModuleReset has already released the daemon's hold when it closed the channel, so a
    // late unlock has nothing to do and succeeds.
    ASSERT(!rlHeldByDaemon);
  } else {
    ASSERT(rlLockHeld && rlHeldByDaemon);
    releaseRevokeLock();
  }
  cxiBlockingMutexRelease(&rlMutex);
  return 0;
}

// ---- the daemon's calls ----------------------------------------------------------
int kxSendFlock(long sleeper, long sequenceP, long flockP, long resultP)
{
  if (!kxIsDaemonOrRoot()) return E_PERM;
  int32_t seq = 0, result = 0;
  cxiFlock_t flock;
  // Everything is copied in before sendFlock takes a lock, so a bad address leaves the sleeper
  // untouched. A null flockP means that only the result is delivered.
  if (cxiCopyIn(reinterpret_cast<void*>(sequenceP), &seq, sizeof seq) ||
      cxiCopyIn(reinterpret_cast<void*>(resultP), &result, sizeof result) ||
      (flockP && cxiCopyIn(reinterpret_cast<void*>(flockP), &flock, sizeof flock)))
    return E_FAULT;
  return sendFlock(uint64_t(sleeper), seq, flockP ? &flock : nullptr, result);
}

// Only the daemon's operation 0 comes through the control device: the
// others name sleepers of kernel threads, which no caller may hand in.
int kxWaitForFlock(long record, long waitingRecord, long op, long retryIdP)
{
  if (!kxIsDaemonOrRoot()) return E_PERM;
  if (op != opEnqueRevoke || retryIdP) return E_INVAL;
  RecLockSleeper* s = static_cast<RecLockSleeper*>(cxiMallocPinned(sizeof(RecLockSleeper)));
  if (!s) return E_NOMEM;
  if (int rc = cxiCopyIn(reinterpret_cast<void*>(record), s, sizeof *s)) {
    cxiFreePinned(s);
    cxiSetErrno(rc);
    return -1;
  }
  // The copied bytes of the event and mutex came from the daemon's record, so both are set up anew
  // before the sleeper can be found on the queue.
  cxiWaitEventInit(&s->event);
  cxiBlockingMutexInit(&s->mutex, BMN_REC_LOCK_SLEEPER);
  // Kept as a value to hand back through kKVLRemoteRetry. It differs from the sleeper's own
  // address, so Enque marks it rlsRevokeOp.
  s->caller = reinterpret_cast<void*>(record);
  Enque(rlqSleep, s, reinterpret_cast<void*>(waitingRecord));
  return 0;
}

int kxCommonReclock(long osNode, long flockP, long cmd, long recordP)
{
  if (!kxIsDaemonOrRoot()) return E_PERM;
  cxiFlock_t d;
  if (cxiCopyIn(reinterpret_cast<void*>(flockP), &d, sizeof d)) return E_FAULT;
  // Maps 12, 13 and 14 to 5, 6 and 7.
  if (cmd >= 12 && cmd <= 14) cmd -= 7;   // the 64-bit commands are the same here
  void* record = nullptr;
  int rc;
  cxiBlockingMutexAcquire(&rlMutex);
  if (rlDaemonLocksDisabled) {
    rc = E_DAEMON_DEATH;
  } else {
    ASSERT(rlHeldByDaemon);
    void* obj = reinterpret_cast<void*>(osNode);
    // The daemon's blocked request is retried like a local one.
    rc = cxiFcntlLock(obj, int(cmd), &d, PelorRetry, cmd == CXI_F_SETLKW ? &record : nullptr);
    if (rc == 0 && cmd != CXI_F_GETLK && d.l_type != CXI_F_UNLCK) {
      // Just one placed lock is remembered, so the previous record must be cleared before another
      // lock is placed.
      ASSERT(rlGnodeP == NULL);
      rlOwner = d.l_owner;
      rlGnodeP = obj;
      rlDaemonPID = int(d.l_pid);
    } else {
      rlGnodeP = nullptr;
      rlDaemonPID = -1;
      rlOwner = 0;
    }
  }
  cxiBlockingMutexRelease(&rlMutex);
  if (rc == E_DAEMON_DEATH) return rc;
  // Copied back on refusal as well as success, so the daemon sees what cxiFcntlLock left in the
  // request.
  if (cxiCopyOut(&d, reinterpret_cast<void*>(flockP), sizeof d)) return E_FAULT;
  if (recordP && cxiCopyOut(&record, reinterpret_cast<void*>(recordP), sizeof record))
    return E_FAULT;
  return rc;
}

int kxRecLockReset(unsigned long)
{
  if (!kxIsDaemonOrRoot()) return E_PERM;
  sleepLockAcquire();
  for (int q : {rlqAcquire, rlqSleep})
    for (RecLockSleeper *s = headOf(q), *next; s; s = next) {
      next = s->next;
      if (s->state & rlsRecovering) continue;
      // Local sleepers are posted with E_NOT_MOUNTED and dequeue themselves; remote copies are
      // freed without a message to the daemon, unlike in Retry.
      s->state |= rlsRecovering;
      if (s->toNode == -1) {
        sendFlock(reinterpret_cast<uintptr_t>(s), s->seq, nullptr, E_NOT_MOUNTED);
      } else {
        ASSERT(q == rlqSleep);
        Deque(q, s, true);
        cxiFcntlUnblock(s->filockp);
        freeSleeper(s);
      }
    }
  sleepLockRelease();
  return cxiFcntlReset(DaemonPID);
}

// ---- the trace dump of the sleepers ---------------------------------------------
void RLTrace(RecLockSleeper* s, int index)
{
  if (!KTRACE_ON(TRACE_VNODE, 1))
    return;
  static const char* const names[] = {"New ",     "Read ",     "Written ",  "VnodeOp ",
                                      "RevokeOp ", "Queued ",  "Sleep ",    "Acquire ",
                                      "GetLock ", "SetLock ",  "Waiting ",  "Posted ",
                                      "Dequeued ", "Retrying ", "Recovering"};
  // All fifteen names together take 114 characters, so they fit with the terminator.
  char bits[128] = "";
  // Bit b selects names[b], so the table must keep the order of the rls constants. State 0xA9
  // gives New, VnodeOp, Queued and Acquire.
  for (unsigned b = 0; b < sizeof names / sizeof names[0]; b++)
    if (s->state & (1u << b))
      std::strncat(bits, names[b], sizeof bits - std::strlen(bits) - 1);
  _STrace(TRC_RL_SLEEPER, 6, TRACE_NOSTR, long(index), long(s->queue), long(s->state),
          long(s->toNode), long(s->seq), long(s->result));
  _STrace(TRC_RL_SLEEPER_LOCK, 5, TRACE_NOSTR, long(s->lock.l_type), long(s->lock.l_start),
          long(s->lock.l_len), long(s->lock.l_pid), long(s->lock.l_owner));
  _STrace(TRC_RL_SLEEPER_STATE, 1, 1, long(index), bits);
}

void RLTraceSleepers()
{
  sleepLockAcquire();
  for (int q : {rlqSleep, rlqAcquire}) {
    int index = 1;
    for (RecLockSleeper* s = headOf(q); s; s = s->next)
      RLTrace(s, index++);
  }
  sleepLockRelease();
}

// ---- start, stop and the daemon's channel ---------------------------------------
void RecLocModuleInit()
{
  cxiBlockingMutexInit(&rlMutex, BMN_REC_LOCK);
  rlDaemonLocksDisabled = true;
  rlLockHeld = rlHeldByDaemon = rlWaiters = false;
  rlGnodeP = nullptr;
  rlDaemonPID = 0;
  rlOwner = 0;
  cxiWaitEventInit(&rlEventWord);
  cxiBlockingMutexInit(&RecLockSleepLock, BMN_REC_LOCK_SLEEP);
  RecLockSleepCount = 0;
}

void RecLocModuleTerm()
{
  cxiBlockingMutexTerm(&rlMutex);
  cxiBlockingMutexTerm(&RecLockSleepLock);
}

// A nonzero state opens the daemon's lock calls; zero closes them and undoes what the daemon still
// holds.
void RecLocModuleReset(int state)
{
  cxiBlockingMutexAcquire(&rlMutex);
  if (state) {
    rlDaemonLocksDisabled = false;
  } else {
    rlDaemonLocksDisabled = true;
    if (rlGnodeP) {
      ASSERT(rlHeldByDaemon);
      // Start and length of 0 cover the whole file, and the pid and owner are those the lock was
      // placed with.
      cxiFlock_t unlock{CXI_F_UNLCK, 0, 0, uint32_t(rlDaemonPID), 0, 0, 0, rlOwner};
      cxiFcntlLock(rlGnodeP, CXI_F_SETLK, &unlock, nullptr, nullptr);
      rlGnodeP = nullptr;
      rlDaemonPID = -1;
      rlOwner = 0;
    }
    // Comes after the unlock, so a kernel thread waiting for the revoke lock gets it with the
    // placed lock already gone.
    if (rlHeldByDaemon) {
      ASSERT(rlLockHeld);
      releaseRevokeLock();
    }
  }
  cxiBlockingMutexRelease(&rlMutex);
}
