// Byte-range tree nodes: holder forms, holder comparison, and the server's
// and client's range checks.
#include <gtest/gtest.h>

#include "tm/BRTree.h"
#include "tm/Copyset.h"
#include "tm/TmServices.h"

// Exercises single nodes for holder conversions, comparison, misuse and dump text, and small trees
// for the range checks. The tree tests insert ranges, fill an info struct, walk the tree with one
// callback and then read the struct. Trees are emptied explicitly at the end, through ServerTree
// or a direct btDeleteAll, and copysets made by a walk are deleted by the test.
typedef BRLockModes BR;

TEST(BRTreeNode, ReadHoldersGoInlineListBitmapAndBack)
{
  BRTreeNode n(0, 99, BR::ro, 1, 0);
  EXPECT_EQ(n.btnHolderType, HOLDER_RO);
  // Indexed by the number of readers minus one, so the loop starts at the second entry. The list
  // lasts through seven readers and the eighth makes it a bitmap.
  const uint8_t expectAdd[] = {HOLDER_RO, HOLDER_LIST, HOLDER_LIST, HOLDER_LIST, HOLDER_LIST,
                               HOLDER_LIST, HOLDER_LIST, HOLDER_BITMAP};
  for (int node = 2; node <= 8; node++) {
    n.btnAddHolder(BR::ro, node);
    EXPECT_EQ(n.btnHolderType, expectAdd[node - 1]) << node;
    EXPECT_EQ(n.btnNHolders(), node);
  }
  // Falls back to a list only at 4 holders, in ascending order.
  const uint8_t expectRemove[] = {HOLDER_BITMAP, HOLDER_BITMAP, HOLDER_BITMAP, HOLDER_LIST};
  for (int i = 0; i < 4; i++) {
    n.btnRemoveHolder(BR::ro, 8 - i * 2);   // 8, 6, 4, 2
    EXPECT_EQ(n.btnHolderType, expectRemove[i]) << i;
  }
  ASSERT_EQ(n.btnHolderType, HOLDER_LIST);
  EXPECT_EQ(n.btnListP->hlNHolders, 4);
  // The even nodes are gone, which leaves 1, 3, 5 and 7 in this order.
  for (int i = 0; i < 4; i++) EXPECT_EQ(n.btnListP->hlNodes[i], 1 + 2 * i);
  n.btnRemoveHolder(BR::ro, 1);
  n.btnRemoveHolder(BR::ro, 3);
  n.btnRemoveHolder(BR::ro, 5);
  // Removing 5 left only 7, so the list has gone back to an inline holder.
  EXPECT_EQ(n.btnHolderType, HOLDER_RO);
  EXPECT_EQ(n.btnHolder, 7);
  n.btnRemoveHolder(BR::ro, 7);
  EXPECT_EQ(n.btnHolderType, HOLDER_NONE);
  // Nothing is left in either subpool although n still exists, so the conversions themselves freed
  // the old list and bitmap.
  EXPECT_EQ(tmSubpoolInUse(spHolderList), 0);
  EXPECT_EQ(tmSubpoolInUse(spHolderBitmap), 0);
}

TEST(BRTreeNode, ModesAndHolderComparison)
{
  BRTreeNode list(0, 9, BR::ro, 1, 0), full(0, 9, BR::ro, 1, 0);
  for (int node = 2; node <= 7; node++) {
    list.btnAddHolder(BR::ro, node);
    full.btnAddHolder(BR::ro, node);
  }
  full.btnAddHolder(BR::ro, 3);   // a full list turns into a bitmap of the same seven
  EXPECT_EQ(full.btnHolderType, HOLDER_BITMAP);
  EXPECT_EQ(full.btnNHolders(), 7);
  // Asked in both directions, because list against bitmap and bitmap against list are separate
  // table entries.
  EXPECT_TRUE(list.btnIsSameModeAndHolders(&full));
  EXPECT_TRUE(full.btnIsSameModeAndHolders(&list));

  BRTreeNode none1(0, 0, BR::nl, -1, 0), none2(5, 6, BR::nl, -1, 0);
  BRTreeNode ro5(0, 9, BR::ro, 5, 0), xw5(0, 9, BR::xw, 5, 0), ro6(0, 9, BR::ro, 6, 0);
  // The ranges differ on purpose, as only mode and holders count.
  EXPECT_TRUE(none1.btnIsSameModeAndHolders(&none2));
  EXPECT_FALSE(ro5.btnIsSameModeAndHolders(&xw5));
  EXPECT_FALSE(ro5.btnIsSameModeAndHolders(&ro6));
  EXPECT_EQ(xw5.btnGetMode(5), BR::xw);
  EXPECT_EQ(xw5.btnGetMode(6), BR::nl);
  EXPECT_EQ(full.btnGetMode(7), BR::ro);
  EXPECT_EQ(list.btnGetMode(8), BR::nl);

  BRTreeNode copy(0, 0, BR::nl, -1, 0);
  copy.btnSetRangeAndCopyHoldersFrom(3, 4, &full);
  EXPECT_TRUE(copy.btnIsSameModeAndHolders(&full));
  // The copy needs a bitmap of its own, or both destructors would free the same one.
  EXPECT_NE(copy.btnBitmapP, full.btnBitmapP);
  EXPECT_EQ(copy.btnStart, 3u);
}

