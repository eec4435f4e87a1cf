// The file-system manager's state in a daemon of a host of its own: the
// operation gate's priorities and quiesce climb, the single query of the
// configuration manager and the wait for a new manager before a retry, the
// run registrations, the run-permission table and its texts, the takeover
// answer and what a takeover query tells the new manager, and an
// appointment from a node that is not the configuration manager.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cfgmgr/CmdStreamTestSupport.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrTestSupport.h"
#include "disk/DiskTestEnv.h"
#include "cfgmgr/SGMgrCalls.h"
#include "stripe/SGDescTestSupport.h"
#include "stripe/SGTestFS.h"
#include "stripe/SGTestCalls.h"
#include "classes/vrcomm/Vrc.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"

// The configuration manager's answers, counted: the query is wrapped at
// link time.
static std::atomic<int> cfgQueries{0};
static std::atomic<int32_t> cfgAnswer{-1};
extern "C" Errno __wrap__Z16querySGMgrByNamePKcjPi(const char*, unsigned, int32_t* mgr)
{
  cfgQueries++;
  Thread::delayFor(HiResTime(0.1), 0, "test cfg query");
  *mgr = cfgAnswer;
  return cfgAnswer >= 0 ? E_OK : E_NO_MGR;
}

namespace {

TEST(SGMgrGate, RefusalsOfTheGate)
{
  Mgr a("gate_refuse");
  EXPECT_EQ(a.start(sgmOpCommand, 0), E_OK);
  a.end(sgmOpCommand, 0);
  a.m->sgMgr = Other;
  EXPECT_EQ(a.start(sgmOpCommand, 0), E_NOT_MANAGER);
  a.m->sgMgr = Me;
  a.m->status = state_unknown;
  a.m->mgrTakeover = takeoverNeeded;
  EXPECT_EQ(a.start(sgmOpCommand, 0), E_NOT_MANAGER) << "shared operation during a takeover";
  EXPECT_EQ(a.start(sgmOpTakeover, 1), E_OK) << "the takeover itself";
  a.end(sgmOpTakeover, 1);
  a.m->mgrTakeover = noTakeover;
  EXPECT_EQ(a.m->acquireMgrMutex(), E_OK);
  a.m->releaseMgrMutex();
  a.m->sgMgr = Other;
  EXPECT_EQ(a.m->acquireMgrMutex(), E_NOT_MANAGER) << "the mutex is held all the same";
  EXPECT_TRUE(a.m->mgrMutex.isLockedBySelf());
  a.m->releaseMgrMutex();
  a.m->sgMgr = Me;
}

TEST(SGMgrGate, ExclusiveOperationsRunOneAtATime)
{
  Mgr a("gate_excl");
  ASSERT_EQ(a.start(sgmOpMgrInit, 1), E_OK);
  std::atomic<bool> second{false};
  std::thread t([&] {
    EXPECT_EQ(a.start(sgmOpTakeover, 1), E_OK);
    second = true;
    a.end(sgmOpTakeover, 1);
  });
  EXPECT_TRUE(eventually([&] { return a.m->nOpsBlockedTotal == 1; }));
  EXPECT_FALSE(second);
  EXPECT_EQ(a.start(sgmOpCommand, 0), E_OK) << "a shared operation is not held back";
  a.end(sgmOpCommand, 0);
  a.end(sgmOpMgrInit, 1);
  t.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(a.m->nOpsPendingTotal, 0);
}

// During a quiesce at level 2 a priority-2 operation waits, a priority-3
// one starts, and a priority-0 one starts and resets the level to 0; the
// level climbs over drained priorities as operations end.
TEST(SGMgrGate, QuiesceHoldsLowPrioritiesAndClimbs)
{
  Mgr a("gate_quiesce");
  a.sg->keepObject = 1;   // a move of the manager
  ASSERT_EQ(a.start(sgmOpLogChange, 0), E_OK);
  a.m->mgrMutex.acquire();
  a.m->quiesceLevel = 2;
  a.m->mgrMutex.release();
  std::atomic<bool> started{false};
  std::thread t([&] {
    EXPECT_EQ(a.start(sgmOpMgrInit, 0), E_OK);
    started = true;
    a.end(sgmOpMgrInit, 0);
  });
  EXPECT_TRUE(eventually([&] { return a.m->nOpsBlockedTotal == 1; }));
  EXPECT_EQ(a.start(sgmOpExpandInodes, 0), E_OK);
  EXPECT_FALSE(started);
  EXPECT_EQ(a.start(sgmOpTakeover, 1), E_OK);
  EXPECT_EQ(a.level(), 0);
  // Level 0 lets the priority-2 operation through; once the priority-0
  // one ends, the level climbs over the drained priorities to 3.
  t.join();
  EXPECT_TRUE(started);
  a.end(sgmOpTakeover, 1);
  EXPECT_EQ(a.level(), 3);
  a.end(sgmOpExpandInodes, 0);
  EXPECT_EQ(a.level(), 7);
  // The last priority-7 operation ends: fully quiesced, and the resign
  // exception's handler gives the manager role up.  The role goes first;
  // the resign is over when it counts the change.
  uint32_t changes = a.m->mgrChangeCount;
  a.end(sgmOpLogChange, 0);
  EXPECT_TRUE(eventually([&] { return a.m->mgrChangeCount != changes; }));
  EXPECT_NE(a.m->sgMgr, Me);
  EXPECT_EQ(a.m->quiesceLevel, -1);
  a.sg->keepObject = 0;
}

TEST(SGMgrGate, RecoveryWait)
{
  Mgr a("gate_recovery");
  struct Case {
    SGStatus status;
    Errno rc;
  } cases[] = {{state_unknown, E_NOTREADY}, {recovery_failed, E_RECOVERY_FAILED}, {recovered, E_OK}};
  for (const Case& c : cases) {
    a.m->mgrMutex.acquire();
    a.m->status = c.status;
    EXPECT_EQ(a.m->sgm_recovery_wait(recovering_phase2), c.rc) << c.status;
    a.m->mgrMutex.release();
  }
  a.m->status = needs_recovery;
  std::thread t([&] {
    a.m->mgrMutex.acquire();
    EXPECT_EQ(a.m->sgm_recovery_wait(recovering_phase2), E_NOTREADY);
    a.m->mgrMutex.release();
  });
  Thread::delayFor(HiResTime(0.05), 0, "test wait");
  a.m->mgrMutex.acquire();
  a.m->status = state_unknown;   // the manager state was reset meanwhile
  a.m->mgrCond.broadcast(0);
  a.m->mgrMutex.release();
  t.join();
}

TEST(SGMgrFind, TwoThreadsCauseOneQueryAndARetryWaitsForANewManager)
{
  Mgr a("find_once", false);
  cfgAnswer = Other;
  int before = cfgQueries;
  int32_t got[2] = {-1, -1};
  auto find = [&](int i) {
    uint32_t count = 0;
    a.m->clientMutex.acquire();
    EXPECT_EQ(a.m->sgm_rpc_start(&got[i], &count, 0, 0), E_OK);
    a.m->clientMutex.release();
  };
  std::thread t1(find, 0), t2(find, 1);
  t1.join();
  t2.join();
  EXPECT_EQ(cfgQueries - before, 1);
  EXPECT_EQ(got[0], Other);
  EXPECT_EQ(got[1], Other);

  // A 231 from that manager is retried only once the change count moved.
  a.m->clientMutex.acquire();
  uint32_t seen = a.m->mgrChangeCount;
  a.m->clientMutex.release();
  std::atomic<bool> back{false};
  int32_t mgr = -1;
  std::thread retry([&] {
    uint32_t count = seen;
    a.m->clientMutex.acquire();
    EXPECT_EQ(a.m->sgm_rpc_start(&mgr, &count, E_NOT_MANAGER, 0), E_OK);
    a.m->clientMutex.release();
    back = true;
  });
  Thread::delayFor(HiResTime(0.1), 0, "test wait");
  EXPECT_FALSE(back);
  a.m->clientMutex.acquire();
  a.m->sgMgr = 3;
  a.m->mgrChangeCount++;
  a.m->clientCond.broadcast(0);
  a.m->clientMutex.release();
  retry.join();
  EXPECT_EQ(mgr, 3);

  // Errors outside the retry set are final; no manager at all is 212.
  uint32_t count = 0;
  a.m->clientMutex.acquire();
  EXPECT_EQ(a.m->sgm_rpc_start(&mgr, &count, E_NOSPC, 0), E_NOSPC);
  a.m->sgMgr = SGMGR_NONE;
  EXPECT_EQ(a.m->sgm_rpc_start(&mgr, &count, 0, 0), E_NO_MGR);
  a.m->clientMutex.release();
  cfgAnswer = -1;
}

TEST(SGMgrRuns, SecondRegistrationOfAKindIs114)
{
  Mgr a("runs_twice");
  int others = -1;
  int data1 = 1, data2 = 2;
  ASSERT_EQ(a.m->beginDefrag(&others, &data1, -1), E_OK);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(a.m->beginDefrag(&others, &data2, -1), E_ALREADY_REGISTERED);
  EXPECT_EQ(a.m->defragDataP, &data1) << "the first registration stays";
  EXPECT_EQ(a.m->beginMevRepair(&others, &data2, -1), E_OK) << "another kind is independent";
  EXPECT_EQ(a.m->beginFIDU(-1), E_OK);
  EXPECT_EQ(a.m->beginFIDU(-1), E_ALREADY_REGISTERED);
  a.m->endDefrag();
  a.m->endMevRepair();
  a.m->endFIDU();
  EXPECT_EQ(a.m->beginDefrag(&others, &data2, -1), E_OK);
  a.m->endDefrag();
  EXPECT_EQ(a.m->nOpsPendingTotal, 0);
}

TEST(SGMgrRuns, OfflineCheckRegistration)
{
  Mgr a("runs_pfsck");
  Errno final = -1;
  a.m->mounts.add(Other, MountFlagMounted, 1);
  EXPECT_EQ(a.m->pfsckBegin(-1, 0, 0, &final), E_BUSY) << "an offline check of a mounted file system";
  EXPECT_EQ(a.m->offlineFsckInProgress, 0);
  a.m->mounts.clear();
  ASSERT_EQ(a.m->pfsckBegin(-1, 0, 0, &final), E_OK);
  EXPECT_EQ(final, E_OK);
  EXPECT_EQ(a.m->offlineFsckInProgress, 1);
  EXPECT_EQ(a.m->mgrOperationInProgress, 0) << "exclusivity ends before the check runs";
  EXPECT_EQ(a.m->nOpsPending[sgmOpMgrInit], 1);
  a.m->pfsckEnd(0);
  EXPECT_EQ(a.m->status, needs_recovery) << "the next registration recovers again";
  EXPECT_EQ(a.m->nOpsPendingTotal, 0);
}

TEST(SGMgrRuns, FsckReferencesHoldTheRunUntilReturned)
{
  Mgr a("runs_fsck");
  Fsck* run = reinterpret_cast<Fsck*>(&a);
  EXPECT_EQ(a.m->getFsckReference(), nullptr);
  ASSERT_EQ(a.m->setFsckCreated(run, 1), E_OK);
  EXPECT_EQ(a.m->setFsckCreated(run, 1), E_ALREADY_REGISTERED);
  a.m->setFsckReady(run, 1);
  ASSERT_EQ(a.m->getFsckReference(), run);
  std::atomic<bool> cleared{false};
  std::thread t([&] {
    a.m->setFsckReady(run, 0);
    cleared = true;
  });
  Thread::delayFor(HiResTime(0.05), 0, "test wait");
  EXPECT_FALSE(cleared);
  a.m->putFsckReference(run);
  t.join();
  EXPECT_EQ(a.m->fsckP, nullptr);
}

TEST(SGMgrRuns, TestOperationPrintsItsSteps)
{
  Mgr a("runs_testop");
  testing::internal::CaptureStdout();
  EXPECT_EQ(a.m->sg_test_op(7, 3, 0), E_OK);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("sg_test_op(id-7, 3, 0) acquiring mgr mutex\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sg_test_op(id-7, 3, 0) delaying 0 sec ...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sg_test_op(id-7, 3, 0) returning 0\n"), std::string::npos) << out;
  // A test operation from a peer is bounded in time.
  EXPECT_EQ(a.m->sg_test_op(8, 1, SGTestOpMaxSeconds + 1), E_INVAL);
}

