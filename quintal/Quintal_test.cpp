// Tests of the membership code against a node table of seven nodes (five
// original, two new): names, the group state's bytes, quorum arithmetic,
// the protocol steps, approvals, the recovery driver, the quorum command,
// the repository table and the adapter subscription's renewal.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cfgmgr/ShAllocHelpers.h"
#include "karvd/Config.h"
#include "quintal/GsNames.h"
#include "quintal/QuintalCalls.h"
#include "quintal/QuintalTestEnv.h"
#include "tasking/DebugOutput.h"

// The file-system layer's recovery phases, as this test sees them; every
// test of the program runs recovery through them.
static std::atomic<int> phase0Calls, phase1Calls, phase2Calls;
// Milliseconds that recordPhase2 sleeps after counting its call. A test raises it to keep phase 2
// running while another failure arrives, and must set it back to 0, as the fixture does not.
static std::atomic<int> phase2DelayMs{0};
// Starts at -2, which is no node address of the table, so a recorded manager can be told from no
// call at all.
static int32_t phase0Manager = -2;
static Errno recordPhase0(int32_t m)
{
  phase0Manager = m;
  phase0Calls++;
  return 0;
}
static Errno recordPhase1()
{
  phase1Calls++;
  return 0;
}
static Errno recordPhase2()
{
  phase2Calls++;
  quintalSleepMs(phase2DelayMs);
  return 0;
}
// The comma expression installs the three hooks during static initialization, before any test
// runs; the bool exists to give that assignment a place at file scope.
static const bool phasesRegistered =
    (nodeFailureHooks = {recordPhase0, recordPhase1, recordPhase2}, true);

static std::atomic<int> readyCalls;
// Starts at -5, outside the node addresses 0-6, so the value shows whether the callback has run.
static std::atomic<int32_t> readyMgr{-5};
static void ServerReady(NodeAddr mgr)
{
  // The manager is stored before the count goes up, so a test that sees readyCalls above 0 also
  // reads the manager of that call.
  readyMgr = mgr.value();
  readyCalls++;
}

