// The daemon's side of the shared mutexes: uncontended acquire and release
// are one compare-and-swap; a thread that must sleep, or must wake a
// sleeper, asks the kernel module through the control device.
#include "tasking/ThMutex.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "tasking/LocalSynch.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/QdDevice.h"
#include "tasking/linux/QdWire.h"

thread_local uintptr_t ThMyHolder;
static thread_local uintptr_t ThOwnWord;

// A thread without a record is named by the address of a word of its own.
uintptr_t ThHolderInit()
{
  ThMyHolder = (uintptr_t)&ThOwnWord;
  return ThMyHolder;
}

static BaseMutexClass* DaemonMutexListP;
static BaseMutexClass* SegMutexListP;
static const char* SegLowP;
static const char* SegHighP;

static Thread* registeredCaller()
{
  return ThreadsInitialized ? Thread::currentThP() : nullptr;
}

// A shared mutex is most often held by a kernel thread for a few
// microseconds, while it queues a request or takes a reply; a sleep costs a
// control-device call each way, so the caller first spins that long.
bool NotGlobalMutexClass::spinToTake(uintptr_t me)
{
  static thread_local qdwire::SpinBudget take;
  return qdwire::spinUntil([&] { return takeIfFree(me); }, take);
}

void NotGlobalMutexClass::acquireSlow()
{
  if (DaemonShuttingDown)
    return;
  checkMagic();
  Thread* thP = registeredCaller();
  if (thP)
    ASSERT(!isLockedBySelf());
  uintptr_t me = syncHolder();
  bool waiting = false;
  bool got = lockWordCas(&lockWord, 0, me);
  if (!got) {
    // Released by the kernel module while others still sleep: keep their bit.
    got = waiting = lockWordCas(&lockWord, LW_WAITERS, me | LW_WAITERS);
  }
  if (got) {
    if (waiting)
      threadStat(tsAcqFastWaitingD);
    threadStat(tsAcqFastD);
    mutexNameStat(mutexName).acquires++;
    return;
  }
  mutexNameStat(mutexName).misses++;
  threadStat(tsAcqGeneralD);
  if (thP) {
    thP->waitStart = HiResTime::now();
    thP->mutexWaitP = this;
  }
  if (!syncServedByKernel(this)) {
    localAcquire(this, me);
  } else if (!spinToTake(me)) {
    // A sleeper woken by a release comes back with 4 and takes the mutex
    // here, on its own processor: taken for it in the kernel, the mutex
    // would stay held until the reply reached this thread.
    int rc;
    for (;;) {
      rc = kxAcquireMutex(this, me);
      if (rc != E_INTR)
        break;
      if (takeIfFree(me)) {
        mutexNameStat(mutexName).acquires++;
        rc = 0;
        break;
      }
    }
    if (rc != 0)
      waitForShutdown(this, rc);
  }
  if (thP)
    thP->mutexWaitP = nullptr;
}

void NotGlobalMutexClass::acquireStats(unsigned)
{
  threadStat(tsAcqFastD);
  mutexNameStat(mutexName).acquires++;
}

void BaseMutexClass::releaseSlow()
{
  if (DaemonShuttingDown)
    return;
  checkMagic();
  uintptr_t w = lockWordRead(&lockWord);
  if (registeredCaller() && !isLockedBySelf()) {
    char text[96];
    std::snprintf(text, sizeof text, "lockWord 0x%lX name %d", (unsigned long)w, mutexName);
    logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, text, "isLockedBySelf()");
  }
  if (lockWordCas(&lockWord, w & ~LW_FLAGS, 0)) {
    threadStat(tsRelFastD);   // the sleepers left meanwhile
    return;
  }
  threadStat(tsRelGeneralD);
  if (!syncServedByKernel(this)) {
    localRelease(this);
    return;
  }
  // Free with the sleepers' bit before the kernel call, which then only
  // wakes one of them: the mutex is never held across the trip to the
  // kernel module, which may have to wait for a processor.
  uintptr_t held = lockWordRead(&lockWord);
  while (!lockWordCas(&lockWord, held, held & LW_WAITERS))
    held = lockWordRead(&lockWord);
  if (!(held & LW_WAITERS))
    return;   // the sleepers left meanwhile
  int rc = kxReleaseMutex(this);
  if (rc != 0)
    waitForShutdown(this, rc);
}

void BaseMutexClass::releaseStats(unsigned, unsigned, int)
{
  threadStat(tsRelFastD);
}