TEST(SGRunPermission, TableDecisionsAndTexts)
{
  Mgr a("perm", false);
  ErrStream out;
  struct Case {
    int running, asking;
    Errno rc;
    const char* text;
  } refusals[] = {
      {RRRestoreFS, RRRestoreFS, E_BUSY, "Terminating because conflicting program vrrestorefs is running.\n"},
      {RRCtlFS, RRLsSnapshot, E_BUSY, "Terminating because conflicting program vrctlfs is running.\n"},
      {RRSnapshot, RRLsSnapshot, E_OK, ""},
      {RRFsck, RRChFS, E_BUSY, "Terminating because conflicting program vrfsck is running.\n"},
  };
  for (const Case& c : refusals) {
    ASSERT_EQ(a.sg->getPermissionToRun(out.fd(), c.running), E_OK);
    EXPECT_EQ(a.sg->getPermissionToRun(out.fd(), c.asking), c.rc) << runRequesterName(c.asking);
    EXPECT_EQ(out.take(), c.text);
    if (c.rc == E_OK)
      a.sg->relPermissionToRun(out.fd(), c.asking);
    a.sg->relPermissionToRun(out.fd(), c.running);
  }
  EXPECT_STREQ(runRequesterName(26), "??");

  // A waiting program prints the waiting line and the finished line once.
  ASSERT_EQ(a.sg->getPermissionToRun(out.fd(), RRLsSnapshot), E_OK);
  ASSERT_EQ(a.sg->getPermissionToRun(out.fd(), RRDf), E_OK);
  std::atomic<bool> ran{false};
  std::thread t([&] {
    EXPECT_EQ(a.sg->getPermissionToRun(out.fd(), RRLsSnapshot), E_OK);
    ran = true;
  });
  Thread::delayFor(HiResTime(0.05), 0, "test wait");
  a.sg->relPermissionToRun(out.fd(), RRDf);   // a count at zero wakes the waiter, which waits on
  Thread::delayFor(HiResTime(0.05), 0, "test wait");
  EXPECT_FALSE(ran);
  a.sg->relPermissionToRun(out.fd(), RRLsSnapshot);
  t.join();
  EXPECT_EQ(out.take(),
            "Unable to start because conflicting program vrlssnapshot is running.  Waiting until "
            "it completes.\nvrlssnapshot is finished waiting.  Starting execution now.\n");
  a.sg->relPermissionToRun(out.fd(), RRLsSnapshot);

  // A restricted mount lets only mount, unmount and vrdf run; a suspended
  // file system only vrctlfs.  An ordinary read-write mount refuses nothing.
  a.m->myMountFlags = MyMountMounted | MyMountWantsLog;
  EXPECT_EQ(a.sg->getPermissionToRun(out.fd(), RRChFS), E_OK);
  a.sg->relPermissionToRun(out.fd(), RRChFS);
  EXPECT_EQ(out.take(), "");
  a.m->myMountFlags = MyMountMounted | MyMountRestricted;
  EXPECT_EQ(a.sg->getPermissionToRun(out.fd(), RRChFS), E_BUSY);
  EXPECT_EQ(out.take(), "Unable to run vrchfs while the file system is mounted in restricted mode.\n");
  EXPECT_EQ(a.sg->getPermissionToRun(out.fd(), RRDf), E_OK);
  a.sg->relPermissionToRun(out.fd(), RRDf);
  a.m->myMountFlags = 0;
  a.sg->quiesceExternal = 1;
  EXPECT_EQ(a.sg->getPermissionToRun(out.fd(), RRDf), E_BUSY);
  EXPECT_EQ(out.take(), "Unable to run vrdf while the file system is suspended.\n");
  EXPECT_EQ(a.sg->getPermissionToRun(out.fd(), RRCtlFS), E_OK);
  a.sg->relPermissionToRun(out.fd(), RRCtlFS);
  a.sg->quiesceExternal = 0;
}

