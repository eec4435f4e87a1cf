// Log replay and recovery on the file-system manager, in a daemon of a host
// of its own: the status moves of a recovery with and without logs to
// replay, the replay's failures, the asynchronous part and the
// fault-injection point.  The file layer's side is recorded here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrInternal.h"
#include "cfgmgr/SGMgrTestSupport.h"
#include "disk/DiskTestEnv.h"
#include "fs/FsOpen.h"
#include "fs/Inode.h"
#include "karvd/ConfigSettings.h"
#include "log/LogFile.h"
#include "stripe/SGDescTestSupport.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/TriggerPoint.h"

extern TriggerPoint recoveryFailure;

// What recovery asked of the file layer.
static ThMutex seenMutex(mtxTestMutex);
static std::vector<int> opens;               // purposes of the opens here
static std::vector<int> replayed;            // groups replayed
static std::map<int, Errno> openResult;      // per group, the open's answer
static std::map<int, Errno> replayResult;    // per group, the replay's
static std::map<int, int> leaseFailures;     // per group, opens that lose the lease first
static std::atomic<int> running, maxRunning, logOpens;
static Errno deferredResult;
static int processQuotaCalls;

Errno sgWriteSGDescAndBcast(StripeGroup*, int) { return E_OK; }
Errno LogFile::create(StripeGroup*, short disk, int, FileUID* fid, DiskAddr48* first, int* nSectors)
{
  fid->inodeNum = 200 + disk;
  *first = DiskAddr48(unsigned(disk + 1), 0x9000);
  *nSectors = 2000;
  return E_OK;
}
Errno LogFile::destroy(StripeGroup*, FileUID) { return E_OK; }

Errno sgRecoveryOpenFS(StripeGroup*, int why, int)
{
  seenMutex.acquire();
  opens.push_back(why);
  seenMutex.release();
  return E_OK;
}
// The log recovery object is not made: the group number stands in for it.
Errno sgLogReplayOpen(StripeGroup*, int group, const RepDiskAddr& addr, LogRecovery** recP,
                      unsigned* need)
{
  EXPECT_GT(addr.nValidDiskAddrs, 0);
  logOpens++;
  *recP = reinterpret_cast<LogRecovery*>(intptr_t(group + 1));
  seenMutex.acquire();
  Errno e = openResult.count(group) ? openResult[group] : E_OK;
  if (leaseFailures[group] > 0) {
    leaseFailures[group]--;
    e = E_NO_DISK_LEASE;
  }
  seenMutex.release();
  *need = 1;
  return e;
}
Errno sgLogReplayRun(StripeGroup*, LogRecovery* rec)
{
  int group = int(reinterpret_cast<intptr_t>(rec)) - 1;
  int now = ++running;
  for (int m = maxRunning; now > m && !maxRunning.compare_exchange_weak(m, now);) {
  }
  Thread::delayFor(HiResTime(0.01), 0, "test replay");
  running--;
  seenMutex.acquire();
  replayed.push_back(group);
  Errno e = replayResult.count(group) ? replayResult[group] : E_OK;
  seenMutex.release();
  return e;
}
void sgLogReplayEnd(LogRecovery*) {}
Errno sgOfflineRecoveryDeletions(StripeGroup*) { return E_OK; }
Errno sgRecoveryAllocServerInit(StripeGroup*) { return E_OK; }
Errno sgMigrateDesc(StripeGroup*) { return E_OK; }
Errno sgMigrateMyLog(StripeGroup*) { return E_OK; }
Errno sgRecoveryFlushMaps(StripeGroup*) { return E_OK; }
Errno sgDoDeferredDeletions(StripeGroup*, int) { return deferredResult; }
Errno sgProcessQuotas(StripeGroup*)
{
  processQuotaCalls++;
  return E_OK;
}
extern "C" Errno __wrap__Z16querySGMgrByNamePKcjPi(const char*, unsigned, int32_t* mgr)
{
  *mgr = Me;
  return E_OK;
}

