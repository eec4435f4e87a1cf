// The step dispenser: an empty job, steps handed out once each, a failed
// node's step given back and handed out again, and the last error kept;
// and the cutting of a pass into steps.
#include <gtest/gtest.h>

#include <set>

#include "cfgmgr/ClusterConfigCalls.h"
#include "pfsck/ParallelFsck.h"
#include "pfsck/ParallelWork.h"

namespace {

int32_t downNode = -1;
int32_t statusOf(int32_t node)
{
  return node == downNode ? NodeStatusValues::nsFailed : NodeStatusValues::nsUp;
}

TEST(ParallelWork, AnEmptyJobIsOverAtOnce)
{
  ParallelWork w;
  ASSERT_EQ(w.init(nullptr, 0, 0), E_OK);
  int step = 5;
  EXPECT_EQ(w.getStep(1, &step, 0), E_NOENT);
  EXPECT_EQ(step, -1);
  EXPECT_EQ(w.waitWorkers(), 0);
  EXPECT_EQ(w.init(nullptr, -1, 3), E_INVAL);
}

TEST(ParallelWork, AFailedNodesStepIsHandedOutAgain)
{
  ParallelWork w;
  w.nodeStatusFn = statusOf;
  ASSERT_EQ(w.init(nullptr, 0, 3), E_OK);
  int a = -1, b = -1, c = -1;
  ASSERT_EQ(w.getStep(1, &a, 0), E_OK);
  ASSERT_EQ(w.getStep(2, &b, 0), E_OK);
  ASSERT_EQ(w.getStep(1, &c, 0), E_OK);
  EXPECT_EQ((std::set<int>{a, b, c}), (std::set<int>{0, 1, 2}));
  downNode = 2;
  int32_t any = -1;
  w.handleNodeFailure(0, &any);
  downNode = -1;
  EXPECT_EQ(w.nWorkers, 2);
  EXPECT_EQ(w.waitWorkers(), 1);
  int again = -1;
  ASSERT_EQ(w.getStep(1, &again, 0), E_OK);
  EXPECT_EQ(again, b);
  w.endStep(1, a, E_OK, 0);
  w.endStep(1, again, E_IO, 0);
  w.endStep(1, c, E_OK, 0);
  EXPECT_EQ(w.waitWorkers(), 0);
  EXPECT_EQ(w.error, E_IO);
  EXPECT_EQ(w.items, nullptr);
}

TEST(ParallelWork, APanickedStepIsGivenBack)
{
  ParallelWork w;
  ASSERT_EQ(w.init(nullptr, 4, 1), E_OK);
  int s = -1;
  ASSERT_EQ(w.getStep(3, &s, 0), E_OK);
  EXPECT_EQ(s, 4);
  w.endStep(3, s, E_PANIC, 0);
  EXPECT_EQ(w.waitWorkers(), 1);
  EXPECT_EQ(w.error, E_OK);
}

TEST(ParallelFsck, APassIsCutIntoOneShareOfInodeBlocksPerNode)
{
  struct Case {
    int nInodes, perBlock, nNodes, steps, perStep;
  } cases[] = {
      {1000, 32, 3, 4, 256},       // 32 blocks, shares of 8; the last step 768..999
      {1000, 32, 0, 1, 1024},      // no participants: one step over every inode
      {10240, 512, 1, 2, 5120},
      {0, 32, 2, 0, 0},
  };
  for (const Case& c : cases) {
    int perStep = -1;
    EXPECT_EQ(ParallelFsck::stepsOf(c.nInodes, c.perBlock, c.nNodes, &perStep), c.steps);
    EXPECT_EQ(perStep, c.perStep);
  }
}

}  // namespace