TEST(BRTreeNodeDeath, Misuse)
{
  BRTreeNode client(0, 9, BR::ro, 1, 1);
  // A second reader would need a list, which a client node may not have.
  EXPECT_DEATH(client.btnAddHolder(BR::ro, 2), "!btnIsClient");
  BRTreeNode xw(0, 9, BR::xw, 1, 0);
  // Each death statement runs in a child process, so xw is unchanged here and can be used again.
  // This pattern and the next match text of the same assertion, once with a wrong node and once
  // with a wrong mode.
  EXPECT_DEATH(xw.btnAddHolder(BR::xw, 2), "node == btnHolder");
  EXPECT_DEATH(xw.btnAddHolder(BR::ro, 1), "mode == BRLock::xw");
  BRTreeNode none(0, 9, BR::nl, -1, 0);
  EXPECT_DEATH(none.btnRemoveHolder(BR::ro, 1), "cannot be HOLDER_NONE");
  EXPECT_DEATH(BRTreeNode(0, 1, BR::sx, 1, 0), "Bad mode");
}

namespace {
// A server-side tree whose nodes are freed even when a failed ASSERT leaves the test early.
struct ServerTree {
  BRTree t{0};
  ~ServerTree() { t.btDeleteAll(nullptr); }
};

// Fills the desired range, which shares storage with tiConflict; a conflict check must set the
// flag after this call.
ServerPrefetchTraversalInfo_t info(int mode, int node, uint64_t rs, uint64_t re, uint64_t ds, uint64_t de)
{
  ServerPrefetchTraversalInfo_t ti;
  ti.tiMode = mode;
  ti.tiNode = node;
  ti.tiRequired = {rs, re};
  ti.tiDesired = {ds, de};
  ti.tiCopysetP = nullptr;
  return ti;
}

// The server's trim walk over the desired range [0, 999] for required [100, 199].
ServerPrefetchTraversalInfo_t trim(BRTree& t, int mode, int node)
{
  auto ti = info(mode, node, 100, 199, 0, 999);
  // The walk covers the original desired range, while the callback narrows the copy in ti.
  t.btTraverse(0, 999, btnCheckAndTrimServerRange, &ti, 0);
  return ti;
}
}

TEST(BRTreeNode, TrimCheckNarrowsDesiredRange)
{
  ServerTree s;
  s.t.btInsertRange(0, 49, BR::xw, 7, nullptr);
  s.t.btInsertRange(500, 599, BR::xw, 8, nullptr);
  // Starts just past the desired range, so it must have no effect.
  s.t.btInsertRange(1000, 1100, BR::xw, 9, nullptr);
  auto ti = trim(s.t, BR::ro, 1);
  EXPECT_EQ(ti.tiCopysetP, nullptr);
  EXPECT_EQ(ti.tiDesired.start, 50u);
  EXPECT_EQ(ti.tiDesired.end, 499u);

  // Lies inside the required range, so its holder has to give way and the desired range is cut no
  // further than before.
  s.t.btInsertRange(150, 160, BR::xw, 4, nullptr);
  ti = trim(s.t, BR::ro, 1);
  ASSERT_NE(ti.tiCopysetP, nullptr);
  EXPECT_EQ(ti.tiCopysetP->csRc, 3);
  EXPECT_TRUE(ti.tiCopysetP->csNodes.hbIsMember(4));
  EXPECT_EQ(ti.tiCopysetP->csNodes.hbNHolders, 1);
  delete ti.tiCopysetP;

  // The requester's own write range neither trims nor conflicts.
  ti = trim(s.t, BR::xw, 4);
  EXPECT_EQ(ti.tiCopysetP, nullptr);
  EXPECT_EQ(ti.tiDesired.start, 50u);
  EXPECT_EQ(ti.tiDesired.end, 499u);
}

TEST(BRTreeNode, ReadHoldersTrimOnlyWriteRequests)
{
  ServerTree s;
  s.t.btInsertRange(0, 49, BR::ro, 2, nullptr);
  // A second reader on the same range, so that the node carries a list.
  s.t.btInsertRange(0, 49, BR::ro, 3, nullptr);
  s.t.btInsertRange(120, 130, BR::ro, 5, nullptr);
  auto ti = trim(s.t, BR::ro, 1);
  EXPECT_EQ(ti.tiCopysetP, nullptr);
  EXPECT_EQ(ti.tiDesired.start, 0u);
  EXPECT_EQ(ti.tiDesired.end, 999u);

  ti = trim(s.t, BR::xw, 1);
  ASSERT_NE(ti.tiCopysetP, nullptr);
  EXPECT_TRUE(ti.tiCopysetP->csNodes.hbIsMember(5));
  // Nodes 2 and 3 hold only [0, 49], outside the required range; cutting the start to 50 avoids
  // asking them.
  EXPECT_FALSE(ti.tiCopysetP->csNodes.hbIsMember(2));
  EXPECT_EQ(ti.tiDesired.start, 50u);
  delete ti.tiCopysetP;
}