// Runs once, ahead of the first test. The shared segment, node table and settings must exist
// before the daemon callbacks are set. Making the private mount namespace needs mount privileges;
// without them the environment start aborts the whole program instead of failing a test.
class QuintalEnv : public ::testing::Environment {
  void SetUp() override
  {
    quintalTestEnvStart();
    setQuintalDaemonCalls({ServerReady, cfg_error});
  }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here frees it.
static auto* const quintalEnv = ::testing::AddGlobalTestEnvironment(new QuintalEnv);

// Runs fn with the console (standard output) on standard error, where a
// death test looks for it.
template <typename F>
static void consoleToStderr(F fn)
{
  // Flushing first keeps text already buffered for standard output from ending up on standard
  // error after the switch. The switch is not undone, so this belongs inside the child process of
  // a death test, where it cannot disturb the other tests.
  fflush(stdout);
  dup2(2, 1);
  fn();
}

// The membership code keeps its state in globals, so each test starts from a reset: group Initial,
// no leader, no recovery under way, every node down. Globals that SetUp does not touch, such as
// AdapSubc, MyGSNumber, phase2WaitSeconds and the node list, must be put back by the test that
// changes them.
class Membership : public ::testing::Test {
 protected:
  void SetUp() override
  {
    karv_state = gs_state{INITIAL, CalQuorumVal(nullptr, nullptr, 0), 700, 700};
    // -1 stands for no leader chosen yet. Otherwise this holds a group-services number, which is
    // one above the node address in this environment.
    QuarterBackGSNumber = -1;
    RecoveryPhase = 1;
    // The tests rely on these values: 0 is idle, 1 means phase 2 recovery is running and holds up
    // joins, 2 means it has finished.
    handlePhase2State = 0;
    needPhase2Recovery = 0;
    IsServerReadyStarted = 0;
    useSingleNodeQuorum = 0;
    for (int i = 0; i < TEST_NODES; i++) {
      // A node left up by an earlier test would otherwise count toward the quorum of the next one.
      theClusterCfg->nodeTable[i]->status = NodeInfo::down;
      theClusterCfg->nodeTable[i]->failureTime = realNever;
    }
    phase0Calls = phase1Calls = phase2Calls = 0;
    readyCalls = 0;
    // No group-services library is running here.
    nsdJoinGroupFn = [] { return 0; };
  }
  static gs_state proposedOf(zu_pt_state_value_t* p) { return stateFromValue(p); }
};

TEST(GsNames, TablesAndOutOfRange)
{
  struct { const char* (*fn)(int); int v; const char* name; } cases[] = {
      {GSRcName, 0, "ZU_PT_OK"},
      {GSRcName, 13, " ZU_PT_BAD_GROUP_ATTRIBUTES"},
      {GSRcName, 22, "ZU_PT_INVALID_SOURCE_GROUP"},
      {GSRcName, 25, "ZU_PT_PROVIDER_APPEARS_TWICE"},
      {GSRcName, 26, "??"},
      {GSRcName, -1, "??"},
      {GSNotificationName, 8, "ZU_PT_MERGE_NOTIFICATION"},
      {GSProtocolName, 7, "ZU_PT_CAST_OUT_"},
      {GSProtocolName, 11, "??"},
      {GSSummaryName, 256, "ZU_PT_GROUP_DISSOLVED"},
      {GSSummaryName, 2048, "ZU_PT_DEACTIVATE_TIME_LIMIT_EXCEEDED"},
      {GSSummaryName, 3, "??"},
      {GSSummaryName, 0, "??"},
      {GSStateName, 4, "Single Node Mode"},
      {GSStateName, 6, "??"},
  };
  for (auto& c : cases)
    EXPECT_STREQ(c.fn(c.v), c.name) << c.v;
}

TEST(GsState, BigEndianBytes)
{
  unsigned char b[GS_STATE_LEN];
  encodeGsState(gs_state{ACTIVE, 4, 700, 700}, b);
  // Four 32-bit fields, highest byte first: 700 is 2 * 256 + 188, hence 0, 0, 2, 0xBC.
  const unsigned char want[GS_STATE_LEN] = {0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 2, 0xBC, 0, 0, 2, 0xBC};
  EXPECT_EQ(0, memcmp(b, want, sizeof b));
  gs_state s = decodeGsState(b);
  EXPECT_EQ(s.state, ACTIVE);
  EXPECT_EQ(s.quorum, 4);
  // The bytes still say Active, so getting Initial back shows that the length of 8 was refused,
  // not that the content was read.
  zu_pt_state_value_t shortValue{8, (char*)b};
  EXPECT_EQ(stateFromValue(&shortValue).state, INITIAL);   // only a 16-byte value counts
}

TEST_F(Membership, QuorumCountsOnlyOriginalNodes)
{
  NodeArray oldA, newA;
  for (int n : {0, 1, 2})
    oldA.add(n, 0, 1);
  newA.add(5, 0, 1);
  EXPECT_EQ(CalQuorumVal(&oldA, &newA, 0), 3);        // 5 original nodes
  EXPECT_EQ(CalQuorumVal(&oldA, &newA, 1), 4);        // (5 + 1) / 2 + 1
  newA.add(6, 0, 1);
  // Integer division: 7 / 2 is 3, plus 1 gives 4, so the second new node does not raise the
  // quorum.
  EXPECT_EQ(CalQuorumVal(&oldA, &newA, 1), 4);        // (5 + 2) / 2 + 1
  EXPECT_EQ(NodesUp(&oldA, &newA, 0), 3);
  EXPECT_EQ(NodesUp(&oldA, &newA, 1), 2);
  oldA.add(6, 0, 1);                                  // present twice, counted once
  EXPECT_EQ(NodesUp(&oldA, &newA, 1), 2);
  // The array now holds nodes 0, 1, 2 and 6, but 6 is marked new in the node list, so the count
  // stays 3.
  EXPECT_EQ(NodesIn(&oldA), 3);
  EXPECT_DEATH(NodesUp(&oldA, &newA, 2), "flag == 0 \\|\\| flag == 1");
}

TEST_F(Membership, VersionCheckOfTheGroupState)
{
  char* msg = nullptr;
  // One state has both version fields one below this node's 700, another has both above it. Each
  // gets 669, so a newer group is refused just like an older one.
  gs_state ok{ACTIVE, 3, 700, 700}, old{ACTIVE, 3, 699, 699}, picky{ACTIVE, 3, 800, 701};
  EXPECT_EQ(VerifyGroupStat(&ok, &msg), 0);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(VerifyGroupStat(&old, &msg), 669);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "Joining node number 1 has an incompatible version\nnumber.  Join failed.\n");
  EXPECT_EQ(VerifyGroupStat(&picky, &msg), 669);
  free(msg);
}