TEST(SGMgrTakeover, AnswersAndWhatTheyTellTheNewManager)
{
  Mgr a("takeover_answers");
  SGLogInfo* log = new SGLogInfo;
  log->logGroupNum = 4;
  a.m->logList = log;
  TakeoverQueryReply mounted;
  mounted.mountFlags = MyMountMounted | MyMountReadOnly;
  mounted.logGroup = 4;
  mounted.llMigrRange = {0, 3, 10, 20};
  CCWriter w;
  mounted.encode(w);
  ASSERT_EQ(w.len(), TakeoverQueryReply::Size);
  TakeoverQueryReply back;
  ASSERT_TRUE(back.decode(w.data(), uint32_t(w.len()), false));
  EXPECT_FALSE(back.decode(w.data(), uint32_t(w.len() - 1), false));
  EXPECT_EQ(back.llMigrRange, mounted.llMigrRange);

  a.m->mgrMutex.acquire();
  ASSERT_EQ(a.m->update_sgm_node_state(Other, &back), E_OK);
  TakeoverQueryReply panicked;
  panicked.panicState = 1;
  ASSERT_EQ(a.m->update_sgm_node_state(3, &panicked), E_OK);
  TakeoverQueryReply sameRange;
  sameRange.llMigrRange = mounted.llMigrRange;
  ASSERT_EQ(a.m->update_sgm_node_state(4, &sameRange), E_OK) << "the same range again changes nothing";
  a.m->mgrMutex.release();
  EXPECT_EQ(log->state, SGLogInfo::logInUse);
  EXPECT_EQ(a.m->mounts.count, 1);
  EXPECT_EQ(a.m->mounts.entries[a.m->mounts.find(Other)].flags, MountFlagReadOnly | MountFlagMounted);
  EXPECT_EQ(a.m->mounts.find(3), -1) << "a panicked node gets no log and no mount";
  EXPECT_GE(a.m->panickedNodes.find(3), 0);
  EXPECT_EQ(a.m->llMigrRangeToRecover, mounted.llMigrRange);
  a.m->mounts.clear();
  a.m->panickedNodes.clear();
}

