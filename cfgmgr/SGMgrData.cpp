// The manager state of a file system: its construction and cleanup, the
// manager mutex and log-assignment flag, the registrations of the
// administrative runs on the manager, the ACL collector and the test
// operation of the manager's request 0.
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/RunRequester.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "lockmgr/TokenDomains.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/SGDescReplica.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"
#include "tm/TmFsMgrView.h"

// Keeps the manager state of one file system and registers the administrative runs that use it. A
// registration enters the gate with sgm_op_start under mgrMutex, initialises the state and drops
// the mutex while recovery runs. It then gives up exclusivity but stays counted in the gate until
// the wait for recovery ends, or, for pfsckBegin, until pfsckEnd. The run flags outlive the gate
// operation, so a successful begin call needs its end call before the same kind can register
// again. Fsck and FIDU references are counted under mutexes of their own, and cleanup expects the
// gate to be empty.
SGMgrData::SGMgrData(StripeGroup* sg)
    : sgP(sg),
      descP(&sg->sgDesc),
      mgrMutex(mtxSGManagementMgrData),
      mgrCond(&mgrMutex, cvSGManagementMgrData),
      fsckMutex(mtxFsckClassPointerMutex),
      fsckCond(&fsckMutex, cvFsckClassPointer),
      fiduMutex(mtxFiduClassMutex),
      fiduCond(&fiduMutex, cvFiduCondvar),
      aclMutex(mtxACLGarbageCollection),
      mountListMutex(mtxMountListMutex),
      clientMutex(mtxSGManagementClientData),
      clientCond(&clientMutex, cvSGManagementClientData),
      dispMutex(mtxSGMGRDispMutex)
{
  if (dmapiSupported()) {
    Errno e = 0;
    void* p = shAlloc(sizeof(dmDisp), 3, muGeneral, &e, "dmDisp");
    if (p != nullptr)
      dmDispP = new (p) dmDisp();
    sg->dmRouteDispP = dmDispP;
  }
}

SGMgrData::~SGMgrData()
{
  cleanup();
  if (dmDispP != nullptr) {
    // The StripeGroup holds a second pointer to the same block, so that one is cleared before the
    // block is freed.
    sgP->dmRouteDispP = nullptr;
    shFree(dmDispP, muGeneral);
  }
}

SGMgrData* SGMgrData::of(StripeGroup* sg)
{
  if (sg->mgrDataP != nullptr)
    return sg->mgrDataP;
  StripeGroupCfg::SGTableMutex.acquire();
  // Tested again under the table mutex, because another thread may have created the object between
  // the first test and the acquire.
  if (sg->mgrDataP == nullptr)
    sg->mgrDataP = new SGMgrData(sg);
  StripeGroupCfg::SGTableMutex.release();
  return sg->mgrDataP;
}

bool SGMgrData::isPanicked() const { return sgP->isPanicked(); }

static void freeLogList(SGLogInfo*& head)
{
  while (head != nullptr) {
    // The link is read before the delete; as head is a reference, the caller's list pointer ends
    // up null.
    SGLogInfo* n = head->nextP;
    delete head;
    head = n;
  }
}

