// Tests of the buffer queues and the steal engine: steal callbacks, joining
// of smaller buffers, reaccesses through the steal history, queue limits
// and the never-failing wait.
#include <atomic>
#include <thread>
#include <vector>

#include "bufmgr/PoolInvariants.h"
#include "bufmgr/PoolTestFixture.h"

namespace {

// The owner's side of the tests: refuses while told to, or on pass 0 when
// the block's key is in the steal history.
struct Owner {
  static inline std::atomic<bool> refuse{false};
  static inline int calls = 0;
  static inline int lastMode = -1;
  static inline std::vector<int> queuesSeen;
  static inline Buffer* deleteDuringSteal = nullptr;
  static inline int holdsSeen = -1;

  static Errno steal(Buffer* b, void*, int mode, int pass, unsigned short* seqOut)
  {
    calls++;
    holdsSeen = FakePlatform::holds;
    lastMode = mode;
    queuesSeen.push_back(b->getOnQueue());
    if (deleteDuringSteal == b) {
      delete b;
      return E_BUSY;
    }
    unsigned short seq = 0;
    if (pass == 0 && b->reaccessKey != 0 && PagePoolP->keyHistoryP->find(b->reaccessKey, 0, &seq)) {
      *seqOut = seq;
      return E_BUSY;
    }
    return refuse ? E_BUSY : E_OK;
  }
};

CacheObj* const someOwner = reinterpret_cast<CacheObj*>(0x1000);

class StealTest : public PagePoolTest {
 protected:
  void SetUp() override
  {
    PagePoolTest::SetUp();
    Owner::refuse = false;
    Owner::calls = 0;
    Owner::queuesSeen.clear();
    Owner::deleteDuringSteal = nullptr;
    Owner::holdsSeen = -1;
    FakePlatform::ownerBusyNow = false;
    for (int i = 3; i < NumStealIndices; i++)
      BufferStealingFunctionsArray[i] = Owner::steal;
  }
  Buffer* take(int bytes, uint32_t key = 0)
  {
    Buffer* b = newBuffer(bytes, btData, 3, someOwner, 7);
    b->reaccessKey = key;
    return b;
  }
};

}  // namespace

TEST_F(StealTest, StealsTheLeastRecentColdBuffer)
{
  makePool(1024);
  std::vector<Buffer*> bufs;
  for (int i = 0; i < 128; i++)
    bufs.push_back(take(8192));
  EXPECT_EQ(freeDescs(1), 0);
  Buffer* b = take(8192);
  // The first buffer's header was stolen and handed out again.
  EXPECT_EQ(b, bufs[0]);
  EXPECT_EQ(Owner::calls, 1);
  EXPECT_EQ(Owner::lastMode, 7);
  EXPECT_EQ(FakePlatform::holds, 0);
  EXPECT_EQ(pa->stolenCount[3], 1);
  EXPECT_EQ(pa->numDataBuffers, 128);
}

TEST_F(StealTest, JoinsSmallerBuffersIntoTheSizeWanted)
{
  makePool(1024);
  for (int i = 0; i < 256; i++)
    take(4096);
  Buffer* big = take(65536);
  EXPECT_EQ(big->getMemoryLen(), 65536);
  EXPECT_EQ(pa->stolenCount[3], 16);
  EXPECT_EQ(checkPoolInvariants(pa, 1024), "");
}

TEST_F(StealTest, LargerFreeMemoryIsSplitForASmallRequest)
{
  makePool(1024);
  delete take(1048576);
  Buffer* b = take(4096);
  EXPECT_EQ(b->getMemoryLen(), 4096);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(freeDescs(i), 1);
}

TEST_F(StealTest, RefusedReaccessMovesToHotAndPassOneSteals)
{
  makePool(1024);
  pa->maxHotListPages = 1024;   // room for the reaccessed buffer on hot
  // Two steals of the class: the second records the key with sequence 1.
  take(1048576, 11);
  take(1048576, 42);
  EXPECT_EQ(pa->reaccessSeq[8], 1);
  Buffer* again = take(1048576, 42);   // steals the 42 buffer, records seq 1
  EXPECT_EQ(pa->reaccessSeq[8], 2);
  again->reaccessKey = 42;
  Owner::queuesSeen.clear();
  Buffer* next = take(1048576);
  // Refused on pass 0 from the cold queue, stolen on pass 1 from hot.
  ASSERT_EQ(Owner::queuesSeen.size(), 2u);
  EXPECT_EQ(Owner::queuesSeen[0], Buffer::onColdQueue);
  EXPECT_EQ(Owner::queuesSeen[1], Buffer::onHotQueue);
  EXPECT_EQ(next, again);
  EXPECT_EQ(pa->curStats.reaccesses[8], 1);
  EXPECT_EQ(pa->curStats.totalDiff[8], 1);
  EXPECT_EQ(pa->stealRefusedCount[3], 1);
}