// One join phase of this node with these members; the vote and proposal.
struct JoinResult {
  zu_pt_vote_value_t vote = ZU_PT_VOTE_APPROVE;
  bool proposed = false;
  gs_state state{};
  std::string message;
};
// Plays the library's part for a single join phase. The lists come by value, and the copy
// constructor of Members points each copy at its own vector. Its operator& yields the embedded
// zu_pt_membership_t, which is why &cur and &joining below can be passed as they are.
static JoinResult joinPhase(unsigned short phase, Members cur, Members joining,
                            gs_state current = gs_state{}, gs_state* proposed = nullptr)
{
  JoinResult r;
  unsigned char buf[GS_STATE_LEN];
  zu_pt_state_value_t value{GS_STATE_LEN, (char*)buf};
  // Stays null unless the phase makes a proposal, which is how the result tells "nothing proposed"
  // from a proposed state. The state is decoded before buf goes out of scope.
  zu_pt_state_value_t* proposal = nullptr;
  char* message = nullptr;
  KarvNPhaseNodeJoin(&current, proposed, &cur, &joining, &value, &proposal, &r.vote, phase, &message);
  r.proposed = proposal != nullptr;
  if (proposal)
    r.state = stateFromValue(proposal);
  if (message)
    r.message = message;
  // The message is handed over on the heap and belongs to the caller; it has been copied by now,
  // and freeing null is harmless.
  free(message);
  return r;
}

TEST_F(Membership, FormingTheGroup)
{
  // Alone, below quorum: the first node proposes Initial and leads.
  JoinResult r = joinPhase(1, {}, {1});
  EXPECT_EQ(r.vote, ZU_PT_VOTE_APPROVE);
  ASSERT_TRUE(r.proposed);
  EXPECT_EQ(r.state.state, INITIAL);
  EXPECT_EQ(r.state.my_version, 700);
  EXPECT_EQ(QuarterBackGSNumber, 1);
  EXPECT_EQ(theClusterCfg->getNodeStatus(0), NodeInfo::up);

  // Three original nodes forming it together: Active, and more phases.
  QuarterBackGSNumber = -1;
  // The leader was cleared above so that the group forms afresh. Three original nodes meet the
  // quorum of 5 / 2 + 1 = 3, hence Active.
  r = joinPhase(1, {}, {1, 2, 3});
  EXPECT_EQ(r.vote, ZU_PT_VOTE_CONTINUE);
  EXPECT_EQ(r.state.state, ACTIVE);

  // With single-node quorum a lone node also proposes Initial.
  useSingleNodeQuorum = 1;
  AdapSubc = 1;
  // One node now satisfies the quorum by number, yet Initial is still expected: joining alone does
  // not by itself make the group active.
  karv_state.quorum = 1;
  r = joinPhase(1, {}, {1});
  EXPECT_EQ(r.state.state, INITIAL);
  AdapSubc = 0;
}

TEST_F(Membership, JoinReachingQuorumProposesActive)
{
  // Nodes 0 and 1 are up, one short of the quorum of 3. The joiner, number 3 at address 2, makes
  // the third and turns Initial into Active.
  theClusterCfg->nodeTable[1]->status = NodeInfo::up;
  theClusterCfg->nodeTable[0]->status = NodeInfo::up;
  QuarterBackGSNumber = 1;
  JoinResult r = joinPhase(1, {1, 2}, {3}, gs_state{INITIAL, 3, 700, 700});
  EXPECT_EQ(r.vote, ZU_PT_VOTE_APPROVE);
  ASSERT_TRUE(r.proposed);
  EXPECT_EQ(r.state.state, ACTIVE);
  EXPECT_EQ(theClusterCfg->getNodeStatus(2), NodeInfo::up);   // the joiner, marked up
  EXPECT_EQ(NumberOfNodesUp, 3);

  // A joiner the node table does not know is refused with its number.
  r = joinPhase(1, {1, 2}, {42}, gs_state{ACTIVE, 3, 700, 700});
  EXPECT_EQ(r.vote, ZU_PT_VOTE_REJECT);
  EXPECT_EQ(r.message, "Zupt services node number 42 is not known to Zelt.\n");
}

