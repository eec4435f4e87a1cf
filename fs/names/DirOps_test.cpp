// The directory operations over a directory file kept in memory in place
// of the operation context and the file cache: a directory fills by growing
// block 0, splitting blocks (each name in the block its hash selects) and
// chaining overflow blocks; buckets behind holes, lock upgrades and the
// whole-directory range; compaction of empty buddies; emptying; snapshot
// names of the root directory; a deletion found again after a split.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/names/DirTestSupport.h"

namespace {

FSOperation* const OP = nullptr;

class DirOpsTest : public testing::Test {
 protected:
  void SetUp() override
  {
    md = &dir;
  }
  void TearDown() override { md = nullptr; }

  void newDirectory(int maxLevel) { newMemDirectory(maxLevel); }
  // One block at a level, formatted empty or with "..".
  void makeBlock(int64_t b, int level, bool dotdot = false)
  {
    dir.blocks[b] = std::vector<char>(BLK, 0);
    dir.lens[b] = BLK;
    Direct d = dir.view(b);
    d.dmkdir(BLK, dotdot ? FileUID{2, GenNum::of(1), 0} : FileUID{DIR_BAD_INODE, GenNum(), 0});
    d.setHashTreeLevel(level);
    dir.lastBlock = std::max(dir.lastBlock, b);
  }

  Errno insert(const std::string& name, int ino) { return insertName(name, ino, &upgrades); }
  Errno lookup(const std::string& name, FileUID* fid) { return lookupName(name, fid); }
  Errno remove(const std::string& name, unsigned* emptyP, int64_t* blockP)
  {
    DirOperation ops(OP);
    uint32_t f = foldName(name.c_str());
    DirLockMode needed = LockModes::nl;
    int64_t b;
    DirUpdateDesc dud;
    FileUID fid;
    Errno rc = ops.accessHashBucket(f, &b, &needed);
    if (rc == E_OK)
      rc = ops.prepDeleteDir(name.c_str(), f, b, &dud, &fid, &needed, 1);
    if (rc == E_OK)
      rc = ops.applyDeleteDir(&dud, emptyP, nullptr, 0);
    *blockP = dud.blockNum;
    dir.locked.clear();
    return rc;
  }
  // Every block passes the check and holds only names of its bucket.
  void expectConsistent()
  {
    for (auto& [b, bytes] : dir.blocks) {
      Direct d = dir.view(b);
      ASSERT_EQ(d.check(), 0) << "block " << b;
      if (b >= (1LL << dir.maxHashLevel))
        continue;
      int l = d.getHashTreeLevel();
      for (int off = d.hdrSize(); off < d.hashTabOffset(); off += d.itemLen(off)) {
        if (d.isFree(off))
          continue;
        EXPECT_EQ(hashExternal(foldName(d.entryName(off))) & ((1u << l) - 1), b)
            << d.entryName(off) << " in block " << b;
      }
    }
  }