TEST_F(StealTest, FirstStealOfAClassNeverCountsAsReaccess)
{
  makePool(1024);
  take(1048576, 5);
  Buffer* b = take(1048576, 5);   // sequence 0 recorded for key 5
  b->reaccessKey = 5;
  take(1048576);
  EXPECT_EQ(pa->curStats.reaccesses[8], 0);
}

// The owner is held while its callback runs; an owner whose mutex is
// taken is passed over without its callback, and nothing is held after.
TEST_F(StealTest, TheOwnerIsHeldAcrossItsCallbackAndABusyOwnerIsPassedOver)
{
  makePool(1024);
  std::vector<Buffer*> bufs;
  for (int i = 0; i < 128; i++)
    bufs.push_back(take(8192));
  Buffer* b = take(8192);
  EXPECT_EQ(b, bufs[0]);
  EXPECT_EQ(Owner::holdsSeen, 1) << "held during the callback";
  EXPECT_EQ(FakePlatform::holds, 0);

  FakePlatform::ownerBusyNow = true;
  delete b;
  Buffer* c = take(8192);
  EXPECT_EQ(c, b) << "free memory needs no owner";
  int before = Owner::calls;
  FakePlatform::delays = 0;
  std::atomic<bool> got{false};
  std::thread t([&] {
    delete take(8192);
    got = true;
  });
  while (FakePlatform::delays.load() == 0)
    std::this_thread::yield();
  EXPECT_EQ(Owner::calls, before) << "no callback while every owner is busy";
  EXPECT_FALSE(got.load());
  FakePlatform::ownerBusyNow = false;
  t.join();
  EXPECT_GT(Owner::calls, before);
  EXPECT_EQ(FakePlatform::holds, 0);
}

TEST_F(StealTest, DeleteDuringStealLeavesTheBufferToTheStealer)
{
  makePool(1024);
  Buffer* b = take(1048576);
  Owner::deleteDuringSteal = b;
  Buffer* c = take(1048576);
  EXPECT_EQ(c, b);
  EXPECT_EQ(pa->stolenCount[3], 1);
}