void SGMgrData::cleanup()
{
  // Only the answer "no manager" is forgotten here; a known manager, this node included, stays
  // recorded.
  if (sgMgr == SGMGR_NONE)
    sgMgr = SGMGR_UNKNOWN;
  // A panic excuses an unfinished takeover but none of the conditions below: operations, log
  // assignment, the fsck run, quota check and ACL collector must have ended before cleanup is
  // called.
  ASSERT(mgrTakeover == noTakeover || isPanicked());
  ASSERT(!asyncRecoveryInProgress);
  ASSERT(nOpsPendingTotal == 0 && nOpsBlockedTotal == 0);
  ASSERT(!mgrOperationInProgress && !logFileAssignmentInProgress);
  ASSERT(fsckP == nullptr && !quotacheckRunning && PITStatP == nullptr);
  ASSERT(!aclGarbageCollectInProgress && !querySGMgrInProgress && !didSGMgrBeginUse);
  status = state_unknown;
  recoveryErr = 0;
  mgrTakeover = noTakeover;
  asyncRecoveryNeeded = asyncRecoveryDone = quotasRecovered = 0;
  quiesceLevel = -1;
  freeLogList(logList);
  allocMsgDestP = allocMsgQueuesP = nullptr;
  if (sgP->stcP != nullptr) {
    DeleteTMDomain(sgP->stcP);
    sgP->stcP = nullptr;
  }
  defragDataP = nullptr;
  fiduDiskAddrListP = nullptr;
  fenceCheckedNodes.clear();
  mounts.clear();
  tmSgSetMountDests(sgP, nullptr, -1);
  panickedNodes.clear();
  myLogGroupNum = -1;
  myLogInodeDA = DiskAddr48();
  myMountFlags = 0;
  mevExportRequested = 0;
}

// The mutex is held on return whatever the result, so callers must release it after an error too.
// A panic is reported ahead of a lost manager role.
Errno SGMgrData::acquireMgrMutex()
{
  mgrMutex.acquire();
  if (isPanicked())
    return E_PANIC;
  return iAmMgr() ? E_OK : E_NOT_MANAGER;
}

void SGMgrData::dmSetAttrname(const char name[8], uint32_t enable)
{
  dispMutex.acquire();
  memcpy(dmAttrName, name, sizeof dmAttrName);
  dmAttrEnabled = enable;
  dispMutex.release();
}

void SGMgrData::dmGetAttrname(char name[8], uint32_t* enableP)
{
  ASSERT(name != nullptr && enableP != nullptr);
  dispMutex.acquire();
  *enableP = dmAttrEnabled;
  // The name is written only when the enable value is exactly 1; otherwise the caller's buffer is
  // left untouched, and *enableP has to be checked before the name is used.
  if (dmAttrEnabled == 1)
    memcpy(name, dmAttrName, sizeof dmAttrName);
  dispMutex.release();
}

void SGMgrData::acquireLogAssignFlag()
{
  ASSERT(mgrMutex.isLockedBySelfOrEnded());
  // mgrCond is shared with the waits for exclusivity and recovery, so a wakeup may concern
  // something else and the flag is tested again. The wait gives up mgrMutex, so state read before
  // this call may have changed.
  while (logFileAssignmentInProgress)
    mgrCond.wait(wrWaitingForLogAssignmentInProgress, "waiting for log assignment in progress");
  logFileAssignmentInProgress = 1;
}

void SGMgrData::releaseLogAssignFlag()
{
  ASSERT(mgrMutex.isLockedBySelfOrEnded() && logFileAssignmentInProgress);
  logFileAssignmentInProgress = 0;
  mgrCond.broadcast(0);
}

Errno SGMgrData::SGMgrInit(int fd, unsigned allowDiskFailure)
{
  Errno e = acquireMgrMutex();
  // Only state_unknown leads to initialisation. With needs_recovery or recovered the call returns
  // E_OK and changes nothing; with recovery_failed it returns E_RECOVERY_FAILED without entering
  // the gate.
  if (e == E_OK && status == state_unknown && (e = sgm_op_start(sgmOpMgrInit, 1)) == E_OK) {
    e = sg_mgr_init(fd, allowDiskFailure);
    sgm_op_end(sgmOpMgrInit, 1);
  } else if (e == E_OK && status == recovery_failed) {
    e = E_RECOVERY_FAILED;
  }
  releaseMgrMutex();
  return e;
}

Errno SGMgrData::initForListing(int fd)
{
  // A formatted file system returns at once, without the check that this node is the manager.
  return sgP->isFormatted() ? E_OK : SGMgrInit(fd, 0);
}

