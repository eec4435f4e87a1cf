// Mutexes, condition variables and shared/exclusive locks that daemon threads
// and kernel threads share.  The records are laid out once here and compiled
// into the daemon (tasking/) and into the kernel module (kernext/, with
// KARV_KERNEL defined); each side supplies its own slow paths.
//
// The lock word holds the holder's identity with two flag bits:
//   bit 0  threads sleep (or are about to) in the kernel module for it, so a
//          release must go there;
//   bit 1  the holder is a kernel thread.
// A daemon thread's identity is the stack base registered in its thread
// record (threads without a record use a per-thread address), a kernel
// thread's the holder value the host gives it.  Both leave bits 0-1 clear.
#pragma once

#include <cstdint>
#ifndef KARV_KERNEL
#include <time.h>
#endif

#include "classes/basic/CondvarNames.h"
#include "classes/basic/Errno.h"
#include "classes/basic/MutexNames.h"
#ifndef KARV_KERNEL
#include "tasking/Cleanup.h"
#endif

class Thread;

constexpr uint32_t MUTEX_MAGIC = 0x59C042B8;
constexpr uint32_t MUTEX_MAGIC_DEAD = 0x59C0DEAD;
constexpr uint32_t CONDVAR_MAGIC = 0x77D242B8;
constexpr uint32_t CONDVAR_MAGIC_DEAD = 0x77D2DEAD;

constexpr uintptr_t LW_WAITERS = 1;
constexpr uintptr_t LW_KERNEL = 2;
constexpr uintptr_t LW_FLAGS = 3;

inline bool lockWordCas(volatile uintptr_t* w, uintptr_t expect, uintptr_t desired)
{
  return __atomic_compare_exchange_n(w, &expect, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED);
}
inline uintptr_t lockWordRead(const volatile uintptr_t* w)
{
  return __atomic_load_n(w, __ATOMIC_ACQUIRE);
}

#ifdef KARV_KERNEL
// The calling kernel thread's holder value, bit 1 set (kernext/).
uintptr_t kernelHolder();
// After a kernel thread lets a mutex go (kernext/): the daemon threads whose
// waits it answered under the mutex hear their answers now.
void kernelMutexReleased();
inline uintptr_t syncHolder() { return kernelHolder(); }
#else
// The calling daemon thread's holder value.
extern thread_local uintptr_t ThMyHolder;
uintptr_t ThHolderInit();
inline uintptr_t syncHolder()
{
  uintptr_t h = ThMyHolder;
  return h ? h : ThHolderInit();
}
#endif

class BaseMutexClass {
 public:
  volatile uintptr_t lockWord;
  uint32_t mutexMagic;
  int32_t mutexName;
  void* mutexEventWordP;        // the kernel module's event word while threads sleep
  BaseMutexClass* nextP;        // mutex list (self-linked when not listed)
  BaseMutexClass* prevP;

  // A free, valid, self-linked mutex without statistics.
  void init(int name);

  void release()
  {
    uintptr_t w = lockWordRead(&lockWord) & ~LW_WAITERS;
    if (!lockWordCas(&lockWord, w, 0))
      releaseSlow();
#ifdef KARV_KERNEL
    kernelMutexReleased();
#endif
  }
  void releaseSlow();
  int tryAcquire();
  // Takes the mutex when no one holds it, leaving the sleepers' bit as it is.
  bool takeIfFree(uintptr_t owner)
  {
    uintptr_t w = lockWordRead(&lockWord);
    return (w & ~LW_WAITERS) == 0 && lockWordCas(&lockWord, w, owner | w);
  }

  // The calling thread holds the mutex (holder test).
  bool isLockedBySelf() const
  {
    uintptr_t w = lockWordRead(&lockWord);
#ifdef KARV_KERNEL
    return (w & LW_KERNEL) && (w & ~LW_WAITERS) == syncHolder();
#else
    return !(w & LW_KERNEL) && (w & ~LW_FLAGS) == syncHolder();
#endif
  }
#ifndef KARV_KERNEL
  // The holder test of the daemon's own checks.  Once the daemon shuts down,
  // a thread that was not parked (the logged shutdown after a shutdown
  // signal parks none) is let through a contended acquire without the
  // mutex, or has its mutex freed by such a thread's release: the test then
  // fails through no fault of the caller's, so it passes.
  bool isLockedBySelfOrEnded() const { return DaemonShuttingDown || isLockedBySelf(); }
#endif
  bool isLocked() const { return (lockWordRead(&lockWord) & ~LW_WAITERS) != 0; }

  // Statistics hooks for callers that inline the fast paths.
  void releaseStats(unsigned, unsigned, int);