namespace {

// A manager whose file system needs recovery, with log items {disk, group}
// in the given states.
struct RecoveryFS : Mgr {
  explicit RecoveryFS(const char* name) : Mgr(name)
  {
    myNodeIncarnation.init(Me);
    multiNode = 0;   // no token manager in this process: no token domain
    fillTestDesc(sg->sgDesc);
    m->status = needs_recovery;
    m->recoveryErr = E_OK;
    opens.clear();
    replayed.clear();
    openResult.clear();
    replayResult.clear();
    leaseFailures.clear();
    running = maxRunning = logOpens = 0;
    deferredResult = E_OK;
    processQuotaCalls = 0;
  }
  ~RecoveryFS()
  {
    waitIdle();
    for (SGLogInfo* p = m->logList; p != nullptr;) {
      SGLogInfo* n = p->nextP;
      delete p;
      p = n;
    }
    m->logList = nullptr;
    m->mounts.clear();
    m->asyncRecoveryDone = m->quotasRecovered = 0;
    if (m->didSGMgrBeginUse) {
      m->didSGMgrBeginUse = 0;
      sg->EndUse();
    }
  }
  void setLogs(const std::vector<std::pair<int, int>>& items, int32_t state, int32_t user = -1)
  {
    StripeGroupDesc& d = sg->sgDesc;
    delete[] d.logDataP;
    d.nLogDataItems = int(items.size());
    d.logDataP = new SGLogData[items.size() + 1]();
    for (size_t i = 0; i < items.size(); i++) {
      d.logDataP[i] = {items[i].second, DiskAddr48(unsigned(items[i].first), 0x1000 + i), 0, {}, 20 + int(i), 2048};
      d.maxLogGroupNum = std::max(d.maxLogGroupNum, items[i].second);
      SGLogInfo* rec = m->findLogInfo(items[i].second, int(i), 1);
      if (rec->nReplicas++ == 0)
        rec->da = d.logDataP[i].da;
      rec->state = state;
      rec->user.node = user;
    }
  }
  SGLogInfo* record(int g)
  {
    for (SGLogInfo* p = m->logList; p != nullptr; p = p->nextP)
      if (p->logGroupNum == g)
        return p;
    return nullptr;
  }
  // Runs the replay as its callers do: exclusive, manager mutex released.
  Errno recover(int offline = 0, int restore = 0)
  {
    EXPECT_EQ(start(sgmOpMgrInit, 1), E_OK);
    Errno e = sgDoRecovery(sg, -1, offline, restore);
    m->mgrMutex.acquire();
    m->mgrOperationInProgress = 0;
    m->mgrCond.broadcast(0);
    m->mgrMutex.release();
    end(sgmOpMgrInit, 0);
    return e;
  }
  SGStatus settled()
  {
    waitIdle();
    return m->status;
  }
  void waitIdle()
  {
    EXPECT_TRUE(eventually([&] {
      m->mgrMutex.acquire();
      bool idle = !m->asyncRecoveryInProgress && m->nOpsPendingTotal == 0;
      m->mgrMutex.release();
      return idle;
    }));
  }
};

constexpr int Mounted = int(MyMountMounted);

// A new file system (no log needs replay) is recovered without opening a
// log: the spare left unknown is freed, the manager registers itself and
// takes its own log, opens the file system for recovery and then for
// management, and the status reaches "recovered"; a mount that waited on
// it proceeds.
TEST(SGRecovery, NothingToReplayMovesTheStatusOn)
{
  RecoveryFS a("rec_nothing");
  a.setLogs({{1, -1}, {2, -1}, {1, 0}, {2, 0}}, SGLogInfo::logAvailable);
  SGLogInfo* spare = a.m->findLogInfo(-1, 0, 0);
  spare->state = SGLogInfo::logUnknown;
  NodeIncarnation other;
  other.node = Other;
  int group = -1;
  EXPECT_EQ(a.m->sg_mount(-1, other, Mounted, &group, nullptr), E_OK);
  EXPECT_EQ(a.settled(), recovered);
  EXPECT_EQ(logOpens, 0);
  EXPECT_NE(spare->state, SGLogInfo::logUnknown) << "the spare is freed";
  EXPECT_GE(a.m->mounts.find(Me), 0);
  EXPECT_GE(a.m->mounts.find(Other), 0);
  EXPECT_GE(a.m->myLogGroupNum, 0);
  EXPECT_EQ(opens, (std::vector<int>{OpenForRecovery, OpenForMgmnt}));
  EXPECT_EQ(processQuotaCalls, 0) << "no quota= in the mount options";
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