// The set-up of a run that needs a recovered file system: initialisation
// and recovery inside an exclusive operation, then the wait for recovery
// outside exclusivity.  Manager mutex held.
Errno SGMgrData::beginQuotacheck(int* online, int* permissionTaken)
{
  *online = 0;
  *permissionTaken = 0;
  // An early refusal, made before permission is asked for. The mutex is not kept, since
  // getPermissionToRun can wait for a conflicting program to finish.
  mgrMutex.acquire();
  bool running = quotacheckRunning != 0;
  mgrMutex.release();
  if (running)
    return E_ALREADY_REGISTERED;
  mountListMutex.acquire();
  *online = mounts.count > 0;
  mountListMutex.release();
  // Online and offline checks are separate entries in the permission table, so endQuotacheck must
  // get the same online value to release the entry taken here.
  int req = *online ? RRCheckQuotaOnline : RRCheckQuota;
  Errno e = sgP->getPermissionToRun(-1, req);
  if (e != E_OK)
    return e;
  *permissionTaken = 1;
  mgrMutex.acquire();
  // A second check that asked meanwhile is refused here.
  if (quotacheckRunning)
    e = E_ALREADY_REGISTERED;
  quotacheckRunning = e == E_OK;
  quotacheckOnline = *online;
  mgrMutex.release();
  if (e == E_OK)
    e = setupForQuotaOnline(0);
  // Without a quota manager the mounts decide: with one mount the online check ends with 237, with
  // none the quota files are cleaned up and processed here.
  if (e == E_OK && sgP->quotaMgrP == nullptr) {
    if (*online)
      e = 237;   // quotas are not enabled
    else if ((e = sgRemoveDeinstalledQuotaFiles(sgP)) == E_OK)
      e = sgProcessQuotas(sgP);
  }
  // The permission is not given back on this path; *permissionTaken stays 1 so that the caller can
  // return it through endQuotacheck.
  if (e != E_OK && e != E_ALREADY_REGISTERED) {
    mgrMutex.acquire();
    quotacheckRunning = 0;
    mgrMutex.release();
  }
  return e;
}

void SGMgrData::endQuotacheck(int online, int permissionTaken)
{
  mgrMutex.acquire();
  quotacheckRunning = 0;
  mgrMutex.release();
  if (permissionTaken)
    sgP->relPermissionToRun(-1, online ? RRCheckQuotaOnline : RRCheckQuota);
}

Errno SGMgrData::setupForQuotaOnline(int recoverFlag)
{
  mgrMutex.acquire();
  Errno e = setupForRun(-1, recoverFlag);
  mgrMutex.release();
  return e;
}

// Called and returns with mgrMutex held, but drops it during recovery, so callers must set their
// run flag first and not rely on state read earlier.
Errno SGMgrData::setupForRun(int fd, int isRestoreFS)
{
  Errno e = sgm_op_start(sgmOpMgrInit, 1);
  if (e != E_OK)
    return e;
  e = sg_mgr_init(fd, 0);
  // Recovery runs only if nobody has done it yet; a file system already recovered goes straight to
  // the wait below.
  if (e == E_OK && status == needs_recovery) {
    int32_t self = -1;
    e = createTokenDomains(self);
    if (e == E_OK) {
      releaseMgrMutex();
      (void)sgDoRecovery(sgP, fd, 0, isRestoreFS);
      mgrMutex.acquire();
    }
  }
  // Giving up exclusivity: the operation stays counted until the wait ends.
  mgrOperationInProgress = 0;
  mgrCond.broadcast(0);
  // The result of sgDoRecovery is dropped above, as this wait reports the outcome from status:
  // recovery_failed, for example, becomes E_RECOVERY_FAILED.
  if (e == E_OK)
    e = sgm_recovery_wait(recovering_phase2);
  // Ended as a shared operation, because exclusivity was already given up above.
  sgm_op_end(sgmOpMgrInit, 0);
  return e;
}

