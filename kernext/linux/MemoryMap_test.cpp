// The module's mapping control, statistics and flush refusals as the
// daemon and its console drive them, the cancel of page transfers, and
// the counting of transfers that many threads bring at once.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kernext/MemoryMap.h"

namespace {

// A node that the cache never saw: no OS inode, so the layer's flushes
// find nothing to drop.
std::unique_ptr<zeltNode_t> bareNode()
{
  // The new node is owned by the caller and registered nowhere; a test passes it on as a raw
  // pointer and must outlive the call.
  auto n = std::make_unique<zeltNode_t>();
  // Every byte is zeroed, so map counts and mmapBits start at 0 and a test sets just the fields it
  // is about. The cast to void* tells the compiler that overwriting a class object this way is
  // meant.
  std::memset(static_cast<void*>(n.get()), 0, sizeof *n);
  return n;
}

// off counts bytes, not words. The copy through memcpy avoids reading a uint32_t through a byte
// pointer that may not be aligned for it.
uint32_t wordAt(const uint8_t* rec, int off)
{
  uint32_t w;
  std::memcpy(&w, rec + off, sizeof w);
  return w;
}

class MemoryMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zeltNode_t::classInit(); }
  void SetUp() override
  {
    // A start while started is refused with E_BUSY, so the stop comes first and the start below
    // succeeds whatever ran before.
    kxMmapControl(1, 0, 0);
    ASSERT_EQ(kxMmapControl(0, 60, 0), 0);
  }
  void TearDown() override { kxMmapControl(1, 0, 0); }
};

