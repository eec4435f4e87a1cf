// The allocation map's weights by stripe method with their versions and
// fallbacks, a disk change while the free counts are asked for, and the
// almost-full boundaries of the file system and of a disk.  The allocation
// manager's free-space view is the test's own.
#include "fs/alloc/SGAllocMap.h"

#include <gtest/gtest.h>

#include <vector>

#include "fs/alloc/AllocMgrCalls.h"
#include "fs/alloc/AllocTestSupport.h"

namespace {

// Checks the weights and fullness answers of the allocation map against a free-space view that
// each test scripts. Tests fill the shared record, the functions below answer the map from it, and
// the fixture puts it back to its defaults before each test. Weights are requested through one
// helper that holds the descriptor mutex and pre-fills the result with -1, so entries the map
// leaves alone stand out.
struct FakeFreeView {
  Errno countsErr = E_NODEV;
  std::vector<int64_t> counts;
  int serverVersion = 0;
  int64_t totalFree = 0;
  std::vector<int64_t> diskFree;
  StripeGroup* changeDuringCounts = nullptr;
  bool mutexHeldDuringCounts = false;
} fake;

}  // namespace

// The allocation manager's answers, replacing the interim ones in this program.
int64_t almTotalFreeSubblocks(AllocMgrServer*, unsigned) { return fake.totalFree; }

int64_t almFreeLocalViewForDisk(AllocMgrServer*, int d)
{
  return d < int(fake.diskFree.size()) ? fake.diskFree[d] : 0;
}

int almServerInfoVersion(AllocMgrServer*) { return fake.serverVersion; }

Errno almFreeBlockCounts(AllocMgrServer*, int64_t* counts, int n, int* versionP)
{
  if (fake.changeDuringCounts != nullptr) {
    // The mutex can be taken only if nobody holds it, so a failed try means the map kept it while
    // counting. A successful try is undone at once, or the map could not take the mutex again.
    fake.mutexHeldDuringCounts = !fake.changeDuringCounts->sgMutex.tryAcquire();
    if (!fake.mutexHeldDuringCounts)
      fake.changeDuringCounts->sgMutex.release();
    fake.changeDuringCounts->diskStatusChangeCount++;
  }
  // Copies no more than the shorter of the two lists; the caller's remaining entries keep what
  // they held.
  for (int d = 0; d < n && d < int(fake.counts.size()); d++)
    counts[d] = fake.counts[d];
  *versionP = fake.serverVersion;
  // Counts and version are filled in even with an error, so a test can tell whether the map goes
  // by the error or by the numbers.
  return fake.countsErr;
}

namespace {

class SGAllocMapTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeFreeView(); }

  // Weights under the descriptor mutex, as the stripe methods ask for them.
  static Errno weights(AllocTestFs& fs, StripeMethod m, unsigned isData, std::vector<float>& w,
                       int* version)
  {
    w.assign(fs.sg->getNDisks(), -1.0f);
    fs.sg->sgMutex.acquire();
    Errno e = fs.map.getAllocWeights(m, isData, w.data(), version);
    fs.sg->sgMutex.release();
    return e;
  }
};

// 16 sectors to a subblock.
const std::vector<int> Capacities = {16000, 32000, 64000};

TEST_F(SGAllocMapTest, CapacityWeightsAndTheirVersion)
{
  AllocTestFs fs({1, 2, 3}, Capacities);
  std::vector<float> w;
  int version = 0;
  ASSERT_EQ(weights(fs, StripeBalancedRandomCapacity, 1, w, &version), E_OK);
  // The disks have 1000, 2000 and 4000 subblocks; relative to the smallest that is 1, 2 and 4.
  EXPECT_EQ(w, (std::vector<float>{1.0f, 2.0f, 4.0f}));
  EXPECT_EQ(version, fs.map.diskStamp());
  // Zero is what a caller without weights passes in, so a real version must differ from it.
  EXPECT_NE(version, 0);

  // The same version: the caller's weights stay as they are.
  ASSERT_EQ(weights(fs, StripeBalancedRandomCapacity, 1, w, &version), E_OK);
  EXPECT_EQ(w, (std::vector<float>(3, -1.0f)));
}

