// Pointer-array buddy allocator: area formatting, splits and merges across
// orders 2-11, exhaustion of the pool, one area for concurrent expanders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "tm/PointerArrayAlloc.h"

namespace {
// Runs local allocators on buffers of known alignment, so the blocks that formatting, splitting
// and merging must yield can be worked out in advance. Other tests let the allocator fetch areas
// from the pool itself and count those calls. The pool limit is shared by all tests, so each one
// that sets it to 0 puts it back to -1. The free-list helpers read the allocator without its mutex
// and are called only while no other thread uses it.
const int maxOrder = 11;
const uintptr_t areaBytes = 4 * PointerArrayAllocator::blockBytes(maxOrder);
const uintptr_t maxBlock = PointerArrayAllocator::blockBytes(maxOrder);

// An area buffer at a chosen distance past a multiple of the largest block.
struct AlignedArea {
  void* base;
  char* areaP;
  explicit AlignedArea(uintptr_t offset)
  {
    // One extra largest block leaves room for the offset, and keeps the size a multiple of the
    // alignment, as aligned_alloc asks.
    base = std::aligned_alloc(maxBlock, areaBytes + maxBlock);
    areaP = (char*)base + offset;
  }
  ~AlignedArea() { std::free(base); }
};

// Free lists agree with their counts, hold blocks of their order aligned
// to their size, and the lowest order's blocks never have a free buddy.
void checkFreeLists(PointerArrayAllocator& a)
{
  for (int o = 2; o <= a.paaMaxOrder; o++) {
    int n = 0;
    paaFreeBlock* prev = nullptr;
    for (paaFreeBlock* b = a.perOrder[o].freeBlockP; b != nullptr; b = b->nextP, n++) {
      EXPECT_EQ(b->paaOrder, (uintptr_t)o);
      // paaRemoveFree unlinks through prevP, so a wrong back link would damage a list only at a
      // later merge.
      EXPECT_EQ(b->prevP, prev);
      EXPECT_EQ((uintptr_t)b % PointerArrayAllocator::blockBytes(o), 0u);
      prev = b;
    }
    EXPECT_EQ(n, a.perOrder[o].nFree) << "order " << o;
  }
}

std::vector<int> freeCounts(PointerArrayAllocator& a)
{
  std::vector<int> v;
  for (int o = 2; o <= maxOrder; o++) v.push_back(a.perOrder[o].nFree);
  return v;
}
}

TEST(PointerArrayAlloc, FormatsAreasByAlignment)
{
  // With 8-byte pointers and offset 16, rounding to 32-byte blocks costs 32 bytes. The pieces at
  // 32, 64, 128 and so on up to 8192 would have their buddy at 0, before the area, so nine more
  // are wasted: 32 + 9 * 32 = 320.
  struct { uintptr_t offset; int nMax; int wasted; } cases[] = {
    {0, 4, 0},
    {sizeof(void*) * 2, 3, 320},   // 8 or 16 bytes past a multiple, in our pointer size
    {sizeof(void*) * 4, 3, 320},
  };
  for (auto& c : cases) {
    PointerArrayAllocator a;
    a.paaInit(maxOrder);
    AlignedArea area(c.offset);
    a.paaFormatArea(area.areaP, areaBytes);
    checkFreeLists(a);
    EXPECT_EQ(a.perOrder[maxOrder].nFree, c.nMax) << c.offset;
    EXPECT_EQ(a.wastedBytes, c.wasted) << c.offset;
    if (c.offset != 0) {
      // The blocks between one wasted piece and the next have orders from 2 up to a limit that
      // rises by one each time. Order 2 thus appears eight times and order 9 once.
      for (int k = 2; k <= 9; k++) EXPECT_EQ(a.perOrder[k].nFree, 10 - k) << k;
      EXPECT_EQ(a.perOrder[10].nFree, 0);
    }
  }
}

TEST(PointerArrayAlloc, SplitsDownAndMergesBack)
{
  PointerArrayAllocator a;
  a.paaInit(maxOrder);
  AlignedArea area(0);
  a.paaFormatArea(area.areaP, areaBytes);
  void** p = a.paaAlloc(2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], nullptr);
  // One order-11 block is halved nine times, and each halving leaves its upper half free.
  for (int o = 2; o <= 10; o++) EXPECT_EQ(a.perOrder[o].nFree, 1) << o;
  EXPECT_EQ(a.perOrder[maxOrder].nFree, 3);
  EXPECT_EQ(a.perOrder[2].nInUse, 1);
  checkFreeLists(a);
  p[0] = &p;   // an allocated block's first word holds a pointer or 0
  a.paaFree(p, 2);
  // The entries stand for orders 2 to 11; all nine halves have merged back into the fourth largest
  // block.
  EXPECT_EQ(freeCounts(a), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(a.perOrder[2].nAllocs, 1);
  EXPECT_EQ(a.perOrder[2].nDeallocs, 1);
}

