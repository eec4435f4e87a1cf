// The allocation-map layouts of a new file system, checked against values
// worked out by hand from the rules: region counts, the segment record with
// and without small regions, each disk's area, a disk that opens a second
// record, the initial inode count and the cluster subsegment, and the areas
// of added disks placed into the gaps of existing records.
#include "fs/alloc/AllocMapLayout.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fs/alloc/AllocTestSupport.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/alloc/SGAllocMap.h"

namespace {

constexpr int GiBSectors = 2097152;   // of 512 bytes

// A descriptor of n disks with the sector counts given.
struct LayoutDesc {
  StripeGroupDesc d;
  explicit LayoutDesc(std::vector<int> sectors)
  {
    if (SharedSegmentBase == nullptr)
      ccPrivateSegment();
    for (int n : sectors) {
      SGDiskData* item = StripeGroupDesc::allocDiskItem();
      item->nSectors = n;
      item->status = DiskInUse;
      d.diskDataPP[d.nDiskDataItems++] = item;
    }
  }
};

struct SmallRegions {
  SmallRegions() { setenv("VR_SMALL_ALLOC_REGIONS", "1", 1); }
  ~SmallRegions() { unsetenv("VR_SMALL_ALLOC_REGIONS"); }
};

TEST(AllocMapLayout, NextPrime)
{
  struct { int n, prime; } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 5}, {9, 11},
                                      {10, 11}, {25, 29}, {49, 53}, {121, 127}};
  for (auto c : cases)
    EXPECT_EQ(nextPrime(c.n), c.prime) << c.n;
  EXPECT_TRUE(oddIsPrime(7));
  EXPECT_FALSE(oddIsPrime(9));
}

// Two 1 GiB disks, 8 KB subblocks, one node: the record shrinks to 14336
// bytes (ten regions, prime 11), then grows for a gibibyte's share of one
// disk to dataSize(4096) + 52 bytes, which both areas share.
TEST(AllocMapLayout, BlockMapOfTwoDisks)
{
  LayoutDesc l({GiBSectors, GiBSectors});
  SGAllocMap::layoutAllocMap(2, 8192, 32, 8192, 512, 1, &l.d);
  EXPECT_EQ(l.d.nAllocRegions, 11);
  EXPECT_EQ(l.d.bytesPerAllocSegment, 32888);
  EXPECT_EQ(l.d.nSegmentsPerRegion, 1);
  EXPECT_EQ(l.d.subblocksPerAllocMapBlock, 32);
  // 4096 blocks over 11 regions: 373 a region, an area of 8 x 373 + 72.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(l.d.diskDataPP[i]->allocBitsPerRegion, 373 * 32);
    EXPECT_EQ(l.d.diskDataPP[i]->allocSegNum, 0);
  }
  EXPECT_EQ(l.d.diskDataPP[0]->allocSegOffset, 48);
  EXPECT_EQ(l.d.diskDataPP[1]->allocSegOffset, 48 + 3056);
}

// With small regions nothing is doubled and the record is not enlarged: it
// shrinks to 7168 bytes.  Given a second disk twice as large as the blocks
// counted, its area no longer fits and opens record 1 at offset 48.
TEST(AllocMapLayout, SmallRegionsAndADiskThatOpensASecondRecord)
{
  SmallRegions small;
  LayoutDesc l({GiBSectors, 2 * GiBSectors});
  SGAllocMap::layoutAllocMap(2, 8192, 32, 8192, 512, 1, &l.d);
  EXPECT_EQ(l.d.nAllocRegions, 11);
  EXPECT_EQ(l.d.bytesPerAllocSegment, 7168);
  EXPECT_EQ(l.d.nSegmentsPerRegion, 2);
  EXPECT_EQ(l.d.diskDataPP[1]->allocBitsPerRegion, 745 * 32);
  EXPECT_EQ(l.d.diskDataPP[1]->allocSegNum, 1);
  EXPECT_EQ(l.d.diskDataPP[1]->allocSegOffset, 48);
}

