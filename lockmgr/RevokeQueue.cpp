// The queue operation of the revoke tables, built into the daemon and the
// kernel module alike: a lock object's release hands its parked revoke back
// through it, whichever side releases.
#include "lockmgr/RevokeTab.h"

#include "logger/Assert.h"

#ifdef KARV_KERNEL
extern void* KernelRevokeMutexP;
static StaticThMutex* revokeMutex() { return (StaticThMutex*)KernelRevokeMutexP; }
#else
StaticThMutex* RevokeTab::revokeMutexP = nullptr;
static StaticThMutex* revokeMutex() { return RevokeTab::revokeMutexP; }
#endif

static void appendReady(RevokeTab* rtP, RevokeRequest* rP)
{
  rP->nextP = nullptr;
  if (rtP->readyTailP != nullptr)
    rtP->readyTailP->nextP = rP;
  else
    rtP->readyHeadP = rP;
  rtP->readyTailP = rP;
}

void RevokeTab::disposeRevokeRequest(RevokeTab* rtP, RevokeRequest* rP, RevokeRequestState newState)
{
  ASSERT(rtP != nullptr);
  StaticThMutex* mP = revokeMutex();
  if (mP == nullptr || mP->kAcquire() != 0)
    return;   // shutting down
  switch (newState) {
  case rrNew:
    ASSERT(rP->state == rrNew);
    rtP->nRevokePending++;
    rtP->nRevokeReady++;
    appendReady(rtP, rP);
    break;
  case rrLockWait:
    ASSERT(rP->state == rrProcessing);
    rtP->nRevokeProcessing--;
    rtP->nRevokeWaiting++;
    break;
  case rrUnlocked:
    ASSERT(rP->state == rrLockWait);
    rtP->nRevokeWaiting--;
    rtP->nRevokeReady++;
    appendReady(rtP, rP);
    break;
  default:
    ASSERT_FAIL("unexpected revoke request state");
  }
  ASSERT(rtP->nRevokePending == rtP->nRevokeReady + rtP->nRevokeProcessing + rtP->nRevokeWaiting);
  rP->state = newState;
  rtP->revokeCond.signal();
  mP->release();
}
