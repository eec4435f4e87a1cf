// The block tree's shape (fan-outs, capacity, saturation at high levels),
// the path of a block's address, and the walk over existing blocks of
// hand-built level-2 and level-3 trees.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "fs/meta/BlockTree.h"

namespace {

typedef std::pair<int, int64_t> Pos;   // (level, index)

// A tree in memory: which blocks are cached, which entries are allocated.
struct TestTree {
  typedef Pos Block;
  std::set<Pos> cached;
  std::map<std::pair<Pos, int>, RepDiskAddr> entries;
  std::set<Pos> created;
  int locked = 0;
  Errno validRc = E_OK;

  void allocate(int level, int64_t index, int ptrnum)
  {
    RepDiskAddr a;
    a.append(DiskAddr48(1, (uint32_t)(1000 + index * 10 + ptrnum)));
    entries[{{level, index}, ptrnum}] = a;
  }
  bool lookup(int level, int64_t index, Block* b)
  {
    if (!cached.count({level, index}))
      return false;
    *b = {level, index};
    locked++;
    return true;
  }
  Errno create(int level, int64_t index, const RepDiskAddr& a, Block* b)
  {
    EXPECT_TRUE(a.isALLOC());
    created.insert({level, index});
    cached.insert({level, index});
    *b = {level, index};
    locked++;
    return E_OK;
  }
  Errno makeValid(Block b)
  {
    validated.insert(b);
    return validRc;
  }
  // What the descent asks beside the walk.
  std::set<Pos> dittoBlocks;
  std::map<Pos, RepDiskAddr> assigned;
  int childrenCreated = 0;
  int raises = 0;
  std::set<Pos> validated;
  bool isDitto(Block b) { return dittoBlocks.count(b) != 0; }
  Errno createChild(Block b, int, int ptrnum, RepDiskAddr* a)
  {
    childrenCreated++;
    allocate(b.first, b.second, ptrnum);
    *a = entries[{b, ptrnum}];
    return E_OK;
  }
  Errno getChild(int level, int64_t index, const RepDiskAddr& a, Block* b)
  {
    assigned[{level, index}] = a;
    cached.insert({level, index});
    *b = {level, index};
    locked++;
    return E_OK;
  }
  Errno increaseLevel(BlockTreeShape* s)
  {
    raises++;
    s->level++;
    cached.insert({s->level, 0});
    allocate(s->level, 0, 0);
    return E_OK;
  }
  void setEntry(int level, int64_t index, int ptrnum, const DiskAddr48& a)
  {
    RepDiskAddr r;
    r.append(a);
    entries[{{level, index}, ptrnum}] = r;
  }
  void setBroken(int level, int64_t index, int ptrnum)
  {
    RepDiskAddr r;
    r.setBroken();
    entries[{{level, index}, ptrnum}] = r;
  }
  void entry(Block b, int, int ptrnum, RepDiskAddr* a)
  {
    auto it = entries.find({b, ptrnum});
    *a = it == entries.end() ? RepDiskAddr() : it->second;
  }
  void unlock(Block) { locked--; }
};

// Runs the walk and answers the index found, or -1 for none.
int64_t walk(const BlockTreeShape& s, TestTree& t, int level, int64_t index, int step)
{
  Pos b;
  bool found = false;
  EXPECT_EQ(walkToNextBlock(s, t, level, index, step, &b, &found), E_OK);
  if (!found)
    return -1;
  EXPECT_EQ(b.first, level);
  t.unlock(b);
  return b.second;
}

// 16384-byte indirect blocks, 512-byte inodes, 6-byte addresses.
const int InodeSlots = (512 - 104) / 6;
const int IndSlots = (16384 - 44) / 6;

}  // namespace

TEST(BlockTree, FanOutsAndCapacities)
{
  EXPECT_EQ(InodeSlots, 68);
  EXPECT_EQ(IndSlots, 2723);
  struct {
    int level, dataRep, metaRep;
    int64_t capacity;
  } cases[] = {
      {0, 1, 1, 0},           {1, 1, 1, 68},          {2, 1, 1, 185164},
      {3, 1, 1, 504201572},   {1, 2, 1, 34},          {2, 2, 2, 34 * 1361},
      {2, 2, 1, 68 * 1361},
  };
  for (auto& c : cases) {
    BlockTreeShape s = BlockTreeShape::fromSlots(c.level, InodeSlots, IndSlots, c.dataRep, c.metaRep);
    EXPECT_EQ(s.capacity(), c.capacity) << "level " << c.level;
    EXPECT_TRUE(s.fanOutsValid());
  }
  // A replica count that leaves no slot gives fan-outs the inode check refuses.
  EXPECT_FALSE(BlockTreeShape::fromSlots(1, 1, IndSlots, 2, 1).fanOutsValid());
  EXPECT_FALSE(BlockTreeShape::fromSlots(1, InodeSlots, IndSlots, 0, 1).fanOutsValid());
}