TEST_F(Membership, NewNodeCannotFormTheGroup)
{
  // This process poses as node address 5, which the node list marks new. Both globals are put back
  // right after the call, before any check, because the fixture does not reset them.
  MyGSNumber = 6;
  myNodeAddr = 5;
  JoinResult r = joinPhase(1, {}, {6});
  MyGSNumber = 1;
  myNodeAddr = 0;
  EXPECT_EQ(r.vote, ZU_PT_VOTE_REJECT);
  // MyNodeNumber is still 1 while MyGSNumber was 6, so the number in the text is not the
  // group-services number.
  EXPECT_NE(r.message.find("Node number 1 is a new node being added"), std::string::npos);
}

TEST_F(Membership, JoinWaitsForPhaseTwoRecoveryThenRejects)
{
  handlePhase2State = 1;
  // A limit of 0 seconds makes the wait give up at once, so the rejection is tested without a
  // delay.
  phase2WaitSeconds = 0;
  JoinResult r = joinPhase(1, {1}, {2}, gs_state{ACTIVE, 3, 700, 700});
  EXPECT_EQ(r.vote, ZU_PT_VOTE_REJECT);
  handlePhase2State = 2;
  EXPECT_EQ(WaitForPreviousRecoveryPhase(), 0);
  // Later tests need a real waiting time again.
  phase2WaitSeconds = 20;
}

// One leave phase: a failure leave of `leaving` from `cur`.
static zu_pt_vote_value_t leavePhase(unsigned short phase, Members cur, Members leaving, gs_state current)
{
  // Builds by hand the notification the library would deliver. `cur` still contains the leaving
  // nodes, and the current state travels as encoded bytes. The vote starts as approve, so an
  // approve result alone does not prove that the callee set it.
  unsigned char cb[GS_STATE_LEN], vb[GS_STATE_LEN];
  encodeGsState(current, cb);
  zu_pt_state_value_t curValue{GS_STATE_LEN, (char*)cb};
  zu_pt_proposal_t p{};
  p.gs_phase_number = phase;
  p.gs_current_providers = &cur;
  p.gs_changing_providers = &leaving;
  p.gs_current_state_value = &curValue;
  zu_pt_n_phase_notification_t n{ZU_PT_N_PHASE_NOTIFICATION, 1, ZU_PT_FAILURE_LEAVE, 0, 0, &p};
  zu_pt_state_value_t value{GS_STATE_LEN, (char*)vb};
  zu_pt_state_value_t* proposal = nullptr;
  zu_pt_vote_value_t vote = ZU_PT_VOTE_APPROVE;
  KarvNPhaseNodeLeave(&n, &value, &proposal, &vote);
  return vote;
}

TEST_F(Membership, FailureTakesFourPhasesOfRecovery)
{
  for (int i : {0, 1, 2, 3})
    theClusterCfg->nodeTable[i]->status = NodeInfo::up;
  karv_state = gs_state{ACTIVE, 3, 700, 700};
  // Number 4 is also first in the provider list below, so the test covers choosing a new leader as
  // well. Three of four nodes remain, which just meets the quorum of 3, so recovery proceeds
  // instead of a shutdown.
  QuarterBackGSNumber = 4;   // the leader fails
  gs_state active{ACTIVE, 3, 700, 700};
  testing::internal::CaptureStdout();
  EXPECT_EQ(leavePhase(1, {4, 1, 2, 3}, {4}, active), ZU_PT_VOTE_CONTINUE);
  EXPECT_EQ(theClusterCfg->getNodeStatus(3), NodeInfo::failed);
  EXPECT_EQ(QuarterBackGSNumber, 1);   // first remaining node leads
  EXPECT_EQ(leavePhase(2, {4, 1, 2, 3}, {4}, active), ZU_PT_VOTE_CONTINUE);
  EXPECT_EQ(phase0Calls, 1);
  // The manager is passed as a node address: the new leader, number 1, is address 0.
  EXPECT_EQ(phase0Manager, 0);
  EXPECT_EQ(leavePhase(3, {4, 1, 2, 3}, {4}, active), ZU_PT_VOTE_CONTINUE);
  EXPECT_EQ(phase1Calls, 1);
  EXPECT_EQ(leavePhase(4, {4, 1, 2, 3}, {4}, active), ZU_PT_VOTE_APPROVE);
  EXPECT_EQ(RecoveryPhase, 1);
  // Phase 2 recovery goes on in a thread after the protocol has ended, so its end is polled for up
  // to 200 * 10 ms. The captured output is taken after that, since the summary line is printed by
  // then.
  for (int i = 0; i < 200 && handlePhase2State != 2; i++)
    quintalSleepMs(10);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(phase2Calls, 1);
  EXPECT_NE(out.find("Recovered 1 nodes.\n"), std::string::npos) << out;
}