// Resigning for a move of the manager keeps the mounting nodes; any
// other resignation forgets them.
TEST(SGMgrTakeover, ResignKeepsMountsOnlyForAMove)
{
  struct Case {
    int keep, level, mountsAfter;
  } cases[] = {{1, sgmOpPriMax, 1}, {0, -1, 0}};
  for (const Case& c : cases) {
    Mgr a(c.keep ? "resign_move" : "resign_plain");
    a.sg->keepObject = c.keep;
    a.m->quiesceLevel = c.level;
    a.m->mounts.add(Other, MountFlagMounted, 1);
    a.m->sg_resign_mgr(0);
    EXPECT_EQ(a.m->mounts.count, c.mountsAfter) << c.keep;
    EXPECT_EQ(a.m->sgMgr, SGMGR_UNKNOWN);
    EXPECT_EQ(a.m->status, state_unknown);
    EXPECT_EQ(a.m->quiesceLevel, -1) << c.keep;
    EXPECT_EQ(a.sg->isMgr, 0);
    a.m->mounts.clear();
    a.sg->keepObject = 0;
  }
}

TEST(SGMgrTakeover, AppointmentOnlyFromTheConfigurationManager)
{
  Mgr a("appoint_refused", false);
  NodeIncarnation from;
  from.node = Other;
  a.sg->keepObject = 0;
  EXPECT_EQ(a.m->sg_manage(from, SGM_MANAGE_TAKEOVER), E_NOT_MANAGER);
  EXPECT_EQ(a.m->sgMgr, SGMGR_UNKNOWN);
  EXPECT_EQ(a.sg->keepObject, 1);
  EXPECT_EQ(a.m->sg_quiesce(from), E_SENDER_FAILED);
  EXPECT_EQ(a.m->quiesceLevel, -1);
  a.sg->keepObject = 0;
}

