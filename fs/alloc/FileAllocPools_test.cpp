// The stripe group's pools of file allocators: the metadata pool's limit
// and its waiters, the data free list's limit, the reset after 507 uses,
// allocators confined to one disk, and emptying the pools at close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "classes/basic/CondvarNames.h"
#include "fs/alloc/AllocTestSupport.h"
#include "fs/cache/FileSystem.h"
#include "fs/ll/LLTestFs.h"
#include "fs/alloc/StripeMethods.h"

namespace {

// Exercises the pools on a stripe group with two disks and a counting map, checking the counters
// after borrowing and returning. Every test builds its own PoolFs, whose small limits (8 metadata
// allocators, 2 free data allocators) are what the expected numbers rest on. What a test borrows
// has to be returned before PoolFs goes, because closing the pools asserts that none is in use.
constexpr int DISK_SECTORS = 16000 * 16;

struct PoolFs {
  AllocTestFs fs{{1, 2}, {DISK_SECTORS, DISK_SECTORS}};
  CountingMap map{{16000, 16000}};
  StripeGroup* sg = fs.sg.get();
  explicit PoolFs(StripeMethod m = StripeRoundRobin)
  {
    llTestFs.attach(sg)->blockAllocMapP = &map;
    sg->sgDesc.stripeMethod = m;
    sg->fileAllocPoolMutex.init(mtxFileAllocPoolMutex);
    sg->fileAllocPoolCond.init(&sg->fileAllocPoolMutex, cvFileAllocPoolCond);
    sg->metaAllocPoolMax = 8;
    sg->dataAllocFreeMax = 2;
  }
  // The pools are emptied first, while the map and the stripe group the allocators point to still
  // exist; members are destroyed only after this body.
  ~PoolFs()
  {
    sg->freeFileAllocPools();
    llTestFs.detach(sg);
  }
};

// Polls until done() holds or the limit has passed, so that a condition that never comes true
// fails the test instead of hanging it.
template <typename F>
bool within(std::chrono::seconds limit, F done)
{
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(FileAllocPools, TheNinthMetadataBorrowerWaitsAndTheWaitIsCountedOnce)
{
  PoolFs p;
  std::vector<FileAllocator*> held;
  Errno e;
  for (int i = 0; i < 8; i++) {
    held.push_back(p.sg->getMetaAllocator(0, &e));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_FALSE(held.back()->isDataAlloc());
  }
  std::atomic<FileAllocator*> ninth{nullptr};
  std::thread t([&] {
    Errno e9;
    ninth = p.sg->getMetaAllocator(0, &e9);
  });
  // The waiter raises the count under the pool mutex and gives that mutex up only by waiting, so
  // freeMetaAllocator below cannot slip in before it waits.
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return p.sg->metaAllocWaits == 1; }));
  EXPECT_EQ(ninth.load(), nullptr);
  p.sg->freeMetaAllocator(held.back());
  t.join();
  // The pool is at 8 and its list was empty, so the only allocator the waiter can get is the one
  // just returned.
  EXPECT_EQ(ninth.load(), held.back());
  held.back() = ninth;
  EXPECT_EQ(p.sg->metaAllocWaits, 1);
  EXPECT_EQ(p.sg->metaAllocPool, 8);
  EXPECT_EQ(p.sg->metaAllocMax, 8);
  for (FileAllocator* fa : held)
    p.sg->freeMetaAllocator(fa);
  EXPECT_EQ(p.sg->metaAllocInUse, 0);
}

TEST(FileAllocPools, DataAllocatorsBeyondTheFreeListLimitAreDestroyed)
{
  PoolFs p;
  Errno e;
  FileAllocator* fas[3];
  for (FileAllocator*& fa : fas) {
    fa = p.sg->getDataAllocator(0, &e);
    ASSERT_NE(fa, nullptr);
  }
  EXPECT_EQ(p.sg->dataAllocCreated, 3);
  // The first two returns fill the list (0 to 1 to 2); the third finds it at the limit of 2 and is
  // deleted.
  for (FileAllocator* fa : fas)
    p.sg->freeDataAllocator(fa);
  EXPECT_EQ(p.sg->dataAllocFree, 2);
  EXPECT_EQ(p.sg->dataAllocDeleted, 1);
  EXPECT_EQ(p.sg->dataAllocInUse, 0);
  // The next borrower takes one from the list.
  FileAllocator* again = p.sg->getDataAllocator(0, &e);
  EXPECT_EQ(p.sg->dataAllocCreated, 3);
  EXPECT_EQ(p.sg->dataAllocFree, 1);
  p.sg->freeDataAllocator(again);
  // An allocator confined to one disk is never pooled.
  FileAllocator* r = p.sg->getRestrictedAllocator(1, &e);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->isRestrictedAllocator());
  p.sg->freeDataAllocator(r);
  EXPECT_EQ(p.sg->dataAllocFree, 2);
}

TEST(FileAllocPools, The507thReuseResetsWithTheAllocatorsOwnMethod)
{
  PoolFs p(StripeBalancedRoundRobin);
  Errno e;
  FileAllocator* fa = p.sg->getDataAllocator(0, &e);
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(fa->stripeMethodP->getStripeMethod(), StripeRoundRobin);
  p.sg->freeDataAllocator(fa);
  int resets = p.sg->dataAllocReset;
  // The list holds one allocator, so each round borrows the same one: 506 rounds bring useCount to
  // 506, one short of a reset.
  for (int use = 1; use < 507; use++) {
    p.sg->freeDataAllocator(p.sg->getDataAllocator(0, &e));
    ASSERT_EQ(p.sg->dataAllocReset, resets) << use;
  }
  FileAllocator* same = p.sg->getDataAllocator(0, &e);
  EXPECT_EQ(same, fa);
  EXPECT_EQ(p.sg->dataAllocReset, resets + 1);
  EXPECT_EQ(same->useCount, 0);
  EXPECT_EQ(same->stripeMethodP->getStripeMethod(), StripeRoundRobin);
  p.sg->freeDataAllocator(same);
}

TEST(FileAllocPools, ClosingEmptiesBothListsAndTheCounters)
{
  PoolFs p;
  Errno e;
  FileAllocator* d = p.sg->getDataAllocator(0, &e);
  FileAllocator* m = p.sg->getMetaAllocator(0, &e);
  p.sg->freeDataAllocator(d);
  p.sg->freeMetaAllocator(m);
  p.sg->freeFileAllocPools();
  EXPECT_EQ(p.sg->dataAllocFreeP, nullptr);
  EXPECT_EQ(p.sg->metaAllocFreeP, nullptr);
  EXPECT_EQ(p.sg->dataAllocAcquired + p.sg->dataAllocCreated + p.sg->dataAllocFree, 0);
  EXPECT_EQ(p.sg->metaAllocAcquired + p.sg->metaAllocPool + p.sg->metaAllocMax, 0);
  EXPECT_EQ(p.sg->metaAllocPoolMax, 8);   // the limits stay
  // Without a mounted map no allocator can be had.
  llTestFs.detach(p.sg);
  // The closed pool has an empty list, so this call has to build an allocator and finds no map.
  EXPECT_EQ(p.sg->getDataAllocator(0, &e), nullptr);
  EXPECT_EQ(e, E_NODEV);
  EXPECT_EQ(p.sg->dataAllocInUse, 0);
}

}  // namespace