TEST(BlockTree, WhetherABlockLiesBeyondTheTree)
{
  BlockTreeShape l0 = BlockTreeShape::fromSlots(0, InodeSlots, IndSlots, 1, 1);
  EXPECT_FALSE(l0.needIndirectionLevelIncrease(0));
  EXPECT_TRUE(l0.needIndirectionLevelIncrease(1));
  BlockTreeShape l1 = BlockTreeShape::fromSlots(1, InodeSlots, IndSlots, 1, 1);
  EXPECT_FALSE(l1.needIndirectionLevelIncrease(67));
  EXPECT_TRUE(l1.needIndirectionLevelIncrease(68));
  BlockTreeShape l1r2 = BlockTreeShape::fromSlots(1, InodeSlots, IndSlots, 2, 1);
  EXPECT_FALSE(l1r2.needIndirectionLevelIncrease(33));
  EXPECT_TRUE(l1r2.needIndirectionLevelIncrease(34));
  BlockTreeShape l2 = BlockTreeShape::fromSlots(2, InodeSlots, IndSlots, 1, 1);
  EXPECT_FALSE(l2.needIndirectionLevelIncrease(185163));
  EXPECT_TRUE(l2.needIndirectionLevelIncrease(185164));
}

TEST(BlockTree, HighLevelsSaturateInsteadOfOverflowing)
{
  // 2723^6 is past 2^63: from level 6 on, the products stop at the maximum.
  for (int level : {5, 6, 7, 31}) {
    BlockTreeShape s = BlockTreeShape::fromSlots(level, IndSlots, IndSlots, 1, 1);
    int64_t exact = 1;
    bool fits = true;
    for (int l = 1; l <= level && fits; l++)
      fits = !__builtin_mul_overflow(exact, (int64_t)IndSlots, &exact);
    EXPECT_EQ(s.capacity(), fits ? exact : BLOCK_TREE_COUNT_MAX) << level;
    EXPECT_GT(s.capacity(), 0);
    if (!fits) {
      EXPECT_FALSE(s.needIndirectionLevelIncrease(BLOCK_TREE_COUNT_MAX - 1)) << level;
    }
    EXPECT_GT(s.positions(1), 0);
    EXPECT_EQ(s.positions(level), 1);
  }
}

TEST(BlockTree, PathOfABlockAddress)
{
  BlockTreeShape s = BlockTreeShape::fromSlots(3, InodeSlots, IndSlots, 1, 1);
  int64_t b = 2LL * 2723 * 2723 + 5 * 2723 + 7;   // top entry 2, level-2 entry 5, level-1 entry 7
  BlockTreePath p;
  p.compute(s, 1, b);
  EXPECT_EQ(p.idx[1], 2 * 2723 + 5);
  EXPECT_EQ(p.ptrnum[1], 7);
  EXPECT_EQ(p.idx[2], 2);
  EXPECT_EQ(p.ptrnum[2], 5);
  EXPECT_EQ(p.idx[3], 0);
  EXPECT_EQ(p.ptrnum[3], 2);
  // From level 2 on: the item is a level-1 block index.
  p.compute(s, 2, 2 * 2723 + 5);
  EXPECT_EQ(p.idx[2], 2);
  EXPECT_EQ(p.ptrnum[2], 5);
}

TEST(BlockTree, WalkOverALevel2Tree)
{
  // Only level-1 blocks 5 and 9 exist: the top holds their entries, and
  // nothing below the top is cached.
  BlockTreeShape s = BlockTreeShape::fromSlots(2, InodeSlots, IndSlots, 1, 1);
  TestTree t;
  t.cached.insert({2, 0});
  t.allocate(2, 0, 5);
  t.allocate(2, 0, 9);
  EXPECT_EQ(walk(s, t, 1, 0, 1), 5);
  EXPECT_EQ(walk(s, t, 1, 6, 1), 9);
  EXPECT_EQ(walk(s, t, 1, 10, 1), -1);
  EXPECT_EQ(walk(s, t, 1, 8, -1), 5);
  EXPECT_EQ(walk(s, t, 1, 4, -1), -1);
  // The starting block itself, once cached, is found at once.
  EXPECT_EQ(walk(s, t, 1, 9, 1), 9);
  // Past the positions of the level, or negative: no block, no error.
  EXPECT_EQ(walk(s, t, 1, 68, 1), -1);
  EXPECT_EQ(walk(s, t, 1, -1, -1), -1);
  EXPECT_EQ(walk(s, t, 2, 1, 1), -1);
  EXPECT_EQ(walk(s, t, 2, 0, 1), 0);
  EXPECT_EQ(t.created, (std::set<Pos>{{1, 5}, {1, 9}}));
  EXPECT_EQ(t.locked, 0);
}

