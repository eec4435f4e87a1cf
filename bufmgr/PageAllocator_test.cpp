// Tests of the page pool's layout, buffers and memory descriptors.
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "bufmgr/PoolTestFixture.h"
#include "pagemgr/StorageSubpool.h"
#include "tasking/SharedSeg.h"

TEST(SizeClasses, RoundUpToClass)
{
  struct { int bytes, alloc, index; } cases[] = {
    {1, 4096, 0}, {4096, 4096, 0}, {5000, 8192, 1}, {65537, 131072, 5}, {1048576, 1048576, 8}};
  for (auto c : cases) {
    int b = c.bytes, i = -1;
    AllocSizeToIndex(&b, &i);
    EXPECT_EQ(b, c.alloc) << c.bytes;
    EXPECT_EQ(i, c.index) << c.bytes;
    EXPECT_EQ(IndexToAllocSize(i), c.alloc);
  }
  int big = 1048577, i;
  EXPECT_DEATH(AllocSizeToIndex(&big, &i), "i < 9");
}

TEST(BufferRecord, FieldOrderAndFlagBits)
{
  EXPECT_EQ(offsetof(Buffer, LRUQueue), 0u);
  EXPECT_LT(offsetof(Buffer, LRUSizeQueue), offsetof(Buffer, flags));
  EXPECT_LT(offsetof(Buffer, flags), offsetof(Buffer, reaccessKey));
  EXPECT_LT(offsetof(Buffer, reaccessKey), offsetof(Buffer, ioUseCount));
  EXPECT_LT(offsetof(Buffer, ioUseCount), offsetof(Buffer, memStateWaiters));
  EXPECT_LT(offsetof(Buffer, inUse), offsetof(Buffer, objP));
  EXPECT_LT(offsetof(Buffer, objP), offsetof(Buffer, iob));
  EXPECT_EQ(sizeof(void*), sizeof(Buffer::objP));
  Buffer b{};
  b.setType(btData);
  b.setOnQueue(Buffer::onDoneQueue);
  b.setMemArea(Buffer::memAreaShAlloc);
  b.setMemState(Buffer::memPinned);
  b.setStealIndex(9);
  b.setBeingStolen(true);
  b.setSizeIndex(8);
  EXPECT_EQ(b.flags, 6u | 6u << 5 | 1u << 8 | 3u << 10 | 9u << 13 | 1u << 17 | 8u << 18);
  b.flags |= 0x80000000u;   // reserved bits stay
  b.init(1);
  EXPECT_EQ(b.flags, 0x80000000u | 1u | 9u << 18);
  EXPECT_EQ(b.iob.dataLen, -1);
}

TEST_F(PagePoolTest, ConstructionLimitsAndPrimaries)
{
  makePool(20 * 1024);
  EXPECT_EQ(pa->totalPages, 5120);
  EXPECT_EQ(pa->maxPrefetchPages, 1024);
  EXPECT_EQ(pa->maxHotListPages, 512);
  EXPECT_EQ(FakePlatform::pagesTold, 2560);
  EXPECT_EQ(pa->currentMapBoundary, pa->lowerMapBoundary + (20u << 20));
  EXPECT_EQ(freeDescs(8), 20);
  // One mapping entry; primaries numbered 1, 19, ..., 235, then 1 again.
  EXPECT_EQ(mappings[1].size, 20u * 1024);
  EXPECT_EQ(mappings[1].address, pa->lowerMapBoundary);
  std::vector<int> nums;
  cxiMemoryDesc_t* d = pa->headDescP;
  do {
    nums.push_back(d->buddyNum);
    d = d->nextInRing();
  } while (d != pa->headDescP);
  ASSERT_EQ(nums.size(), 20u);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(nums[i], 1 + 18 * (i % 14)) << i;
}

TEST_F(PagePoolTest, PartialPrimaryStaysMappedButUncut)
{
  makePool(20 * 1024 + 512);
  EXPECT_EQ(freeDescs(8), 20);
  EXPECT_EQ(mappings[1].size, 20u * 1024 + 512);
  EXPECT_EQ(FakePlatform::lockedBytes, (20L << 20) + (512L << 10));
  EXPECT_EQ(pa->totalPages, 5120);
}