// Messages that only the manager, the configuration manager or the node
// the configuration manager appointed may send are refused from others,
// and change nothing.
TEST(SGMgrMsgs, RefusedFromNodesThatMayNotSendThem)
{
  Mgr a("msgs_refused", false);
  a.sg->uid.word[0] = 0x5347;
  a.sg->uid.word[1] = 0x54;
  a.m->sgMgr = 3;
  CCWriter desc;
  desc.uid(a.sg->uid);
  desc.u32(4);
  desc.bytes("descriptor", 10);
  PeerMsg update(sgmMsgSGDescUpdate, Other, desc.s);
  EXPECT_EQ(sgmHandleUpdate(&update.ctx, update.data()), E_NOT_MANAGER);
  EXPECT_EQ(a.sg->descUpdateFlags, 0u);

  CCWriter query;
  query.uid(a.sg->uid);
  query.name("msgs_refused");
  cfgAnswer = 3;   // the configuration manager appointed node 3, not the sender
  PeerMsg takeover(sgmMsgSGTakeoverQuery, Other, query.s);
  EXPECT_EQ(sgmHandleMsg(&takeover.ctx, takeover.data()), E_NOT_MANAGER);
  EXPECT_EQ(a.m->sgMgr, 3);
  cfgAnswer = -1;

  CCWriter status;
  status.u32(1234);
  status.bytes(std::string(16, '\0').data(), 16);
  status.u32(0);
  status.name("msgs_refused");
  PeerMsg disp(sgmMsgDispStatus, Other, status.s);
  EXPECT_EQ(sgmHandleMsg(&disp.ctx, disp.data()), E_ACCES);

  PeerMsg shortBody(sgmMsgSGDescUpdate, 3, std::string(4, '\0'));
  EXPECT_EQ(sgmHandleUpdate(&shortBody.ctx, shortBody.data()), E_INVAL);
}

