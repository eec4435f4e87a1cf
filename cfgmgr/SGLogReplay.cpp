// Log replay on the file-system manager: the logs that their owners did not
// release cleanly are replayed in parallel, the file system is opened here,
// and the part of recovery that may take long (quotas, the allocation
// manager, deferred deletions) runs in the thread "SG async recovery".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/DiskLease.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/Console.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "diskaddr/DiskAddr.h"
#include "fs/cache/FsOpen.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/MultiThreadWork.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"

// Armed by testers: the next recovery fails with 225.
TriggerPoint recoveryFailure("RecoveryFailure", "Recovery fails");

namespace {

constexpr int ReplayThreads = 8;
constexpr int ReplaysAtOnce = 2;
constexpr int ReplaysAtOnceWhenOpen = 1;
// The metadata files refreshed after a takeover, by the migrate range's
// encoding: inode number 0 the inode file (of snapshot snapId), 1 the
// block allocation map, 2 the inode allocation map.
constexpr int64_t InodeFileRange = 0, BlockMapRange = 1, InodeMapRange = 2;

}  // namespace

// The parallel replay: one step per log group.
class LogRecoveryWork : public MultiThreadWork {
 public:
  LogRecoveryWork(SGMgrData* m, SGLogInfo** logs, bool failHard, int maxRunning)
      : MultiThreadWork(m->sgP, -1), mgrP(m), logs(logs), failHard(failHard), maxRunning(maxRunning)
  {
  }
  ~LogRecoveryWork() override { delete[] logs; }
  Errno doOneStep(int i) override { return mgrP->recoverLog(this, logs[i]); }

  // Waits for a free replay slot (or gives it back) under the job's mutex.
  void beginReplay()
  {
    mutex.acquire();
    while (running >= maxRunning)
      cond.wait(wrWaitingToRunLogRecovery, "waiting to run log recovery");
    running++;
    mutex.release();
  }
  void endReplay()
  {
    mutex.acquire();
    running--;
    cond.broadcast(E_OK);
    mutex.release();
  }

  SGMgrData* mgrP;
  SGLogInfo** logs;
  bool failHard;
  bool errorSeen = false;
  Errno error = E_OK;
  int32_t running = 0;
  int32_t maxRunning;
};

namespace {

// The argument of "SG async recovery", freed by the thread.
struct AsyncRecoveryArgs {
  int fd;
  StripeGroup* sg;
  int isRestoreFS;
};

// The replicated address of a group's log from its descriptor items.
RepDiskAddr groupLogAddr(StripeGroup* sg, int group)
{
  RepDiskAddr a;
  const StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nLogDataItems && a.nValidDiskAddrs < MAX_DISKADDR_REPLICAS; i++)
    if (d.logDataP[i].logGroupNum == group)
      a.append(d.logDataP[i].da);
  return a;
}

// The open, retried at once after a lost disk lease when I/O may go on,
// and after waiting for the lease otherwise.
Errno openLog(StripeGroup* sg, int group, const RepDiskAddr& a, LogRecovery** recP, unsigned* need)
{
  for (;;) {
    Errno e = sgLogReplayOpen(sg, group, a, recP, need);
    if (e != E_NO_DISK_LEASE || !useDiskLease)
      return e;
    if (!goodToGo4IO)
      waitForDiskLease();
  }
}

}  // namespace

Errno SGMgrData::recoverLog(LogRecoveryWork* work, SGLogInfo* rec)
{
  rec->state = SGLogInfo::logRecovering;
  LogRecovery* lr = nullptr;
  unsigned need = 0;
  // The replay keeps a reference to the address until it ends.
  const RepDiskAddr addr = groupLogAddr(sgP, rec->logGroupNum);
  Errno e = openLog(sgP, rec->logGroupNum, addr, &lr, &need);
  if (e == E_OK && need) {
    work->beginReplay();
    e = sgLogReplayRun(sgP, lr);
    work->endReplay();
  }
  sgLogReplayEnd(lr);
  if (e == E_OK) {
    rec->state = SGLogInfo::logAvailable;
    rec->user = NodeIncarnation();
    return E_OK;
  }
  recoveryErr = e;
  if (!work->failHard) {
    rec->state = SGLogInfo::logBad;
    work->errorSeen = true;
    work->error = e;
    return E_OK;
  }
  // A lost lease marks the log bad without a panic, but the replay fails:
  // its updates are not on disk, so the file system is not recovered.
  if (e == E_NO_DISK_LEASE) {
    rec->state = SGLogInfo::logBad;
    return e;
  }
  rec->state = SGLogInfo::logUnknown;
  sgP->SGPanic(__FILE__, __LINE__, e, E_RECOVERY_FAILED, 0);
  return E_PANIC;
}