// The registration of a check: recovery first, then the wait for it
// outside exclusivity (an offline check keeps the file system to itself).
Errno SGMgrData::pfsckBegin(int fd, int skipDiskCheck, int online, Errno* finalErr)
{
  *finalErr = E_OK;
  Errno e = acquireMgrMutex();
  if (e == E_OK)
    e = sgm_op_start(sgmOpMgrInit, 1);
  if (e != E_OK) {
    releaseMgrMutex();
    return e;
  }
  // An offline check needs the file system unmounted everywhere: with mounts.count at 1 the result
  // is E_BUSY, the steps below are skipped and the last branch leaves the gate.
  if (!online && mounts.count > 0)
    e = E_BUSY;
  if (e == E_OK && !online)
    offlineFsckInProgress = 1;
  // An offline check reads the allocation maps in the manager's takeover,
  // its recovery and its own open: a record that fails its check is the
  // checker's to repair, not a reason to refuse the file system.
  if (e == E_OK && !online)
    sgP->fsckRecoveryRunning = 1;
  if (e == E_OK)
    e = sg_mgr_init(fd, 1);
  if (e == E_OK && !skipDiskCheck) {
    // The disk check and recovery run without mgrMutex; the exclusive operation still keeps other
    // exclusive ones out meanwhile.
    releaseMgrMutex();
    e = sgCheckDiskAvailability(sgP, fd);
    mgrMutex.acquire();
  }
  if (e == E_OK && status == needs_recovery) {
    releaseMgrMutex();
    e = sgDoRecovery(sgP, fd, !online, 0);
    mgrMutex.acquire();
  }
  if (e == E_OK && !online && status != recovered && status != recovery_failed)
    e = E_RECOVERY_FAILED;
  if (e == E_OK) {
    // Exclusivity ends here; the operation stays counted until pfsckEnd.
    mgrOperationInProgress = 0;
    mgrCond.broadcast(0);
    // A failed recovery does not refuse the check: the call returns E_OK with *finalErr set to
    // E_RECOVERY_FAILED, and the operation stays registered until pfsckEnd.
    if (status == recovery_failed) {
      *finalErr = E_RECOVERY_FAILED;
    } else {
      e = sgm_recovery_wait(recovering_phase2);
      if (e != E_OK)
        sgm_op_end(sgmOpMgrInit, 0);
    }
  } else {
    offlineFsckInProgress = sgP->fsckRecoveryRunning = 0;
    // This branch is reached before exclusivity was given up, so the operation ends as an
    // exclusive one.
    sgm_op_end(sgmOpMgrInit, 1);
  }
  releaseMgrMutex();
  return e;
}

void SGMgrData::pfsckEnd(int online)
{
  mgrMutex.acquire();
  if (!online && (status == recovery_failed || status == recovered))
    status = needs_recovery;   // the next registration runs recovery
  // The run must have been withdrawn first, with setFsckReady(f, 0) or, if it never became ready,
  // setFsckCreated(f, 0).
  ASSERT(fsckP == nullptr);
  allocMsgDestP = nullptr;
  offlineFsckInProgress = sgP->fsckRecoveryRunning = 0;
  sgm_op_end(sgmOpMgrInit, 0);
  mgrCond.broadcast(0);
  mgrMutex.release();
}

static Errno beginRun(SGMgrData* m, int32_t& running, void** slot, void* data, int* othersMount,
                      int fd)
{
  Errno e = m->acquireMgrMutex();
  if (e == E_OK && running)
    e = E_ALREADY_REGISTERED;
  if (e == E_OK) {
    if (slot != nullptr)
      *slot = data;
    if (othersMount != nullptr)
      *othersMount = m->mounts.count > 0;
    // Set before setupForRun, which drops the mutex during recovery; a second registration
    // arriving then finds the flag and gets E_ALREADY_REGISTERED, leaving the first one's data
    // pointer in place.
    running = 1;
    e = m->setupForRun(fd);
    // A failed set-up takes the registration back, so no end call is due and the same kind can be
    // tried again.
    if (e != E_OK) {
      running = 0;
      if (slot != nullptr)
        *slot = nullptr;
    }
  }
  m->releaseMgrMutex();
  return e;
}