TEST_F(Membership, LeaveCasesWithoutRecovery)
{
  gs_state active{ACTIVE, 3, 700, 700};
  // A leave that names this node is rejected by it.
  EXPECT_EQ(leavePhase(1, {1, 2, 3}, {1}, active), ZU_PT_VOTE_REJECT);
  // Only new nodes leave: approve at once, nothing recovered.
  EXPECT_EQ(leavePhase(1, {1, 2, 3, 6}, {6}, active), ZU_PT_VOTE_APPROVE);
  // Covers both leaves above: neither the rejected one nor the one of a new node reached a
  // recovery hook.
  EXPECT_EQ(phase0Calls + phase1Calls + phase2Calls, 0);
  // A group still Initial approves without recovery steps.
  EXPECT_EQ(leavePhase(1, {1, 2, 3}, {3}, gs_state{INITIAL, 3, 700, 700}), ZU_PT_VOTE_APPROVE);
}

TEST_F(Membership, SecondFailureDuringPhaseTwoReusesTheThread)
{
  // The first phase 2 run must still be sleeping when the second request comes about 50 ms later.
  phase2DelayMs = 300;
  testing::internal::CaptureStdout();
  for (int n : {2, 3}) {
    theClusterCfg->nodeTable[n]->status = NodeInfo::up;
    theClusterCfg->markNodeFailedAndAbortRPCs(n);
  }
  VRRecovery(4, 0);
  quintalSleepMs(50);
  VRRecovery(4, 0);   // picked up by the running thread
  for (int i = 0; i < 300 && handlePhase2State != 2; i++)
    quintalSleepMs(10);
  std::string out = testing::internal::GetCapturedStdout();
  phase2DelayMs = 0;
  // The hook ran once per request, but there is a single summary for both nodes. Two separate
  // threads would not give the exact text checked next.
  EXPECT_EQ(phase2Calls, 2);
  EXPECT_EQ(out, "Recovered 2 nodes.\n");
}

TEST_F(Membership, LostQuorumOnFailureShutsDown)
{
  gs_state active{ACTIVE, 3, 700, 700};
  karv_state = active;
  // One remaining member is below the quorum of 3. The exit happens in the death test's child, so
  // this process and its globals are unaffected.
  EXPECT_EXIT(consoleToStderr([&] { leavePhase(1, {1, 2, 3}, {2, 3}, active); }), testing::ExitedWithCode(116),
              "Lost quorum. Shutting down the daemon");
}

// An approved or rejected notification of KarvRecGroup or KarvGroup.
struct Notice {
  // The proposal and notification hold pointers to the members of this same object, so a Notice
  // has to stay where it was built; a copy would still point into the original.
  Members cur, chg;
  unsigned char cb[GS_STATE_LEN];
  zu_pt_state_value_t value{GS_STATE_LEN, (char*)cb};
  zu_pt_proposal_t p{};
  zu_pt_approved_notification_t n{};
  Notice(int protocol, Members c, Members g, gs_state s) : cur(c), chg(g)
  {
    encodeGsState(s, cb);
    p.gs_phase_number = 1;
    p.gs_current_providers = &cur;
    p.gs_changing_providers = &chg;
    p.gs_current_state_value = &value;
    n = zu_pt_approved_notification_t{ZU_PT_APPROVED_NOTIFICATION, 1, protocol, 1, &p};
  }
};

