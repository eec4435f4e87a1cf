// The token manager's trace records as the trace device's reader prints
// them: a byte-range tree walked in pre-order (each node's range, links
// and read holders), an empty tree, and nothing below level 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/trace/TraceReader.h"
#include "tasking/Trace.h"
#include "tm/BRTree.h"
#include "tm/TmTrace.h"

namespace {
typedef BRLockModes BR;

// Puts a pipe in place of the trace device and raises the class to level 2, so that a test can
// read back the records it has just caused.
struct TmTrace : ::testing::Test {
  int fds[2];
  int savedHandle;
  unsigned char savedLevel;
  void SetUp() override
  {
    // Without O_NONBLOCK, the read in lines() would hang when nothing was traced, which is what
    // the level 1 case expects.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    savedHandle = TraceDevHandle;
    TraceDevHandle = fds[1];
    savedLevel = TraceFlagsP[TRACE_TM];
    TraceFlagsP[TRACE_TM] = 2;
  }
  void TearDown() override
  {
    // Level and handle are process-wide, so both are put back before the pipe closes; later traces
    // would otherwise go to a closed descriptor.
    TraceFlagsP[TRACE_TM] = savedLevel;
    TraceDevHandle = savedHandle;
    close(fds[0]);
    close(fds[1]);
  }
  std::vector<std::string> lines()
  {
    std::vector<uint8_t> all(1 << 16);
    // Reading drains the pipe, so each call returns only the records written since the last one.
    // An empty pipe gives -1 and thus no lines.
    ssize_t n = read(fds[0], all.data(), all.size());
    std::vector<TraceRecord> recs;
    bool bad = false;
    if (n > 0)
      splitTraceRecords(all.data(), (size_t)n, &recs, &bad);
    EXPECT_FALSE(bad);
    std::vector<std::string> out;
    for (const TraceRecord& r : recs)
      out.push_back(formatTraceRecord(r));
    return out;
  }
};

std::string hex(const void* p)
{
  char b[32];
  std::snprintf(b, sizeof b, "%08lX", (unsigned long)(uintptr_t)p);
  return b;
}

TEST_F(TmTrace, ATreeIsTracedNodeByNodeInPreOrderWithItsReadHolders)
{
  BRTree t(0);
  int32_t counter = 0;
  ASSERT_EQ(t.btInsertRange(0, 99, BR::xw, 1, &counter), 0);
  ASSERT_EQ(t.btInsertRange(200, 299, BR::ro, 2, &counter), 0);
  // The three readers share one range and so one tree node, which keeps the tree at three nodes.
  for (int node = 3; node <= 5; node++)
    ASSERT_EQ(t.btInsertRange(400, BRTreeNode::infinity, BR::ro, node, &counter), 0);
  t.btTrace();
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 4u);   // three nodes, the list's holders
  const BRTreeNode* root = t.btRootP;
  EXPECT_NE(got[0].find(hex(root) + " BLK "), std::string::npos) << got[0];
  // Ranges print in hexadecimal: 200 is C8 and 299 is 12B. The middle range is the root although
  // [0,99] went in first, so the tree has been rebalanced.
  EXPECT_NE(got[0].find("L " + hex(root->btnLeftP) + " R " + hex(root->btnRightP) + " [C8,12B]"),
            std::string::npos)
      << got[0];
  // Pre-order puts the left child next, [0,99] as [0,63], naming the root as its parent; the right
  // child follows, with 400 as 190.
  EXPECT_NE(got[1].find("P " + hex(root) + " [0,63]"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("[190,INF]"), std::string::npos) << got[2];
  // The holders of the last range come in a record of their own, after its node.
  EXPECT_NE(got[3].find(" 3 4 5"), std::string::npos) << got[3];
  t.btDeleteAll(nullptr);
}

TEST_F(TmTrace, AnEmptyTreeTracesOneRecordAndLevelOneNone)
{
  BRTree t(0);
  t.btTrace();
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("empty"), std::string::npos) << got[0];
  TraceFlagsP[TRACE_TM] = 1;
  int32_t counter = 0;
  // The tree gets a node first, so the silence that follows comes from the level and not from an
  // empty tree.
  ASSERT_EQ(t.btInsertRange(0, 9, BR::xw, 1, &counter), 0);
  t.btTrace();
  EXPECT_TRUE(lines().empty());
  t.btDeleteAll(nullptr);
}
}  // namespace
