// The range-lock and log-replay guard of a file system (see LLLockSync.h),
// and the mounting nodes that the metadata files' broadcasts go to.
#include "stripe/LLLockSync.h"

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "classes/vrcomm/Vrc.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tm/TmFsMgrView.h"

// Fetches the whole list first and filters afterwards, so this node does not use up one of the max
// places: with max 2 and the nodes A, this one, B, both A and B are returned. With no mounting
// nodes the result is 0.
int sgGetMountDests(StripeGroup* sgP, int32_t* dests, int max)
{
  int32_t all[MaxMountDests];
  int n = tmSgGetAllMountDests(sgP, all, MaxMountDests);
  int k = 0;
  for (int i = 0; i < n && k < max; i++)
    if (all[i] != myNodeAddr)
      dests[k++] = all[i];
  return k;
}

void LLLockSync::init()
{
  nodeRecoveryStatus = lrNone;
  llLockStatus = llNone;
  recoveryCount = 0;
  mutex.init(mtxLLLockSyncMutex);
  cond.init(&mutex, cvLLLockSyncCond);
}

// The caller holds the mutex. A replay that is still waiting for a range lock counts too, so new
// range locks cannot keep overtaking it.
void LLLockSync::waitNoRecovery(int code, const char* reason)
{
  while (nodeRecoveryStatus != lrNone)
    cond.wait(code, reason);
}

void LLLockSync::nodeRecoveryBegin()
{
  mutex.acquire();
  ASSERT(nodeRecoveryStatus == lrNone);
  // Only a lock marked held delays the replay. One that is still being prepared does not, since
  // llRepairLockSet waits for the replay instead.
  while (llLockStatus == llLocked) {
    nodeRecoveryStatus = lrWaiting;
    cond.wait(wrLogRecoveryWaitingForLlRangeLockRelease,
              "Log recovery waiting for ll range lock release");
  }
  // The new count releases those waiting with an older cookie, as from 5 to 6, when the replay
  // begins and not when it ends.
  recoveryCount++;
  nodeRecoveryStatus = lrRunning;
  cond.broadcast(0);
  mutex.release();
}

void LLLockSync::nodeRecoveryEnd()
{
  mutex.acquire();
  ASSERT(nodeRecoveryStatus == lrRunning);
  nodeRecoveryStatus = lrNone;
  cond.broadcast(0);
  mutex.release();
}

void LLLockSync::getMountDests(StripeGroup* sgP, int32_t* dests, int* nDests, int* cookie)
{
  mutex.acquire();
  waitNoRecovery(wrLLLockSyncWaitingForPendingRecoveryToComplete,
                 "LLLockSync waiting for pending recovery to complete");
  *cookie = recoveryCount;
  *nDests = sgGetMountDests(sgP, dests, MaxMountDests);
  mutex.release();
}

// The cookie and the node list are taken under one hold of the mutex, so a replay that begins
// later shows as a changed count. llRepairLockSet must follow, then llRepairLockUnset.
void LLLockSync::llRepairPrepare(StripeGroup* sgP, int32_t* dests, int* nDests, int* cookie)
{
  mutex.acquire();
  waitNoRecovery(wrLLLockSyncWaitingForPendingRecoveryToComplete,
                 "LLLockSync waiting for pending recovery to complete");
  ASSERT(llLockStatus == llNone);
  llLockStatus = llPrepairing;
  *cookie = recoveryCount;
  *nDests = sgGetMountDests(sgP, dests, MaxMountDests);
  mutex.release();
}

void LLLockSync::llRepairLockSet()
{
  mutex.acquire();
  ASSERT(llLockStatus == llPrepairing);
  // A replay may have begun since llRepairPrepare, so the wait is repeated before the lock is
  // marked held.
  waitNoRecovery(wrLlRangeLockWaitingForPendingRecoveryToComplete,
                 "ll range lock waiting for pending recovery to complete");
  llLockStatus = llLocked;
  mutex.release();
}

void LLLockSync::llRepairLockUnset()
{
  mutex.acquire();
  llLockStatus = llNone;
  // Wakes a replay held up in nodeRecoveryBegin.
  cond.broadcast(0);
  mutex.release();
}

void LLLockSync::waitForRecovery(int cookie)
{
  mutex.acquire();
  while (recoveryCount == cookie)
    cond.wait(wrLlRangeLockWaitingForNodeRecoveryToRun, "ll range lock waiting for node recovery to run");
  mutex.release();
}

void LLLockSync::llRepairWaitForRecovery(int cookie)
{
  mutex.acquire();
  // The range lock must have been unset before this call; a lock still held would block the very
  // replay awaited here.
  ASSERT(llLockStatus == llNone);
  llLockStatus = llRecovWait;
  while (recoveryCount == cookie)
    cond.wait(wrLlRangeLockWaitingForNodeRecoveryToRun, "ll range lock waiting for node recovery to run");
  llLockStatus = llNone;
  mutex.release();
}

void LLLockSync::dump()
{
  static const char* const rec[] = {"none", "waiting", "running"};
  const char* r = nodeRecoveryStatus >= 0 && nodeRecoveryStatus <= 2 ? rec[nodeRecoveryStatus] : "???";
  const char* l = llLockStatus == llNone ? "none"
                  : llLockStatus == llLocked ? "locked"
                  : llLockStatus == llRecovWait ? "recovWait" : "???";
  dprintf("  llLockSync: recovery %s, ll lock %s\n", r, l);
}