// A received descriptor replaces an empty one; an older one is ignored.
TEST(SGDescBcast, ReceivedDescriptorsInstalledByVersion)
{
  Mgr a("desc_recv", false);
  StripeGroupDesc d;
  fillTestDesc(d);
  Record v9(d);
  ASSERT_EQ(v9.result, E_OK);
  a.sg->sgMutex.acquire();
  EXPECT_EQ(sgDescUpdate(a.sg, v9.buf.data(), v9.length()), E_OK);
  a.sg->sgMutex.release();
  EXPECT_EQ(a.sg->sgDesc.configVersion, 9u);
  EXPECT_EQ(a.sg->sgDesc.nDiskDataItems, 3);
  d.configVersion = 8;
  Record v8(d);
  a.sg->sgMutex.acquire();
  EXPECT_EQ(sgDescUpdate(a.sg, v8.buf.data(), v8.length()), E_OK);
  a.sg->sgMutex.release();
  EXPECT_EQ(a.sg->sgDesc.configVersion, 9u) << "an older descriptor changes nothing";
  a.sg->sgDesc.recycle();
}

// Restore control refuses by the descriptor's restore flags without
// writing; the broadcasts and requests that need nothing send nothing.
TEST(SGDescBcast, RestoreControlRefusalsAndRequestsThatSendNothing)
{
  Mgr a("desc_restore");
  const uint32_t Clean = StripeGroupDesc::ResIdClean, Enabled = StripeGroupDesc::ResIdEnabled,
                 Started = StripeGroupDesc::ResIdStarted;
  struct Case {
    uint32_t flags, request;
    Errno rc;
  } cases[] = {
      {0, RestoreEnable, 197},                      // not clean
      {Clean, RestoreStart, 198},                   // not enabled
      {Clean | Enabled | Started, RestoreStart, E_ALREADY_REGISTERED},
      {Clean, RestoreEnd, 198},
      {Clean | Enabled, RestoreEnd, E_ALREADY_REGISTERED},
      {Clean | Enabled, RestoreEnable, E_ALREADY_REGISTERED},   // enable twice
      {Clean, RestoreDisable, E_ALREADY_REGISTERED},
      {Clean | Enabled | Started, RestoreDisable, 199},
      {Clean | Enabled, 0, E_INVAL},
  };
  for (const Case& c : cases) {
    a.sg->sgDesc.resIdFlags = c.flags;
    RestoreControl rc;
    rc.flags = c.request;
    EXPECT_EQ(a.m->start_end_restore(rc), c.rc) << c.flags << " " << c.request;
    EXPECT_EQ(a.sg->sgDesc.resIdFlags, c.flags);
  }
  EXPECT_EQ(a.m->bcastMevrolaExport(0, Other), E_OK);
  EXPECT_EQ(a.m->mevExportRequested, 0);
  a.sg->sgDesc.nInodes = a.sg->sgDesc.maxInodes = 100;
  EXPECT_EQ(sgCheckAndAddInodes(a.sg, -1), 1) << "a full inode file asks no manager";
  a.sg->sgDesc.curFmtVersion = 6;
  a.sg->sgDesc.maxInodes = 200;
  EXPECT_EQ(sgCheckAndAddInodes(a.sg, -1), 1) << "too old a format to grow";
  int active = -1;
  EXPECT_EQ(sgQueryMevrolaActive(a.sg, &active), E_OK);
  EXPECT_EQ(active, 0);
  a.sg->sgDesc.curFmtVersion = 0;
}

