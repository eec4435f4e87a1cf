// The allocation manager's per-disk free space: the server view built from
// formatted segments, local deltas and the local view, the allocatable-disk
// bitmap with its minimum-free table, and the block counts.
#include <gtest/gtest.h>

#include "classes/basic/Bitmap.h"
#include "fs/alloc/AllocMapTestEnv.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/ll/LLAllocMap.h"

namespace {

class AllocMgrServerTest : public AllocMapTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpMap(1));
  }
  void TearDown() override { tearDownMap(); }
  bool allocatable(int d) { return sv().getAllocDisksBitmapP()->testBit(d) != 0; }
  AllocMgrServer& sv() { return *almsvP; }
};

TEST_F(AllocMgrServerTest, AClearedDiskComesBackOnlyAboveItsMinimum)
{
  sv().serverView[0].full = 900;
  EXPECT_EQ(sv().setAllocDisksBitmap(0, 0, 1000), 1);
  EXPECT_EQ(sv().setAllocDisksBitmap(0, 0, 1200), 0);   // the smaller minimum stays
  EXPECT_EQ(sv().allocDisksMinFreeP[0], 1000);
  sv().update_local_free_info_per_disk(0, 100, 0);       // exactly 1000
  EXPECT_FALSE(allocatable(0));
  EXPECT_EQ(sv().localActivity, 1);
  sv().update_local_free_info_per_disk(0, 32, -5);
  EXPECT_TRUE(allocatable(0));
  EXPECT_EQ(sv().allocDisksMinFreeP[0], AllocMgrServer::noMinFree);
  freeInfoPerDisk v;
  sv().get_free_info_local_view_for_disk(0, &v, 0);
  EXPECT_EQ(v.full, 1032);
  EXPECT_EQ(v.sub, -5);

  // A refresh brings back a disk above its minimum, keeps one below it off,
  // and sets again one cleared without a minimum.
  sv().setAllocDisksBitmap(0, 0, 500);
  sv().setAllocDisksBitmap(1, 0, 500);
  sv().getAllocDisksBitmapP()->setToZero(2, nullptr);
  freeInfoPerDisk view[3] = {{600, 0}, {400, 0}, {0, 0}};
  freeInfoPerDisk none[3] = {};
  sv().set_local_free_info_per_disk(none);
  int version = sv().serverInfoVersion;
  sv().set_server_free_info_per_disk(view);
  EXPECT_EQ(sv().serverInfoVersion, version + 1);
  EXPECT_TRUE(allocatable(0));
  EXPECT_FALSE(allocatable(1));
  EXPECT_TRUE(allocatable(2));
}

TEST_F(AllocMgrServerTest, TheServerViewSumsTheSegmentsOfDisksInItsStates)
{
  ASSERT_EQ(formatWholeDisks(), E_OK);
  sg()->sgDesc.diskDataPP[1]->status = DiskSuspended;
  for (int r = 0; r < nRegions; r++)
    ASSERT_EQ(sv().retrieve_free_info_per_disk(mapP->segment(r, 0), MemDisks::nDisks), E_OK);
  // Reserved: sectors 0-7, the descriptor area, inode 0 and the 12 past the end.
  int expected = nRegions * bitsPerRegion - 8 - descSectors - 1 - 12;
  for (int d = 0; d < MemDisks::nDisks; d++)
    EXPECT_EQ(sv().serverView[d].full + sv().serverView[d].sub, expected) << d;
  EXPECT_EQ(sv().retrieve_free_info_per_disk(mapP->segment(0, 0), 2), E_NO_ALLOC_DISKS);
  int counts[3] = {-1, -1, -1}, version = -1;
  EXPECT_EQ(sv().get_free_info_block_counts(counts, 2, &version), E_NO_ALLOC_DISKS);
  EXPECT_EQ(counts[0], -1);
  EXPECT_EQ(version, -1);
  EXPECT_EQ(sv().get_free_info_block_counts(counts, 3, &version), E_OK);
  EXPECT_EQ(counts[2], sv().serverView[2].full);
  EXPECT_EQ(version, sv().serverInfoVersion);
}

}  // namespace