TEST_F(Membership, EarlyFailureNoticeBelowQuorumShutsDown)
{
  karv_state = gs_state{ACTIVE, 3, 700, 700};
  // Here the current list is already without the failed node: two members against a quorum of 3.
  Notice a(ZU_PT_FAILURE_LEAVE, {1, 2}, {3}, karv_state);
  for (int i : {0, 1, 2})
    theClusterCfg->nodeTable[i]->status = NodeInfo::up;
  EXPECT_EXIT(consoleToStderr([&] { KarvRecGrApprCb(&a.n); }), testing::ExitedWithCode(116),
              "Lost quorum");
  // With single-node quorum the node goes on.
  useSingleNodeQuorum = 1;
  // The exit above took place in a child process, so node 2 is still up here and this call is what
  // marks it failed.
  KarvRecGrApprCb(&a.n);
  EXPECT_EQ(theClusterCfg->getNodeStatus(2), NodeInfo::failed);
}

TEST_F(Membership, ApprovedActiveStartsReadinessOnce)
{
  Notice a(ZU_PT_JOIN, {2, 1}, {1}, gs_state{ACTIVE, 3, 700, 700});
  KarvGrApprCb(&a.n);
  KarvGrApprCb(&a.n);
  for (int i = 0; i < 100 && readyCalls == 0; i++)
    quintalSleepMs(10);
  // The loop ends on the first call; this pause gives a wrongly started second one time to show in
  // the count.
  quintalSleepMs(50);
  EXPECT_EQ(readyCalls, 1);
  EXPECT_EQ(readyMgr, 1);   // the first current member, node address 1
  EXPECT_EQ(NumberOfNodesUp, 2);
}

TEST_F(Membership, ApprovedNoQuorumStateShutsDown)
{
  Notice a(ZU_PT_STATE_VALUE_CHANGE, {1, 2, 3}, {}, gs_state{NO_QUORUM, 5, 700, 700});
  EXPECT_EXIT(consoleToStderr([&] { KarvGrApprCb(&a.n); }), testing::ExitedWithCode(116),
              "Lost quorum");
}

TEST_F(Membership, StateChangeOnTheLeader)
{
  QuarterBackGSNumber = 1;
  Members cur{1, 2, 3};
  gs_state current{ACTIVE, 3, 700, 700}, proposed{NO_QUORUM, 5, 700, 700}, newState{};
  unsigned char vb[GS_STATE_LEN];
  zu_pt_state_value_t value{GS_STATE_LEN, (char*)vb};
  zu_pt_state_value_t* proposal = nullptr;
  zu_pt_vote_value_t vote = ZU_PT_VOTE_APPROVE, def = ZU_PT_NO_VOTE;
  char* msg = nullptr;
  Members none{};
  KarvNPhaseStateChange(&current, &proposed, 1, &cur, &none, &vote, &def, &value, &proposal, &msg, &newState);
  EXPECT_EQ(vote, ZU_PT_VOTE_CONTINUE);
  // The leader compares the members with the proposed quorum, not the current one: 3 is below 5
  // here, while the quorum of 2 proposed next is met and gives Active.
  EXPECT_EQ(proposedOf(proposal).state, NO_QUORUM);   // 3 up, quorum 5
  EXPECT_EQ(proposedOf(proposal).quorum, 5);
  proposed = gs_state{ACTIVE, 2, 700, 700};
  KarvNPhaseStateChange(&current, &proposed, 1, &cur, &none, &vote, &def, &value, &proposal, &msg, &newState);
  EXPECT_EQ(proposedOf(proposal).state, ACTIVE);
  // Phase 2: every member takes the agreed state.
  proposal = nullptr;
  KarvNPhaseStateChange(&current, &proposed, 2, &cur, &none, &vote, &def, &value, &proposal, &msg, &newState);
  EXPECT_EQ(vote, ZU_PT_VOTE_APPROVE);
  EXPECT_EQ(karv_state.quorum, 2);
  EXPECT_EQ(theClusterCfg->getNodeStatus(2), NodeInfo::up);
  // Members other than the leader approve phase 1 as it comes.
  QuarterBackGSNumber = 2;
  // Cleared so that a null pointer afterwards shows that this phase proposed nothing.
  proposal = nullptr;
  KarvNPhaseStateChange(&current, &proposed, 1, &cur, &none, &vote, &def, &value, &proposal, &msg, &newState);
  EXPECT_EQ(vote, ZU_PT_VOTE_APPROVE);
  EXPECT_EQ(proposal, nullptr);
}