TEST_F(MemoryMap, ControlStartsOnceAndRefusesBadTuning)
{
  EXPECT_EQ(mmIsRunning(), 1);
  // The cases run in order on one running instance. The four accepted tunings 2, 7, 9 and 11 all
  // differ, so a value stored in the wrong place shows up in the record read below.
  struct Case {
    long sub, value;
    int result;
  } cases[] = {
      {0, 60, E_BUSY},   // a start while started
      {3, 1, E_INVAL}, {3, 2, 0}, {4, 0, E_INVAL}, {4, 7, 0},
      {5, 0, E_INVAL}, {5, 9, 0}, {6, -1, E_INVAL}, {6, 11, 0},
      {7, 0, 0}, {8, 5, 0},   // an unknown subcommand changes nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(kxMmapControl(c.sub, c.value, 0), c.result) << c.sub << " " << c.value;
  uint8_t rec[MMAP_STATS_BYTES];
  ASSERT_EQ(kxMmapInfo(0, 0, sizeof rec, long(rec)), 0);
  // The words at 148, 152, 156 and 160 give back what subcommands 3, 4, 5 and 6 set, in that
  // order.
  EXPECT_EQ(wordAt(rec, 148), 2u);
  EXPECT_EQ(wordAt(rec, 152), 7u);
  EXPECT_EQ(wordAt(rec, 156), 9u);
  EXPECT_EQ(wordAt(rec, 160), 11u);
  ASSERT_EQ(kxMmapControl(1, 0, 0), 0);
  EXPECT_EQ(mmIsRunning(), 0) << "stopped: mapping is refused";
  EXPECT_EQ(kxMmapControl(0, 60, 0), 0) << "a start after a stop";
}

TEST_F(MemoryMap, InfoRecordsTheirSizesAndANode)
{
  // One byte more than the record, so that even the oversized request names memory that the buffer
  // really has.
  uint8_t rec[MMAP_STATS_BYTES + 1];
  for (long size : {MMAP_STATS_BYTES - 1, MMAP_STATS_BYTES + 1})
    EXPECT_EQ(kxMmapInfo(0, 0, size, long(rec)), E_INVAL) << size;
  // A mapper is added so that the word at 112 is compared with a count this test has moved;
  // mmDecMappers below takes it off again.
  mmIncMappers();
  ASSERT_EQ(kxMmapInfo(0, 0, MMAP_STATS_BYTES, long(rec)), 0);
  EXPECT_EQ(wordAt(rec, 112), uint32_t(mmMappedFileCount()));
  mmDecMappers();

  auto n = bareNode();
  // The two counts differ so that their order in the record is visible: the writers' 1 is at byte
  // 4, the readers' 3 at byte 8.
  n->readMapCount = 3;
  n->writeMapCount = 1;
  n->mmapBits = MMLOCK_FLUSH;
  uint8_t nodeRec[MMAP_NODE_BYTES];
  EXPECT_EQ(kxMmapInfo(1, 0, MMAP_NODE_BYTES, long(nodeRec)), E_INVAL) << "no node";
  EXPECT_EQ(kxMmapInfo(1, long(n.get()), MMAP_NODE_BYTES + 1, long(nodeRec)), E_INVAL);
  ASSERT_EQ(kxMmapInfo(1, long(n.get()), MMAP_NODE_BYTES, long(nodeRec)), 0);
  EXPECT_EQ(wordAt(nodeRec, 0), 0u);
  EXPECT_EQ(wordAt(nodeRec, 4), 1u);
  EXPECT_EQ(wordAt(nodeRec, 8), 3u);
  EXPECT_EQ(nodeRec[12], MMLOCK_FLUSH);
  EXPECT_EQ(kxMmapInfo(2, 0, MMAP_NODE_BYTES, long(nodeRec)), E_INVAL);
}

TEST_F(MemoryMap, AFlushUnlessPagingYieldsToAPageInAndLeavesTheLockAsFound)
{
  auto n = bareNode();
  const ByteRange all{0, ByteRange::infinity};
  // MMLOCK_CHANGE is the mark of a page-in under way, and this one flush option answers it with
  // E_WOULDBLOCK instead of waiting.
  n->mmapBits = MMLOCK_CHANGE;
  EXPECT_EQ(mmFlushseg(n.get(), nullptr, all, MMFLUSH_UNLESS_PAGING), E_WOULDBLOCK);
  n->mmapBits = 0;
  // With no bit set each option succeeds, and so does 9, which is none of the named ones.
  for (MmflushOption o : {MMFLUSH_WRITE_BACK, MMFLUSH_CANCEL, MMFLUSH_ALL, MMFLUSH_BYTE_RANGE,
                          MMFLUSH_UNLESS_PAGING, 9})
    EXPECT_EQ(mmFlushseg(n.get(), nullptr, all, o), E_OK) << o;
  EXPECT_EQ(n->mmapBits, 0) << "the flush bit is given back";
  // The node gets the same bit that led to E_WOULDBLOCK above; now the answer is E_OK, so the
  // stopped state decides before the node's bits do.
  kxMmapControl(1, 0, 0);
  n->mmapBits = MMLOCK_CHANGE;
  EXPECT_EQ(mmFlushseg(n.get(), nullptr, all, MMFLUSH_UNLESS_PAGING), E_OK)
      << "nothing is flushed while mapping is stopped";
}

TEST_F(MemoryMap, CancelledTransfersCompleteWithError6)
{
  cxibuf_t a{}, b{};
  // The cancel must follow b_next: only a is handed over, yet b has to complete too, although it
  // has no B_READ.
  a.b_next = &b;
  a.b_flags = B_READ;
  uint8_t rec[MMAP_STATS_BYTES];
  ASSERT_EQ(kxMmapInfo(0, 0, sizeof rec, long(rec)), 0);
  // The count is taken before and after and compared as a difference, so cancels from earlier
  // tests do not disturb the result.
  uint64_t before;
  std::memcpy(&before, rec + offsetof(MmapCounts, cancelled), sizeof before);
  cancelBufs(&a);
  for (cxibuf_t* x : {&a, &b}) {
    EXPECT_EQ(x->b_flags & (B_ERROR | B_DONE), B_ERROR | B_DONE);
    EXPECT_EQ(x->b_error, 6);
  }
  ASSERT_EQ(kxMmapInfo(0, 0, sizeof rec, long(rec)), 0);
  uint64_t after;
  std::memcpy(&after, rec + offsetof(MmapCounts, cancelled), sizeof after);
  EXPECT_EQ(after, before + 2);
}

// The host's request threads bring their transfers at once; every one is
// counted.
TEST_F(MemoryMap, TransfersOfManyThreadsAtOnceAreAllCounted)
{
  // Subcommand 7 sets the statistics back to zero; without it the exact totals below would include
  // transfers of earlier tests.
  ASSERT_EQ(kxMmapControl(7, 0, 0), 0);
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; i++) {
        cxibuf_t b{};   // nothing to move: completed at once
        b.b_flags = B_READ;
        zeltQueueBufs(&b);
      }
    });
  for (std::thread& t : threads)
    t.join();
  uint8_t rec[MMAP_STATS_BYTES];
  ASSERT_EQ(kxMmapInfo(0, 0, sizeof rec, long(rec)), 0);
  // Each call brings one request with one buffer for reading, so all three counters must reach 8 *
  // 20000 = 160000. An update lost between two threads would leave one of them lower.
  for (size_t off : {offsetof(MmapCounts, requests), offsetof(MmapCounts, buffers),
                     offsetof(MmapCounts, reads)}) {
    uint64_t n;
    std::memcpy(&n, rec + off, sizeof n);
    EXPECT_EQ(n, uint64_t(kThreads) * kEach) << "offset " << off;
  }
}

}  // namespace
