// The daemon's side of the shared condition variables: every wait sleeps in
// the kernel module, which releases the mutex for the waiter inside the call
// so that no wake-up is lost; signals without waiters stay in the daemon.
#include "logger/Assert.h"
#include "tasking/ThMutex.h"
#include "tasking/LocalSynch.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/KernelCalls.h"

static bool servedByKernel(const BaseCondvarClass* c)
{
  return syncServedByKernel(c) && syncServedByKernel(c->ctlMutexP);
}

void ThCond::construct(NotGlobalMutexClass* mutex, int name)
{
  threadStat(tsCondCreatedD);
  init(mutex, name);
}

ThCond::ThCond(NotGlobalMutexClass* mutex, int name)
{
  construct(mutex, name);
}

ThCond::~ThCond()
{
  if (DaemonShuttingDown)
    return;
  threadStat(tsCondDestroyedD);
  ASSERT(waitCount == 0);
  if (servedByKernel(this))
    ASSERT(condvarEventWordP == __null);
  condvarMagic = CONDVAR_MAGIC_DEAD;
}

static Thread* registeredCaller()
{
  return ThreadsInitialized ? Thread::currentThP() : nullptr;
}

// The start of every wait: the caller's record shows what it waits for.
const char* ThCond::beginWait(Thread* thP, const char* reason)
{
  if (DaemonShuttingDown)
    BaseMutexClass::waitForShutdown(this, E_DAEMON_DEATH);
  checkMagic();
  if (thP)
    ASSERT(ctlMutexP->isLockedBySelf());
  threadStat(tsWaitD);
  condvarNameSleep(condvarName);
  waitCount++;
  if (!thP)
    return nullptr;
  thP->waitStart = HiResTime::now();
  thP->condWaitP = this;
  const char* oldReason = thP->reason;
  thP->reason = reason;
  return oldReason;
}

// The end of every wait: the mutex taken again, the caller's record clear.
Errno ThCond::endWait(Thread* thP, const char* oldReason, Errno err)
{
  if (thP) {
    thP->condWaitP = nullptr;
    thP->reason = oldReason;
  }
  ctlMutexP->acquire();
  waitCount--;
  ASSERT(int16_t(waitCount) >= 0);
  return err;
}

Errno ThCond::timedWait(int ms, int reasonCode, const char* reason)
{
  (void)reasonCode;
  ASSERT(!servedByKernel(this));
  Thread* thP = registeredCaller();
  const char* oldReason = beginWait(thP, reason);
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  return endWait(thP, oldReason, localWait(this, &t));
}

Errno ThCond::wait(int reasonCode, const char* reason)
{
  (void)reasonCode;
  Thread* thP = registeredCaller();
  const char* oldReason = beginWait(thP, reason);
  if (!servedByKernel(this))
    return endWait(thP, oldReason, localWait(this));
  int rc = kxWaitCondvar(this);
  if (rc == E_INTR)
    rc = 0;
  // 307: the daemon is dying.  Negative: the call never reached the kernel
  // module, which so never released the mutex; going on would run without
  // it.  Both end the thread's work here.
  else if (rc == E_DAEMON_DEATH || rc < 0)
    BaseMutexClass::waitForShutdown(this, rc);
  return endWait(thP, oldReason, rc);
}

Errno ThCond::kWait(int reasonCode, const char* reason)
{
  return wait(reasonCode, reason);
}

void ThCond::signal()
{
  if (DaemonShuttingDown)
    return;
  checkMagic();
  if (registeredCaller())
    ASSERT(ctlMutexP->isLockedBySelf());
  threadStat(tsSignalD);
  if (waitCount == 0)
    return;
  if (servedByKernel(this))
    kxSignalOrBroadcastCondvar(this, 0, 0);
  else
    localSignal(this, false, 0);
}

void ThCond::broadcast(Errno waitErr)
{
  ASSERT(waitErr != E_DAEMON_DEATH);
  if (DaemonShuttingDown)
    return;
  checkMagic();
  if (registeredCaller())
    ASSERT(ctlMutexP->isLockedBySelf());
  threadStat(tsBroadcastD);
  if (waitCount == 0)
    return;
  if (!servedByKernel(this))
    localSignal(this, true, waitErr);
  else
    kxSignalOrBroadcastCondvar(this, 1, waitErr);
}