// Answers each proposal on another thread, as the library does: rejected
// until `approveAt`.
static std::atomic<int> proposals;
// Which proposal, counted from 1, is approved; -1 matches none, so every one is rejected.
static int approveAt;
static gs_state lastProposal;
static int fakePropose(const gs_state& s)
{
  lastProposal = s;
  // The thread gets its own copy of the count, so a later proposal cannot change which answer it
  // gives.
  int k = ++proposals;
  std::thread([k] {
    quintalSleepMs(5);
    // The outcome is set and broadcast under the mutex the waiter uses, so the wake-up cannot fall
    // between its check and its wait. 1 means approved, 2 rejected.
    QuorumMutex.acquire();
    StateChangeAwaited = k == approveAt ? 1 : 2;
    ChangeQuorumCond.broadcast();
    QuorumMutex.release();
  }).detach();
  // 0 reports that the proposal was submitted; its outcome follows from the thread.
  return 0;
}

TEST_F(Membership, RejectedStateChangeIsProposedAgainOnlyUpToALimit)
{
  testing::internal::CaptureStdout();
  proposals = 0;
  approveAt = 3;
  // Proposals 1 and 2 are rejected and the third is approved, so the result is 1 after three
  // tries.
  EXPECT_EQ(proposeAndAwait(gs_state{REFRESH, 3, 700, 700}, fakePropose), 1);
  EXPECT_EQ(proposals, 3);
  proposals = 0;
  approveAt = -1;
  EXPECT_EQ(proposeAndAwait(gs_state{REFRESH, 3, 700, 700}, fakePropose), 2);
  // Giving up returns the last outcome, 2, and the message checked below puts the limit at 10.
  EXPECT_EQ(proposals, MAX_STATE_CHANGE_RETRIES);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("rejected 10 times"), std::string::npos);
}

TEST_F(Membership, QuorumCommandArguments)
{
  quintalAvail = 1;
  IamAQuorumNode = 1;
  // Zero, a negative number, an empty string and trailing text must all be refused as a whole;
  // "3x" must not pass as 3.
  for (const char* bad : {"0", "-2", "", "3x"}) {
    testing::internal::CaptureStdout();
    char arg[16];
    snprintf(arg, sizeof arg, "%s", bad);
    SetQuorum(-1, arg);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("missing or invalid quorum arguments"), std::string::npos) << bad;
  }
  testing::internal::CaptureStdout();
  quintalAvail = 0;
  SetQuorum(-1, (char*)"3");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Quintal not used/available"), std::string::npos);
}

TEST_F(Membership, MemberListsAndDump)
{
  Members m{1, 99, 3};
  NodeArray rest, changed;
  Members leaving{3};
  ParseGSMembership(&m, &leaving, &rest, &changed);
  EXPECT_EQ(rest.count, 1);   // 99 is skipped, 3 is changing
  EXPECT_EQ(rest.entries[0].node, 0);
  EXPECT_EQ(changed.count, 1);
  // Unlike the parse above, the formatted list keeps the unknown number 99. The text is on the
  // heap and the caller frees it.
  char* text = FormatMemberList(&m);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find(" GSN=99 "), std::string::npos) << text;
  free(text);
  Members empty{};
  EXPECT_EQ(FormatMemberList(&empty), nullptr);

  FILE* f = tmpfile();
  // The previous stream is returned and must be restored before f is closed, or later dumps would
  // go to a closed file.
  FILE* old = setDumpStream(f);
  quintalAvail = 0;
  dump_quintal();
  quintalAvail = 1;
  karv_state = gs_state{ACTIVE, 2, 700, 700};
  dump_quintal();
  setDumpStream(old);
  // C requires repositioning between writing to a stream and reading from it.
  rewind(f);
  char buf[512] = "";
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  buf[n] = 0;
  fclose(f);
  EXPECT_STREQ(buf, "Quintal not used/available\nQuintal Group Names: KarvGroup, KarvRecGroup; "
                    "Group State:Active; Quorum:2 Version:(700:700)\n");
}

TEST(CoreAndSingleNodeQuorum, NoGroupIsJoined)
{
  useCoreQuorum = 1;
  useSingleNodeQuorum = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(JoinGsGroups(), ZU_PT_INVALID_SOURCE_GROUP);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Core quorum nodes and single node quorum cannot coexist.\n"),
            std::string::npos);
  // This test does without the fixture, and core quorum is not reset there either, so both flags
  // are cleared by hand.
  useCoreQuorum = 0;
  useSingleNodeQuorum = 0;
}