  void checkMagic() const;

#ifndef KARV_KERNEL
  [[noreturn]] static void waitForShutdown(const void* object, Errno err);
  // Links the list heads of the shared segment; mutexes built afterwards
  // join the daemon-memory list or, inside [segLow, segHigh), the segment's.
  static void initMutexLists(BaseMutexClass* daemonHead, BaseMutexClass* segHead,
                             const char* segLow, const char* segHigh);
  static BaseMutexClass* getListMutex(const void* address);
  static BaseMutexClass* daemonMutexList();
  static BaseMutexClass* segmentMutexList();
  // Dumps, printed with dprintf.
  void dump(int level);
  static void dumpState(int level);
  static void dumpLockStat();
  static void resetLockStat();
#else
  Errno internalAcquire(uintptr_t newOwner);
  void releaseLockHeld(struct KernelSynchState* state);
  void wakeSleeper(struct KernelSynchState* state);
  Errno wakeAfterDaemonRelease();
  struct KernelSynchState* synchState() const;
  static void disableMutexWaits();
#endif
};
static_assert(sizeof(BaseMutexClass) == 40);

class NotGlobalMutexClass : public BaseMutexClass {
 public:
#ifndef KARV_KERNEL
  void acquire()
  {
    if (!lockWordCas(&lockWord, 0, syncHolder()))
      acquireSlow();
  }
  Errno kAcquire()
  {
    acquire();
    return E_OK;
  }
  void acquireSlow();
  bool spinToTake(uintptr_t me);
  void acquireStats(unsigned);
#else
  Errno kAcquire()
  {
    if (lockWordCas(&lockWord, 0, syncHolder()))
      return E_OK;
    return kAcquireSlow();
  }
  Errno kAcquireSlow();
  void kAcquireStats(unsigned);
#endif
};

// A mutex that joins the mutex lists when it is built.
class ThMutex : public NotGlobalMutexClass {
 public:
  explicit ThMutex(int name);
  ~ThMutex();
  ThMutex(const ThMutex&) = delete;
  ThMutex& operator=(const ThMutex&) = delete;
 protected:
  constexpr ThMutex() {}
  void construct(int name);
};

// The form for static storage: invalid until init() has run.
class StaticThMutex : public ThMutex {
 public:
  constexpr StaticThMutex() {}
  void init(int name) { construct(name); }
};

class BaseCondvarClass {
 public:
  uint32_t condvarMagic;
  int16_t condvarName;
  int16_t waitCount;            // threads inside a wait; never negative
  NotGlobalMutexClass* ctlMutexP;
  void* condvarEventWordP;      // the kernel module's event word while threads wait

  // Plain initialisation without statistics.
  void init(NotGlobalMutexClass* mutex, int name);
  void checkMagic() const;
};
static_assert(sizeof(BaseCondvarClass) == 24);

class ThCond : public BaseCondvarClass {
 public:
  ThCond(NotGlobalMutexClass* mutex, int name);
  ~ThCond();
  ThCond(const ThCond&) = delete;
  ThCond& operator=(const ThCond&) = delete;

  // The caller holds the mutex.  Returns 0, or the error handed to the
  // broadcast that woke it.  Callers re-test their condition in a loop.
  Errno wait(int reasonCode, const char* reason);
  Errno kWait(int reasonCode, const char* reason);
  void signal();
  void broadcast(Errno err);
#ifndef KARV_KERNEL
  // As wait, at most ms milliseconds (E_TIMEDOUT); only for records in the
  // daemon's private memory, whose sleeps the daemon serves itself.
  Errno timedWait(int ms, int reasonCode, const char* reason);
  static void dumpState();
#endif
#ifdef KARV_KERNEL
  Errno kInterruptibleWait(int reasonCode, const char* reason);
  Errno internalWait(struct KernelSynchState* state, unsigned interruptible, void* owner);
  void internalSignal(unsigned all, Errno err);
#endif
 protected:
  constexpr ThCond() {}
#ifndef KARV_KERNEL
  const char* beginWait(Thread* thP, const char* reason);
  Errno endWait(Thread* thP, const char* oldReason, Errno err);
#endif
  void construct(NotGlobalMutexClass* mutex, int name);
};

class StaticThCond : public ThCond {
 public:
  constexpr StaticThCond() {}
  void init(NotGlobalMutexClass* mutex, int name) { construct(mutex, name); }
};

// The largest kernel thread id, which the module stores as an exclusive
// holder in place of a thread record.
constexpr uintptr_t SX_KERNEL_HOLDER_MAX = 32767;

// Shared (many), weak exclusive (one, beside shared holders) and exclusive
// (one, alone) modes, built on one mutex and one condition variable.
class ThSXLock {
 public:
  ThSXLock* nextP;
  ThSXLock* prevP;
  int32_t nShared;
  Thread* weakExclusiveHolderP;
  Thread* exclusiveHolderP;     // or a kernel thread's id (SX_KERNEL_HOLDER_MAX)
  ThMutex mutex;
  ThCond cond;

  ThSXLock(int mutexName, int condvarName);
  ~ThSXLock();

  Errno acquireShared();
  int tryExclusive();
  void releaseShared();
  void releaseExclusive();
#ifndef KARV_KERNEL
  void acquireWeakExcl();
  void acquireExclusive();
  void upgradeToWeakExcl();
  void releaseWeakExcl();
  static void dumpState();
  static ThSXLock* listHeadP;
  // The value that names the calling thread as a holder.
  static Thread* holderSelf();
  static bool isAnonymousHolder(const Thread* thP);
#endif
};
