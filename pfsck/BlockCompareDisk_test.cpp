// Replica comparison against two "file" disks of a host of its own: the
// first good copy becomes the reference, an invalid copy is written over
// with it, copies of an indirect block that differ in their checksums
// alone are the same, the last block is compared up to the file size, a
// mismatch ends the reading of a block's copies, and the lengths of the
// map files' segments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "disk/DiskTestEnv.h"
#include "fs/meta/Inode.h"
#include "pfsck/BlockCompare.h"
#include "stripe/SGTestFS.h"

namespace {

constexpr int SubblockSectors = 2, BlockSubblocks = 8, IndBytes = 4096;
constexpr int BlockBytes = SubblockSectors * 512 * BlockSubblocks;
constexpr uint32_t FileInode = 77, FileGen = 0x00010005;

struct CompareFS {
  TestFS fs{2};
  StripeGroup* sg = fs.sg;
  CompareFS()
  {
    StripeGroupDesc& d = sg->sgDesc;
    d.sectorsPerSubblock = SubblockSectors;
    d.fullBlockSize = BlockBytes;
    d.indirectBlockSize = IndBytes;
    d.nAllocRegions = 100;
    d.nSegmentsPerRegion = 1;
  }
  // Writes bytes at sector s of disk n (1-based).
  void put(int n, int s, const std::vector<uint8_t>& bytes)
  {
    Buffer* b = diskTestBuffer(BlockBytes);
    std::memset(b->getDataAddr(), 0, BlockBytes);
    std::memcpy(b->getDataAddr(), bytes.data(), bytes.size());
    ASSERT_EQ(sg->writeDA(DiskAddr48(n, uint32_t(s)), BlockBytes / 512, *b, 0), E_OK);
    delete b;
  }
  std::vector<uint8_t> get(int n, int s)
  {
    Buffer* b = diskTestBuffer(BlockBytes);
    EXPECT_EQ(sg->readDA(DiskAddr48(n, uint32_t(s)), BlockBytes / 512, *b, 0), E_OK);
    auto* p = reinterpret_cast<uint8_t*>(b->getDataAddr());
    std::vector<uint8_t> v(p, p + BlockBytes);
    delete b;
    return v;
  }
};

// An inode image of a regular file of the given size and 8-subblock blocks.
std::vector<uint8_t> fileInode(long long size, uint32_t gen = FileGen)
{
  std::vector<uint8_t> i(512, 0);
  putBE64(i.data() + inode_off::fileSize, (uint64_t)size);
  putBE32(i.data() + inode_off::generation, gen);
  putBE32(i.data() + inode_off::mode, 0100644);
  i[inode_off::flagsBlockSize] = 3 << 5;
  return i;
}

// An indirect block of the file at a level and index.
std::vector<uint8_t> indBlock(int level, long long index, uint32_t gen, uint32_t checksum)
{
  std::vector<uint8_t> b(IndBytes, 0x5A);
  putBE32(b.data(), 0x112DF307);
  putBE32(b.data() + 4, gen);
  putBE64(b.data() + 8, (uint64_t)index);
  putBE32(b.data() + 16, FileInode);
  putBE32(b.data() + 20, checksum);
  b[27] = uint8_t(level - 1);
  return b;
}

TEST(BlockCompare, FirstGoodCopyIsTheReferenceAndMendsAnInvalidOne)
{
  CompareFS f;
  f.put(1, 300, indBlock(1, 4, FileGen, 1));   // replica 0: another index, invalid
  f.put(2, 300, indBlock(1, 3, FileGen, 2));
  Errno e = E_OK;
  BlockCompare bc(f.sg, 0, &e);
  ASSERT_EQ(e, E_OK);
  bc.newInode(FileInode, 0, fileInode(BlockBytes * 10).data());
  EXPECT_EQ(bc.compare(DiskAddr48(1, 300), BlockSubblocks, 1, 3, 0, &e), 0);
  EXPECT_EQ(e, E_VALIDATE);
  EXPECT_EQ(bc.compare(DiskAddr48(2, 300), BlockSubblocks, 1, 3, 1, &e), 1);
  EXPECT_EQ(bc.referenceIndex, 1);
  ASSERT_EQ(bc.setToReference(DiskAddr48(1, 300), BlockSubblocks, 1, 3, 0), E_OK);
  bc.newBlock();
  EXPECT_EQ(bc.compare(DiskAddr48(1, 300), BlockSubblocks, 1, 3, 0, &e), 1);
  EXPECT_EQ(bc.compare(DiskAddr48(2, 300), BlockSubblocks, 1, 3, 1, &e), 1);
}

TEST(BlockCompare, WhatCountsAsTheSameCopy)
{
  struct Case {
    const char* what;
    std::vector<uint8_t> a, b;
    int level;
    long long fileSize, blockNum;
    int same;
  };
  std::vector<uint8_t> data(BlockBytes, 7), tail = data;
  tail[BlockBytes - 1] = 8;   // past the end of a file of BlockBytes + 100 bytes
  std::vector<uint8_t> inside = data;
  inside[50] = 9;
  const Case cases[] = {
      {"indirect copies differing in their checksums", indBlock(1, 0, FileGen, 11),
       indBlock(1, 0, FileGen, 12), 1, BlockBytes * 10, 0, 1},
      {"indirect copies differing in a pointer", indBlock(1, 0, FileGen, 11),
       [] { auto v = indBlock(1, 0, FileGen, 11); v[100] ^= 1; return v; }(), 1, BlockBytes * 10, 0,
       0},
      {"last block differing past the file size", data, tail, 0, BlockBytes + 100, 1, 1},
      {"last block differing inside the file", data, inside, 0, BlockBytes + 100, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompareFS f;
    f.put(1, 400, c.a);
    f.put(2, 400, c.b);
    Errno e = E_OK;
    BlockCompare bc(f.sg, 0, &e);
    ASSERT_EQ(e, E_OK);
    bc.newInode(FileInode, 0, fileInode(c.fileSize).data());
    EXPECT_EQ(bc.compare(DiskAddr48(1, 400), BlockSubblocks, c.level, c.blockNum, 0, &e), 1);
    EXPECT_EQ(bc.compare(DiskAddr48(2, 400), BlockSubblocks, c.level, c.blockNum, 1, &e), c.same);
  }
}

TEST(BlockCompare, AfterAMismatchLaterCopiesAreNotRead)
{
  CompareFS f;
  std::vector<uint8_t> a(BlockBytes, 1), b(BlockBytes, 2);
  f.put(1, 500, a);
  f.put(2, 500, b);
  Errno e = E_OK;
  BlockCompare bc(f.sg, 0, &e);
  bc.newInode(FileInode, 0, fileInode(BlockBytes * 4).data());
  EXPECT_EQ(bc.compare(DiskAddr48(1, 500), BlockSubblocks, 0, 0, 0, &e), 1);
  EXPECT_EQ(bc.compare(DiskAddr48(2, 500), BlockSubblocks, 0, 0, 1, &e), 0);
  // A disk the file system does not have would fail a read (214).
  EXPECT_EQ(bc.compare(DiskAddr48(9, 500), BlockSubblocks, 0, 0, 2, &e), 0);
  EXPECT_EQ(e, E_OK);
}

TEST(BlockCompare, SegmentsOfTheBlockMapAndTheGenerationRule)
{
  CompareFS f;
  Errno e = E_OK;
  BlockCompare bc(f.sg, BlockBytes / 8, &e);
  bc.newInode(1, 0, fileInode(BlockBytes * 13).data());
  int segs = 0;
  bc.compareLength(0, 1, &segs);
  EXPECT_EQ(segs, 8);
  bc.compareLength(0, 12, &segs);
  EXPECT_EQ(segs, 4);
  EXPECT_TRUE(indGenerationMatches(0x00010005, 0x00000005));
  EXPECT_FALSE(indGenerationMatches(0x00020005, 0x00010005));
  EXPECT_TRUE(indGenerationMatches(0x00020005, 0x00020005));
}

TEST(BlockCompare, InodeMapLengthsFromDiskStayInsideTheBlock)
{
  CompareFS f;
  std::vector<uint8_t> a(BlockBytes, 3);
  putBE32(a.data() + 8, 0x7FFFFFFF);   // a damaged length word
  f.put(1, 600, a);
  f.put(2, 600, a);
  Errno e = E_OK;
  BlockCompare bc(f.sg, 0, &e);
  bc.newInode(2, 0, fileInode(BlockBytes).data());
  EXPECT_EQ(bc.compare(DiskAddr48(1, 600), BlockSubblocks, 0, 0, 0, &e), 1);
  EXPECT_EQ(bc.compare(DiskAddr48(2, 600), BlockSubblocks, 0, 0, 1, &e), 1);
}

}  // namespace