// The node count raises the minimum regions: 4 x 4 nodes = 16 beats 4 x 2
// disks and 10, so the record shrinks further than with one node.
TEST(AllocMapLayout, NodesRaiseTheRegionMinimum)
{
  SmallRegions small;
  LayoutDesc one({GiBSectors, GiBSectors}), four({GiBSectors, GiBSectors});
  SGAllocMap::layoutAllocMap(2, 8192, 32, 8192, 512, 1, &one.d);
  SGAllocMap::layoutAllocMap(2, 8192, 32, 8192, 512, 4, &four.d);
  EXPECT_EQ(one.d.nAllocRegions, 11);
  EXPECT_EQ(four.d.nAllocRegions, 17);
  EXPECT_LT(four.d.bytesPerAllocSegment, one.d.bytesPerAllocSegment);
}

TEST(AllocMapLayout, InodeMapOfTwoDisks)
{
  struct Case {
    const char* what;
    int maxInodes;
    int avg;
    int nInodes, maxOut, blocks, avgOut;
  } cases[] = {
      // 2054 estimated (2 GiB / 1 MB + 6); row 5 stops at 11 x 256 = 2816,
      // three blocks of 512 inodes per disk.
      {"no limit, no average", -1, -1, 3072, 3072, 6, 1048576},
      // An average of 0 would divide by zero and counts as none.
      {"average 0", -1, 0, 3072, 3072, 6, 1048576},
      // The estimate is the limit; row 1 caps it at 2 GiB / 102400 = 20971.
      {"limit 100000", 100000, -1, 21504, 100000, 42, -1},
  };
  for (const Case& c : cases) {
    LayoutDesc l({GiBSectors, GiBSectors});
    int blocks = 0;
    SGInodeMap::layoutIAllocMap(1, 2, 2LL << 30, c.avg, c.maxInodes, 32, 8192, 512, imCluster,
                                &l.d, &blocks);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(l.d.nInodes, c.nInodes);
    EXPECT_EQ(l.d.maxInodes, c.maxOut);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(l.d.avgFileSize, c.avgOut);
    EXPECT_EQ(l.d.imapLayout.nRegions, 11);
    EXPECT_EQ(l.d.imapLayout.imType, imCluster);
  }
  // The first case in detail: s = 3077 / 11 = 279 steps down to 256, so a
  // region holds 512 inodes; one segment of one subblock, 32608 inodes cut
  // to a multiple of 256.
  LayoutDesc l({GiBSectors, GiBSectors});
  int blocks = 0;
  SGInodeMap::layoutIAllocMap(1, 2, 2LL << 30, -1, -1, 32, 8192, 512, imCluster, &l.d, &blocks);
  EXPECT_EQ(l.d.imapLayout.nBitsPerSubsegment, 256);
  EXPECT_EQ(l.d.imapLayout.nBitsPerSegment, 32512);
  EXPECT_EQ(l.d.nSegmentsPerIRegion, 1);
  EXPECT_EQ(l.d.subblocksPerIAllocMapBlock, 1);
  EXPECT_EQ(l.d.surplusInodes, 11 * 32512 - 3072);
  EXPECT_EQ(l.d.imapBits, 11 * 32512);
  EXPECT_EQ(l.d.imapSubsegBits, 11 * 256);
}

// 512-byte subblocks and 4096-byte inodes: four inodes a block.  64 KB of
// disk stops at no row, so the last row's 128 inodes are used; s = 133 / 11
// = 12 is raised to 32 and rounded to a multiple of 4, 32 again.
TEST(AllocMapLayout, ClusterSubsegmentAboveTheInodesOfABlock)
{
  LayoutDesc l({128});
  int blocks = 0;
  SGInodeMap::layoutIAllocMap(1, 1, 65536, -1, -1, 32, 512, 4096, imCluster, &l.d, &blocks);
  EXPECT_EQ(blocks, 32);
  EXPECT_EQ(l.d.nInodes, 128);
  EXPECT_EQ(l.d.imapLayout.nBitsPerSubsegment, 32);
  EXPECT_EQ(l.d.imapLayout.nBitsPerSegment, 1888);
  EXPECT_EQ(l.d.subblocksPerIAllocMapBlock, 1);
}

