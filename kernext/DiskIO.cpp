// The daemon's disk I/O through the module: one transfer per kxStartIO on
// the portability layer's device call, the completion queues of the
// daemon's block-level requests with their waits, the switch that enables
// the path, and the geometry of a device.  There is no I/O thread.
#include "disk/DiskIOParms.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "kernext/ModulePhase.h"
#include "platform/host/Cxi.h"

namespace {

constexpr int DEVICE_INFO_BYTES = 12;

cxiBlockingMutex_t linuxIOLock;
int ioEnabled = 0;

cxiWaitEvent_t* eventOf(MBIOParms* ownerP)
{
  return static_cast<cxiWaitEvent_t*>(ownerP->completionEvent);
}

// Appends a finished request to its owner's completion queue and wakes the
// owner (the lock held).
void queueOnOwner(MBDoDiskIOParms* reqP, MBIOParms* ownerP)
{
  reqP->nextP = nullptr;
  if (ownerP->completedTail)
    ownerP->completedTail->nextP = reqP;
  else
    ownerP->completedHead = reqP;
  ownerP->completedTail = reqP;
  ownerP->nCompleted++;
  if (ownerP->waiting) {
    ownerP->waiting = 0;
    cxiWaitEventBroadcast(eventOf(ownerP));
  }
}

void countInProgress(int delta)
{
  MailboxState* st = nullptr;
  if (SharedSegmentBase != 0)
    st = *reinterpret_cast<MailboxState**>(SharedSegmentBase + SHSEG_MAILBOX_STATE_OFFSET);
  if (st == nullptr)
    return;
  int32_t old = __atomic_load_n(&st->nIOsInProgress, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(&st->nIOsInProgress, &old, old + delta, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

void stamp(HiResTime* t)
{
  cxiGetTOD(&t->seconds, &t->nanoseconds);
}

}  // namespace

void DiskSched_initModule()
{
  cxiBlockingMutexInit(&linuxIOLock, BMN_IO);
  addSymbol("DiskIOLock", &linuxIOLock);
  addSymbol("DiskIOEnable", &ioEnabled);
}

void DiskSched_termModule() { cxiBlockingMutexTerm(&linuxIOLock); }

int kxEnableIO(unsigned long enable)
{
  if (!kxIsRoot())
    return E_PERM;
  cxiBlockingMutexAcquire(&linuxIOLock);
  // Stored atomically: kxAwaitIOCompletion's early refusal reads it unlocked.
  __atomic_store_n(&ioEnabled, int(enable), __ATOMIC_RELAXED);
  cxiBlockingMutexRelease(&linuxIOLock);
  return 0;
}

// kxStartIO with the daemon's segment held.
static Errno startHeldIO(long requestW, long startSector)
{
  MBDoDiskIOParms* reqP = reinterpret_cast<MBDoDiskIOParms*>(requestW);
  bool isWrite = reqP->op == diskWrite;
  if (isWrite && startSector == 0)
    return E_WRITE_SECTOR0;
  cxiBlockingMutexAcquire(&linuxIOLock);
  if (!ioEnabled) {
    cxiBlockingMutexRelease(&linuxIOLock);
    return E_DAEMON_DEATH;
  }
  countInProgress(1);
  MBIOParms* ownerP = reqP->parentP;
  cxiBlockingMutexRelease(&linuxIOLock);

  stamp(&reqP->startTime);
  reqP->inKernel = 1;
  char* data = ownerP->bufP ? ownerP->dataP : reinterpret_cast<char*>(ownerP->xmem);
  uint32_t dev[2] = {reqP->devNumLow, reqP->devNumHigh};
  int rc = cxiKDoIO(data, isWrite, dev, startSector, ownerP->nSectors, reqP->sectorSize,
                    reqP->ioBufOffset);
  stamp(&reqP->endTime);
  reqP->inKernel = 0;
  reqP->err = -rc;
  if (rc != 0)
    reqP->resid = reqP->sectorSize * ownerP->nSectors;

  cxiBlockingMutexAcquire(&linuxIOLock);
  queueOnOwner(reqP, ownerP);
  countInProgress(-1);
  cxiBlockingMutexRelease(&linuxIOLock);
  return 0;
}

// kxAwaitIOCompletion with the daemon's segment held.
static Errno awaitHeldIO(long ownerW, long requestOutW)
{
  MBIOParms* ownerP = reinterpret_cast<MBIOParms*>(ownerW);
  Mailbox* doneP = nullptr;
  Errno rc = E_OK;
  cxiBlockingMutexAcquire(&linuxIOLock);
  // Read under the lock that disabling takes: once I/O is off no waiter
  // begins to sleep on an event that the mailbox storage's release frees.
  if (!ioEnabled)
    rc = E_DAEMON_DEATH;
  while (rc == E_OK) {
    if ((doneP = ownerP->completedHead) != nullptr) {
      ownerP->completedHead = doneP->nextP;
      if (ownerP->completedTail == doneP)
        ownerP->completedTail = nullptr;
      ownerP->nCompleted--;
      break;
    }
    ownerP->waiting = 1;
    int woke = cxiWaitEventWait(eventOf(ownerP), &linuxIOLock, 1);
    if (!ioEnabled) {
      rc = E_DAEMON_DEATH;
      break;
    }
    if (woke == WAKE_INTERRUPTED) {
      rc = E_INTR;
      break;
    }
  }
  cxiBlockingMutexRelease(&linuxIOLock);
  if (rc == E_OK)
    rc = cxiCopyOut(&doneP, reinterpret_cast<void*>(requestOutW), sizeof doneP);
  return rc;
}

int kxStartIO(long requestW, long startSector)
{
  if (!kxIsRoot())
    return E_PERM;
  return withSegmentHold([=] { return startHeldIO(requestW, startSector); });
}

int kxAwaitIOCompletion(long ownerW, long requestOutW)
{
  if (!__atomic_load_n(&ioEnabled, __ATOMIC_RELAXED))
    return E_DAEMON_DEATH;
  if (!kxIsRoot())
    return E_PERM;
  return withSegmentHold([=] { return awaitHeldIO(ownerW, requestOutW); });
}

int kxQueueCompletedIO(long requestW, long ownerW)
{
  if (!kxIsRoot())
    return E_PERM;
  return withSegmentHold([=] {
    cxiBlockingMutexAcquire(&linuxIOLock);
    queueOnOwner(reinterpret_cast<MBDoDiskIOParms*>(requestW), reinterpret_cast<MBIOParms*>(ownerW));
    cxiBlockingMutexRelease(&linuxIOLock);
    return Errno(0);
  });
}

int kxGetDiskInfo(long deviceInW, long infoOutW)
{
  if (!kxIsRoot())
    return E_PERM;
  uint32_t dev[2];
  int rc = cxiCopyIn(reinterpret_cast<void*>(deviceInW), dev, sizeof dev);
  if (rc)
    return rc;
  char info[DEVICE_INFO_BYTES];
  rc = GetDiskInfoX(dev[0], dev[1], info);
  if (rc < 0)
    return -rc;
  return cxiCopyOut(info, reinterpret_cast<void*>(infoOutW), sizeof info);
}
