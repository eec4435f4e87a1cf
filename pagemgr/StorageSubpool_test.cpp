// Tests of the storage subpools: chunks, limits, all-or-nothing multiple
// allocation and concurrent use.
#include <set>
#include <thread>
#include <vector>

#include "pagemgr/PoolTestFixture.h"
#include "pagemgr/StorageSubpool.h"

using SubpoolTest = PoolTest;

TEST_F(SubpoolTest, ChunksLimitsAndStatistics)
{
  StorageSubpool sp;
  sp.spInit(64, "TestObj", &pool, muTmTokenSubpool);
  // The chunk size divided by the object size gives the objects per chunk: 4096 / 64 = 64.
  EXPECT_EQ(sp.spChunkSize, 64);
  sp.spSetLimit(5);
  void* objs[6] = {};
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(sp.spAllocE(&objs[i]), E_OK);
  EXPECT_EQ(sp.spAllocE(&objs[5]), E_NOMEM);
  EXPECT_EQ(sp.nFailLimit, 1);
  EXPECT_EQ(sp.inUse, 5);
  // One chunk from the pool, objects in address order.
  EXPECT_EQ(sp.nTotal, 64);
  EXPECT_EQ(pool.bytesInUseBy[muTmTokenSubpool], 4096 + PoolBlockOverhead);
  for (int i = 1; i < 5; i++)
    EXPECT_EQ(static_cast<char*>(objs[i]), static_cast<char*>(objs[0]) + 64 * i);
  sp.spSetLimit(0);
  EXPECT_EQ(sp.limit, SubpoolNoLimit);
  EXPECT_EQ(sp.spAllocE(&objs[5]), E_OK);
  // Last in, first out.
  void* last = objs[2];
  EXPECT_EQ(sp.spFree(objs[2]), E_OK);
  void* again = nullptr;
  sp.spAllocE(&again);
  EXPECT_EQ(again, last);
  // spFree clears its own parameter, not the caller's variable, so objs[2] kept the old address
  // after the free. The entry now owns the object again, and spFreeM below can return all six.
  objs[2] = again;
  EXPECT_EQ(sp.spFreeM(6, objs), E_OK);
  for (void* o : objs)
    EXPECT_EQ(o, nullptr);
  EXPECT_EQ(sp.inUse, 0);
  // Five grants under the limit, one after it was lifted and one reuse make 7; the refused request
  // counts in nFailLimit alone.
  EXPECT_EQ(sp.nAllocs, 7);
  // One spFree and the six entries of spFreeM.
  EXPECT_EQ(sp.nFrees, 7);
  std::string out = capturedDump([&] { sp.spDump(); });
  EXPECT_NE(out.find("\nStorage subpool 'TestObj' at 0x"), std::string::npos);
  EXPECT_NE(out.find("  inUse 0 free 64 total 64 limit 2147483647\n"), std::string::npos);
  EXPECT_NE(out.find("  nAllocs 7 nFrees 7 nFailLimit 1 nFailMem 0\n"), std::string::npos);
}

TEST_F(SubpoolTest, MultipleAllocationFailingMidwayGivesBackWhatItTook)
{
  // The pool can hold exactly one chunk of two objects.
  alloc.virtAddrLimitP = alloc.nextVirtAddrP;
  int chunkNeed = 4096 + PoolBlockOverhead;
  int bigLen = pool.bigFreeBlock()->hdr.getLen();
  // The filler takes bigLen - chunkNeed bytes once its own overhead is added, which leaves
  // chunkNeed bytes for the subpool's chunk.
  ASSERT_NE(pool.shAlloc(bigLen - chunkNeed - PoolBlockOverhead, 3, muGeneral), nullptr);
  StorageSubpool sp;
  sp.spInit(2048, "Big", &pool, muGeneral);
  void* objs[3] = {};
  EXPECT_EQ(sp.spAllocM(3, objs), E_NOMEM);
  EXPECT_EQ(objs[0], nullptr);
  EXPECT_EQ(objs[1], nullptr);
  EXPECT_EQ(sp.inUse, 0);
  EXPECT_EQ(sp.nFailMem, 1);
  // The two objects taken before the second chunk failed are given back through the free count, so
  // a failed request still moves the statistics.
  EXPECT_EQ(sp.nFrees, 2);
  EXPECT_EQ(sp.expandInProgress, 0);
  // The two objects are still there for a smaller request.
  EXPECT_EQ(sp.spAllocM(2, objs), E_OK);
  EXPECT_NE(objs[0], objs[1]);
}

TEST_F(SubpoolTest, ConcurrentThreadsNeverShareAnObject)
{
  StorageSubpool sp;
  sp.spInit(40, "Shared", &pool, muGeneral);
  const int nThreads = 8, rounds = 2000, held = 5;
  std::vector<std::vector<void*>> seen(nThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; t++)
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; r++) {
        void* objs[held];
        ASSERT_EQ(sp.spAllocM(held, objs), E_OK);
        for (void* o : objs) {
          // Stamp the object; another holder would overwrite it.
          static_cast<int*>(o)[2] = t;
        }
        for (void* o : objs)
          ASSERT_EQ(static_cast<int*>(o)[2], t);
        // The last round keeps its objects, so at the join all threads hold theirs at the same
        // time. Without that, equal addresses in two threads could be plain reuse.
        if (r == rounds - 1)
          seen[t].assign(objs, objs + held);
        else
          sp.spFreeM(held, objs);
      }
    });
  for (auto& th : threads)
    th.join();
  std::set<void*> distinct;
  for (auto& v : seen)
    distinct.insert(v.begin(), v.end());
  // A set drops repeated addresses: 8 threads with 5 objects each must leave 40 entries, and one
  // shared object would leave 39.
  EXPECT_EQ((int)distinct.size(), nThreads * held);
  EXPECT_EQ(sp.inUse, nThreads * held);
  EXPECT_EQ(sp.nTotal % sp.spChunkSize, 0);
}