int BaseMutexClass::tryAcquire()
{
  if (DaemonShuttingDown)
    return 0;
  checkMagic();
  uintptr_t me = syncHolder();
  if (lockWordCas(&lockWord, 0, me) || lockWordCas(&lockWord, LW_WAITERS, me | LW_WAITERS)) {
    threadStat(tsTryOkD);
    mutexNameStat(mutexName).acquires++;
    return 1;
  }
  threadStat(tsTryFailD);
  mutexNameStat(mutexName).misses++;
  return 0;
}

// Parks the calling thread for good: the daemon is going away.  Nothing in
// the system sets the flag that would let it go on.
static volatile int ShutdownParkRelease;

void BaseMutexClass::waitForShutdown(const void* object, Errno err)
{
  if (err != E_DAEMON_DEATH && err != E_INTR) {
    Thread* thP = Thread::currentThP();
    char text[160];
    int n = std::snprintf(text, sizeof text,
                          "WaitForShutdown called by thread 0x%X 0x%lX object 0x%lX err %d",
                          thP ? thP->handle : 0, (unsigned long)thP, (unsigned long)object, err);
    // A request that did not reach the kernel module: the module's host is
    // gone, which no thread can mend, and every other waiter sees the same.
    // The daemon ends through the logged shutdown, once, with no traceback
    // (a command program, which has no such shutdown, fails the assertion).
    if (err < 0) {
      int device = QdDevice::transportError();
      if (n > 0 && n < (int)sizeof text)
        n += std::snprintf(text + n, sizeof text - n, " (device: %s)\n", std::strerror(device));
      // Not through stdio: the shutdown parks this thread at any moment,
      // and a parked thread must not hold the standard error stream's lock.
      if (n > 0 && ::write(2, text, std::min((size_t)n, sizeof text - 1)) < 0)
        n = 0;
      if (DaemonEndsByLoggedShutdown)
        logShutdownCalled(0, __FILE__, __LINE__, err, device, 0);
    }
    logAssertFailed(0, __FILE__, __LINE__, err, 0, 0, text,
                    "(err == E_DAEMON_DEATH || err == E_INTR)");
  }
  while (ShutdownParkRelease == 0)
    ::sleep(5);
  for (;;)
    ::pause();
}

void BaseMutexClass::initMutexLists(BaseMutexClass* daemonHead, BaseMutexClass* segHead,
                                    const char* segLow, const char* segHigh)
{
  daemonHead->init(mtxMutexList);
  segHead->init(mtxMutexList);
  SegLowP = segLow;
  SegHighP = segHigh;
  SegMutexListP = segHead;
  DaemonMutexListP = daemonHead;
  // The thread system's own two mutexes exist from static initialisation on.
  for (BaseMutexClass* m : {(BaseMutexClass*)&TH.thMutex, (BaseMutexClass*)&TH.suspendMutex}) {
    m->nextP = daemonHead->nextP;
    m->prevP = daemonHead;
    daemonHead->nextP->prevP = m;
    daemonHead->nextP = m;
  }
}

BaseMutexClass* BaseMutexClass::getListMutex(const void* address)
{
  const char* a = (const char*)address;
  return (a >= SegLowP && a < SegHighP) ? SegMutexListP : DaemonMutexListP;
}

BaseMutexClass* BaseMutexClass::daemonMutexList()
{
  return DaemonMutexListP;
}

BaseMutexClass* BaseMutexClass::segmentMutexList()
{
  return SegMutexListP;
}

void ThMutex::construct(int name)
{
  threadStat(tsMutexCreatedD);
  init(name);
  BaseMutexClass* head = getListMutex(this);
  if (head) {
    NotGlobalMutexClass* h = static_cast<NotGlobalMutexClass*>(head);
    h->acquire();
    nextP = head->nextP;
    prevP = head;
    head->nextP->prevP = this;
    head->nextP = this;
    h->release();
  }
}

ThMutex::ThMutex(int name)
{
  construct(name);
}

ThMutex::~ThMutex()
{
  // A static mutex that its program never initialised has nothing to undo.
  if (DaemonShuttingDown || mutexMagic == 0)
    return;
  threadStat(tsMutexDestroyedD);
  uintptr_t lockWordCopy = lockWordRead(&lockWord);
  ASSERT(lockWordCopy==0x00000000);
  ASSERT(mutexEventWordP == __null);
  if (nextP != this) {
    NotGlobalMutexClass* h = static_cast<NotGlobalMutexClass*>(getListMutex(this));
    h->acquire();
    prevP->nextP = nextP;
    nextP->prevP = prevP;
    h->release();
  }
  nextP = prevP = this;
  mutexMagic = MUTEX_MAGIC_DEAD;
}