Errno SGMgrData::beginDefrag(int* othersMount, void* data, int fd)
{
  return beginRun(this, defragRunning, &defragDataP, data, othersMount, fd);
}

// Touches only the flag and the pointer; the gate operation already ended inside setupForRun.
void SGMgrData::endDefrag()
{
  mgrMutex.acquire();
  defragRunning = 0;
  defragDataP = nullptr;
  mgrMutex.release();
}

Errno SGMgrData::beginMevRepair(int* othersMount, void* data, int fd)
{
  return beginRun(this, mevRepairRunning, &mevRepairDataP, data, othersMount, fd);
}

void SGMgrData::endMevRepair()
{
  mgrMutex.acquire();
  mevRepairRunning = 0;
  mevRepairDataP = nullptr;
  mgrMutex.release();
}

Errno SGMgrData::beginFIDU(int fd) { return beginRun(this, fiduRunning, nullptr, nullptr, nullptr, fd); }

void SGMgrData::endFIDU()
{
  mgrMutex.acquire();
  fiduRunning = 0;
  fiduDiskAddrListP = nullptr;
  mgrMutex.release();
}

Errno SGMgrData::setFiduRefCount()
{
  fiduMutex.acquire();
  // A reference can be taken only while a disk address list is set; after E_INVAL nothing was
  // counted and nothing is to be returned.
  Errno e = fiduDiskAddrListP == nullptr ? E_INVAL : E_OK;
  if (e == E_OK)
    fiduRefUseCount++;
  fiduMutex.release();
  return e;
}

void SGMgrData::resetFiduRefCount()
{
  fiduMutex.acquire();
  // With two users the count goes 2, 1, 0 and only the last return wakes waiters; a return at zero
  // does nothing.
  if (fiduRefUseCount > 0 && --fiduRefUseCount == 0)
    fiduCond.broadcast(0);
  fiduMutex.release();
}

Fsck* SGMgrData::getFsckReference()
{
  fsckMutex.acquire();
  Fsck* f = nullptr;
  // fsckState is 0 without a run, 1 once created and 2 when ready. References are given only in
  // state 2; a null result was not counted and must not be passed to putFsckReference.
  if (fsckState == 2) {
    fsckUseCount++;
    f = fsckP;
  }
  fsckMutex.release();
  return f;
}

void SGMgrData::putFsckReference(Fsck*)
{
  fsckMutex.acquire();
  ASSERT(fsckState == 2 && fsckUseCount > 0);
  if (--fsckUseCount == 0)
    fsckCond.broadcast(0);
  fsckMutex.release();
}

Errno SGMgrData::setFsckCreated(Fsck* f, int created)
{
  fsckMutex.acquire();
  Errno e = E_OK;
  if (created) {
    if (fsckP != nullptr) {
      e = E_ALREADY_REGISTERED;
    } else {
      fsckP = f;
      fsckState = 1;
    }
  } else {
    // Withdraws a run that never became ready; a ready one goes through setFsckReady(f, 0), which
    // also clears the pointer.
    ASSERT(fsckP == f && fsckState == 1);
    fsckP = nullptr;
    fsckState = 0;
  }
  fsckMutex.release();
  return e;
}

void SGMgrData::setFsckReady(Fsck* f, int ready)
{
  fsckMutex.acquire();
  if (ready) {
    ASSERT(fsckP == f && fsckState == 1 && fsckUseCount == 0);
    fsckState = 2;
  } else {
    // The pointer must outlive its users, so this blocks until the last putFsckReference. A thread
    // that still holds a reference itself would wait here forever.
    while (fsckUseCount > 0)
      fsckCond.wait(wrWaitingForZeroFsckUseCount, "Waiting for zero fsck use count");
    fsckP = nullptr;
    fsckState = 0;
  }
  fsckMutex.release();
}