TEST_F(StealTest, HotAndPrefetchLimitsDemoteToCold)
{
  makePool(1024);
  pa->maxHotListPages = 2;
  pa->maxPrefetchPages = 2;
  Buffer* h[3];
  for (int i = 0; i < 3; i++) {
    h[i] = take(4096, 100 + i);
    pa->mutex.acquire();
    pa->keyHistoryP->record(100 + i, 1);
    pa->mutex.release();
    pa->setQueue(h[i], Buffer::onHotQueue, 0);
  }
  // The least-recent hot buffer went to the most-recent end of cold and
  // lost its history entry.
  EXPECT_EQ(h[0]->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(pa->coldSizeQueue[0].next, &h[0]->LRUSizeQueue);
  EXPECT_EQ(pa->curHotListPages, 2);
  pa->mutex.acquire();
  EXPECT_EQ(pa->keyHistoryP->find(100, 0, nullptr), 0);
  EXPECT_EQ(pa->keyHistoryP->find(101, 0, nullptr), 1);
  pa->mutex.release();

  Buffer* p[3];
  for (int i = 0; i < 3; i++) {
    p[i] = take(4096);
    p[i]->setPrefetch(1);
  }
  EXPECT_EQ(p[0]->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(pa->coldSizeQueue[0].prev, &p[0]->LRUSizeQueue);
  EXPECT_EQ(pa->curPrefetchPages, 2);
  p[1]->setPrefetch(0);
  EXPECT_EQ(p[1]->getOnQueue(), Buffer::onColdQueue);
  p[2]->setDone(1);
  EXPECT_EQ(p[2]->getOnQueue(), Buffer::onDoneQueue);
  EXPECT_EQ(pa->curPrefetchPages, 0);
}

TEST_F(StealTest, RecentlyUsedMovesWithinColdOnly)
{
  makePool(1024);
  Buffer* a = take(4096);
  Buffer* b = take(4096);
  EXPECT_EQ(pa->coldSizeQueue[0].prev, &a->LRUSizeQueue);
  a->setRecentlyUsed(1);
  EXPECT_EQ(pa->coldSizeQueue[0].next, &a->LRUSizeQueue);
  a->setRecentlyUsed(0);
  EXPECT_EQ(pa->coldSizeQueue[0].prev, &a->LRUSizeQueue);
  b->setPrefetch(1);
  b->setRecentlyUsed(0);
  EXPECT_EQ(b->getOnQueue(), Buffer::onPrefetchQueue);
}

TEST_F(StealTest, WaitingCallerGetsMemoryOnceAnOwnerLetsGo)
{
  makePool(1024);
  Owner::refuse = true;
  take(1048576);
  FakePlatform::delays = 0;
  std::atomic<Buffer*> got{nullptr};
  std::thread waiter([&] { got = take(1048576); });
  while (FakePlatform::delays < 2)
    std::this_thread::yield();
  EXPECT_EQ(got.load(), nullptr);
  EXPECT_EQ(pa->waitsAfterAllQueuesExamined, 1);
  Owner::refuse = false;
  waiter.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_EQ(got.load()->getMemoryLen(), 1048576);
}

TEST_F(StealTest, StealIndexOneFallsBackToColdAfterARound)
{
  makePool(1024);
  Owner::refuse = true;
  Buffer* stealable = take(1048576);
  std::atomic<Buffer*> got{nullptr};
  std::thread t([&] { got = newBuffer(4096, btTemp, 1, nullptr, 0); });
  while (FakePlatform::delays < 1)
    std::this_thread::yield();
  Owner::refuse = false;
  t.join();
  EXPECT_EQ(got.load()->getOnQueue(), Buffer::onColdQueue);
  (void)stealable;
}

TEST_F(StealTest, WithoutATieADoneBufferGoesBeforeFreeMemory)
{
  makePool(2048);
  // Class 5 has shown reaccesses, so a 4 KB request does not tie with the
  // top of the steal order.
  pa->curStats.importance[5] = 1.0;
  pa->curStats.stealOrder[0] = 5;
  pa->curStats.stealOrder[5] = 0;
  Buffer* done = take(4096);
  done->setDone(1);
  int freeBefore = freeDescs(8);
  Buffer* b = take(4096);
  EXPECT_EQ(b, done);
  EXPECT_EQ(freeDescs(8), freeBefore);
  // At the start of an interval every class ties: free memory goes first.
  pa->curStats.importance[5] = 0.0;
  b->setDone(1);
  Buffer* c = take(4096);
  EXPECT_NE(c, b);
}

namespace {

// The owner side of the concurrent test: each slot is one cached block;
// its buffer is given up under the pool mutex unless the slot is busy.
struct Slot {
  Buffer* bufP = nullptr;
  bool busy = false;
};
Slot slots[8][64];

Errno slotSteal(Buffer* b, void* owner, int, int pass, unsigned short*)
{
  Slot* s = static_cast<Slot*>(static_cast<void*>(owner));
  PagePoolP->mutex.acquire();
  Errno rc = E_BUSY;
  if (!s->busy && s->bufP == b && (pass > 0 || (reinterpret_cast<uintptr_t>(b) >> 6) % 4 != 0)) {
    s->bufP = nullptr;   // the owner lets go of it
    rc = E_OK;
  }
  PagePoolP->mutex.release();
  return rc;
}

}  // namespace

TEST_F(StealTest, ConcurrentUseKeepsThePoolConsistent)
{
  const int poolKB = 2048;
  makePool(poolKB);
  pa->maxHotListPages = 64;
  pa->maxPrefetchPages = 64;
  for (int i = 3; i < NumStealIndices; i++)
    BufferStealingFunctionsArray[i] = slotSteal;
  const int sizes[] = {4096, 8192, 20000, 65536, 262144};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      unsigned seed = t * 7919 + 1;
      for (int r = 0; r < 3000; r++) {
        seed = seed * 1103515245 + 12345;
        Slot* s = &slots[t][(seed >> 8) % 64];
        int bytes = sizes[(seed >> 16) % 5];
        // Take the slot, replacing its buffer; noSteal buffers now and then.
        pa->mutex.acquire();
        s->busy = true;
        Buffer* old = s->bufP;
        s->bufP = nullptr;
        pa->mutex.release();
        if (old)
          delete old;
        int stealIndex = (seed >> 20) % 16 == 0 ? 0 : 3;
        Buffer* b = newBuffer(bytes, btData, stealIndex, reinterpret_cast<CacheObj*>(s), 0);
        switch ((seed >> 24) % 4) {
          case 0: b->setPrefetch(1); break;
          case 1: b->setDone(1); break;
          case 2: if (stealIndex) pa->setQueue(b, Buffer::onHotQueue, 0); break;
          default: b->setRecentlyUsed(1); break;
        }
        if (stealIndex == 0) {
          delete b;   // a noSteal buffer is only borrowed
          b = nullptr;
        }
        pa->mutex.acquire();
        s->bufP = b;
        s->busy = false;
        pa->mutex.release();
      }
    });
  for (auto& th : ts)
    th.join();
  EXPECT_EQ(checkPoolInvariants(pa, poolKB), "");
  EXPECT_GT(pa->stolenCount[3], 0);
  for (auto& row : slots)
    for (Slot& s : row)
      if (s.bufP) {
        delete s.bufP;
        s.bufP = nullptr;
      }
  EXPECT_EQ(checkPoolInvariants(pa, poolKB), "");
  EXPECT_EQ(pa->numDataBuffers, 0);
}