  MemDir dir;
  std::vector<DirLockMode> upgrades;
};

std::string nameOf(int i) { return "name-of-entry-" + std::to_string(i); }

TEST_F(DirOpsTest, AFillingDirectoryGrowsItsFirstBlockThenSplitsThenOverflows)
{
  newDirectory(2);
  std::vector<int> sizes;
  int n = 0;
  // Growth: one subblock at a time up to the full block, no split yet.
  while (dir.lastBlock == 0) {
    ASSERT_EQ(insert(nameOf(n), 1000 + n), E_OK) << n;
    n++;
    int size = dir.view(0).getBlockSize();
    if (sizes.empty() || sizes.back() != size)
      sizes.push_back(size);
  }
  EXPECT_EQ(sizes, (std::vector<int>{512, 1024, 1536, 2048, 2560, 3072, 3584, 4096}));
  EXPECT_EQ(upgrades.front(), LockModes::rf);   // a fragment is searched under rf
  EXPECT_NE(std::find(upgrades.begin(), upgrades.end(), LockModes::wa), upgrades.end());
  // The first split made block 1 at level 1.
  EXPECT_EQ(dir.lastBlock, 1);
  EXPECT_EQ(dir.view(0).getHashTreeLevel(), 1);
  EXPECT_EQ(dir.view(1).getHashTreeLevel(), 1);
  expectConsistent();

  // Fill on until every block of level 2 has overflowed once and then twice.
  while (dir.lastBlock < 5) {
    ASSERT_EQ(insert(nameOf(n), 1000 + n), E_OK) << n;
    n++;
  }
  EXPECT_EQ(dir.panics, 0);
  for (int b = 0; b < 4; b++)
    EXPECT_EQ(dir.view(b).getHashTreeLevel(), 2) << b;
  // The first overflow block is 2^M, the next one follows it.
  std::vector<int64_t> chained;
  for (int b = 0; b < 4; b++)
    if (dir.view(b).getOverflow() != -1)
      chained.push_back(dir.view(b).getOverflow());
  std::sort(chained.begin(), chained.end());
  ASSERT_GE(chained.size(), 1u);
  EXPECT_EQ(chained[0], 4);
  EXPECT_EQ(dir.view(4).getOverflow() == 5 || (chained.size() > 1 && chained[1] == 5), true);
  expectConsistent();
  for (int i = 0; i < n; i++) {
    FileUID f;
    ASSERT_EQ(lookup(nameOf(i), &f), E_OK) << i;
    EXPECT_EQ(f.inodeNum, 1000 + i);
  }
  EXPECT_EQ(insert(nameOf(3), 1), E_EXIST);
  EXPECT_EQ(dir.flushFlag, 0);
  EXPECT_TRUE(dir.locked.empty());
}

TEST_F(DirOpsTest, AnOverflowBlockAtTheLimitIsRefused)
{
  newDirectory(0);
  dir.layout.maxOverflow = 2;
  int n = 0;
  Errno rc;
  while ((rc = insert(nameOf(n), n)) == E_OK)
    n++;
  EXPECT_EQ(rc, E_FBIG);
  EXPECT_EQ(dir.lastBlock, 1);   // block 1 made, block 2 refused
  EXPECT_EQ(dir.flushFlag, 0);
  expectConsistent();
}

TEST_F(DirOpsTest, ABucketBehindAHoleFallsBackToTheLowerBlock)
{
  // Blocks 0 and 4 at level 3, 2 at level 2, 1 at level 1; 3 was never made.
  makeBlock(0, 3, true);
  makeBlock(4, 3);
  makeBlock(2, 2);
  makeBlock(1, 1);
  dir.maxHashLevel = 5;
  std::string name;
  for (int i = 0;; i++) {
    name = nameOf(i);
    if ((hashExternal(foldName(name.c_str())) & 7) == 3)
      break;
  }
  DirOperation ops(OP);
  DirLockMode needed = LockModes::nl;
  int64_t b = -1;
  ASSERT_EQ(ops.accessHashBucket(foldName(name.c_str()), &b, &needed), E_OK);
  EXPECT_EQ(b, 1);
  EXPECT_TRUE(dir.locked.empty());
  // Block 0 missing is a damaged directory.
  dir.blocks.erase(0);
  for (int i = 0;; i++) {
    name = nameOf(i);
    if ((hashExternal(foldName(name.c_str())) & 7) == 0)
      break;
  }
  EXPECT_EQ(ops.accessHashBucket(foldName(name.c_str()), &b, &needed), E_VALIDATE);
}

TEST_F(DirOpsTest, EmptyBuddiesMergeAndTheFileShrinks)
{
  makeBlock(0, 1, true);
  makeBlock(1, 1);
  // A buddy with an entry keeps both.
  std::string odd;
  for (int i = 0;; i++)
    if (hashExternal(foldName(nameOf(i).c_str())) & 1) {
      odd = nameOf(i);
      break;
    }
  ASSERT_EQ(insert(odd, 5), E_OK);
  DirOperation ops(OP);
  std::vector<char> before0 = dir.blocks[0], before1 = dir.blocks[1];
  ASSERT_EQ(ops.compactDir(0), E_OK);
  EXPECT_EQ(dir.blocks[0], before0);
  EXPECT_EQ(dir.blocks[1], before1);
  // Its last entry removed, the empty block 1 merges into block 0.
  unsigned empty = 0;
  int64_t b;
  ASSERT_EQ(remove(odd, &empty, &b), E_OK);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(empty, 1u);
  ASSERT_EQ(ops.compactDir(1), E_OK);
  EXPECT_EQ(dir.blocks.count(1), 0u);
  EXPECT_EQ(dir.freed, std::set<int64_t>{1});
  EXPECT_EQ(dir.lastBlock, 0);
  EXPECT_EQ(dir.view(0).getHashTreeLevel(), 0);
  EXPECT_TRUE(dir.locked.empty());
  expectConsistent();
  // A buddy below the block's level is a damaged directory.
  makeBlock(1, 2);
  makeBlock(3, 2);
  dir.view(1).setHashTreeLevel(0);
  EXPECT_EQ(ops.compactDir(3), E_VALIDATE);
}

TEST_F(DirOpsTest, EmptyingLeavesOnlyDotDotInEveryBlock)
{
  newDirectory(1);
  int n = 0;
  while (dir.lastBlock < 3) {
    ASSERT_EQ(insert(nameOf(n), n), E_OK) << n;
    n++;
  }
  DirOperation ops(OP);
  dir.dirty.clear();
  ASSERT_EQ(ops.emptyDir(), E_OK);
  EXPECT_EQ(dir.dirty.size(), dir.blocks.size());
  for (auto& [blk, bytes] : dir.blocks) {
    Direct d = dir.view(blk);
    EXPECT_EQ(d.check(), 0);
    EXPECT_EQ(d.nEntries(), blk == 0 ? 1 : 0) << blk;
  }
  // A directory already unlinked is left alone.
  dir.nlink = 0;
  dir.dirty.clear();
  EXPECT_EQ(ops.emptyDir(), E_OK);
  EXPECT_TRUE(dir.dirty.empty());
}

TEST_F(DirOpsTest, SnapshotNamesOfTheRootDirectory)
{
  newDirectory(2);
  FileUID f;
  dir.snapNames[".snapshots"] = FileUID{3, GenNum::of(1), -2};
  EXPECT_EQ(lookup(".snapshots", &f), E_NOENT);   // not the root directory
  dir.fid = FileUID{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0};
  EXPECT_EQ(lookup(".snapshots", &f), 314);
  EXPECT_EQ(f.snapId, -2);
  EXPECT_EQ(lookup("nothing", &f), E_NOENT);
}

TEST_F(DirOpsTest, APreparedDeletionIsFoundAgainAfterASplit)
{
  newDirectory(3);
  int n = 0;
  while (dir.lastBlock == 0) {
    ASSERT_EQ(insert(nameOf(n), n), E_OK) << n;
    n++;
  }
  // A name now in block 1, prepared while block 1 held it at level 1...
  std::string victim;
  for (int i = 0; i < n; i++)
    if ((hashExternal(foldName(nameOf(i).c_str())) & 3) == 3) {
      victim = nameOf(i);
      break;
    }
  ASSERT_FALSE(victim.empty());
  DirOperation ops(OP);
  uint32_t f = foldName(victim.c_str());
  DirLockMode needed;
  int64_t b;
  DirUpdateDesc dud;
  FileUID fid;
  ASSERT_EQ(ops.accessHashBucket(f, &b, &needed), E_OK);
  ASSERT_EQ(b, 1);
  ASSERT_EQ(ops.prepDeleteDir(victim.c_str(), f, b, &dud, &fid, &needed, 1), E_OK);
  dir.locked.clear();
  // ... then another operation splits block 1 into 1 and 3.
  while (dir.blocks.count(3) == 0) {
    ASSERT_EQ(insert(nameOf(n), n), E_OK) << n;
    n++;
  }
  ASSERT_EQ(ops.adjustDeleteDir(&dud), E_OK);
  EXPECT_EQ(dud.blockNum, 3);
  EXPECT_EQ(dud.hashTreeLevel, 2);
  unsigned empty;
  ASSERT_EQ(ops.applyDeleteDir(&dud, &empty, nullptr, 0), E_OK);
  dir.locked.clear();
  EXPECT_EQ(lookup(victim, &fid), E_NOENT);
  expectConsistent();
}

TEST_F(DirOpsTest, DotDotIsRewrittenForANewParent)
{
  newDirectory(2);
  DirOperation ops(OP);
  DirUpdateDesc dud;
  ASSERT_EQ(ops.prepChangeDotDot(FileUID{2, GenNum::of(1), 0}, &dud, 1), E_OK);
  EXPECT_EQ(dud.blockNum, 0);
  EXPECT_EQ(dud.areaStart, 2);
  EXPECT_EQ(dud.entryLen, 16);
  uint32_t word;
  putBE32(reinterpret_cast<unsigned char*>(&word), 9u | 2u << dirent::typeShift);
  dud.entryWord = word;
  dud.entryGen = GenNum::of(0x30004);
  ASSERT_EQ(ops.applyReplaceDir(&dud, nullptr, 0), E_OK);
  dir.locked.clear();
  FileUID f;
  ASSERT_EQ(lookup("..", &f), E_OK);
  EXPECT_EQ(f.inodeNum, 9);
  EXPECT_EQ(f.gen.value(), 4u);
  // The old parent no longer matches.
  EXPECT_EQ(ops.prepChangeDotDot(FileUID{2, GenNum::of(1), 0}, &dud, 1), E_VALIDATE);
  EXPECT_TRUE(dir.locked.empty());
}

}  // namespace
