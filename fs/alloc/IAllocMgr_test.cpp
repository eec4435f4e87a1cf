// The inode-segment client record over the inode map's test environment:
// its count read with the segment, kept while the token is owned, and
// each changed segment listed once for the next report.
#include <gtest/gtest.h>

#include "fs/cache/FileSystem.h"
#include "fs/alloc/InodeMapTestEnv.h"
#include "lockmgr/LkObj.h"

namespace {

class IAllocMgrTest : public InodeMapTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpIMap(imScatter));
    ASSERT_EQ(imP->formatIAlloc(firstFree, 0), E_OK);
    mountP->allocMgrP = almsvP.get();
  }
  void TearDown() override
  {
    mountP->allocMgrP = nullptr;
    tearDownIMap();
  }
};

TEST_F(IAllocMgrTest, ChangesAreCountedAndListedOnceForTheReport)
{
  InodeAllocSegment* seg = imP->segment(1, 0);
  IAllocMgr& c = seg->ialm;
  ASSERT_EQ(seg->accessIAlloc(LkObj::xw, 0, 1), E_OK);
  int n = -1;
  ASSERT_EQ(seg->getNumberOfFreeInodes(&n, 1), E_OK);
  EXPECT_EQ(c.free_inodes, n) << "read with the segment in the owning mode";
  EXPECT_EQ(c.owned, 1);
  c.updateClient(1);
  c.updateClient(1);
  c.updateClient(0);
  EXPECT_EQ(c.free_inodes, n - 1);
  EXPECT_EQ(almsvP->local_inode_activity, -1);
  seg->unlock(LkObj::xw);
  ASSERT_EQ(almsvP->modInodeSegsCount, 1) << "one entry however often it changed";
  EXPECT_EQ(almsvP->modInodeSegsP[0].s, 0);
  EXPECT_EQ(almsvP->modInodeSegsP[0].r, 1);
}

}  // namespace
