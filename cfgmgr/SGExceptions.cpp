// The handlers of the file-system exceptions of the manager's kinds: a
// forced unmount, another node's failure or panic, and the quiesces for a
// quota sync and for a move of the manager (a local panic's handler is in
// SGLocalPanic.cpp); registered by sgMgrRegisterHooks.
#include "cfgmgr/AllocMsgQueues.h"
#include "cfgmgr/FsckHooks.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrHooks.h"
#include "cfgmgr/SGMgrCalls.h"
#include "disk/Disk.h"
#include "lockmgr/TokenDomains.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"

void sgMgrForceUnmount(StripeGroup* sg)
{
  // Only a pending request clears the kernel's mount and drops its use.
  sg->mountMutex.acquire();
  SGMgrData* m = SGMgrData::of(sg);
  bool pending = m->forcedUnmountRequest != 0;
  if (pending) {
    m->forcedUnmountRequest = 0;
    (void)kxSetMountInfoByID(0, 0, long(sg->uidBytes()), 0, 0);
  }
  sg->mountMutex.release();
  if (pending)
    sg->EndUse();
}

void sgMgrNodeFailureOrPanic(StripeGroup* sg)
{
  // A check's steps held by the failed or panicked node go to the others.
  fsckNodeFailure(sg);
  // The allocation reports of a check whose manager failed are ended.
  SGMgrData* m = SGMgrData::of(sg);
  if (sg->fsP != nullptr && m != nullptr && m->stopAllocMsg)
    AllocMsgQueues::DoneAllocationMessages(sg);
  // The file layer's data shipping and metanodes follow, as it registered.
}

void sgMgrQuiesceQuota(StripeGroup* sg)
{
  SGMgrData* m = SGMgrData::of(sg);
  m->mgrMutex.acquire();
  ASSERT(m->nOpsPending[sgmOpSync] > 0 && m->nOpsPendingTotal > 0 && m->quiesceLevel <= sgmOpSync);
  if (!sg->isPanicked() && m->iAmMgr() && m->quiesceLevel == sgmOpSync && m->nOpsPending[sgmOpSync] == 1 &&
      sgQuotaMgrNeedsQuiesce(sg)) {
    m->mgrMutex.release();
    Errno e = E_OK;
    sgSyncQuotaMgr(sg, &e);
    if (e != E_OK)
      sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    m->mgrMutex.acquire();
  }
  m->sgm_op_end(sgmOpSync, 0);
  m->mgrMutex.release();
}

void sgMgrQuiesceResign(StripeGroup* sg)
{
  SGMgrData* m = SGMgrData::of(sg);
  m->mgrMutex.acquire();
  bool resign = !sg->isPanicked() && m->iAmMgr() && m->quiesceLevel == sgmOpPriMax;
  Errno e = E_OK;
  if (resign) {
    ASSERT(m->nOpsPendingTotal == 0);
    sgDestroyQuotaMgr(sg);
    // The token server moves with the manager: this node forgets what it
    // granted as server, or a later takeover here would find it again.
    if (sg->stcP != nullptr)
      e = m->BlockCetmForMigrate();
  }
  m->mgrMutex.release();
  if (resign && e != E_OK)
    sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
  else if (resign)
    m->sg_resign_mgr(0);
}
