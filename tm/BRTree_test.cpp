// Byte-range tree: merges, splits, holder forms, the batch insert and
// downgrade, deletion that moves a successor's contents, the walk stack;
// every operation is followed by a check of the tree's invariants, and a
// randomized run compares the tree with a per-byte model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "tm/BRTree.h"
#include "tm/TmServices.h"

// Drives the tree through small fixed scenarios and one long random run, and judges it by two
// means: a recursive walk that checks structure, and a listing of ranges, modes and holders
// compared with what is expected. The fixture's helpers pass one counter to each operation, check
// the tree after it and hold the counter against the tree's own range count. At teardown the node
// and holder subpools must be back at zero.
typedef BRLockModes BR;
static const uint64_t INF = BRTreeNode::infinity;

namespace {
// Red-black, search-order, link and holder-form invariants; the node count.
int checkSubtree(const BRTree& t, const BRTreeNode* n, const BRTreeNode* parent, uint64_t* lastEndP,
                 bool* haveLastP, unsigned* countP)
{
  if (n == &t.btNil) return 1;
  EXPECT_EQ(n->btnParentP, parent);
  EXPECT_LE(n->btnStart, n->btnEnd);
  EXPECT_EQ(n->btnIsClient, t.btIsClient);
  if (n->btnColor == BRTreeNode::red) {
    EXPECT_EQ(n->btnLeftP->btnColor, BRTreeNode::black);
    EXPECT_EQ(n->btnRightP->btnColor, BRTreeNode::black);
  } else {
    EXPECT_EQ(n->btnColor, BRTreeNode::black);
  }
  int lh = checkSubtree(t, n->btnLeftP, n, lastEndP, haveLastP, countP);
  // A separate flag is needed because 0 is a valid start: with lastEnd starting at 0, a first
  // range at 0 would fail the strict comparison.
  if (*haveLastP) {
    EXPECT_GT(n->btnStart, *lastEndP) << "ranges overlap or are out of order";
  }
  *lastEndP = n->btnEnd;
  *haveLastP = true;
  (*countP)++;
  EXPECT_NE(n->btnHolderType, HOLDER_NONE) << "a range without holders";
  switch (n->btnHolderType) {
  case HOLDER_LIST:
    EXPECT_GE(n->btnListP->hlNHolders, 2);
    EXPECT_LE(n->btnListP->hlNHolders, 7);
    break;
  case HOLDER_BITMAP:
    // Counts of 5 to 7 are accepted in either form; below 5 a bitmap must have turned back into a
    // list, and above 7 a list into a bitmap.
    EXPECT_GE(n->btnBitmapP->hbNHolders, 5);
    break;
  default:
    break;
  }
  if (t.btIsClient) {
    EXPECT_LE(n->btnHolderType, HOLDER_RO);
  }
  int rh = checkSubtree(t, n->btnRightP, n, lastEndP, haveLastP, countP);
  EXPECT_EQ(lh, rh) << "black heights differ";
  return lh + (n->btnColor == BRTreeNode::black ? 1 : 0);
}

void checkTree(const BRTree& t)
{
  EXPECT_EQ(t.btNil.btnColor, BRTreeNode::black);
  EXPECT_EQ(t.btNil.btnHolderType, HOLDER_NONE);
  if (t.btRootP != &t.btNil) {
    EXPECT_EQ(t.btRootP->btnColor, BRTreeNode::black);
  }
  uint64_t lastEnd = 0;
  bool haveLast = false;
  unsigned count = 0;
  checkSubtree(t, t.btRootP, &t.btNil, &lastEnd, &haveLast, &count);
  EXPECT_EQ(count, t.btNRanges);
}

struct Range {
  uint64_t s, e;
  int mode;
  std::vector<int> holders;
  bool operator==(const Range& o) const { return s == o.s && e == o.e && mode == o.mode && holders == o.holders; }
};

// A write holder is stored in btnHolder itself; readers come from a cursor loop that ends at -1.
// Sorting makes the result independent of the order in which the holder forms deliver them.
std::vector<int> holdersOf(const BRTreeNode* n)
{
  std::vector<int> h;
  if (n->btnHolderType == HOLDER_XW) return {(int)n->btnHolder};
  int cursor = 0;
  int16_t node;
  while (n->btnNextROHolder(&cursor, &node) != -1) h.push_back(node);
  std::sort(h.begin(), h.end());
  return h;
}

void collect(BRTreeNode* n, void* arg, int)
{
  ((std::vector<Range>*)arg)->push_back(
      {n->btnStart, n->btnEnd, n->btnHasXWHolder() ? BR::xw : BR::ro, holdersOf(n)});
}

std::vector<Range> ranges(BRTree& t)
{
  std::vector<Range> r;
  t.btTraverse(0, INF, collect, &r, 0);
  return r;
}

std::string show(const std::vector<Range>& v)
{
  std::string s;
  for (auto& r : v) {
    s += "[" + std::to_string(r.s) + "," + (r.e == INF ? std::string("INF") : std::to_string(r.e)) + "] " +
         (r.mode == BR::xw ? "xw" : "ro") + " {";
    for (int h : r.holders) s += " " + std::to_string(h);
    s += " } ";
  }
  return s;
}

struct TreeFixture : ::testing::Test {
  BRTree t{0};
  int32_t counter = 0;
  void ins(uint64_t s, uint64_t e, int mode, int node)
  {
    ASSERT_EQ(t.btInsertRange(s, e, mode, node, &counter), 0);
    checkTree(t);
    EXPECT_EQ(counter, (int32_t)t.btNRanges);
  }
  void down(uint64_t s, uint64_t e, int mode, int node)
  {
    ASSERT_EQ(t.btDowngradeRange(s, e, mode, node, &counter), 0);
    checkTree(t);
    EXPECT_EQ(counter, (int32_t)t.btNRanges);
  }
  void expect(const std::vector<Range>& want) { EXPECT_EQ(show(ranges(t)), show(want)); }
  void TearDown() override
  {
    // The counter has to be compared before the deletion, which gets no counter and so leaves it
    // at its old value.
    EXPECT_EQ(counter, (int32_t)t.btNRanges);
    t.btDeleteAll(nullptr);   // as the sub-token's destructor does: no counter
    EXPECT_EQ(t.btNRanges, 0u);
    EXPECT_EQ(tmSubpoolInUse(spServerBRTreeNode), 0);
    EXPECT_EQ(tmSubpoolInUse(spHolderList), 0);
    EXPECT_EQ(tmSubpoolInUse(spHolderBitmap), 0);
  }
};
}

