// Futex sleeps for the daemon's private mutexes and condition variables.  A
// private condition variable keeps a wake-up sequence number in the low half
// of its event-word field and the last broadcast's error in the high half.
#include "tasking/LocalSynch.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "tasking/linux/QdDevice.h"

// Sleepers wait on the low 32 bits of a 64-bit word and look at the word again when they return.
// localAcquire loops until it swaps itself into the lock word, which localRelease clears before
// waking one sleeper. localWait and localSignal meet through the sequence number instead, so a
// wake-up sent before the sleep begins still counts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "futex words are the low halves");

static long futexWait(const volatile void* word, uint32_t expected,
                      const struct timespec* timeout = nullptr)
{
  return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

static void futexWake(const volatile void* word, int n)
{
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

bool syncServedByKernel(const void* obj)
{
  return QdDevice::isSharedWithHost(obj);
}

void localAcquire(BaseMutexClass* m, uintptr_t me)
{
  for (;;) {
    uintptr_t w = lockWordRead(&m->lockWord);
    if ((w & ~LW_WAITERS) == 0) {
      if (lockWordCas(&m->lockWord, w, me | LW_WAITERS))
        return;
      continue;
    }
    if (!(w & LW_WAITERS) && !lockWordCas(&m->lockWord, w, w | LW_WAITERS))
      continue;
    // If the holder released meanwhile, the word differs and the call returns at once to retry.
    futexWait(&m->lockWord, (uint32_t)(w | LW_WAITERS));
  }
}

void localRelease(BaseMutexClass* m)
{
  // Cleared before the wake, or the woken thread could find the lock held and sleep again.
  __atomic_store_n(&m->lockWord, 0, __ATOMIC_RELEASE);
  futexWake(&m->lockWord, 1);
}

static volatile uint64_t* condWord(BaseCondvarClass* c)
{
  return (volatile uint64_t*)&c->condvarEventWordP;
}

Errno localWait(BaseCondvarClass* c, const struct timespec* timeout)
{
  volatile uint64_t* w = condWord(c);
  // Read while the mutex is still held, so a signal after the release changes the word and
  // prevents the sleep.
  uint32_t seq = (uint32_t)__atomic_load_n(w, __ATOMIC_ACQUIRE);
  c->ctlMutexP->release();
  long rc = futexWait(w, seq, timeout);
  uint64_t now = __atomic_load_n(w, __ATOMIC_ACQUIRE);
  // A moved sequence outranks a timeout.
  if ((uint32_t)now != seq)
    return (Errno)(now >> 32);
  return rc < 0 && errno == ETIMEDOUT ? E_TIMEDOUT : E_OK;
}

void localSignal(BaseCondvarClass* c, bool all, Errno err)
{
  volatile uint64_t* w = condWord(c);
  uint64_t old = __atomic_load_n(w, __ATOMIC_RELAXED);
  uint64_t next;
  do {
    // The 32-bit sum wraps 0xFFFFFFFF to 0 without carrying into the error half.
    next = ((uint64_t)(uint32_t)err << 32) | (uint32_t)((uint32_t)old + 1);
  } while (!__atomic_compare_exchange_n(w, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  futexWake(w, all ? INT_MAX : 1);
}
