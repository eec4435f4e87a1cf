// The block tree's shape (fan-outs, capacity, saturation at high levels),
// the path of a block's address, and the walk over existing blocks of
// hand-built level-2 and level-3 trees.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "fs/BlockTree.h"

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
  Errno makeValid(Block) { return validRc; }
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
    if (!fits)
      EXPECT_FALSE(s.needIndirectionLevelIncrease(BLOCK_TREE_COUNT_MAX - 1)) << level;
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
