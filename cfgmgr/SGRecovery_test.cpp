// Log replay and recovery on the file-system manager, in a daemon of a host
// of its own: the status moves of a recovery with and without logs to
// replay, the replay's failures, the asynchronous part and the
// fault-injection point.  The file layer's side is recorded here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "cfgmgr/DiskLease.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/SGMgrHooks.h"
#include "cfgmgr/SGMgrTestSupport.h"
#include "disk/DiskTestEnv.h"
#include "fs/cache/FsOpen.h"
#include "fs/meta/Inode.h"
#include "karvd/ConfigSettings.h"
#include "log/LogFile.h"
#include "stripe/SGDescTestSupport.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/SharedSeg.h"
#include "classes/vrcomm/VrcFormat.h"
#include "classes/vrcomm/VrcTestPeers.h"
#include "cfgmgr/SGMgrFormat.h"
#include "tm/TmRecovery.h"
#include "tasking/linux/SigChildNotify.h"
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
static Errno deferredResult, quotaResult;
static int processQuotaCalls;
static std::atomic<int> removeQuotaCalls;
static std::atomic<bool> holdAsync;   // the asynchronous pass waits while set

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
extern "C" Errno __wrap__Z15sgProcessQuotasP11StripeGroup(StripeGroup*)
{
  processQuotaCalls++;
  return quotaResult;
}
extern "C" Errno __wrap__Z29sgRemoveDeinstalledQuotaFilesP11StripeGroup(StripeGroup*)
{
  removeQuotaCalls++;
  while (holdAsync)
    Thread::delayFor(HiResTime(0.001), 0, "test hold");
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
    // A panic's handlers would resign the manager and reset the state the
    // tests look at; marked pending, they are not started.
    sg->exceptionNeeded[sgExceptionLocalPanic] = sg->exceptionNeeded[sgExceptionForcedUnmount] = 1;
    deferredResult = quotaResult = E_OK;
    processQuotaCalls = removeQuotaCalls = 0;
    holdAsync = false;
  }
  ~RecoveryFS()
  {
    waitIdle();
    sg->exceptionNeeded[sgExceptionLocalPanic] = sg->exceptionNeeded[sgExceptionForcedUnmount] = 0;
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
  // Group g is this node's log already, so recovery makes no group.
  void ownLog(int g)
  {
    record(g)->state = SGLogInfo::logInUse;
    record(g)->user.node = Me;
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

// Logs left by failed nodes are replayed on the job's threads, never more
// than two at once while the file system is not open here; a spare left
// unknown is freed without being opened; every replayed group is free
// again afterwards.
TEST(SGRecovery, FailedNodesLogsAreReplayedTwoAtATime)
{
  RecoveryFS a("rec_replay");
  std::vector<std::pair<int, int>> items = {{1, -1}};
  for (int g = 0; g < 6; g++)
    items.push_back({1 + g % 2, g});
  items.push_back({1, 6});
  items.push_back({2, 6});
  a.setLogs(items, SGLogInfo::logUnknown, 7);
  a.ownLog(6);
  EXPECT_EQ(a.recover(), E_OK);
  EXPECT_EQ(a.settled(), recovered);
  EXPECT_EQ(logOpens, 6) << "the spare is not opened";
  std::sort(replayed.begin(), replayed.end());
  EXPECT_EQ(replayed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(maxRunning, 2);
  for (int g = 0; g < 6; g++) {
    EXPECT_EQ(a.record(g)->state, SGLogInfo::logAvailable) << g;
    EXPECT_EQ(a.record(g)->user.node, -1) << g;
  }
  EXPECT_EQ(a.m->myLogGroupNum, 6);
  EXPECT_EQ(a.m->findLogInfo(-1, 0, 0)->state, SGLogInfo::logAvailable);
}

// A log that cannot be replayed: a hard failure panics the file system and
// leaves the log to be replayed again; a lost disk lease marks it bad
// without a panic but fails the recovery, for its updates never reached
// the disks; an offline check learns of a bad log through the status only.
// A lost lease at the open is retried at once while I/O may go on.
TEST(SGRecovery, ReplayFailures)
{
  struct Case {
    const char* name;
    Errno openErr, replayErr;
    int leaseFailures, offline;
    Errno rc;
    SGStatus status;
    int32_t logState;
    bool panicked;
  } cases[] = {
      {"rec_fail_hard", E_OK, 214, 0, 0, E_PANIC, recovery_failed, SGLogInfo::logUnknown, true},
      {"rec_fail_open", 214, E_OK, 0, 0, E_PANIC, recovery_failed, SGLogInfo::logUnknown, true},
      {"rec_lease_lost", E_OK, E_NO_DISK_LEASE, 0, 0, E_NO_DISK_LEASE, recovery_failed,
       SGLogInfo::logBad, false},
      {"rec_offline_bad", E_OK, 214, 0, 1, E_OK, recovery_failed, SGLogInfo::logBad, false},
      {"rec_lease_retry", E_OK, E_OK, 2, 0, E_OK, recovered, SGLogInfo::logAvailable, false},
  };
  int savedLease = useDiskLease, savedGo = goodToGo4IO;
  useDiskLease = 1;
  goodToGo4IO = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFS a(c.name);
    a.setLogs({{1, 0}, {2, 0}, {1, 1}, {2, 1}}, SGLogInfo::logAvailable);
    a.ownLog(1);
    a.record(0)->state = SGLogInfo::logUnknown;
    a.record(0)->user.node = 7;
    openResult[0] = c.openErr;
    replayResult[0] = c.replayErr;
    leaseFailures[0] = c.leaseFailures;
    EXPECT_EQ(a.recover(c.offline), c.rc);
    EXPECT_EQ(a.settled(), c.status);
    EXPECT_EQ(a.record(0)->state, c.logState);
    EXPECT_EQ(a.sg->isPanicked(), c.panicked);
    EXPECT_EQ(logOpens, 1 + c.leaseFailures);
    if (c.status == recovery_failed) {
      EXPECT_EQ(a.m->recoveryErr, c.openErr != E_OK ? c.openErr : c.replayErr);
    }
    if (c.offline) {
      EXPECT_TRUE(opens.empty()) << "the bad log ends the recovery before the open";
    }
  }
  useDiskLease = savedLease;
  goodToGo4IO = savedGo;
}

// The fault-injection point fails the recovery it is armed for with 225,
// and only that one: it disarms when it fires.
TEST(SGRecovery, TheRecoveryFailureTriggerFiresOnce)
{
  ASSERT_TRUE(TriggerPoint::arm("RecoveryFailure", 2));
  const std::pair<const char*, Errno> rounds[] = {
      {"rec_trig1", E_OK}, {"rec_trig2", E_RECOVERY_FAILED}, {"rec_trig3", E_OK}};
  for (auto [name, rc] : rounds) {
    SCOPED_TRACE(name);
    RecoveryFS a(name);
    a.setLogs({{1, 0}, {2, 0}}, SGLogInfo::logAvailable);
    EXPECT_EQ(a.recover(), rc);
    EXPECT_EQ(a.settled(), rc == E_OK ? recovered : recovery_failed);
    if (rc != E_OK) {
      EXPECT_EQ(a.m->recoveryErr, E_RECOVERY_FAILED);
    }
  }
  EXPECT_EQ(recoveryFailure.remaining, -1);
}

// A mount on a manager whose recovery fails (the trigger armed) is
// answered 225; the mounting side prints the no-manager text with the
// manager's error and gives 212.
TEST(SGRecovery, ARecoveryFailureFailsTheMountWithTheNoManagerText)
{
  RecoveryFS a("rec_trig_mount");
  a.setLogs({{1, 0}, {2, 0}}, SGLogInfo::logAvailable);
  a.ownLog(0);
  ASSERT_TRUE(TriggerPoint::arm("RecoveryFailure", 1));
  unsigned got = 0;
  AllocFreeInfo fi;
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.sg->SGMount(0, OpenForMount, 0, 1, &got, &fi, -1), 212) << "no usable manager";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.settled(), recovery_failed);
  EXPECT_NE(err.find("Cannot mount file system rec_trig_mount because it does not have a manager."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("It has failed with error:"), std::string::npos) << err;
}

// A replay that reaches the asynchronous part while its thread still runs
// starts no second thread: the running one sees it asked again, runs once
// more and only then sets "recovered".
TEST(SGRecovery, AsyncPartRunsAgainWhenAskedWhileRunning)
{
  RecoveryFS a("rec_async_again");
  a.setLogs({{1, 0}, {2, 0}}, SGLogInfo::logAvailable);
  holdAsync = true;
  EXPECT_EQ(a.recover(), E_OK);
  ASSERT_TRUE(eventually([] { return removeQuotaCalls == 1; }));
  a.m->mgrMutex.acquire();
  EXPECT_EQ(a.m->status, recovering_phase2);
  a.m->status = needs_recovery;   // a node failed meanwhile
  a.m->mgrMutex.release();
  EXPECT_EQ(a.recover(), E_OK);
  a.m->mgrMutex.acquire();
  EXPECT_EQ(a.m->status, recovering_phase2);
  EXPECT_EQ(a.m->asyncRecoveryNeeded, 1);
  a.m->mgrMutex.release();
  holdAsync = false;
  EXPECT_EQ(a.settled(), recovered);
  EXPECT_EQ(removeQuotaCalls, 2);
}

// With "quota=" in the mount options quota management starts, and its
// failure fails the recovery with 241.  Clean-ups whose failure does not
// end the recovery are reported on the console.
TEST(SGRecovery, AsyncPartQuotasAndReportedCleanUps)
{
  char* saved = nullptr;
  for (Errno q : {Errno(E_OK), E_ALREADY_REGISTERED, Errno(E_IO)}) {
    RecoveryFS a(q == E_OK ? "rec_quota_ok" : q == 5 ? "rec_quota_bad" : "rec_quota_runs");
    saved = a.sg->mountOptionsP;
    char opts[] = "rw,quota=userquota";
    a.sg->mountOptionsP = opts;
    a.setLogs({{1, 0}, {2, 0}}, SGLogInfo::logAvailable);
    quotaResult = q;
    EXPECT_EQ(a.recover(), E_OK);
    EXPECT_EQ(a.settled(), q == 5 ? recovery_failed : recovered) << q;
    EXPECT_EQ(processQuotaCalls, 1);
    EXPECT_EQ(a.m->quotasRecovered, q == 5 ? 0 : 1);
    if (q == 5) {
      EXPECT_EQ(a.m->recoveryErr, E_QUOTA_START_FAILED);
    }
    a.sg->mountOptionsP = saved;
  }
  RecoveryFS a("rec_cleanups");
  a.setLogs({{1, 0}, {2, 0}}, SGLogInfo::logAvailable);
  deferredResult = E_IO;
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.recover(), E_OK);
  EXPECT_EQ(a.settled(), recovered);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Recovery: rec_cleanups, deferred deletions not completed (error 5)."),
            std::string::npos)
      << err;
}