// Random allocations of every order, then frees in random order: blocks
// never overlap, and everything merges back to what formatting made.
TEST(PointerArrayAlloc, RandomSplitAndMergeAcrossOrders)
{
  for (uintptr_t offset : {(uintptr_t)0, (uintptr_t)sizeof(void*) * 2}) {
    PointerArrayAllocator a;
    a.paaInit(maxOrder);
    AlignedArea area(offset);
    a.paaFormatArea(area.areaP, areaBytes);
    std::vector<int> formatted = freeCounts(a);
    std::mt19937 rng(7 + offset);
    std::vector<std::pair<uintptr_t, int>> held;
    // Without this a shortage would add a second area, and the final counts could not match those
    // after formatting.
    tmPoolSetLimit(0);   // only this area
    for (int i = 0; i < 3000; i++) {
      if (!held.empty() && rng() % 3 == 0) {
        size_t j = rng() % held.size();
        a.paaFree((void*)held[j].first, held[j].second);
        held.erase(held.begin() + j);
        continue;
      }
      int o = 2 + rng() % (maxOrder - 1);
      void** p = a.paaAlloc(o);
      if (p == nullptr) continue;
      EXPECT_EQ((uintptr_t)p % PointerArrayAllocator::blockBytes(o), 0u);
      // Stores a pointer in the first word, as a user of the array may, which a merge must not
      // take for an order.
      p[0] = (void*)p;
      held.push_back({(uintptr_t)p, o});
    }
    tmPoolSetLimit(-1);
    // Once sorted by address, only neighbours need checking for overlap.
    std::sort(held.begin(), held.end());
    for (size_t i = 1; i < held.size(); i++)
      ASSERT_LE(held[i - 1].first + PointerArrayAllocator::blockBytes(held[i - 1].second), held[i].first);
    checkFreeLists(a);
    std::shuffle(held.begin(), held.end(), rng);
    for (auto& h : held) a.paaFree((void*)h.first, h.second);
    checkFreeLists(a);
    EXPECT_EQ(freeCounts(a), formatted) << offset;
    for (int o = 2; o <= maxOrder; o++) EXPECT_EQ(a.perOrder[o].nInUse, 0);
  }
}

TEST(PointerArrayAlloc, ExhaustedPoolGivesNone)
{
  PointerArrayAllocator a;
  a.paaInit(maxOrder);
  tmPoolSetLimit(0);
  EXPECT_EQ(a.paaAlloc(2), nullptr);
  EXPECT_EQ(a.totalUnderlyingBytes, 0);
  // If the flag stayed set after a failure, the next allocation that needs an area would wait for
  // an expansion nobody is doing.
  EXPECT_EQ(a.expandInProgress, 0);
  tmPoolSetLimit(-1);
  long before = tmPoolAllocCount();
  void** p = a.paaAlloc(maxOrder);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(a.totalUnderlyingBytes, (int)areaBytes);
  EXPECT_EQ(tmPoolAllocCount(), before + 1);
  a.paaFree(p, maxOrder);
}

TEST(PointerArrayAlloc, ConcurrentExpandersShareOneArea)
{
  PointerArrayAllocator a;
  a.paaInit(maxOrder);
  long before = tmPoolAllocCount();
  std::vector<void**> got(8);
  std::vector<std::thread> ts;
  // Orders 2 to 9 add up to 8160 bytes with 8-byte pointers, less than one largest block, so a
  // single area serves all eight threads. Each thread writes only its own element of got.
  for (int i = 0; i < 8; i++) ts.emplace_back([&a, &got, i] { got[i] = a.paaAlloc(2 + i); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(tmPoolAllocCount(), before + 1);
  for (int i = 0; i < 8; i++) {
    ASSERT_NE(got[i], nullptr);
    a.paaFree(got[i], 2 + i);
  }
}

TEST(PointerArrayAlloc, DumpAndResetStats)
{
  PointerArrayAllocator a;
  a.paaInit(3);
  AlignedArea area(0);
  // The area is handed over directly, not fetched by paaMakeFreeBlock, so totalUnderlyingBytes
  // stays 0 in the dump.
  a.paaFormatArea(area.areaP, 4 * PointerArrayAllocator::blockBytes(3));
  a.paaFree(a.paaAlloc(2), 2);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  tmDprintfSetStream(f);
  a.paaDump();
  a.paaResetStats();
  a.paaDump();
  // The dump must stop using the stream before it is closed; closing it also completes buf for
  // reading.
  tmDprintfSetStream(nullptr);
  fclose(f);
  std::string out(buf);
  free(buf);
  EXPECT_NE(out.find("\n  Pointer array allocator:\n    maxOrder 3 expandInProgress 0 totalUnderlyingBytes 0 wastedBytes 0\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("nFree 0 nInUse 0 nAllocs 1 nDeallocs 1\n"), std::string::npos) << out;
  // Only order 2 can match after the reset, since the four order-3 blocks are free again.
  EXPECT_NE(out.find("nFree 0 nInUse 0 nAllocs 0 nDeallocs 0\n"), std::string::npos) << out;
}

TEST(PointerArrayAllocDeath, Misuse)
{
  PointerArrayAllocator a;
  EXPECT_DEATH(a.paaInit(2), "maxOrder > 2");
  EXPECT_DEATH(a.paaInit(16), "maxOrder <= 15");
  a.paaInit(maxOrder);
  AlignedArea area(0);
  a.paaFormatArea(area.areaP, areaBytes);
  void** p = a.paaAlloc(3);
  // An order-3 block must be aligned to 64 bytes with 8-byte pointers, and this address is 32 past
  // one.
  EXPECT_DEATH(a.paaFree((char*)p + PointerArrayAllocator::blockBytes(2), 3), "sizeof");
  EXPECT_DEATH(a.paaAlloc(12), "order <= paaMaxOrder");
  EXPECT_DEATH(a.paaAlloc(1), "order >= 2");
}