TEST_F(TreeFixture, TouchingRangesMergeAndOverlapsSplit)
{
  ins(0, 99, BR::ro, 1);
  ins(100, 199, BR::ro, 1);
  expect({{0, 199, BR::ro, {1}}});
  // Node 2 covers the middle of [0, 199], so the range is cut at 50 and 150. When node 2 leaves,
  // the three pieces have equal holders again and become one.
  ins(50, 149, BR::ro, 2);
  expect({{0, 49, BR::ro, {1}}, {50, 149, BR::ro, {1, 2}}, {150, 199, BR::ro, {1}}});
  down(0, INF, BR::nl, 2);
  expect({{0, 199, BR::ro, {1}}});
}

TEST_F(TreeFixture, MergeReachesBothNeighbours)
{
  ins(0, 9, BR::xw, 4);
  ins(20, 29, BR::xw, 4);
  ins(10, 19, BR::xw, 4);   // joins left, then the widened node joins right
  expect({{0, 29, BR::xw, {4}}});
  ins(30, 39, BR::xw, 5);   // other holder: stays apart
  expect({{0, 29, BR::xw, {4}}, {30, 39, BR::xw, {5}}});
}

TEST_F(TreeFixture, EqualRangeChangesHoldersInPlace)
{
  ins(0, 9, BR::ro, 2);
  ins(10, 19, BR::xw, 2);
  ins(10, 19, BR::ro, 2);   // xw becomes ro in place, not merged with [0, 9]
  expect({{0, 9, BR::ro, {2}}, {10, 19, BR::ro, {2}}});
  ins(10, 19, BR::xw, 2);   // the sole reader upgrades in place
  expect({{0, 9, BR::ro, {2}}, {10, 19, BR::xw, {2}}});
  ins(30, 40, BR::ro, 3);
  ins(30, 40, BR::ro, 6);
  expect({{0, 9, BR::ro, {2}}, {10, 19, BR::xw, {2}}, {30, 40, BR::ro, {3, 6}}});
}

TEST_F(TreeFixture, UpgradeOverOtherReaderIsRefused)
{
  ins(10, 20, BR::ro, 3);
  ins(10, 20, BR::xw, 3);
  expect({{10, 20, BR::xw, {3}}});
  down(10, 20, BR::ro, 3);
  ins(10, 20, BR::ro, 4);
  // The death statement runs in a child process, so the tree and counter seen by TearDown are
  // those from before the call.
  EXPECT_DEATH(t.btInsertRange(10, 20, BR::xw, 3, &counter), "Assert exp");
}