// Step 2: spares in state 0 are freed, the groups in state 0 replayed with
// the manager mutex released.  *unlocked: the mutex was not taken again.
Errno SGMgrData::replayLogs(int isOfflineFsck, LogRecoveryWork** workP, bool* unlocked)
{
  int n = 0;
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->state == SGLogInfo::logUnknown && p->logGroupNum >= 0)
      n++;
    else if (p->state == SGLogInfo::logUnknown) {
      p->state = SGLogInfo::logAvailable;
      p->user = NodeIncarnation();
    }
  if (n == 0)
    return E_OK;
  auto** logs = new SGLogInfo*[n];
  int k = 0;
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP)
    if (p->state == SGLogInfo::logUnknown && p->logGroupNum >= 0)
      logs[k++] = p;
  int maxRunning = sgP->getFsP() != nullptr ? ReplaysAtOnceWhenOpen : ReplaysAtOnce;
  auto* work = new LogRecoveryWork(this, logs, !isOfflineFsck, maxRunning);
  work->init(0, n, 0);
  releaseMgrMutex();
  Errno e = work->doit(ReplayThreads);
  *workP = work;
  if (e != E_OK) {
    *unlocked = true;
    return e;
  }
  return acquireMgrMutex();
}

// Steps 6-8: the open here and the refresh of cached metadata, with the
// manager mutex released; the open's errors go to the command too.
Errno SGMgrData::openAfterReplay(int fd, int isRestoreFS)
{
  bool takeover = mgrTakeover != noTakeover;
  releaseMgrMutex();
  Errno e = sgRecoveryOpenFS(sgP, isRestoreFS ? OpenForRestoreFS : OpenForRecovery, fd);
  if (e == E_OK && takeover) {
    const LLMigrateRange r = llMigrRangeToRecover;
    auto refresh = [&](int64_t inodeNum, int32_t snapId) {
      bool named = r.inodeNum == inodeNum && (inodeNum != InodeFileRange || r.snapId == snapId);
      Errno x = sgRefreshMetadataFile(sgP, inodeNum, snapId, named ? r.fromBlock : 0,
                                      named ? r.toBlock : 0);
      if (e == E_OK)
        e = x;
    };
    refresh(InodeFileRange, 0);
    const StripeGroupDesc& d = sgP->sgDesc;
    for (int s = 0; s < d.nSGSnapItems; s++)
      if (d.snapDataP[s].snapStatus != SnapNotInUse)
        refresh(InodeFileRange, d.snapDataP[s].snapId);
    refresh(BlockMapRange, -1);
    refresh(InodeMapRange, -1);
    llMigrRangeToRecover = LLMigrateRange{};
  } else if (e == E_OK) {
    ASSERT(llMigrRangeToRecover == LLMigrateRange{});
  }
  if (e == E_OK)
    sgRefreshAclData(sgP, takeover ? 1 : 0);
  return e;
}

// Step 11: the asynchronous part is started, or the running thread told to
// run once more.
Errno SGMgrData::startAsyncRecovery(int fd, int isRestoreFS)
{
  asyncRecoveryNeeded = 1;
  if (asyncRecoveryInProgress)
    return E_OK;
  Errno e = sgm_op_start(sgmOpTakeover, 0);
  if (e != E_OK)
    return e;
  auto* args = static_cast<AsyncRecoveryArgs*>(std::malloc(sizeof(AsyncRecoveryArgs)));
  sgP->BeginUse();
  if (args != nullptr) {
    *args = {fd, sgP, isRestoreFS};
    sgP->xferUseCount(thnSGAsyncRecovery);
    if (newThread(thnSGAsyncRecovery, AsyncRecoveryThread, args, ThPoolNonCritical) != nullptr) {
      asyncRecoveryInProgress = 1;
      return E_OK;
    }
    std::free(args);
  }
  sgm_op_end(sgmOpTakeover, 0);
  sgP->EndUse();
  sgP->SGPanic(__FILE__, __LINE__, E_NOMEM, E_NOMEM, 0);
  return E_NOMEM;
}