TEST_F(PagePoolTest, FourKFromWholePrimarySplitsAndJoinsBack)
{
  makePool(2048);
  pa->mutex.acquire();
  cxiMemoryDesc_t* d = pa->getInactiveDesc(0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->klength, 4);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(freeDescs(i), 1) << i;
  EXPECT_EQ(freeDescs(8), 1);
  pa->putInactiveDesc(d, 0);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(freeDescs(i), 0) << i;
  EXPECT_EQ(freeDescs(8), 2);
  // Two adjacent 512 KB halves of different primaries stay apart.
  cxiMemoryDesc_t* a = pa->getInactiveDesc(7, 0);
  cxiMemoryDesc_t* b = pa->getInactiveDesc(7, 0);
  cxiMemoryDesc_t* c = pa->getInactiveDesc(7, 0);
  cxiMemoryDesc_t* e = pa->getInactiveDesc(7, 0);
  EXPECT_EQ(freeDescs(8), 0);
  pa->putInactiveDesc(b, 0);
  pa->putInactiveDesc(c, 0);
  EXPECT_EQ(freeDescs(7), 2);
  pa->putInactiveDesc(a, 0);
  pa->putInactiveDesc(e, 0);
  EXPECT_EQ(freeDescs(8), 2);
  pa->mutex.release();
}

TEST_F(PagePoolTest, MappingEntriesRunOut)
{
  makePool(1024);
  // Entry 0 is the header's, 1 the pool's: six growths remain.
  pa->mutex.acquire();
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(pa->allocatePoolMemory(1024, PrimaryDescAllocBytes, 8), 1024);
  EXPECT_EQ(pa->allocatePoolMemory(1024, PrimaryDescAllocBytes, 8), 0);
  pa->mutex.release();
}

TEST_F(PagePoolTest, NewBufferEveryClassAndRelease)
{
  makePool(16 * 1024);
  for (int i = 0; i < NumSizeClasses; i++) {
    int bytes = IndexToAllocSize(i) - 100;
    Buffer* b = newBuffer(bytes, btData, 3, nullptr, 0);
    EXPECT_EQ(b->getMemoryLen(), IndexToAllocSize(i));
    EXPECT_EQ(b->getDataLen(), bytes);
    EXPECT_EQ(b->getOnQueue(), Buffer::onColdQueue);
    EXPECT_EQ(b->getSizeIndex(), i);
    EXPECT_EQ(pa->numDataBuffers, 1);
    pa->startIO(b);
    EXPECT_EQ(b->getMemState(), Buffer::memPinned);
    pa->endIO(b);
    delete b;
    // Memory kept, pinned, on the free queue; the next request takes it.
    // The record outlives its delete (a destroying delete that keeps it),
    // which g++ cannot know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
    EXPECT_EQ(b->getOnQueue(), Buffer::onFreeQueue);
    EXPECT_EQ(b->getMemState(), Buffer::memPinned);
#pragma GCC diagnostic pop
    EXPECT_EQ(pa->numDataBuffers, 0);
    Buffer* again = newBuffer(IndexToAllocSize(i), btMetadata, 4, nullptr, 0);
    EXPECT_EQ(again, b);
    delete again;
  }
}

TEST_F(PagePoolTest, NoStealBuffersUseTheirOwnPartition)
{
  makePool(4096);
  Buffer* b = newBuffer(5000, btTemp, 0, nullptr, 0);
  EXPECT_EQ(b->getOnQueue(), Buffer::onNoStealQueue);
  // A whole primary moved to the no-steal partition and was split there.
  EXPECT_EQ(freeDescs(8), 3);
  EXPECT_EQ(freeDescs(7, true), 1);
  EXPECT_EQ(freeDescs(1, true), 1);
  delete b;
  // Its release rejoins the primary, which goes back to the general one.
  EXPECT_EQ(freeDescs(8), 4);
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(freeDescs(i, true), 0);
}