static void aclGarbageCollectorThread(void* arg)
{
  auto* sg = static_cast<StripeGroup*>(arg);
  SGMgrData* m = SGMgrData::of(sg);
  m->mgrMutex.acquire();
  // Collection is a shared operation and runs without mgrMutex. If the gate refuses it, the
  // collection is skipped, but the flag and the use count are still given back below.
  if (m->sgm_op_start(sgmOpCommand, 0) == E_OK) {
    m->mgrMutex.release();
    (void)sgAclGarbageCollect(sg);
    m->mgrMutex.acquire();
    m->sgm_op_end(sgmOpCommand, 0);
  }
  m->mgrMutex.release();
  m->aclMutex.acquire();
  m->aclGarbageCollectInProgress = 0;
  m->aclMutex.release();
  // Returns the use count handed over by garbageCollectAcl; it comes last because the manager
  // state is touched until here.
  sg->EndUse();
}

Errno SGMgrData::garbageCollectAcl()
{
  sgP->BeginUse();
  aclMutex.acquire();
  // Taken only to check the role and released at once, whatever the result. The order is aclMutex,
  // then mgrMutex; the collector thread never holds both.
  Errno e = acquireMgrMutex();
  releaseMgrMutex();
  // A request during a running collection succeeds without starting a second one.
  if (e == E_OK && aclGarbageCollectInProgress) {
    aclMutex.release();
    sgP->EndUse();
    return E_OK;
  }
  if (e == E_OK && !sgHasAclFile(sgP))
    e = E_NOENT;
  if (e == E_OK) {
    // aclMutex is held until newThread has returned, so even a collector that finishes at once
    // cannot clear the flag before its start is known.
    aclGarbageCollectInProgress = 1;
    sgP->xferUseCount(thnSGACLGarbageCollector);
    if (newThread(thnSGACLGarbageCollector, aclGarbageCollectorThread, sgP, ThPoolNonCritical) ==
        nullptr) {
      aclGarbageCollectInProgress = 0;
      e = E_NOMEM;
    } else {
      // No EndUse here: the use count now belongs to the collector thread.
      aclMutex.release();
      return E_OK;
    }
  }
  aclMutex.release();
  sgP->EndUse();
  return e;
}

Errno SGMgrData::sg_test_op(int id, int priority, int seconds)
{
  auto say = [&](const char* what) {
    printf("sg_test_op(id-%d, %d, %d) %s\n", id, priority, seconds, what);
    fflush(stdout);
  };
  // A peer's request must not hold the gate, even shared, for long.
  if (seconds < 0 || seconds > SGTestOpMaxSeconds || priority < 0 || priority >= sgmOpPriMax)
    return E_INVAL;
  // Priorities up to sgmOpPriBase run exclusively, higher ones shared; start and end must be given
  // the same value.
  int exclusive = priority <= sgmOpPriBase;
  say("acquiring mgr mutex");
  mgrMutex.acquire();
  say("calling sgm_op_start");
  Errno e = sgm_op_start(priority, exclusive);
  if (e == E_OK) {
    // The delay runs without the mutex, so that other threads can reach the gate and meet the
    // operation held there.
    mgrMutex.release();
    printf("sg_test_op(id-%d, %d, %d) delaying %d sec ...\n", id, priority, seconds, seconds);
    fflush(stdout);
    Thread::delayFor(HiResTime((unsigned)seconds, 0u), wrDelayed, "delayed");
    say("resuming");
    mgrMutex.acquire();
    say("calling sgm_op_end");
    sgm_op_end(priority, exclusive);
  }
  mgrMutex.release();
  printf("sg_test_op(id-%d, %d, %d) returning %d\n", id, priority, seconds, e);
  fflush(stdout);
  return e;
}
