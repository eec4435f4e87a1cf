// The inode-segment client record: counts kept while the token is owned,
// each change listed once for the next report, and an unreadable segment
// left unknown.
#include <gtest/gtest.h>

#include "fs/AllocMgrServer.h"
#include "fs/IAllocMgr.h"
#include "lockmgr/LkObj.h"
#include "stripe/StripeGroup.h"

namespace {

// The segment as these tests give it.
struct FakeInodeSegment {
  int s, r;
  AllocMgrServer* sv;
  int mode;
  Errno readErr;
  int nFree;
};
FakeInodeSegment* fake(InodeAllocSegment* p) { return reinterpret_cast<FakeInodeSegment*>(p); }

}  // namespace

void inodeSegCoords(InodeAllocSegment* p, int* sP, int* rP)
{
  *sP = fake(p)->s;
  *rP = fake(p)->r;
}
AllocMgrServer** inodeSegAlmSlot(InodeAllocSegment* p) { return &fake(p)->sv; }
int inodeSegTokenMode(InodeAllocSegment* p) { return fake(p)->mode; }
Errno inodeSegFreeInodes(InodeAllocSegment* p, int* nP)
{
  *nP = fake(p)->nFree;
  return fake(p)->readErr;
}

namespace {

TEST(IAllocMgr, ChangesAreCountedAndListedOnceForTheReport)
{
  StripeGroup sg;
  sg.almServerMutex.init(mtxAlmServerMutex);
  AllocMgrServer sv(&sg);
  FakeInodeSegment seg{2, 3, &sv, LkObj::xw, E_OK, 40};
  IAllocMgr c;
  ASSERT_EQ(c.init(reinterpret_cast<InodeAllocSegment*>(&seg)), E_OK);
  EXPECT_EQ(c.free_inodes, -1);
  EXPECT_EQ(c.owned, 0);

  ASSERT_EQ(c.initIAllocClient(), E_OK);
  EXPECT_EQ(c.free_inodes, 40);
  EXPECT_EQ(c.owned, 1);
  c.updateClient(1);
  c.updateClient(1);
  c.updateClient(0);
  EXPECT_EQ(c.free_inodes, 39);
  EXPECT_EQ(sv.local_inode_activity, -1);
  ASSERT_EQ(sv.modInodeSegsCount, 1) << "one entry however often it changed";
  EXPECT_EQ(sv.modInodeSegsP[0].s, 2);
  EXPECT_EQ(sv.modInodeSegsP[0].r, 3);

  seg.readErr = E_VALIDATE;
  EXPECT_EQ(c.initIAllocClient(), E_VALIDATE);
  EXPECT_EQ(c.free_inodes, -1);
  EXPECT_EQ(c.owned, 0);
}

}  // namespace