TEST_F(SGAllocMapTest, FreeSpaceWeightsAndTheirFallbacks)
{
  AllocTestFs fs({1, 2, 3}, Capacities);
  std::vector<float> w;
  int version = 0;
  fake.countsErr = E_OK;
  fake.counts = {300, 100, 0};
  fake.serverVersion = 41;
  ASSERT_EQ(weights(fs, StripeBalancedRandom, 1, w, &version), E_OK);
  // Relative to the smallest count above zero: 300 / 100 = 3, 100 / 100 = 1, and a disk with
  // nothing free weighs 0.
  EXPECT_EQ(w, (std::vector<float>{3.0f, 1.0f, 0.0f}));
  // Free-space weights carry the manager's version, not the map's disk stamp.
  EXPECT_EQ(version, 41);
  ASSERT_EQ(weights(fs, StripeBalancedRandom, 1, w, &version), E_OK);
  EXPECT_EQ(w, (std::vector<float>(3, -1.0f)));

  struct Case {
    const char* what;
    Errno err;
    std::vector<int64_t> counts;
  } fallbacks[] = {{"no wholly free block", E_OK, {0, 0, 0}}, {"counts failed", E_NODEV, {5, 5, 5}}};
  for (const Case& c : fallbacks) {
    fake.countsErr = c.err;
    fake.counts = c.counts;
    // Back to zero, or the version left by the previous case could match and the weights would
    // stay unwritten.
    version = 0;
    ASSERT_EQ(weights(fs, StripeBalancedRandom, 1, w, &version), E_OK) << c.what;
    // Capacity weights take over in both cases; the failed counts of 5, 5, 5 would have given
    // equal weights instead.
    EXPECT_EQ(w, (std::vector<float>{1.0f, 2.0f, 4.0f})) << c.what;
  }
}

TEST_F(SGAllocMapTest, DiskChangeWhileCountingMeansStartAgain)
{
  AllocTestFs fs({1, 2});
  std::vector<float> w;
  int version = 0;
  fake.countsErr = E_OK;
  fake.counts = {1, 1};
  fake.changeDuringCounts = fs.sg.get();
  EXPECT_EQ(weights(fs, StripeBalancedRandom, 1, w, &version), E_DISK_CONFIG_CHANGED);
  EXPECT_FALSE(fake.mutexHeldDuringCounts);
}

TEST_F(SGAllocMapTest, RoundRobinWeightsFollowTheKindsBitmap)
{
  AllocTestFs fs({1, 2, 3});
  fs.sg->sgDesc.diskDataPP[1]->holdsData = 0;
  fs.sg->sgDesc.diskDataPP[2]->holdsMetadata = 0;
  ASSERT_EQ(fs.sg->sgDesc.calcStripeGroupParms2(), E_OK);
  struct Case {
    StripeMethod m;
    unsigned isData;
    std::vector<float> w;
  } cases[] = {{StripeRoundRobin, 1, {1, 0, 1}},
               {StripeRandom, 0, {1, 1, 0}},
               {StripeBalancedRoundRobin, 1, {1, 0, 1}},
               {StripeBalancedRandomCapacity, 0, {1, 1, 0}}};
  for (const Case& c : cases) {
    std::vector<float> w;
    int version = 0;
    ASSERT_EQ(weights(fs, c.m, c.isData, w, &version), E_OK);
    EXPECT_EQ(w, c.w) << c.m << " data " << c.isData;
  }
}

TEST_F(SGAllocMapTest, FileSystemAlmostFullBelowFivePercent)
{
  AllocTestFs fs({1, 2});
  fs.sg->sgDesc.nFullBlocks = 100000;
  fs.sg->sgDesc.nMFullBlocks = 100000;
  int64_t spb = fs.sg->sgDesc.subblocksPerFullBlock;
  // Five percent of 100000 full blocks is 5000, so 5000 * spb free subblocks is just enough and
  // one subblock fewer is almost full.
  struct Case {
    int64_t freeSubblocks;
    unsigned full;
  } cases[] = {{4999 * spb, 1}, {5000 * spb - 1, 1}, {5000 * spb, 0}, {0, 1}};
  for (const Case& c : cases) {
    fake.totalFree = c.freeSubblocks;
    for (unsigned isData : {0u, 1u}) {
      EXPECT_EQ(fs.map.isFileSystemAlmostFull(0, isData), c.full) << c.freeSubblocks;
      // The first argument tells the map whether its caller already holds this mutex, so both ways
      // of calling are tried.
      fs.sg->sgMutex.acquire();
      EXPECT_EQ(fs.map.isFileSystemAlmostFull(1, isData), c.full) << c.freeSubblocks;
      fs.sg->sgMutex.release();
    }
  }
}

TEST_F(SGAllocMapTest, DiskQueries)
{
  AllocTestFs fs({1, 2}, {16000, 16000});   // 1000 subblocks each
  // Five percent of 1000 subblocks is 50: disk 0 with 49 is almost full, disk 1 with 50 is not.
  fake.diskFree = {49, 50};
  EXPECT_EQ(fs.map.getDiskSubblocks(0), 1000);
  EXPECT_EQ(fs.map.getDiskSubblocks(2), 0);
  EXPECT_EQ(fs.map.getDiskFreeSpace(1), 50);
  EXPECT_EQ(fs.map.isDiskAlmostFull(0), 1u);
  EXPECT_EQ(fs.map.isDiskAlmostFull(1), 0u);
  // Index 2 is past the last disk and counts as almost full, whereas a negative index fails an
  // assertion.
  EXPECT_EQ(fs.map.isDiskAlmostFull(2), 1u);
  EXPECT_DEATH(fs.map.isDiskAlmostFull(-1), "diskIndex >= 0");
}

}  // namespace