// Each case walks exactly its required range, and the walk's return value must agree with the flag
// in the struct.
TEST(BRTreeNode, ConflictCheckStopsAtFirstConflict)
{
  ServerTree s;
  s.t.btInsertRange(0, 9, BR::ro, 2, nullptr);
  s.t.btInsertRange(20, 29, BR::xw, 3, nullptr);
  s.t.btInsertRange(40, 49, BR::xw, 4, nullptr);
  struct { int mode, node; uint64_t s, e; int conflict; } cases[] = {
    {BR::ro, 1, 0, 9, 0},     // read against read
    {BR::xw, 1, 0, 9, 1},     // write against read
    {BR::xw, 2, 0, 9, 0},     // own range
    {BR::ro, 1, 10, 19, 0},   // a gap
    {BR::ro, 1, 25, 45, 1},   // read against write
  };
  for (auto& c : cases) {
    auto ti = info(c.mode, c.node, c.s, c.e, 0, 0);
    // The callback only ever sets the flag, so it starts at zero for each case.
    ti.tiConflict = 0;
    EXPECT_EQ(s.t.btTraverseConflict(c.s, c.e, btnCheckServerRange, &ti, 0), c.conflict) << c.s;
    EXPECT_EQ(ti.tiConflict, (uint32_t)c.conflict);
  }
}

TEST(BRTreeNode, ClientCoverageCheck)
{
  // In the first case the modes differ, which keeps the touching ranges as two nodes; equal ones
  // would be merged and tiVisited would be 1. In the second, the gap from 50 to 59 ends the
  // coverage.
  struct { uint64_t s1, e1; int m1; uint64_t s2, e2; int m2; uint64_t next, covered; } cases[] = {
    {0, 49, BR::xw, 50, 99, BR::ro, 100, 99},
    {0, 49, BR::ro, 60, 99, BR::ro, 50, 49},
  };
  for (auto& c : cases) {
    BRTree t(1);
    t.btInsertRange(c.s1, c.e1, c.m1, 3, nullptr);
    t.btInsertRange(c.s2, c.e2, c.m2, 3, nullptr);
    ClientCacheTraversalInfo_t ci = {0, 99, BR::ro, 3, 0, 0};
    t.btTraverse(0, 99, btnCheckClientCachedRange, &ci, 0);
    EXPECT_EQ(ci.tiNext, c.next);
    EXPECT_EQ(ci.tiCoveredEnd, c.covered);
    // Visits are counted even for a node that does not extend the coverage.
    EXPECT_EQ(ci.tiVisited, 2);
    t.btDeleteAll(nullptr);
  }
  BRTree t(1);
  t.btInsertRange(0, BRTreeNode::infinity, BR::xw, 3, nullptr);
  ClientCacheTraversalInfo_t ci = {0, BRTreeNode::infinity, BR::xw, 3, 0, 0};
  t.btTraverse(0, BRTreeNode::infinity, btnCheckClientCachedRange, &ci, 0);
  EXPECT_EQ(ci.tiNext, BRTreeNode::infinity);
  // The tree still holds xw over everything, yet a request for sx must find nothing covered.
  ci = {0, 99, BR::sx, 3, 0, 0};
  t.btTraverse(0, 99, btnCheckClientCachedRange, &ci, 0);
  EXPECT_EQ(ci.tiNext, 0u);   // share-exclusive is never covered
  t.btDeleteAll(nullptr);
}

TEST(BRTreeNode, DumpLine)
{
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  tmDprintfSetStream(f);
  BRTreeNode n(0x10, BRTreeNode::infinity, BR::ro, 1, 0);
  for (int node = 2; node <= 6; node++) n.btnAddHolder(BR::ro, node);
  n.btnPrint(nullptr);
  BRTreeNode x(0, 0x1F, BR::xw, 9, 0);
  x.btnPrint(nullptr);
  // The dump output is switched away before the stream is closed, so nothing later writes to a
  // closed stream.
  tmDprintfSetStream(nullptr);
  // Closing flushes the memory stream and makes buf final; the buffer then belongs to the test,
  // which frees it.
  fclose(f);
  std::string out(buf);
  free(buf);
  EXPECT_NE(out.find("[10,INF] mode RO list 0x"), std::string::npos) << out;
  // Six readers show the break after the fourth.
  EXPECT_NE(out.find("6 nodes: 1 2 3 4\n            5 6\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[0,1F] mode XW node 9\n"), std::string::npos) << out;
}
