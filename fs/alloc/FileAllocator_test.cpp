// The file allocator over a map of the test's own: replicas in failure
// groups with the three strictness levels, full disks, effort levels and
// region budgets, a configuration change under the allocator, reallocation
// and the dump.
#include <gtest/gtest.h>

#include "classes/basic/RandomInteger.h"

#include <vector>

#include "classes/basic/Bitmap.h"
#include "fs/alloc/AllocTestSupport.h"
#include "diskaddr/DiskAddr.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/alloc/StripeMethods.h"
#include "tasking/DumpCaptureTestSupport.h"

namespace {

// Disks of 16000 subblocks (1000 full blocks of 8 KiB subblocks).
constexpr int DISK_SECTORS = 16000 * 16;
constexpr int DISK_SUBBLOCKS = 16000;

struct AllocatorFs {
  AllocTestFs fs;
  CountingMap map;
  FileAllocator* faP = nullptr;
  AllocatorFs(std::vector<int> groups, std::vector<int> freeSpace, StripeMethod m = StripeRoundRobin)
      : fs(groups, std::vector<int>(groups.size(), DISK_SECTORS)), map(freeSpace)
  {
    fs.sg->sgDesc.stripeMethod = m;
    Errno e = E_OK;
    faP = newFileAllocator(&map, fs.sg.get(), m, 1, -1, &e);
    EXPECT_EQ(e, E_OK);
  }
  ~AllocatorFs() { delete faP; }
};

TEST(FileAllocator, ReplicasFollowTheFailureGroupsAtEachStrictness)
{
  struct Case {
    const char* what;
    std::vector<int> groups;
    std::vector<int> off;          // disks turned off in the map
    int strictness;
    Errno want;
    int replicasKept;
  };
  const Case cases[] = {
      {"one group, fewer replicas accepted", {1, 1}, {}, 0, E_FEW_FAILURE_GROUPS, 1},
      {"one group, unbalanced accepted", {1, 1}, {}, 1, E_FEW_FAILURE_GROUPS, 0},
      {"one group, complete", {1, 1}, {}, 2, E_FEW_FAILURE_GROUPS, 0},
      {"second group off, fewer accepted", {1, 2}, {1}, 0, E_NO_REPLICA_SPACE, 1},
      {"second group off, complete", {1, 2}, {1}, 2, E_NO_REPLICA_SPACE, 0},
      {"two groups", {1, 2}, {}, 2, E_OK, 2},
  };
  for (const Case& c : cases) {
    AllocatorFs a(c.groups, std::vector<int>(c.groups.size(), DISK_SUBBLOCKS));
    for (int d : c.off) {
      a.map.setAllocDisksBitmap((short)d, 0, 0);
      a.faP->reset(a.fs.sg.get(), 1, StripeRoundRobin);
    }
    fsDiskAddr da;
    long long lsn = 0;
    EXPECT_EQ(a.faP->alloc(2, 32, c.strictness, &da, &lsn), c.want) << c.what;
    EXPECT_EQ(da.nValidDiskAddrs, c.replicasKept) << c.what;
    EXPECT_EQ((int)a.map.freed.size(), c.want != E_OK && c.replicasKept == 0 ? 1 : 0) << c.what;
    if (c.replicasKept == 2) {
      EXPECT_NE(da.extract(0).getDiskNum(), da.extract(1).getDiskNum());
    }
  }
}

TEST(FileAllocator, ADiskRunningFullLeavesItsErrorAndReleasesTheFirstReplica)
{
  AllocatorFs a({1, 2}, {DISK_SUBBLOCKS, DISK_SUBBLOCKS});
  a.map.onAlloc = [&](int d) {
    if (d == 1)
      a.map.freeSpace[1] = 0;
  };
  fsDiskAddr da;
  long long lsn = 0;
  EXPECT_EQ(a.faP->alloc(2, 32, 2, &da, &lsn), E_NOSPC);
  EXPECT_EQ(da.nValidDiskAddrs, 0);
  ASSERT_EQ(a.map.freed.size(), 1u);
  EXPECT_EQ(a.map.freed[0].extract(0).getDiskNum(), 1);
  // The full disk is off until it has regained its effort's share.
  EXPECT_FALSE(a.map.allocBits->testBit(1));
}

TEST(FileAllocator, FullDisksThatTheManagersViewMakesAllocatableAgainGiveNoSpace)
{
  AllocatorFs a({1, 2}, {0, 0});
  // Each search's report brings the view back, which counts free space the
  // regions cannot give; the cap only ends a search that never would.
  a.map.onAlloc = [&](int) {
    if (a.map.disksTried.size() < 100)
      a.map.allocBits->setAllToOne();
  };
  fsDiskAddr da;
  long long lsn = 0;
  EXPECT_EQ(a.faP->alloc(1, 32, 2, &da, &lsn), E_NOSPC);
  // Nothing free puts both at the highest effort, where each is asked once.
  EXPECT_EQ(a.map.disksTried.size(), 2u);
}

TEST(FileAllocator, EffortsFollowFreeSpaceAndEveryBudgetSearchesARegion)
{
  // 30%, 10% and 2% free: efforts 0, 1 and 2.
  AllocatorFs a({1, 2, 3}, {DISK_SUBBLOCKS * 3 / 10, DISK_SUBBLOCKS / 10, DISK_SUBBLOCKS / 50});
  EXPECT_EQ(a.faP->diskEffortP[0], 0);
  EXPECT_EQ(a.faP->diskEffortP[1], 1);
  EXPECT_EQ(a.faP->diskEffortP[2], 2);
  EXPECT_EQ(a.faP->maxRegions[0], 6);   // 8 regions
  EXPECT_EQ(a.faP->maxRegions[1], 7);
  EXPECT_EQ(a.faP->maxRegions[2], 8);
  EXPECT_EQ(a.faP->minFreeRequired[0][0], DISK_SUBBLOCKS / 5);
  // Disk 1 regains 20% after an allocation: back to effort 0.
  a.map.onAlloc = [&](int d) {
    if (d == 1)
      a.map.freeSpace[1] = DISK_SUBBLOCKS / 4;
  };
  fsDiskAddr da;
  long long lsn = 0;
  for (int i = 0; i < 3 && a.faP->diskEffortP[1] != 0; i++)
    ASSERT_EQ(a.faP->alloc(1, 32, 1, &da, &lsn), E_OK);
  EXPECT_EQ(a.faP->diskEffortP[1], 0);

  // A map of one region still gets a region to search at every effort.
  AllocatorFs one({1}, {DISK_SUBBLOCKS});
  one.fs.sg->sgDesc.nAllocRegions = 1;
  ASSERT_EQ(one.faP->reset(one.fs.sg.get(), 1, StripeRoundRobin), E_OK);
  for (int b : one.faP->maxRegions)
    EXPECT_EQ(b, 1);
  ASSERT_EQ(one.faP->alloc(1, 32, 2, &da, &lsn), E_OK);
  EXPECT_EQ(one.map.budgets.back(), 1);
}

TEST(FileAllocator, AConfigurationChangeResetsOnceAndTheBlockIsPlaced)
{
  AllocatorFs a({1, 2}, {DISK_SUBBLOCKS, DISK_SUBBLOCKS});
  int resets = a.fs.sg->dataAllocReset;
  a.fs.sg->diskStatusChangeCount++;
  fsDiskAddr da;
  long long lsn = 0;
  EXPECT_EQ(a.faP->alloc(2, 8, 2, &da, &lsn), E_OK);
  EXPECT_EQ(da.nValidDiskAddrs, 2);
  EXPECT_EQ(da.getNSubblocks(), 8);
  EXPECT_EQ(a.fs.sg->dataAllocReset, resets + 1);
  EXPECT_FALSE(a.faP->isStale());
}

TEST(FileAllocator, ReallocationKeepsWhatMayStayOrAllocatesAnew)
{
  // Two disks that hold the block's two replicas are equally used: a
  // balanced file system moves nothing.
  AllocatorFs a({1, 2}, {DISK_SUBBLOCKS, DISK_SUBBLOCKS});
  fsDiskAddr old;
  long long lsn = 0;
  ASSERT_EQ(a.faP->alloc(2, 32, 2, &old, &lsn), E_OK);
  size_t tried = a.map.disksTried.size();
  fsDiskAddr moved;
  EXPECT_EQ(a.faP->realloc(old, 2, 2, 1, &moved, &lsn), E_OK);
  EXPECT_EQ(moved, old);
  EXPECT_EQ(a.map.disksTried.size(), tried);   // nothing allocated
  EXPECT_TRUE(a.map.freed.empty());
  EXPECT_EQ(a.map.bitmapResets, 1);
  // Another replica count: a new block, as alloc gives it.
  fsDiskAddr more;
  EXPECT_EQ(a.faP->realloc(old, 1, 2, 1, &more, &lsn), E_OK);
  EXPECT_EQ(more.nValidDiskAddrs, 1);
  EXPECT_EQ(a.map.disksTried.size(), tried + 1);
}

TEST(FileAllocator, AFailedResetLeavesTheAllocatorInvalidAndTheDumpShowsIt)
{
  AllocTestFs fs({1, 2});
  CountingMap map({DISK_SUBBLOCKS, DISK_SUBBLOCKS});
  FileAllocator fa(&map, fs.sg.get(), 0);
  Bitmap* meta = fs.sg->sgDesc.metadataDisksBitmapP;
  fs.sg->sgDesc.metadataDisksBitmapP = nullptr;
  EXPECT_EQ(fa.reset(fs.sg.get(), 0, StripeRoundRobin), E_NOMEM);
  EXPECT_TRUE(fa.isStale());
  fs.sg->sgDesc.metadataDisksBitmapP = meta;
  std::string out = dumpOutputOf([&] { fa.dump(); });
  EXPECT_NE(out.find("Dump of metadata FileAllocator"), std::string::npos) << out;
  EXPECT_NE(out.find("availDisksBitmapP is NULL"), std::string::npos) << out;
  EXPECT_NE(out.find("diskEffortP = NULL"), std::string::npos) << out;
  Errno e = E_OK;
  EXPECT_EQ(newFileAllocator(&map, fs.sg.get(), StripeMethod(9), 1, -1, &e), nullptr);
  EXPECT_EQ(e, E_NOMEM);
}

// Restriping: blocks leave a disk above its fair share for the disks below
// it, never for itself, and a balanced file system keeps every block.
TEST(FileAllocator, RestripeMovesBlocksOffTheFullDiskOnlyAndKeepsABalancedOne)
{
  struct Case {
    StripeMethod method;
    bool balanced;
  };
  // One-block files, each the end of its file (round robin keeps such
  // blocks in cycle order and the weighted map spreads them by its weights,
  // so only random placement keeps a balanced file system as it is).
  const Case cases[] = {{StripeRandom, false}, {StripeBalancedRandom, false}, {StripeRandom, true}};
  RandomInteger::classInit();
  for (const Case& c : cases) {
    AllocatorFs a({1, 2, 3}, {DISK_SUBBLOCKS, DISK_SUBBLOCKS, DISK_SUBBLOCKS}, c.method);
    for (int d = 0; d < 3; d++)
      a.map.freeSpace[d] = c.balanced || d != 0 ? DISK_SUBBLOCKS / 2 : DISK_SUBBLOCKS / 8;
    int moved = 0, kept = 0;
    for (int i = 0; i < 200; i++) {
      fsDiskAddr old, now;
      old.append(DiskAddr48(1, (uint32_t)(1000 + 32 * i)));
      old.setNSubblocks(32);
      long long lsn = 0;
      ASSERT_EQ(a.faP->realloc(old, 1, 2, 1, &now, &lsn), E_OK) << c.method;
      ASSERT_EQ(now.nValidDiskAddrs, 1);
      if (now == old) {
        kept++;
        continue;
      }
      moved++;
      EXPECT_NE(now.diskAddr[0].getDiskNum(), 1) << c.method;
    }
    if (c.balanced) {
      EXPECT_EQ(moved, 0) << c.method;
    } else {
      EXPECT_GT(moved, 0) << c.method;
      EXPECT_GT(kept, 0) << c.method;
    }
  }
}

}  // namespace