TEST_F(TreeFixture, BatchInsertFillsGapsAndSplitsEnds)
{
  ins(10, 19, BR::ro, 1);
  ins(30, 39, BR::ro, 2);
  // Crosses both ranges: 5 to 9 and 20 to 29 are gaps and get new nodes, [10, 19] gains a reader,
  // and [30, 39] is cut after 34 because only its front is covered.
  ins(5, 34, BR::ro, 3);
  expect({{5, 9, BR::ro, {3}}, {10, 19, BR::ro, {1, 3}}, {20, 29, BR::ro, {3}},
          {30, 34, BR::ro, {2, 3}}, {35, 39, BR::ro, {2}}});
  // Downgrading what changes nothing leaves the tree as it was.
  down(0, 100, BR::ro, 3);
  expect({{5, 9, BR::ro, {3}}, {10, 19, BR::ro, {1, 3}}, {20, 29, BR::ro, {3}},
          {30, 34, BR::ro, {2, 3}}, {35, 39, BR::ro, {2}}});
  down(0, INF, BR::nl, 3);
  expect({{10, 19, BR::ro, {1}}, {30, 39, BR::ro, {2}}});
}

TEST_F(TreeFixture, WriteDowngradesToReadAndMerges)
{
  ins(0, 99, BR::ro, 1);
  ins(100, 199, BR::xw, 1);
  down(100, 149, BR::ro, 1);
  expect({{0, 149, BR::ro, {1}}, {150, 199, BR::xw, {1}}});
}

TEST_F(TreeFixture, LargestOffsetNeverTouchesZero)
{
  ins(100, INF, BR::ro, 1);
  ins(0, 50, BR::ro, 1);
  expect({{0, 50, BR::ro, {1}}, {100, INF, BR::ro, {1}}});
  ins(40, 200, BR::ro, 2);   // the last overlapped node ends at INF: no final gap
  expect({{0, 39, BR::ro, {1}}, {40, 50, BR::ro, {1, 2}}, {51, 99, BR::ro, {2}},
          {100, 200, BR::ro, {1, 2}}, {201, INF, BR::ro, {1}}});
  // Node 2 is added to [0, 39] and [201, INF], which makes their holders equal to those of [40,
  // 50] and [100, 200], so five ranges shrink to three. [51, 99] already has node 2 and stays
  // alone.
  ins(0, INF, BR::ro, 2);
  expect({{0, 50, BR::ro, {1, 2}}, {51, 99, BR::ro, {2}}, {100, INF, BR::ro, {1, 2}}});
}

TEST_F(TreeFixture, BatchOverManyRangesUsesHeapStackBlocks)
{
  for (uint64_t i = 0; i < 100; i++) ins(i * 10, i * 10 + 4, BR::ro, 1 + (int)(i % 2));
  long heap = tmHeapInUse();
  ins(0, 2000, BR::ro, 3);   // 100 overlapped ranges: more than one stack block
  EXPECT_EQ(tmHeapInUse(), heap);
  EXPECT_EQ(t.btNRanges, 200u);   // 100 shared pieces, 99 gaps and the tail [995, 2000]
  down(0, INF, BR::nl, 3);
  EXPECT_EQ(t.btNRanges, 100u);
}

