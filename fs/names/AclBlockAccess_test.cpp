// The ACL data file's lock for an operation of the thread, over the file
// cache's environment: the file (inode 4) locked and read once however
// deeply stores and index builds nest their locks, and nothing left held
// when it cannot be read.
#include <gtest/gtest.h>

#include "fs/names/AclDataFile.h"
#include "diskaddr/DiskAddr.h"
#include "fs/names/FSOpTestSupport.h"

namespace {

constexpr int BlockSize = 512;

class AclBlockAccessTest : public FSOpTestEnv {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpOp()); }
  void TearDown() override { tearDownOp(); }
  OpenFile* cachedAclFile() { return findFile(INODENUM_ACLDATA_FILE); }
};

TEST_F(AclBlockAccessTest, NestedLocksOfAThreadTakeTheFileOnce)
{
  AclDataFile acl(sg());
  int64_t last = -2;
  int32_t d = -2;
  ASSERT_EQ(aclLockFile(&acl, LkObj::rf, &last, &d), E_OK);
  OpenFile* of = cachedAclFile();
  ASSERT_NE(of, nullptr);
  EXPECT_EQ(d, BlockSize);
  EXPECT_EQ(last, (1 << 20) / BlockSize - 1);   // read from the inode
  EXPECT_TRUE(of->inodeLk.holdsM(LkObj::rf));
  int opens = of->openInstCount;
  aclKeepFileOpen(&acl);
  EXPECT_EQ(of->openInstCount, opens + 1);
  int64_t last2 = -2;
  int32_t d2 = -2;
  ASSERT_EQ(aclLockFile(&acl, LkObj::rf, &last2, &d2), E_OK);
  EXPECT_EQ(last2, last);
  EXPECT_EQ(d2, d);
  aclUnlockFile(&acl);
  EXPECT_TRUE(of->inodeLk.holdsM(LkObj::rf));   // the outer lock still holds it
  aclUnlockFile(&acl);
  EXPECT_FALSE(of->inodeLk.holdsM(LkObj::rf));
  // A later lock, in the store's mode, takes the file again.
  ASSERT_EQ(aclLockFile(&acl, LkObj::wa, &last, &d), E_OK);
  EXPECT_TRUE(of->inodeLk.holdsM(LkObj::wa));
  aclUnlockFile(&acl);
  EXPECT_FALSE(of->inodeLk.holdsM(LkObj::wa));
  of->openInstCount = opens;
}

TEST_F(AclBlockAccessTest, AnUnreadableFileGivesItsErrorAndLeavesNothingLocked)
{
  writeInodeRecord(inodeFileP, INODENUM_ACLDATA_FILE, InodeHeader{});   // a free inode
  AclDataFile acl(sg());
  int64_t last = -2;
  int32_t d = -2;
  EXPECT_NE(aclLockFile(&acl, LkObj::rf, &last, &d), E_OK);
  EXPECT_EQ(last, -2);
  if (OpenFile* of = cachedAclFile()) {
    EXPECT_FALSE(of->inodeLk.holdsM(LkObj::rf));
  }
  // The failed lock left the thread no operation to nest in: it fails again.
  EXPECT_NE(aclLockFile(&acl, LkObj::rf, &last, &d), E_OK);
  aclUnlockFile(&acl);   // nothing to release
}

}  // namespace
