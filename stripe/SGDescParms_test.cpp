// Values derived from a file-system descriptor: the geometry checks in
// their order with their messages, block sizes up to 1 MB, the active
// inodes of a map segment, failure groups, disk bitmaps and full blocks.
#include <gtest/gtest.h>

#include <functional>

#include "classes/basic/Bitmap.h"
#include "stripe/SGDescTestSupport.h"

namespace {

// Pairs the return code with the captured text, because many geometry failures share E_INVAL and
// only the message tells which check refused the descriptor.
struct Parms {
  Errno err;
  std::string messages;
};

// Runs the geometry step with stderr captured, which relies on output for TestCmdFd going there.
// The descriptor is changed in place, so callers read the derived values from d afterwards.
// Reading the text also ends the capture, so each call must finish before the next one starts.
Parms parms1(StripeGroupDesc& d)
{
  testing::internal::CaptureStderr();
  Errno e = d.calcStripeGroupParms1(TestCmdFd);
  return {e, testing::internal::GetCapturedStderr()};
}

TEST_F(SGDescTest, GeometryOfASoundDescriptor)
{
  StripeGroupDesc d;
  fillTestDesc(d);
  ASSERT_EQ(parms1(d).err, E_OK);
  EXPECT_EQ(d.fullBlockSize, 262144);
  EXPECT_EQ(d.dataBytesPerFullBlock, 262144);
  EXPECT_EQ(d.sectorsPerSubblock, 16);
  EXPECT_EQ(d.sectorsPerFullBlock, 512);
  EXPECT_EQ(d.sectorsPerInode, 1);
  EXPECT_EQ(d.subblocksPerIndBlock, 1);
  EXPECT_EQ(d.sectorsPerIndBlock, 16);
  // 408 / 6 = 68 addresses follow the inode header. An indirect block holds 8148 / 6 = 1358, so
  // the check that compares the two passes.
  EXPECT_EQ(d.diskAddrsPerInode, (512 - 104) / 6);
  EXPECT_EQ(d.diskAddrsPerIndBlock, (8192 - 44) / 6);
  EXPECT_EQ(d.inodesPerBlock, 8192 * 32 / 512);
  EXPECT_EQ(d.imapBits, 4 * 250);
  // 8192 is 2 to the power 13. A fragment size that is not a power of two would give 0 here.
  EXPECT_EQ(d.subblockShift, 13);
  // 250 inodes: 16 words of two-bit entries after a 40-byte header, in
  // one 512-byte sector, in one page.
  EXPECT_EQ(d.pagesPerISegment, 1);
  EXPECT_EQ(d.activeInodesPerISegment, 250);   // ceil(1000 / 4)
}

TEST_F(SGDescTest, BlockSizesUpTo1MB)
{
  // With 32 fragments to a block, 32768 gives exactly 1048576, the largest size accepted, and
  // 65536 gives 2097152. That last one is refused before fullBlockSize is assigned, so its
  // expected size is not compared.
  struct {
    int subblock;
    Errno err;
    int full;
  } cases[] = {{8192, E_OK, 262144}, {32768, E_OK, 1048576}, {65536, E_BLOCK_TOO_BIG, 0}};
  for (auto& c : cases) {
    StripeGroupDesc d;
    fillTestDesc(d);
    // The indirect block size moves with the fragment size, since it must be a multiple of it and
    // no smaller.
    d.subblockSize = d.indirectBlockSize = c.subblock;
    d.avgFileSize = -1;
    Parms p = parms1(d);
    EXPECT_EQ(p.err, c.err) << c.subblock;
    if (c.err == E_OK)
      EXPECT_EQ(d.fullBlockSize, c.full);
    else
      EXPECT_NE(p.messages.find("maxblocksize and minpagepool"), std::string::npos) << p.messages;
  }
}

// Each change breaks one check; the check listed first among those it
// breaks gives its message.
TEST_F(SGDescTest, GeometryChecksInTheirOrder)
{
  // Several cases depend on the order. Zeroing both sizes reports the inode, while a zero sector
  // size alone reaches the general message. A zero fragment passes the multiple check and the
  // average file size check before its own check refuses it. In the last two cases, (1024 - 44) /
  // 6 = 163 addresses are fewer than (8192 - 104) / 6 = 1348, and 250 % 100 leaves 50.
  struct Case {
    std::function<void(StripeGroupDesc&)> change;
    const char* message;
  } cases[] = {
      {[](StripeGroupDesc& d) { d.inodeSize = 0; d.sectorSize = 0; },
       "Inode size must be greater than zero.\n"},
      {[](StripeGroupDesc& d) { d.subblocksPerFullBlock = 16; },
       "SubblocksPerFullBlock was not 32.\n"},
      {[](StripeGroupDesc& d) { d.sectorSize = 0; }, "Bad file system descriptor.\n"},
      {[](StripeGroupDesc& d) { d.sectorSize = 4096; },
       "Inode size must be a multiple of logical sector size.\n"},
      {[](StripeGroupDesc& d) { d.inodeSize = 1000; },
       "Inode size must be a multiple of logical sector size.\n"},
      {[](StripeGroupDesc& d) { d.subblockSize = 8000; },
       "Minimum fragment size must be a multiple of logical sector size.\n"},
      {[](StripeGroupDesc& d) { d.avgFileSize = 4096; },
       "The average file size must be at least as large as the min fragment size\n"},
      {[](StripeGroupDesc& d) { d.subblockSize = 0; },
       "Minimum fragment size must be greater than zero.\n"},
      {[](StripeGroupDesc& d) { d.indirectBlockSize = 4096; },
       "Indirect block size must be at least as large as the minimum fragment size.\n"},
      {[](StripeGroupDesc& d) { d.indirectBlockSize = 12288; },
       "Indirect block size must be a multiple of the minimum fragment size.\n"},
      {[](StripeGroupDesc& d) { d.indirectBlockSize = 2 * 262144; },
       "Indirect block size must be less than full data block size.\n"},
      {[](StripeGroupDesc& d) { d.defaultMetadataReplicas = 2; },
       "Default metadata replicas must be less than or equal to default maximum number of "
       "metadata replicas.\n"},
      {[](StripeGroupDesc& d) { d.defaultDataReplicas = 3; },
       "Default data replicas must be less than or equal to default maximum number of data "
       "replicas.\n"},
      {[](StripeGroupDesc& d) { d.defaultMaxMetadataReplicas = 3; },
       "Default maximum metadata replicas must be less than or equal to 2.\n"},
      {[](StripeGroupDesc& d) { d.defaultMaxDataReplicas = 3; },
       "Default maximum data replicas must be less than or equal to 2.\n"},
      {[](StripeGroupDesc& d) { d.inodeSize = 8192; d.subblockSize = d.indirectBlockSize = 1024; },
       "Indirect blocks must be at least as big as inodes.\n"},
      {[](StripeGroupDesc& d) { d.imapLayout = {imCluster, 4, 250, 100}; },
       "Bad file system descriptor.\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh descriptor for each case keeps one change from carrying into the next.
    StripeGroupDesc d;
    fillTestDesc(d);
    c.change(d);
    Parms p = parms1(d);
    EXPECT_EQ(p.err, E_INVAL);
    EXPECT_NE(p.messages.find(c.message), std::string::npos) << p.messages;
  }
  // A negative average file size skips its check.
  StripeGroupDesc d;
  fillTestDesc(d);
  d.avgFileSize = -1;
  d.subblockSize = d.indirectBlockSize = 32768;
  EXPECT_EQ(parms1(d).err, E_OK);
}

// Calls the calculation directly, so only the layout, the segments per region and the inode count
// matter. In the first case the inode count is ignored: dividing it by the regions would give
// 250000. In the cluster case 1000 inodes fill 10 subsegments, 4 per region after rounding up,
// hence 400.
TEST_F(SGDescTest, ActiveInodesPerInodeMapSegment)
{
  struct {
    IMapLayout layout;
    int segmentsPerRegion;
    int nInodes;
    int active;
  } cases[] = {
      {{imScatter, 4, 250, 0}, 2, 1000000, 250},   // two segments: the segment's size
      {{imScatter, 3, 334, 0}, 1, 1000, 334},      // ceil(1000 / 3)
      {{imCluster, 3, 400, 100}, 1, 1000, 400},    // ceil(ceil(1000 / 100) / 3) x 100
      {{imScatter, 0, 0, 0}, 1, 1000, 0},          // no regions
  };
  for (auto& c : cases) {
    StripeGroupDesc d;
    d.imapLayout = c.layout;
    d.nSegmentsPerIRegion = c.segmentsPerRegion;
    d.nInodes = c.nInodes;
    d.calcActiveInodesPerISegment();
    EXPECT_EQ(d.activeInodesPerISegment, c.active) << c.layout.nRegions;
  }
}

TEST_F(SGDescTest, FailureGroupsAndDiskBitmaps)
{
  StripeGroupDesc d;
  // Disks a and c have group id -1 and so get a group each, while b and d share id 7. A
  // replacement disk counts as in use; the suspended e does not.
  fillTestDesc(d, {{"a", "file", -1, 1, 0, DiskInUse, 1},
                   {"b", "file", 7, 1, 1, DiskInUse, 1},
                   {"c", "file", -1, 0, 1, DiskInUse, 1},
                   {"d", "file", 7, 0, 1, DiskReplacement, 0},
                   {"e", "file", 9, 1, 1, DiskSuspended, 0}});
  // An unavailable disk stays in use and keeps its metadata bit, but no longer counts for logs.
  d.diskDataPP[2]->availability = DiskUnavailable;
  // The geometry must come first, because the full-block counts divide by sectorsPerFullBlock.
  ASSERT_EQ(parms1(d).err, E_OK);
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  EXPECT_EQ(d.nDisksInUse, 4);
  EXPECT_EQ(d.nDisksForLogs, 2);   // b and d: metadata and available
  EXPECT_EQ(d.nFailureGroups, 3);  // {a}, {b, d}, {c}
  EXPECT_EQ(d.nDataFailureGroups, 2);
  EXPECT_EQ(d.nMetadataFailureGroups, 2);
  EXPECT_EQ(d.nLogFailureGroups, 1);
  // Groups are numbered in the order their first disk appears, not by failure group id, and a disk
  // not in use gets -1.
  int fg[] = {0, 1, 2, 1, -1};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(d.diskDataPP[i]->fgIndex, fg[i]) << i;
  // Bits are indexes into the disk items, so b is 1 and d is 3.
  EXPECT_TRUE(d.failureGroupBitmapP[1]->testBit(1) && d.failureGroupBitmapP[1]->testBit(3));
  EXPECT_EQ(d.failureGroupBitmapP[1]->getNumberOfOnes(), 2);
  EXPECT_EQ(d.failureGroupBitmapP[3], nullptr);
  EXPECT_EQ(d.dataDisksBitmapP->getNumberOfOnes(), 2);       // a, b
  EXPECT_EQ(d.metadataDisksBitmapP->getNumberOfOnes(), 3);   // b, c, d
  EXPECT_FALSE(d.dataDisksBitmapP->testBit(4));

  // Fewer groups later free the bitmaps beyond them.
  d.diskDataPP[2]->status = DiskSuspended;
  // A second run on the same descriptor starts its counts again from zero. Without c only {a} and
  // {b, d} remain, so slot 2 is deleted and set to null.
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  EXPECT_EQ(d.nFailureGroups, 2);
  EXPECT_EQ(d.failureGroupBitmapP[2], nullptr);
}

TEST_F(SGDescTest, FullBlocksDiscountTheAlignment)
{
  // 1 KB fragments: 32 KB blocks of 64 sectors.
  StripeGroupDesc d;
  fillTestDesc(d, {{"a", "file", 1, 1, 0, DiskInUse, 1}, {"b", "file", 2, 1, 1, DiskInUse, 1}});
  d.readQuorum[0] = d.writeQuorum[0] = 2;
  d.subblockSize = 1024;
  d.indirectBlockSize = 1024;
  d.inodeSize = 512;
  ASSERT_EQ(parms1(d).err, E_OK);
  ASSERT_EQ(d.sectorsPerFullBlock, 64);
  // Sector counts are read only by the second step, so they can be set after the geometry is
  // computed.
  d.diskDataPP[0]->nSectors = 1000;
  d.diskDataPP[0]->alignSectors = 10;
  d.diskDataPP[1]->nSectors = 1000;
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  // Disk a holds data only and b holds both kinds, so b's 15 blocks count in both totals.
  EXPECT_EQ(d.nFullBlocks, 14 + 15);   // (1000 - 54) / 64 and 1000 / 64
  EXPECT_EQ(d.nMFullBlocks, 15);
}

TEST_F(SGDescTest, NoDiskItemsStillGiveBitmaps)
{
  // No geometry is computed here: without disk items nothing is divided, and the bitmaps are still
  // made with one bit.
  StripeGroupDesc d;
  ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
  EXPECT_NE(d.dataDisksBitmapP, nullptr);
  EXPECT_EQ(d.nFailureGroups, 0);
}

}  // namespace