Errno SGMgrData::doRecovery(int fd, int isOfflineFsck, int isRestoreFS)
{
  ASSERT(mgrMutex.isLockedBySelfOrEnded() && mgrOperationInProgress && iAmMgr() && status == needs_recovery);
  status = recovering_phase1;
  mgrCond.broadcast(0);
  int32_t self = -1;
  Errno e = createTokenDomains(self);
  LogRecoveryWork* work = nullptr;
  bool unlocked = false;
  bool registered = false;
  if (e == E_OK)
    e = replayLogs(isOfflineFsck, &work, &unlocked);
  if (e == E_OK) {
    mountListMutex.acquire();
    if (mounts.find(myNodeAddr) < 0)
      e = mounts.add(myNodeAddr, 0, 0);
    publishMounts();
    mountListMutex.release();
    registered = e == E_OK;
  }
  if (e == E_OK && work != nullptr && work->errorSeen)
    e = work->error;
  if (e == E_OK) {
    NodeIncarnation me;
    me.init(myNodeAddr);
    int g = -1;
    e = getLogGroup(me, &g);
    if (e == E_OK)
      myLogGroupNum = g;
  }
  if (e == E_OK) {
    e = openAfterReplay(fd, isRestoreFS);
    Errno m = acquireMgrMutex();
    e = e != E_OK ? e : m;
  }
  if (e == E_OK) {
    ASSERT(status == recovering_phase1);
    status = recovering_phase2;
    mgrCond.broadcast(0);
    if (isOfflineFsck) {
      e = sgOfflineRecoveryDeletions(sgP);
      if (e == E_OK)
        status = recovered;
      mgrCond.broadcast(0);
    } else {
      e = startAsyncRecovery(fd, isRestoreFS);
    }
  }
  delete work;
  return endRecovery(e, isOfflineFsck && registered, unlocked);
}

// Steps 12-14: the fault-injection point, the failed status, the mutex.
Errno SGMgrData::endRecovery(Errno e, bool offlineRegistered, bool unlocked)
{
  if (recoveryFailure.fires()) {
    // Fires once, then is disarmed, as every trigger point of the system.
    recoveryFailure.remaining = -1;
    e = E_RECOVERY_FAILED;
  }
  if (unlocked)
    mgrMutex.acquire();
  if (e != E_OK) {
    status = recovery_failed;
    if (recoveryErr == E_OK)
      recoveryErr = e;
    mgrCond.broadcast(0);
    if (offlineRegistered)
      e = E_OK;
  }
  return e;
}

void SGMgrData::AsyncRecoveryThread(void* argP)
{
  AsyncRecoveryArgs a = *static_cast<AsyncRecoveryArgs*>(argP);
  std::free(argP);
  SGMgrData* m = SGMgrData::of(a.sg);
  m->mgrMutex.acquire();
  m->doAsyncRecovery(a.fd, a.isRestoreFS);
  m->mgrMutex.acquire();
  m->sgm_op_end(sgmOpTakeover, 0);
  m->mgrMutex.release();
  a.sg->EndUse();
}