// Pinning and unpinning buffer memory are calls to the kernel module,
// which may wait for a processor: none is made with the pool mutex held,
// and an unpin put off while it was held is made once it is let go.
TEST_F(PagePoolTest, PinsAndUnpinsAreMadeWithoutThePoolMutex)
{
  makePool(4096);
  Buffer* split = newBuffer(4096, btData, 3, nullptr, 0);
  Buffer* noSteal = newBuffer(5000, btTemp, 0, nullptr, 0);
  EXPECT_EQ(FakePlatform::livePins, 2);
  delete noSteal;   // its header is unassigned
  EXPECT_EQ(FakePlatform::livePins, 1);
  delete split;     // kept on the free queue, still pinned
  EXPECT_EQ(FakePlatform::livePins, 1);
  EXPECT_EQ(FakePlatform::callsUnderPoolMutex, 0);
}

TEST_F(PagePoolTest, BuffersOutsideThePool)
{
  makePool(1024);
  Buffer* b = newUMALLOCBuffer(3000, btData);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->getMemArea(), Buffer::memAreaShAlloc);
  EXPECT_EQ(b->getSizeIndex(), NoSizeIndex);
  EXPECT_EQ(b->getOnQueue(), Buffer::onNoQueue);
  EXPECT_EQ(pa->numDataBuffers, 1);
  b->getDataAddr()[2999] = 1;
  int inUse = pa->bufferSubpool.inUse;
  delete b;
  EXPECT_EQ(pa->bufferSubpool.inUse, inUse - 1);
  EXPECT_EQ(pa->numDataBuffers, 0);
}

// Data of the pseudo-indirect size comes from the segment's subpool once the
// daemon has set it up, and goes back there; other sizes, and any size
// before that, come from the storage pool.
TEST_F(PagePoolTest, PseudoIndirectBuffersComeFromTheSegmentsSubpool)
{
  makePool(1024);
  // Static storage, as the mutexes of the segment's records need.
  alignas(SharedSeg) static char segBytes[sizeof(SharedSeg)];
  auto* seg = reinterpret_cast<SharedSeg*>(segBytes);
  std::memset(static_cast<void*>(seg), 0, sizeof(SharedSeg));
  SharedSeg* before = SharedSegmentBase;
  SharedSegmentBase = seg;
  Buffer* early = newUMALLOCBuffer(452, btIndBlock);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->getMemArea(), Buffer::memAreaShAlloc);
  StorageSubpool& sub = seg->pseudoIndBlockSubpool;
  sub.spInit(452, "Pseudo indirect blocks", &spool, muFsBuffer);
  Buffer* pseudo = newUMALLOCBuffer(452, btIndBlock);
  Buffer* other = newUMALLOCBuffer(456, btIndBlock);
  ASSERT_NE(pseudo, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(pseudo->getMemArea(), Buffer::memAreaSubpool);
  EXPECT_EQ(other->getMemArea(), Buffer::memAreaShAlloc);
  EXPECT_EQ(sub.inUse, 1);
  pseudo->getDataAddr()[451] = 1;
  delete pseudo;
  delete other;
  delete early;
  EXPECT_EQ(sub.inUse, 0);
  SharedSegmentBase = before;
}

TEST_F(PagePoolTest, MisuseAsserts)
{
  makePool(2048);   // one primary goes to the no-steal partition
  Buffer* r = newBuffer(4096, btTemp, 2, nullptr, 0);
  EXPECT_DEATH(delete r, "0");
  Buffer* b = newBuffer(4096, btData, 3, nullptr, 0);
  EXPECT_DEATH(pa->endIO(b), "memPinned");
  b->inUse = 2;
  EXPECT_DEATH(delete b, "count == 0");
}

// A fixture whose SetUp never builds the pool (the test runs as a host's
// daemon, with the daemon's pool) may be made in heap memory that an
// earlier test filled; its pool must still end without a complaint.
TEST(PagePoolFixture, AnUnbuiltPoolInReusedMemoryEndsQuietly)
{
  struct Unbuilt : PagePoolTest {
    void TestBody() override {}
    const StoragePool& pool() const { return spool; }
  };
  void* p = ::operator new(sizeof(Unbuilt));
  std::memset(p, 0xFF, sizeof(Unbuilt));
  asm volatile("" : : "r"(p) : "memory");   // the old bytes are there for the constructor
  auto* f = new (p) Unbuilt;
  EXPECT_EQ(f->pool().mutex.mutexMagic, 0u);
  EXPECT_EQ(f->pool().reduceStorageMutex.mutexMagic, 0u);
  f->~Unbuilt();
  ::operator delete(p);
}