TEST(BlockTree, WalkOverALevel3Tree)
{
  // Fan-outs 4 (top), 3 and 3.  Level-1 block 7 exists below level-2
  // block 2 (entry 1); level-2 block 3 is cached and holds level-1 block 11.
  BlockTreeShape s = BlockTreeShape::fromSlots(3, 4, 3, 1, 1);
  ASSERT_EQ(s.positions(1), 12);
  TestTree t;
  t.cached.insert({3, 0});
  t.allocate(3, 0, 2);
  t.allocate(3, 0, 3);
  t.allocate(2, 2, 1);
  t.cached.insert({2, 3});
  t.allocate(2, 3, 2);
  EXPECT_EQ(walk(s, t, 1, 0, 1), 7);
  EXPECT_EQ(walk(s, t, 1, 8, 1), 11);
  EXPECT_EQ(walk(s, t, 1, 12, 1), -1);
  EXPECT_EQ(walk(s, t, 1, 11, -1), 11);
  EXPECT_EQ(walk(s, t, 1, 9, 1), 11);
  EXPECT_EQ(walk(s, t, 1, 10, -1), 7);
  EXPECT_EQ(walk(s, t, 1, 6, -1), -1);
  // Level-2 blocks: 2 has an entry in the top; 3 is cached.
  EXPECT_EQ(walk(s, t, 2, 0, 1), 2);
  EXPECT_EQ(t.locked, 0);
}

TEST(BlockTree, WalkReturnsAReadErrorWithNothingHeld)
{
  BlockTreeShape s = BlockTreeShape::fromSlots(2, InodeSlots, IndSlots, 1, 1);
  TestTree t;
  t.cached.insert({2, 0});
  t.allocate(2, 0, 5);
  t.validRc = E_IO;
  Pos b;
  bool found = true;
  EXPECT_EQ(walkToNextBlock(s, t, 1, 0, 1, &b, &found), E_IO);
  EXPECT_FALSE(found);
  EXPECT_EQ(t.locked, 0);
  // A tree of level 0 has no blocks at all.
  BlockTreeShape l0;
  EXPECT_EQ(walkToNextBlock(l0, t, 1, 0, 1, &b, &found), E_OK);
  EXPECT_FALSE(found);
}

namespace {

// Descends to the level-1 block of data block b: its index, or the error
// with the level of the block returned instead.
struct Found {
  Errno rc;
  Pos block;
};
Found descend(const BlockTreeShape& s, TestTree& t, int64_t b, int flags)
{
  Pos out{-1, -1};
  Errno rc = descendToParent(s, t, 1, b, flags, &out);
  if (rc == E_OK)
    t.unlock(out);
  EXPECT_EQ(t.locked, 0);
  return {rc, out};
}

}  // namespace

TEST(BlockTree, DescentThroughHandBuiltTrees)
{
  // Level 3, fan-outs 4, 3, 3: data block 23 sits in level-1 block 7
  // (entry 2), below level-2 block 2 (entry 1), below top entry 2.
  BlockTreeShape s = BlockTreeShape::fromSlots(3, 4, 3, 1, 1);
  TestTree t;
  t.cached.insert({3, 0});
  t.allocate(3, 0, 2);
  t.allocate(2, 2, 1);
  Found f = descend(s, t, 23, 0);
  ASSERT_EQ(f.rc, E_OK);
  EXPECT_EQ(f.block, (Pos{1, 7}));
  EXPECT_TRUE((t.assigned[{2, 2}] == t.entries[{{3, 0}, 2}]));
  EXPECT_TRUE((t.assigned[{1, 7}] == t.entries[{{2, 2}, 1}]));
  // Once cached, the descent starts at the lowest cached block of the path.
  t.validated.clear();
  t.assigned.clear();
  f = descend(s, t, 21, 0);
  EXPECT_EQ(f.block, (Pos{1, 7}));
  EXPECT_EQ(t.validated, (std::set<Pos>{}));
  EXPECT_EQ(t.assigned.size(), 0u);

  // A level-2 tree: block 7 of a 3-entry level 1 is in level-1 block 2.
  BlockTreeShape s2 = BlockTreeShape::fromSlots(2, 4, 3, 1, 1);
  TestTree t2;
  t2.cached.insert({2, 0});
  t2.allocate(2, 0, 2);
  EXPECT_EQ(descend(s2, t2, 7, 0).block, (Pos{1, 2}));
}

