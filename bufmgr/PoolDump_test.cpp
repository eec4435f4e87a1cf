// The page pool's dump and the "test bufmgr" command, over the pool fixture.
#include <cstdio>
#include <string>

#include "bufmgr/PoolTestFixture.h"
#include "bufmgr/TestBufMgr.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpCaptureTestSupport.h"

// Each test builds a small pool, captures what a dump or a console command prints, and compares
// fragments of that text, so blanks and column widths matter as much as the numbers. Buffers are
// allocated first to put the queues in a known state and deleted at the end. The command tests
// also read the pool's own counters and steal history to see what the command changed.
TEST_F(PagePoolTest, DumpShowsQueuesWithTotalsAndTheDescriptorSections)
{
  makePool(2048);
  // The two 4096-byte buffers share size class 0 and the 8192-byte one falls in class 1, which
  // gives the separate totals "data (2)" and "inode (1)" below.
  Buffer* a = newBuffer(4096, btData, 3, nullptr, 0);
  Buffer* b = newBuffer(8192, btInode, 3, nullptr, 0);
  Buffer* c = newBuffer(4096, btData, 3, nullptr, 0);
  std::string out = dumpOutputOf([&] { pa->dump(1); });
  EXPECT_NE(out.find("Page Allocator Information:\n\n"), std::string::npos);
  EXPECT_NE(out.find("totalPages 512,"), std::string::npos);
  // Two cold size queues; the queue of size 0 holds two data buffers.
  EXPECT_NE(out.find("        Cold[00]   "), std::string::npos);
  EXPECT_NE(out.find("        Cold[01]   "), std::string::npos);
  // Nothing has been released yet, and an empty queue prints no title.
  EXPECT_EQ(out.find("Free[00]"), std::string::npos);
  EXPECT_NE(out.find("  Total:            data (2) \n"), std::string::npos);
  EXPECT_NE(out.find("  Total:           inode (1) \n"), std::string::npos);
  // Reads as 4 KB, memory assigned but not pinned, no I/O use and one hold.
  EXPECT_NE(out.find("    4 A     0   1   in use"), std::string::npos) << out;
  EXPECT_NE(out.find("in use"), std::string::npos);
  EXPECT_NE(out.find("    buffer allocs 3\n"), std::string::npos);
  EXPECT_NE(out.find("     sibling vindex bnum   KB  segOffset        buf    status\n"),
            std::string::npos);
  EXPECT_NE(out.find("  mapping      vaddr     KB vindex\n"), std::string::npos);
  EXPECT_NE(out.find("  Total: compUsed"), std::string::npos);
  // Deleting keeps the memory and moves the buffer to the free queue of its class, which the
  // second dump shows.
  delete a;
  delete b;
  delete c;
  out = dumpOutputOf([&] { pa->dump(0); });
  EXPECT_NE(out.find("        Free[00]   "), std::string::npos);
  EXPECT_NE(out.find("(free)"), std::string::npos);
}

TEST_F(PagePoolTest, DumpTotalsWrapAfterThreeTypes)
{
  makePool(2048);
  Buffer* bufs[4];
  const BufferType types[] = {btData, btInode, btMetadata, btTemp};
  for (int i = 0; i < 4; i++)
    bufs[i] = newBuffer(4096, types[i], 3, nullptr, 0);
  std::string out = dumpOutputOf([&] { pa->dump(1); });
  // Totals follow the numeric order of the types, not the order of allocation, so data and inode
  // come last. The fourth type starts a new line.
  EXPECT_NE(out.find("  Total:        metadata (1)            temp (1)            data (1) "
                     "\n                   inode (1) \n"),
            std::string::npos)
      << out;
  for (Buffer* b : bufs)
    delete b;
}

TEST_F(PagePoolTest, TestBufMgrVerbs)
{
  makePool(2048);
  struct Case { const char* line; const char* shows; };
  const Case cases[] = {
      {"testio 1 2", "test bufmgr testio <nSimulatedIOs> <nBuffers> <bufSize> <IOdelayMS>\n"},
      {"nosuch", "test bufmgr check\ntest bufmgr historyReset\n"},
      {"", "test bufmgr historyReset\n"},
      {"check", "check:\n"},
  };
  for (const Case& c : cases)
    EXPECT_NE(dumpOutputOf([&] { TestBufMgr(c.line); }).find(c.shows), std::string::npos) << c.line;
  // The simulated I/O leaves no buffer behind.
  std::string out = dumpOutputOf([] { TestBufMgr("testio 20 3 8192 0"); });
  EXPECT_EQ(out, "testio: nSimulatedIOs 20 nBuffers 3 bufSize 8192 IOdelayMS 0\n");
  // Three allocations for twenty simulated I/Os: the buffers are reused. Delays are still counted
  // when the requested time is 0 ms.
  EXPECT_EQ(pa->bufferAllocs, 3);
  EXPECT_TRUE(pa->noStealQueue.isEmpty());
  EXPECT_EQ(FakePlatform::delays, 3 + 20);
}

TEST_F(PagePoolTest, TestBufMgrCheckReportsABufferOffEveryQueue)
{
  makePool(2048);
  Buffer* b = newBuffer(4096, btData, 3, nullptr, 0);
  EXPECT_EQ(dumpOutputOf([] { TestBufMgr("check"); }), "check:\n");
  // Changes only the queue mark in the flags; the buffer stays linked on its cold queue. The mark
  // is put back before the delete so that it agrees with the links again.
  b->setOnQueue(Buffer::onNoQueue);
  std::string out = dumpOutputOf([] { TestBufMgr("check"); });
  EXPECT_NE(out.find("memLen 4096 dataLen 4096 desc 0x"), std::string::npos) << out;
  EXPECT_NE(out.find(" len 4096 segOffset "), std::string::npos) << out;
  b->setOnQueue(Buffer::onColdQueue);
  delete b;
}

TEST_F(PagePoolTest, HistoryResetEmptiesChainsAndKeepsKeys)
{
  makePool(2048);
  KeyHistory* h = pa->keyHistoryP;
  ASSERT_NE(h, nullptr);
  h->record(77, 5);
  dumpOutputOf([] { TestBufMgr("historyReset"); });
  // The key can no longer be found, yet its entry and the cursor keep their values: the reset
  // clears the chains, not the entries.
  EXPECT_EQ(h->find(77, 0, nullptr), 0);
  EXPECT_EQ(h->entries[0].key, 77u);
  EXPECT_EQ(h->cursor, 1);
  // Without a steal history nothing happens.
  delete pa->keyHistoryP;
  pa->keyHistoryP = nullptr;
  EXPECT_EQ(dumpOutputOf([] { TestBufMgr("historyReset"); }), "");
}