TEST_F(TreeFixture, ReadHoldersGrowIntoBitmapAndShrinkBack)
{
  for (int node = 1; node <= 10; node++) ins(0, 99, BR::ro, node);
  ASSERT_EQ(t.btNRanges, 1u);
  EXPECT_EQ(t.btRootP->btnHolderType, HOLDER_BITMAP);
  ins(50, 149, BR::ro, 11);   // splitting a bitmap node copies the bitmap
  expect({{0, 49, BR::ro, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {50, 99, BR::ro, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
          {100, 149, BR::ro, {11}}});
  // Removing 1 to 8 leaves two holders in [0, 49] and three in [50, 99], fewer than a bitmap may
  // have, so no bitmap may remain in use.
  for (int node = 1; node <= 8; node++) down(0, INF, BR::nl, node);
  expect({{0, 49, BR::ro, {9, 10}}, {50, 99, BR::ro, {9, 10, 11}}, {100, 149, BR::ro, {11}}});
  EXPECT_EQ(tmSubpoolInUse(spHolderBitmap), 0);
}

TEST_F(TreeFixture, DeletionMovesSuccessorContents)
{
  // Range i starts at i * 10 and belongs to node i, so start / 10 gives the expected holder after
  // contents have moved.
  for (uint64_t i = 0; i < 15; i++) ins(i * 10, i * 10 + 5, BR::xw, (int)i);
  BRTreeNode* root = t.btRootP;
  ASSERT_NE(root->btnLeftP, &t.btNil);
  ASSERT_NE(root->btnRightP, &t.btNil);
  uint64_t rootStart = root->btnStart;
  BRTreeNode* succ = t.btSuccessor(root);
  uint64_t succStart = succ->btnStart;
  BRTreeNode key(rootStart, rootStart, BR::nl, -1, 0);
  BRTreeNode* out = t.btDeleteNode(&key, false, &counter);
  checkTree(t);
  EXPECT_EQ(out, succ);               // the successor's object leaves the tree
  EXPECT_EQ(out->btnStart, succStart);
  EXPECT_EQ(root->btnStart, succStart);   // its contents moved into the found object
  EXPECT_EQ(root->btnHolder, (intptr_t)(succStart / 10));
  // The removed node now belongs to the caller; without this the subpool check at teardown would
  // fail.
  BRTreeNode::btnDelete(out);
  // [7, 8] lies in the gap between [0, 5] and [10, 15]; a miss yields null and leaves the counter
  // at 14.
  BRTreeNode missing(7, 8, BR::nl, -1, 0);
  EXPECT_EQ(t.btDeleteNode(&missing, true, &counter), nullptr);
  EXPECT_EQ(counter, 14);
}

TEST_F(TreeFixture, ClassifyAndClientWholeFile)
{
  EXPECT_EQ(t.btClassify(), 0);
  ins(0, INF, BR::ro, 1);
  EXPECT_EQ(t.btClassify(), 1);
  ins(0, INF, BR::ro, 2);
  EXPECT_EQ(t.btClassify(), 1);
  down(0, INF, BR::nl, 1);
  down(0, INF, BR::nl, 2);
  ins(0, INF, BR::xw, 1);
  EXPECT_EQ(t.btClassify(), 2);
  down(0, INF, BR::ro, 1);
  down(6, INF, BR::nl, 1);
  EXPECT_EQ(t.btClassify(), 3);
  EXPECT_DEATH(t.btInsertRange(5, 4, BR::ro, 1, &counter), "Bogus range");

  int32_t clientRanges = 0;
  int32_t shared = *tmSharedBRNodeCountP();
  BRTree c(1);
  ASSERT_EQ(c.btInsertRange(0, INF, BR::ro, 3, &clientRanges), 0);
  EXPECT_EQ(clientRanges, 1);
  EXPECT_EQ(*tmSharedBRNodeCountP(), shared + 1);
  EXPECT_EQ(c.btDowngradeRange(0, INF, BR::nl, 3, &clientRanges), 0);
  EXPECT_EQ(c.btRootP, &c.btNil);
  EXPECT_EQ(clientRanges, 0);
  EXPECT_EQ(*tmSharedBRNodeCountP(), shared);
}

TEST_F(TreeFixture, InsertRefusedWithoutANode)
{
  ins(0, 9, BR::ro, 1);
  // A limit equal to the present use makes the next node allocation fail; -1 lifts it. The refused
  // insertion must leave both the ranges and the counter as they were.
  tmSubpoolSetLimit(spServerBRTreeNode, tmSubpoolInUse(spServerBRTreeNode));
  EXPECT_EQ(t.btInsertRange(20, 29, BR::ro, 1, &counter), E_NOMEM);
  tmSubpoolSetLimit(spServerBRTreeNode, -1);
  expect({{0, 9, BR::ro, {1}}});
}

TEST(BRTreeStack, GrowsPastItsFirstBlockAndReusesSpares)
{
  std::vector<BRTreeNode*> ptrs;   // never dereferenced
  for (int i = 0; i < 70; i++) ptrs.push_back((BRTreeNode*)(uintptr_t)(0x1000 + 16 * i));
  long heap = tmHeapInUse();
  {
    Stack s;
    // In the second round the figure must still be two, which shows that emptied blocks are reused
    // and not allocated anew.
    for (int round = 0; round < 2; round++) {
      for (auto p : ptrs) ASSERT_EQ(s.push(p, 0), 0);
      EXPECT_EQ(tmHeapInUse(), heap + 2);   // 30 + 30 + 10: two heap blocks, kept as spares
      for (int i = 69; i >= 0; i--) {
        BRTreeNode* p;
        s.pop(&p);
        ASSERT_EQ(p, ptrs[i]);
      }
      EXPECT_TRUE(s.isEmpty());
    }
    for (int i = 0; i < 60; i++) s.push(ptrs[i], 0);
    Stack refused;
    // Thirty entries fill the first block exactly, so the next push needs a heap block and fails
    // at limit 0; the same push must work once the limit is gone.
    for (int i = 0; i < 30; i++) refused.push(ptrs[i], 0);
    tmHeapSetLimit(0);
    EXPECT_EQ(refused.push(ptrs[30], 0), E_NOMEM);
    tmHeapSetLimit(-1);
    EXPECT_EQ(refused.push(ptrs[30], 0), 0);
  }
  EXPECT_EQ(tmHeapInUse(), heap);
}

// Random insertions and downgrades by several nodes against a model of the
// holders of every byte in [0, N) plus one cell for [N, INF].  As the token
// server does, conflicting holders are cleared before an insertion.
TEST(BRTreeRandom, AgainstPerByteModel)
{
  const int N = 64;
  const int nodes = 12;   // enough read holders for bitmaps
  std::mt19937 rng(1818);
  BRTree t(0);
  int32_t counter = 0;
  std::vector<std::map<int, int>> model(N + 1);
  // Gives a range both as offsets and as inclusive model cells. The start is at most 63, and b ==
  // 64 stands for an end at INF, so a = 10 and b = 64 mean [10, INF] and cells 10 to 64.
  auto pick = [&](uint64_t* s, uint64_t* e, int* ms, int* me) {
    int a = rng() % N, b = rng() % (N + 1);
    if (a > b) std::swap(a, b);
    *ms = a;
    *me = b;
    *s = a;
    *e = b == N ? INF : (uint64_t)b;
  };
  auto down = [&](uint64_t s, uint64_t e, int ms, int me, int mode, int node) {
    ASSERT_EQ(t.btDowngradeRange(s, e, mode, node, &counter), 0);
    for (int i = ms; i <= me; i++) {
      auto it = model[i].find(node);
      // A downgrade never raises a mode: a node without the byte, or already at or below the
      // requested mode, is left alone. This relies on weaker modes having smaller values.
      if (it == model[i].end() || mode >= it->second) continue;
      if (mode == BR::nl) model[i].erase(it); else it->second = mode;
    }
  };
  for (int step = 0; step < 4000; step++) {
    uint64_t s, e;
    int ms, me;
    pick(&s, &e, &ms, &me);
    int node = rng() % nodes;
    int op = rng() % 10;
    if (op < 6) {
      int mode = rng() % 3 == 0 ? BR::xw : BR::ro;
      // A write insertion clears the other nodes entirely, a read insertion merely lowers their
      // write ranges to read; otherwise the tree would meet conflicting holders.
      for (int other = 0; other < nodes; other++)
        if (other != node) down(s, e, ms, me, mode == BR::xw ? BR::nl : BR::ro, other);
      ASSERT_EQ(t.btInsertRange(s, e, mode, node, &counter), 0);
      for (int i = ms; i <= me; i++) {
        int& m = model[i][node];
        if (m < mode) m = mode;
      }
    } else {
      down(s, e, ms, me, rng() % 2 ? BR::nl : BR::ro, node);
    }
    checkTree(t);
    ASSERT_EQ(counter, (int32_t)t.btNRanges);
    std::vector<std::map<int, int>> seen(N + 1);
    for (auto& r : ranges(t)) {
      int hi = r.e == INF ? N : (int)r.e;
      // Ends picked are either below N or INF, so no boundary may fall inside the tail; a range
      // may at most start at N, when a piece ending at 63 was split off.
      ASSERT_TRUE(r.s < (uint64_t)N || (r.s == (uint64_t)N && r.e == INF));
      ASSERT_TRUE(r.e == INF || r.e < (uint64_t)N);
      for (int i = (int)r.s; i <= hi; i++)
        for (int h : r.holders) seen[i][h] = r.mode;
    }
    for (int i = 0; i <= N; i++) ASSERT_EQ(seen[i], model[i]) << "step " << step << " byte " << i;
    // Failures in checkTree and in the lambdas do not end this test by themselves, so the loop
    // stops here at the first bad step.
    if (::testing::Test::HasFailure()) break;
  }
  t.btDeleteAll(nullptr);
  EXPECT_EQ(tmSubpoolInUse(spServerBRTreeNode), 0);
  EXPECT_EQ(tmSubpoolInUse(spHolderBitmap), 0);
  EXPECT_EQ(tmSubpoolInUse(spHolderList), 0);
}