// The site's recovery script in a configuration directory of the test's.
struct HookScript {
  char dir[64] = "/tmp/karv-rechook-XXXXXX";
  char* savedDir = nullptr;
  std::string path, out;
  explicit HookScript(const char* body, mode_t mode = 0755)
  {
    static bool children = (SCN.classInit(), true);
    EXPECT_TRUE(children);
    EXPECT_NE(mkdtemp(dir), nullptr);
    EXPECT_NE(SharedSegmentBase, nullptr);
    savedDir = SharedSegmentBase->configDirP;
    SharedSegmentBase->configDirP = dir;
    path = std::string(dir) + "/zeltrecover.scr";
    out = std::string(dir) + "/args";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\necho \"$0|$*\" >> %s\n%s\n", out.c_str(), body);
    std::fclose(f);
    chmod(path.c_str(), mode);
  }
  ~HookScript()
  {
    SharedSegmentBase->configDirP = savedDir;
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string runs()
  {
    std::string all;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f) != nullptr)
        all += line;
      std::fclose(f);
    }
    return all;
  }
};

// A node that panicked gives its log back unreplayed: the manager blocks
// its tokens (the site's script runs first, with the file system and the
// phase), replays its log and unblocks them; the status ends at
// "recovered".  The script's exit status does not matter; one that cannot
// be run (not executable) is left alone.
TEST(SGNodeRecovery, APanickedNodesLogIsReplayedBetweenBlockAndUnblock)
{
  struct Case {
    const char* name;
    const char* body;
    mode_t mode;
    bool runs;
  } cases[] = {
      {"nrec_script", "exit 0", 0755, true},
      {"nrec_script_fails", "exit 3", 0755, true},
      {"nrec_no_exec", "exit 0", 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookScript script(c.body, c.mode);
    RecoveryFS a(c.name);
    a.setLogs({{1, 0}, {2, 0}, {1, 1}, {2, 1}}, SGLogInfo::logAvailable);
    a.ownLog(1);
    a.m->status = recovered;
    a.record(0)->state = SGLogInfo::logInUse;
    a.record(0)->user.node = Other;
    a.m->mounts.add(Other, MountFlagMounted, 1);
    NodeIncarnation other;
    other.node = Other;
    EXPECT_EQ(a.m->sg_unmount(other, 1, 1), E_OK);
    EXPECT_EQ(a.settled(), recovered);
    EXPECT_EQ(replayed, std::vector<int>{0});
    EXPECT_EQ(a.record(0)->state, SGLogInfo::logAvailable);
    EXPECT_EQ(a.m->mounts.find(Other), -1);
    EXPECT_EQ(script.runs(), c.runs ? script.path + "|" + c.name + " 0\n" : "");
    EXPECT_FALSE(a.sg->isPanicked());
  }
}

// Phase 2 on a manager: nothing for a file system that was never
// initialised, 225 (and a panic) for one whose recovery failed before, and
// for a recovered one with nothing to replay the tokens are blocked and
// unblocked and the status stays "recovered"; a node that is not the
// manager does nothing.
TEST(SGNodeRecovery, Phase2ByStatus)
{
  HookScript script("exit 0");
  struct Case {
    const char* name;
    int32_t mgr;
    SGStatus status;
    Errno rc;
    bool panicked, scriptRuns;
  } cases[] = {
      {"p2_unknown", Me, state_unknown, E_OK, false, false},
      {"p2_failed", Me, recovery_failed, E_RECOVERY_FAILED, true, false},
      {"p2_recovered", Me, recovered, E_OK, false, true},
      {"p2_not_mgr", Other, recovered, E_OK, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryFS a(c.name);
    a.setLogs({{1, 0}, {2, 0}}, SGLogInfo::logAvailable);
    a.ownLog(0);
    a.m->status = c.status;
    a.m->sgMgr = c.mgr;
    std::string before = script.runs();
    EXPECT_EQ(a.m->sg_node_failure_recovery(), c.rc);
    EXPECT_EQ(a.sg->isPanicked(), c.panicked);
    EXPECT_EQ(a.m->status, c.status);
    EXPECT_EQ(script.runs().size() > before.size(), c.scriptRuns);
    EXPECT_TRUE(replayed.empty());
    a.m->sgMgr = Me;
  }
}

// The recovery phases of the file-system table take a use on every file
// system and give it back: phase 0 after its per-node clean-ups, phase 2
// after the manager's recovery and the remote-failure exception it raises
// (marked pending here, so that its handler holds no use of its own).
TEST(SGNodeRecovery, ThePhasesGiveEveryFileSystemsUseBack)
{
  RecoveryFS a("p0_uses");
  a.m->status = recovered;
  a.sg->exceptionNeeded[sgExceptionRemoteFailure] = 1;
  int before = a.sg->getUseCount();
  EXPECT_EQ(HandleNodeFailurePhase0(Me), E_OK);
  EXPECT_EQ(a.sg->getUseCount(), before);
  EXPECT_FALSE(a.sg->exceptionNeeded[sgExceptionEndUse]);
  EXPECT_EQ(HandleNodeFailurePhase2(), E_OK);
  EXPECT_EQ(a.sg->getUseCount(), before);
  a.sg->exceptionNeeded[sgExceptionRemoteFailure] = 0;
}

// The token phases a mounting node was sent (phase, nodes), and the phase
// it answers with no memory.
std::vector<std::pair<int, std::vector<int32_t>>> phasesSent;
int phaseShortOfMemory = -1;
Errno phaseTransport(int32_t node, const struct iovec* iov, int n, uint32_t, uint32_t)
{
  VrcMsgHeader h = VrcMsgHeader::decode(static_cast<const uint8_t*>(iov[0].iov_base), false);
  if (h.msg_type >= VRC_HANDLER_ERROR || h.service != 2 || h.msg_type != sgmMsgExeTMPhase)
    return E_OK;
  std::string p = vrcTestPayload(iov, n);
  EXPECT_GE(p.size(), 16u);
  auto word = [&](size_t off) {
    return int32_t(getOrdered32(reinterpret_cast<const uint8_t*>(p.data()) + off, false));
  };
  std::vector<int32_t> nodes;
  for (int i = 0; i < word(12); i++)
    nodes.push_back(word(16 + 4 * size_t(i)));
  EXPECT_EQ(p.size(), 16 + 4 * nodes.size());
  phasesSent.push_back({word(8), nodes});
  if (word(8) == phaseShortOfMemory) {
    uint8_t code[VRC_ERROR_REPLY_LEN];
    putOrdered32(code, uint32_t(E_NOMEM), false);
    vrcTestFileReply(h, node, VRC_HANDLER_ERROR, code, sizeof code);
  } else {
    vrcTestFileReply(h, node, VRC_REPLY, nullptr, 0);
  }
  return E_OK;
}

// After a takeover the mounting nodes get the blocking phase for the
// panicked node, then the transfer of the token server to the manager;
// a node short of memory for the transfer makes the manager retry in the
// reduced mode; the unblocking phase ends it and the takeover is over.
TEST(SGNodeRecovery, TokenPhasesOnTheMountingNodes)
{
  static bool tables = vrcInitTables() == 0;
  ASSERT_TRUE(tables);
  RecoveryFS a("nrec_phases");
  a.setLogs({{1, 0}, {2, 0}}, SGLogInfo::logAvailable);
  a.ownLog(0);
  a.m->mounts.add(Other, MountFlagMounted, 1);
  a.m->panickedNodes.add(7, 0, 1);
  a.m->mgrTakeover = takeoverInProgress;
  phasesSent.clear();
  phaseShortOfMemory = TM_PHASE_TRANSFER;
  VrcTransportFn saved = vrcTransport;
  vrcTransport = phaseTransport;
  EXPECT_EQ(a.start(sgmOpTakeover, 1), E_OK);
  a.m->mgrMutex.acquire();
  EXPECT_EQ(sgDoLogAndTMRecovery(a.sg), E_OK);
  EXPECT_EQ(a.m->mgrTakeover, noTakeover);
  a.m->mgrMutex.release();
  a.end(sgmOpTakeover, 1);
  vrcTransport = saved;
  const std::vector<int32_t> failed{7}, mgr{Me};
  EXPECT_EQ(phasesSent, (std::vector<std::pair<int, std::vector<int32_t>>>{
                            {TM_PHASE_BLOCK, failed}, {TM_PHASE_TRANSFER, mgr},
                            {TM_PHASE_BLOCK, failed}, {TM_PHASE_MIN_TRANSFER, mgr},
                            {TM_PHASE_UNBLOCK, failed}}));
  EXPECT_FALSE(a.sg->isPanicked());
  a.m->panickedNodes.clear();
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