// Added disks: the first fits into the room left in record 0, the second
// into none and opens record 1; the file system's own disks keep theirs.
TEST(AllocMapLayout, AddedDisksFillGapsThenOpenARecord)
{
  AllocTestFs fs({1, 2, 3}, {GiBSectors, GiBSectors, GiBSectors});
  StripeGroupDesc& d = fs.sg->sgDesc;
  d.nAllocRegions = 11;
  d.bytesPerAllocSegment = 8192;
  d.nSegmentsPerRegion = 1;
  d.diskDataPP[0]->allocBitsPerRegion = 373 * 32;
  d.diskDataPP[0]->allocSegNum = 0;
  d.diskDataPP[0]->allocSegOffset = 48;   // 48 .. 3104
  for (int i = 1; i < 3; i++) {
    d.diskDataPP[i]->status = DiskBeingFormatted;
    d.diskDataPP[i]->allocSegNum = -1;
  }
  int version = d.diskDataVersion;
  int segs = 0;
  ASSERT_EQ(SGAllocMap::layoutAllocMapsForAddedDisks(-1, fs.sg.get(), &segs), E_OK);
  EXPECT_EQ(segs, 2);
  EXPECT_EQ(d.diskDataPP[1]->allocSegNum, 0);
  EXPECT_EQ(d.diskDataPP[1]->allocSegOffset, 3104);
  EXPECT_EQ(d.diskDataPP[1]->allocBitsPerRegion, 373 * 32);
  EXPECT_EQ(d.diskDataPP[2]->allocSegNum, 1);
  EXPECT_EQ(d.diskDataPP[2]->allocSegOffset, 48);
  EXPECT_EQ(d.diskDataVersion, version + 2);
  EXPECT_EQ(d.diskDataPP[0]->allocSegOffset, 48);
}

TEST(AllocMapLayout, AnAddedDiskLargerThanARecordIsRefusedBeforeAnyChange)
{
  AllocTestFs fs({1, 2}, {GiBSectors, 64 * GiBSectors});
  StripeGroupDesc& d = fs.sg->sgDesc;
  d.nAllocRegions = 11;
  d.bytesPerAllocSegment = 8192;
  d.diskDataPP[0]->allocSegNum = 0;
  d.diskDataPP[0]->allocSegOffset = 48;
  d.diskDataPP[0]->allocBitsPerRegion = 373 * 32;
  d.diskDataPP[1]->status = DiskBeingFormatted;
  d.diskDataPP[1]->allocSegNum = -1;
  int segs = -1;
  EXPECT_EQ(SGAllocMap::layoutAllocMapsForAddedDisks(-1, fs.sg.get(), &segs), E_NOMEM);
  EXPECT_EQ(segs, -1);
  EXPECT_EQ(d.diskDataPP[1]->allocSegNum, -1);
}

// Every segment record holds few bytes, so that many disks need more used
// ranges than the work space has: the disks are refused, none placed.
TEST(AllocMapLayout, MoreRangesThanTheWorkSpaceRefusesTheAddedDisks)
{
  AllocTestFs fs({1, 2});
  StripeGroupDesc& d = fs.sg->sgDesc;
  d.nAllocRegions = 11;
  d.bytesPerAllocSegment = 8192;
  d.nSegmentsPerRegion = 1100;   // two ranges each: beyond 2048
  d.diskDataPP[0]->allocSegNum = 0;
  d.diskDataPP[0]->allocSegOffset = 48;
  d.diskDataPP[1]->status = DiskBeingFormatted;
  d.diskDataPP[1]->allocSegNum = -1;
  int segs = -1;
  EXPECT_EQ(SGAllocMap::layoutAllocMapsForAddedDisks(-1, fs.sg.get(), &segs), E_NOMEM);
  EXPECT_EQ(d.diskDataPP[1]->allocSegNum, -1);
}

}  // namespace