TEST(BlockTree, HolesBrokenAndDittoEntriesOnThePath)
{
  BlockTreeShape s = BlockTreeShape::fromSlots(3, 4, 3, 1, 1);
  struct {
    const char* what;
    void (*entry)(TestTree&);   // the top's entry 2
    int flags;
    Errno rc;
    Pos block;
    int created;
  } cases[] = {
      {"null", [](TestTree&) {}, 0, E_HOLE, {-1, -1}, 0},
      {"null, stop at the hole", [](TestTree&) {}, IND_STOP_AT_HOLE, E_OK, {3, 0}, 0},
      {"null, create", [](TestTree&) {}, IND_CREATE, E_OK, {1, 7}, 2},
      {"broken", [](TestTree& t) { t.setBroken(3, 0, 2); }, 0, E_BROKEN_OR_DITTO, {-1, -1}, 0},
      {"broken, stop at the hole", [](TestTree& t) { t.setBroken(3, 0, 2); }, IND_STOP_AT_HOLE,
       E_BROKEN_OR_DITTO, {-1, -1}, 0},
      {"broken, create", [](TestTree& t) { t.setBroken(3, 0, 2); }, IND_CREATE, E_OK, {1, 7}, 2},
      {"ditto is followed", [](TestTree& t) { t.setEntry(3, 0, 2, *DiskAddr48::dittoDiskAddrP); },
       0, E_HOLE, {-1, -1}, 0},
      {"ditto, stop at the hole",
       [](TestTree& t) { t.setEntry(3, 0, 2, *DiskAddr48::dittoDiskAddrP); }, IND_STOP_AT_HOLE,
       E_OK, {3, 0}, 0},
  };
  for (auto& c : cases) {
    TestTree t;
    t.cached.insert({3, 0});
    c.entry(t);
    Found f = descend(s, t, 23, c.flags);
    EXPECT_EQ(f.rc, c.rc) << c.what;
    if (c.rc == E_OK) {
      EXPECT_EQ(f.block, c.block) << c.what;
    }
    EXPECT_EQ(t.childrenCreated, c.created) << c.what;
  }
  // A followed ditto entry hands its address to the child, whose own null
  // entry then ends the descent.
  TestTree t;
  t.cached.insert({3, 0});
  t.setEntry(3, 0, 2, *DiskAddr48::dittoDiskAddrP);
  descend(s, t, 23, 0);
  EXPECT_TRUE((t.assigned[{2, 2}].isDITTO()));

  // A cached block whose own address is ditto is passed over by the climb
  // when blocks may be created.
  TestTree d;
  d.cached = {{3, 0}, {2, 2}};
  d.dittoBlocks.insert({2, 2});
  d.allocate(3, 0, 2);
  d.allocate(2, 2, 1);
  EXPECT_EQ(descend(s, d, 23, IND_CREATE).block, (Pos{1, 7}));
  EXPECT_EQ(d.validated.count({3, 0}), 1u);
}

TEST(BlockTree, Level1BlockOfADataBlock)
{
  TestTree t;
  Pos b;
  BlockTreeShape l0;
  EXPECT_EQ(accessLevel1Block(&l0, t, 0, IND_CREATE, &b), E_HOLE);

  // Level 1 with 4 inode slots: block 4 lies beyond the tree.
  BlockTreeShape s = BlockTreeShape::fromSlots(1, 4, 3, 1, 1);
  t.cached.insert({1, 0});
  EXPECT_EQ(accessLevel1Block(&s, t, 4, 0, &b), E_HOLE);
  ASSERT_EQ(accessLevel1Block(&s, t, 3, IND_VALID, &b), E_OK);
  EXPECT_EQ(b, (Pos{1, 0}));
  EXPECT_EQ(t.validated.count({1, 0}), 1u);
  t.unlock(b);
  // Raised as often as the block needs: 4 x 3 = 12 blocks at level 2,
  // 4 x 3 x 3 = 36 at level 3.
  ASSERT_EQ(accessLevel1Block(&s, t, 20, IND_CREATE, &b), E_OK);
  EXPECT_EQ(s.level, 3);
  EXPECT_EQ(t.raises, 2);
  EXPECT_EQ(b, (Pos{1, 6}));
  t.unlock(b);
  EXPECT_EQ(t.locked, 0);
}
