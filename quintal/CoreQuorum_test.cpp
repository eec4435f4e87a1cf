// Core-quorum membership over the node table of the membership tests: the
// join vote of a core-group member and what the approvals decide (override,
// quorum, leader).  This process is group-services number 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quintal/QuintalTestEnv.h"

namespace {

class CoreQuorum : public ::testing::Test {
 protected:
  void SetUp() override
  {
    useCoreQuorum = 1;
    coreQuorumReached = 0;
    coreQuorumOverride = 0;
    QuarterBackGSNumber = -1;
    for (int i = 0; i < TEST_NODES; i++)
      quorum[i] = theClusterCfg->nodeTable[i]->quorumNode;
    // The original nodes are the quorum nodes also when the list is re-read.
    writeFile("/var/karv/etc/cluster.nodes", "10.99.0.1 quorum\n10.99.0.2 quorum\n10.99.0.3 quorum\n"
              "10.99.0.4 quorum\n10.99.0.5 quorum\n10.99.0.6 new\n10.99.0.7 new\n");
  }
  void TearDown() override
  {
    useCoreQuorum = 0;
    writeFile("/var/karv/etc/cluster.nodes", "10.99.0.1\n10.99.0.2\n10.99.0.3\n10.99.0.4\n"
              "10.99.0.5\n10.99.0.6 new\n10.99.0.7 new\n");
    refresh_clustfile();
    for (int i = 0; i < TEST_NODES; i++)
      theClusterCfg->nodeTable[i]->quorumNode = quorum[i];
    QuarterBackGSNumber = -1;
  }
  struct Vote {
    zu_pt_vote_value_t vote = ZU_PT_VOTE_APPROVE;
    std::string message;
    bool proposed = false;
    uint32_t value = 0;
  };
  Vote joinVote(Members cur, Members joining)
  {
    Vote v;
    unsigned char buf[4];
    zu_pt_state_value_t value{4, (char*)buf};
    zu_pt_state_value_t* proposal = nullptr;
    char* message = nullptr;
    CoreNPhaseNodeJoin(&cur, &joining, &v.vote, &message, &value, &proposal);
    if (message)
      v.message = message;
    free(message);
    v.proposed = proposal != nullptr;
    if (proposal)
      v.value = getBE32(buf);
    return v;
  }
  void approve(int type, Members cur, Members changing, const int32_t* override)
  {
    unsigned char buf[4];
    zu_pt_state_value_t value{4, (char*)buf};
    if (override)
      putBE32(buf, (uint32_t)*override);
    zu_pt_proposal_t p{};
    p.gs_current_providers = &cur;
    p.gs_changing_providers = &changing;
    p.gs_current_state_value = override ? &value : nullptr;
    zu_pt_approved_notification_t n{};
    n.gs_protocol_type = type;
    n.gs_proposal = &p;
    CoreGrApprCb(&n);
  }
  int32_t quorum[TEST_NODES];
};

TEST_F(CoreQuorum, JoinVoteAdmitsOnlyKnownQuorumNodes)
{
  theClusterCfg->nodeTable[3]->quorumNode = 0;
  testing::internal::CaptureStderr();
  Vote v = joinVote({1, 2}, {4});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(v.vote, ZU_PT_VOTE_REJECT);
  EXPECT_EQ(v.message, "Zupt services node number 4 is not known to Zelt.\n");
  EXPECT_NE(err.find("The node number 4 is not defined in"), std::string::npos) << err;
  EXPECT_EQ(joinVote({1}, {9}).vote, ZU_PT_VOTE_REJECT);   // no such node
  Vote ok = joinVote({1, 2}, {3});
  EXPECT_EQ(ok.vote, ZU_PT_VOTE_APPROVE);
  EXPECT_FALSE(ok.proposed);
  // The first member of an empty group proposes the override it knows.
  coreQuorumOverride = 3;
  Vote first = joinVote({}, {2});
  EXPECT_EQ(first.vote, ZU_PT_VOTE_APPROVE);
  ASSERT_TRUE(first.proposed);
  EXPECT_EQ(first.value, 3u);
}

TEST_F(CoreQuorum, ApprovalsDecideOverrideQuorumAndLeader)
{
  const int32_t none = 0, two = 2, reset = -1;
  // Two of five quorum nodes: no quorum, no leader.
  approve(ZU_PT_JOIN, {2, 3}, {3}, &none);
  EXPECT_FALSE(coreQuorumReached);
  EXPECT_EQ(QuarterBackGSNumber, -1);
  // The agreed override of 2 gives quorum; the first member leads.
  approve(ZU_PT_JOIN, {2, 3}, {3}, &two);
  EXPECT_EQ(coreQuorumOverride, 2);
  EXPECT_TRUE(coreQuorumReached);
  EXPECT_EQ(QuarterBackGSNumber, 2);
  // The quorum command's reset re-reads the node list and clears it.
  approve(ZU_PT_STATE_VALUE_CHANGE, {2, 3, 4}, {}, &reset);
  EXPECT_EQ(coreQuorumOverride, 0);
  EXPECT_TRUE(coreQuorumReached);
  // The leader left: the next leave approval names the first member.
  QuarterBackGSNumber = -1;
  approve(ZU_PT_FAILURE_LEAVE, {3, 4, 5}, {2}, nullptr);
  EXPECT_EQ(QuarterBackGSNumber, 3);
  EXPECT_EQ(coreQuorumOverride, 0);
}

}  // namespace