// The appointed manager's initialisation over three "file" disks: the
// descriptor is read again from its copies, the disk that cannot be opened
// is failed with the console's text, the log list is built from the
// descriptor's log items, and the state is ready for recovery.
TEST(SGMgrInit, RereadsTheDescriptorFailsABrokenDiskAndBuildsTheLogList)
{
  TestFS fs(3);
  ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  ASSERT_EQ(mknod(fs.devicePath().c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  std::free(fs.sg->mountOptionsP);
  fs.sg->mountOptionsP = strdup(("rw,disks=" + fs.paths[0]).c_str());
  fs.sg->mountPointP = static_cast<char*>(shAlloc(8, LongLived, muGeneral, nullptr, "test mount point"));
  std::strcpy(fs.sg->mountPointP, "/mnt");
  // The third disk is gone: its file is removed and its object closed.
  fs.sg->destroyDisk(2);
  ASSERT_EQ(unlink(fs.paths[2].c_str()), 0);
  myNodeAddr = Me;
  SGMgrData* m = SGMgrData::of(fs.sg);
  m->sgMgr = Me;
  fs.sg->sgDesc.configVersion = 1;
  ErrStream out;
  testing::internal::CaptureStderr();
  Errno e = m->SGMgrInit(out.fd(), 1);
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, E_OK) << out.take() << console;
  EXPECT_NE(console.find("Disk failure.  Volume " + std::string(fs.sg->nameP) + ". rc = "),
            std::string::npos) << console;
  EXPECT_NE(console.find("Physical volume " + fs.paths[2] + ".\n"), std::string::npos) << console;
  EXPECT_EQ(m->status, needs_recovery);
  ASSERT_NE(m->logList, nullptr);
  EXPECT_EQ(m->logList->logGroupNum, 3);
  EXPECT_EQ(m->logList->nReplicas, 1);
  EXPECT_EQ(m->logList->nextP, nullptr);
  EXPECT_GE(m->fenceCheckedNodes.find(Me), 0);
  EXPECT_TRUE(fs.sg->isOpen);
  // Initialised once: a second call leaves the state as it is.
  EXPECT_EQ(m->SGMgrInit(out.fd(), 1), E_OK);
  EXPECT_EQ(m->logList->nReplicas, 1);

  // After a failed initialisation a command gets 225, and every later
  // initialisation answers 225 and says so again.
  m->mgrMutex.acquire();
  m->status = recovery_failed;
  m->mgrMutex.release();
  EXPECT_EQ(m->SGMgrInit(out.fd(), 1), E_RECOVERY_FAILED);
  testing::internal::CaptureStderr();
  m->mgrMutex.acquire();
  EXPECT_EQ(m->sg_mgr_init(out.fd(), 1), E_RECOVERY_FAILED);
  m->mgrMutex.release();
  console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("File system manager takeover failed."), std::string::npos) << console;
  EXPECT_TRUE(fs.sg->isPanicked());
  m->sgMgr = SGMGR_UNKNOWN;
  m->status = state_unknown;
  fs.sg->isOpen = 0;
}

// A takeover that no command waits for, on a node whose file-system line
// lists a disk the descriptor does not name (a disk file that fs1 once had):
// it fails with 22 as the line is wrong, and the daemon's log says which disk.
TEST(SGMgrInit, ATakeoverWithoutACommandLogsTheListedDiskTheDescriptorLacks)
{
  TestFS fs(2);
  ASSERT_EQ(fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll), E_OK);
  std::string stray = diskTestFile("takeover_stray_disk", 1 << 20);
  fs.forgetDescriptor(fs.paths[0] + ":file;" + stray + ":file");
  SGMgrData* m = SGMgrData::of(fs.sg);
  myNodeAddr = Me;
  m->sgMgr = Me;
  testing::internal::CaptureStderr();
  m->mgrMutex.acquire();
  Errno e = m->sg_mgr_init(-1, 1);
  m->mgrMutex.release();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, E_INVAL);
  EXPECT_NE(log.find("Disk " + stray + " listed in /etc/fstab or local qxkbrfs file, not found in device " +
                     fs.sg->nameP + "."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("File system manager takeover failed."), std::string::npos) << log;
  m->sgMgr = SGMGR_UNKNOWN;
  m->status = state_unknown;
  fs.sg->isOpen = 0;
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