// Step 4 of a pass, manager mutex released.  The results that do not end
// the run are still reported, so that a failed clean-up is seen.  The
// snapshot items left over are only noted in *snapsP: their deletions
// quiesce every node, the mounting ones too, whose mounts wait for this
// recovery.
Errno SGMgrData::asyncRecoveryFiles(int isRestoreFS, std::vector<int>* snapsP)
{
  Errno e = sgRecoveryOpenFS(sgP, isRestoreFS ? OpenForRestoreFS : OpenForMgmnt, -1);
  if (e != E_OK)
    return e;
  if (!asyncRecoveryDone) {
    e = sgRecoveryAllocServerInit(sgP);
    if (e != E_OK)
      return e;
    reportRecoveryStep("descriptor migration", sgMigrateDesc(sgP));
    reportRecoveryStep("log migration", sgMigrateMyLog(sgP));
    reportRecoveryStep("disk deletion", sgCompleteDeleteDisks(sgP));
    reportRecoveryStep("deferred deletions", sgDoDeferredDeletions(sgP, 0));
    e = sgRecoveryFlushMaps(sgP);
    if (e == E_OK && !isRestoreFS)
      e = sgPendingSnapItems(sgP, snapsP);
    return e;
  }
  reportRecoveryStep("deferred deletions", sgDoDeferredDeletions(sgP, 0));
  return E_OK;
}

void SGMgrData::reportRecoveryStep(const char* what, Errno e)
{
  if (e != E_OK)
    consprintf(stderr, "Recovery: %s, %s not completed (error %d).\n", sgP->nameP, what, e);
}

// One run of steps 1-3 of a pass.
Errno SGMgrData::asyncRecoveryQuotas(int isRestoreFS)
{
  if (isRestoreFS)
    return E_OK;
  Errno e = sgRemoveDeinstalledQuotaFiles(sgP);
  if (e != E_OK)
    return e;
  const char* opts = sgP->mountOptionsP;
  if (opts == nullptr || std::strstr(opts, "quota=") == nullptr)
    return E_OK;
  e = sgProcessQuotas(sgP);
  if (e == E_OK || e == E_ALREADY_REGISTERED)
    return E_OK;
  recoveryErr = E_QUOTA_START_FAILED;
  return e;
}

// The passes until no new one is asked for; manager mutex held on entry
// and return.
void SGMgrData::runAsyncPasses(int isRestoreFS, std::vector<int>* snapsP)
{
  for (;;) {
    asyncRecoveryNeeded = 0;
    releaseMgrMutex();
    Errno e = asyncRecoveryQuotas(isRestoreFS);
    mgrMutex.acquire();
    if (e == E_OK && !quotasRecovered) {
      quotasRecovered = 1;
      mgrCond.broadcast(0);
    }
    mgrMutex.release();
    if (e == E_OK)
      e = asyncRecoveryFiles(isRestoreFS, snapsP);
    Errno m = acquireMgrMutex();
    if (m != E_OK) {
      ASSERT(m == E_PANIC);
      status = recovery_failed;
      if (recoveryErr == E_OK)
        recoveryErr = e != E_OK ? e : E_PANIC;
    }
    if (e == E_OK)
      asyncRecoveryDone = 1;
    if (status != recovering_phase2)
      return;
    if (!asyncRecoveryNeeded) {
      if (e != E_OK && recoveryErr == E_OK)
        recoveryErr = e;
      status = e != E_OK ? recovery_failed : recovered;
      return;
    }
  }
}

void SGMgrData::doAsyncRecovery(int fd, int isRestoreFS)
{
  (void)fd;
  ASSERT(asyncRecoveryNeeded);
  std::vector<int> snaps;
  do {
    runAsyncPasses(isRestoreFS, &snaps);
    mgrCond.broadcast(0);
    if (!snaps.empty() && status == recovered) {
      // The mounts waiting for the recovery are answered first; a pass
      // asked for meanwhile runs after.
      std::vector<int> ids;
      ids.swap(snaps);
      mgrMutex.release();
      (void)sgCompleteDeleteSnapItems(sgP, ids);
      mgrMutex.acquire();
    }
  } while (asyncRecoveryNeeded && status == recovering_phase2);
  asyncRecoveryInProgress = 0;
  mgrCond.broadcast(0);
  mgrMutex.release();
}

Errno sgDoRecovery(StripeGroup* sg, int fd, int offline, int restore)
{
  SGMgrData* m = SGMgrData::of(sg);
  m->mgrMutex.acquire();
  Errno e = m->doRecovery(fd, offline, restore);
  m->mgrMutex.release();
  return e;
}