TEST_F(Membership, ConfiguredPrimaryByNodeAddress)
{
  // The primary's node address (its place in the node list) names the
  // configuration manager, not its node number.
  vrcPrimary = testAddr(2);
  TryServerReady();
  EXPECT_EQ(readyMgr, 2);
  llc_nodelist.entries[2].flags |= IPF_OUTSIDER;
  EXPECT_EXIT(consoleToStderr([] { TryServerReady(); }), testing::ExitedWithCode(122),
              "Configuration manager node 10.99.0.3 not found in /var/karv/etc/cluster.nodes");
  // The node list is filled once for the whole program, so the flag must not outlive this test.
  llc_nodelist.entries[2].flags &= ~IPF_OUTSIDER;
  vrcPrimary = IpAddrNone;
}

TEST_F(Membership, NewNodesBecomeOldThroughTheScript)
{
  NodeArray oldA, newA;
  oldA.add(0, 0, 1);
  newA.add(1, 0, 1);
  EXPECT_EQ(ChgNewNodeStatusInKbr(&oldA, &newA), 0);   // no new node: nothing run
  std::ifstream before("/var/karv/etc/cluster.nodes");
  std::string list((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  EXPECT_NE(list.find("10.99.0.6 new"), std::string::npos);
  newA.add(5, 0, 1);
  EXPECT_EQ(ChgNewNodeStatusInKbr(&oldA, &newA), 0);
  std::ifstream after("/var/karv/etc/cluster.nodes");
  list.assign(std::istreambuf_iterator<char>(after), std::istreambuf_iterator<char>());
  EXPECT_EQ(list.find("10.99.0.6 new"), std::string::npos) << list;
  EXPECT_NE(list.find("10.99.0.7 new"), std::string::npos) << list;
  // Back as it was for the other tests.
  writeFile("/var/karv/etc/cluster.nodes", "10.99.0.1\n10.99.0.2\n10.99.0.3\n10.99.0.4\n10.99.0.5\n"
                                           "10.99.0.6 new\n10.99.0.7 new\n");
}

TEST(GroupServices, NoServiceMeansOneMessageAndOneShutdown)
{
  // Nothing listens at this path, so connecting fails. The child process of the death test
  // inherits the variable.
  setenv("ZU_PT_SOCKET", "/var/karv/no-such-service.sock", 1);
  EXPECT_EXIT(consoleToStderr([] { gsInit(); }), testing::ExitedWithCode(116),
              "Could not connect to Zupt Services, rc = ZU_PT_CONNECT_FAILED\n");
}

TEST_F(Membership, RejectedJoinOfThisNodeEndsIt)
{
  // The joining list names this node itself, number 1, so the rejection concerns its own join and
  // ends the daemon.
  Members cur{2, 3}, joining{1};
  char text[] = "Zupt services node number 1 is not known to Zelt.\n";
  zu_pt_provider_message_t msg{sizeof text, text};
  zu_pt_proposal_t p{};
  p.gs_proposal_flags = ZU_PT_PROPOSAL_HAS_MESSAGE;
  p.gs_current_providers = &cur;
  p.gs_changing_providers = &joining;
  p.gs_provider_message = &msg;
  zu_pt_rejected_notification_t n{ZU_PT_REJECTED_NOTIFICATION, 1, ZU_PT_JOIN, ZU_PT_EXPLICIT_REJECT, &p};
  EXPECT_EXIT(consoleToStderr([&] { KarvGrRejctCb(&n); }), testing::ExitedWithCode(116),
              "is not known to Zelt");
  // Summary codes are bits that can be combined. A default reject with a failed provider reports a
  // possible quorum loss, although the proposal still carries its message.
  n.gs_summary_code = ZU_PT_DEFAULT_REJECT | ZU_PT_PROVIDER_FAILED;
  EXPECT_EXIT(consoleToStderr([&] { KarvGrRejctCb(&n); }), testing::ExitedWithCode(116),
              "Possible quorum loss");
  // A rejected state change is the proposer's to see.
  n.gs_protocol_type = ZU_PT_STATE_VALUE_CHANGE;
  // 0 means the outcome is still open. The callback must return here instead of exiting and leave
  // 2, the value on which proposeAndAwait tries again.
  StateChangeAwaited = 0;
  KarvGrRejctCb(&n);
  EXPECT_EQ(StateChangeAwaited, 2);
}
