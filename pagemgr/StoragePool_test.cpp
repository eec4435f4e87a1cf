// Tests of the storage pools: placement of short- and long-lived blocks,
// boundary-tag merging, growth by regions, failures, fault injection and
// the diagnostics of the allocated lists.
#include <cstring>
#include <thread>
#include <vector>

#include "pagemgr/PoolTestFixture.h"
#include "tasking/TriggerPoint.h"

TEST_F(PoolTest, FreshPoolTakesDoubledFirstPiece)
{
  // 131072 plus the region's overhead rounds up to two 128 KB steps.
  EXPECT_EQ(alloc.totalBytesAssigned, 262144);
  EXPECT_EQ(pool.bytesCommitted, 262144);
  // The start value is one RegionOverhead plus one more per region; later tests count on 2 *
  // RegionOverhead for a pool with a single region.
  EXPECT_EQ(pool.bytesInUse, 2 * RegionOverhead);
  EXPECT_EQ(pool.firstRegionP->linkP, pool.lastRegionP);
  EXPECT_EQ(pool.lastRegionP->linkP, nullptr);
  int freeLen = pool.bigFreeBlock()->hdr.getLen();
  EXPECT_EQ(pool.firstRegionP->regionLen, freeLen + RegionOverhead);
  // The free block may come out up to 8 bytes shorter than the assigned memory less the overhead.
  EXPECT_GE(freeLen, 262144 - RegionOverhead - 8);
  // totalFreeBytes covers the free list only. The big free block is accounted for separately, so a
  // fresh pool shows 0 here.
  EXPECT_EQ(pool.totalFreeBytes, 0);
}

TEST_F(PoolTest, ZeroByteBlockIsOverheadOnly)
{
  int before = pool.bytesInUse;
  void* p = pool.shAlloc(0, 0, muGeneral);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((uintptr_t)p % 8, 0u);
  EXPECT_EQ(blockLenOf(p), PoolBlockOverhead);
  // With no payload the trailer starts right at the returned address, so a caller may not write
  // even one byte there.
  EXPECT_EQ(*static_cast<uint32_t*>(p), MemTrailerMagic);
  EXPECT_EQ(pool.bytesInUse, before + PoolBlockOverhead);
  EXPECT_EQ(pool.bytesInUseBy[muGeneral], PoolBlockOverhead);
  pool.shFree(p, muGeneral);
  EXPECT_EQ(pool.bytesInUse, before);
  EXPECT_EQ(pool.bytesInUseBy[muGeneral], 0);
  EXPECT_EQ(pool.nFrees, 1);
}

TEST_F(PoolTest, ShortLivedFromLowEndLongLivedFromHighEnd)
{
  void* s = pool.shAlloc(100, 0, muGeneral, nullptr, "short");
  void* l = pool.shAlloc(100, 3, muFsOpenFile, nullptr, "long");
  char* sBlock = static_cast<char*>(s) - PoolBlockHeaderLen;
  char* lBlock = static_cast<char*>(l) - PoolBlockHeaderLen;
  // The two blocks sit at opposite ends of the region, with the big free block shrinking between
  // them from both sides.
  EXPECT_EQ(sBlock, regionFreeStart());
  EXPECT_EQ(lBlock + blockLenOf(l), regionEnd());
  EXPECT_EQ(pool.nBigSplitLow, 1);
  EXPECT_EQ(pool.nBigSplitHigh, 1);
  // New memory: the requested bytes filled, the trailer after the rounding.
  for (int i = 0; i < 100; i++)
    ASSERT_EQ((unsigned char)static_cast<char*>(s)[i], MemAllocFill);
  // 100 requested bytes round up to 104, which is where the trailer lies; usage is also charged
  // with 104 plus the overhead.
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(static_cast<char*>(s) + 104), MemTrailerMagic);
  EXPECT_EQ(pool.bytesInUseBy[muFsOpenFile], 104 + PoolBlockOverhead);
}

TEST_F(PoolTest, RemainderTooSmallTakesWholeBlock)
{
  int bigLen = pool.bigFreeBlock()->hdr.getLen();
  int before = pool.bytesInUse;
  // need = bigLen - 8 leaves less than a smallest free block.
  void* p = pool.shAlloc(bigLen - 8 - PoolBlockOverhead, 0, muGeneral);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(blockLenOf(p), bigLen);
  // The 8 spare bytes belong to the block and are charged with it, so the later free subtracts the
  // same length and the count returns to its old value.
  EXPECT_EQ(pool.bytesInUse, before + bigLen);
  EXPECT_TRUE(pool.isBigFreeBlockEmpty());
  // A block taken whole counts as an exact match even though it is slightly larger than needed.
  EXPECT_EQ(pool.nExactMatches, 1);
  pool.shFree(p, muGeneral);
  EXPECT_EQ(pool.bytesInUse, before);
}

TEST_F(PoolTest, FreedNeighboursMergeButNotWithBigFreeBlock)
{
  void* b[4];
  for (auto& p : b)
    p = pool.shAlloc(200, 0, muGeneral);
  int len = blockLenOf(b[0]);
  int bigLen = pool.bigFreeBlock()->hdr.getLen();
  pool.shFree(b[0], muGeneral);
  pool.shFree(b[2], muGeneral);
  // b[1] and b[3] are still allocated, so the two freed blocks have no free neighbour and stay
  // separate entries.
  EXPECT_EQ(freeListLength(), 2);
  pool.shFree(b[1], muGeneral);   // between two free blocks
  EXPECT_EQ(freeListLength(), 1);
  // One free can merge on both sides: b[1] joins b[0] before it and b[2] after it, leaving a
  // single entry of 3 * len.
  EXPECT_EQ(pool.nMergePrior, 1);
  EXPECT_EQ(pool.nMergeNext, 1);
  EXPECT_EQ(pool.freeListHead.blk.nextFreeP->hdr.getLen(), 3 * len);
  pool.shFree(b[3], muGeneral);   // just below the big free block
  EXPECT_EQ(pool.nMergePrior, 2);
  // The block above b[3] is the big free block. It is not taken as a free neighbour, so this count
  // stays at 1 and the 4 * len bytes remain in the free list.
  EXPECT_EQ(pool.nMergeNext, 1);
  EXPECT_EQ(pool.bigFreeBlock()->hdr.getLen(), bigLen);
  EXPECT_EQ(pool.totalFreeBytes, 4 * len);
  EXPECT_EQ(pool.largestFreeBlockHint, 4 * len);
}

TEST_F(PoolTest, ShortLivedReuseFreeListLongLivedKeepsToBigBlock)
{
  void* a = pool.shAlloc(1000, 0, muGeneral);
  void* guard = pool.shAlloc(8, 0, muGeneral);
  pool.shFree(a, muGeneral);
  // Under 64 KB free in the list: a long-lived request ignores it.
  void* l = pool.shAlloc(100, 2, muGeneral);
  EXPECT_NE(l, a);
  EXPECT_EQ(pool.nBigSplitHigh, 1);
  // A short-lived one splits the freed block low: same place.
  void* s = pool.shAlloc(100, 1, muGeneral);
  EXPECT_EQ(s, a);
  EXPECT_EQ(pool.nSplitLow, 1);
  // The overhead cancels out: 1000 - 104 leaves 896 bytes in the list.
  EXPECT_EQ(pool.totalFreeBytes, (1000 + PoolBlockOverhead) - (104 + PoolBlockOverhead));
  pool.shFree(s, muGeneral);
  pool.shFree(l, muGeneral);
  pool.shFree(guard, muGeneral);
  EXPECT_EQ(pool.bytesInUse, 2 * RegionOverhead);
}

TEST_F(PoolTest, LongLivedSearchesFreeListWhenItHoldsMuchAndBigIsShort)
{
  // 100 KB freed into the list, then the big block eaten down below that.
  void* a = pool.shAlloc(100000, 0, muGeneral);
  void* guard = pool.shAlloc(8, 0, muGeneral);
  // The block's end is worked out while it is still allocated, because its length is read from its
  // header.
  char* aEnd = static_cast<char*>(a) - PoolBlockHeaderLen + blockLenOf(a);
  pool.shFree(a, muGeneral);
  int bigLen = pool.bigFreeBlock()->hdr.getLen();
  // This leaves a little under 50000 bytes in the big free block, too few for the 60000 requested
  // next, while the free list holds over 100000.
  void* eat = pool.shAlloc(bigLen - 50000, 3, muGeneral);
  ASSERT_NE(eat, nullptr);
  int committed = pool.bytesCommitted;
  void* l = pool.shAlloc(60000, 3, muGeneral);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(pool.bytesCommitted, committed);   // no region added
  EXPECT_EQ(pool.nSplitHigh, 1);
  char* lBlock = static_cast<char*>(l) - PoolBlockHeaderLen;
  // Even inside the free list a long-lived block is cut from the high end, so it finishes where
  // the freed block did.
  EXPECT_EQ(lBlock + blockLenOf(l), aEnd);
  (void)guard;
}

TEST_F(PoolTest, GrowsByRegionAndMovesBigRestToFreeList)
{
  void* first = pool.shAlloc(1000, 3, muGeneral);
  int rest = pool.bigFreeBlock()->hdr.getLen();
  // Kept before the next allocation, since growing the pool moves lastRegionP to the end of the
  // new region.
  RegionDelimiter* oldEnd = pool.lastRegionP;
  // 300000 bytes exceed the whole first region of 262144, so a region must be added. With overhead
  // the request rounds up to three steps of 131072, the 393216 expected below.
  void* p = pool.shAlloc(300000, 0, muGeneral);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pool.totalFreeBytes, rest);
  EXPECT_EQ(pool.largestFreeBlockHint, rest);
  EXPECT_NE(oldEnd->linkP, nullptr);   // chained to the new region
  // The old end links to the new region's start delimiter, which in turn links to its end
  // delimiter.
  EXPECT_EQ(oldEnd->linkP->linkP, pool.lastRegionP);
  EXPECT_EQ(pool.bytesCommitted, 262144 + 393216);
  EXPECT_EQ(pool.bytesInUse,
            3 * RegionOverhead + blockLenOf(first) + blockLenOf(p));
  // The old rest serves a short-lived request again.
  void* s = pool.shAlloc(64, 0, muGeneral);
  EXPECT_EQ(pool.nSplitLow, 1);
  (void)s;
}

TEST_F(PoolTest, NoMemoryFailsWithPoolUnchanged)
{
  alloc.virtAddrLimitP = alloc.nextVirtAddrP;   // nothing more to hand out
  int inUse = pool.bytesInUse;
  int bigLen = pool.bigFreeBlock()->hdr.getLen();
  // 1 MB is more than the first region holds. 0x7FFFFFF8 is 7 below the largest int, so adding the
  // block overhead would overflow; it must fail as out of memory and not wrap to a small length.
  struct { int bytes; MallocDuration dur; } cases[] = {{1 << 20, 0}, {1 << 20, 3},
                                                      {0x7FFFFFF8, 0}};
  for (auto& c : cases) {
    Errno err = 0;
    EXPECT_EQ(pool.shAlloc(c.bytes, c.dur, muGeneral, &err), nullptr);
    EXPECT_EQ(err, E_NOMEM);
    EXPECT_EQ(pool.bytesInUse, inUse);
  }
  // The big free block may have moved to the free list; nothing was lost.
  EXPECT_EQ(pool.totalFreeBytes + pool.bigFreeBlock()->hdr.getLen(), bigLen);
  // Starting from -1 shows that a successful call writes the error word as well.
  Errno err = -1;
  void* p = pool.shAlloc(64, 0, muGeneral, &err);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(err, E_OK);
}

TEST(ContigAllocator, RefusesPieceEndingExactlyAtLimit)
{
  // Page alignment keeps the pool's rounding from losing bytes at either end, so the addresses
  // below can be compared exactly.
  alignas(4096) static char base[3 * 131072];
  ContigStoragePoolAllocator a;
  a.initContigPool(base, sizeof(base), 0);
  EXPECT_EQ(a.absoluteMaxBytes, 3 * 131072);
  int len = -1;
  EXPECT_EQ(a.assignFromPool(1, &len), base);
  EXPECT_EQ(len, 131072);
  EXPECT_EQ(a.assignFromPool(131072, &len), base + 131072);
  // The third piece would end at 3 * 131072, the limit itself, and is refused. Of three steps only
  // two can be handed out, although absoluteMaxBytes counts all three.
  EXPECT_EQ(a.assignFromPool(131072, &len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(a.totalBytesAssigned, 2 * 131072);
}

TEST(ContigAllocator, InitRoundsBaseUpAndLengthDown)
{
  alignas(4096) static char base[5 * 4096];
  ContigStoragePoolAllocator a;
  // The start rounds up from 100 to 4096. The end, 100 + 16384 = 16484, rounds down to 16384,
  // which leaves three of the four pages.
  a.initContigPool(base + 100, 4 * 4096, 7);
  EXPECT_EQ(a.nextVirtAddrP, base + 4096);
  EXPECT_EQ(a.absoluteMaxBytes, 3 * 4096);
  EXPECT_EQ(a.virtAddrLimitP, base + 4 * 4096);
  EXPECT_EQ(a.attrWord, 7);
}

using PoolDeathTest = PoolTest;

// GoogleTest runs suites whose names end in DeathTest before the others, so these run ahead of the
// test that starts threads.
TEST_F(PoolDeathTest, CorruptedBlocksAssertWithTheirTexts)
{
  // In this style the child process runs the test again from its beginning instead of continuing
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* p = pool.shAlloc(20, 0, muGeneral);
  // Bytes inside the rounding are not checked.
  std::memset(static_cast<char*>(p) + 20, 0, 4);
  void* q = pool.shAlloc(20, 0, muGeneral);
  // The damage is done in the child only, so q is intact again for the second check. 20 bytes
  // round up to 24, which makes byte 24 the first of the trailer.
  EXPECT_DEATH(
      {
        static_cast<char*>(q)[24] ^= 1;
        pool.shFree(q, muGeneral);
      },
      "Attempt to delete an object at whose trailer has been corrupted");
  EXPECT_DEATH(
      {
        reinterpret_cast<uint32_t*>(q)[-1] = 0;
        pool.shFree(q, muGeneral);
      },
      "Attempt to delete an object whose header has been corrupted");
  // This free goes through although bytes 20..23 were overwritten.
  pool.shFree(p, muGeneral);
}

TEST_F(PoolDeathTest, ValidationReportsBrokenBackLink)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* a = pool.shAlloc(8, 0, muGeneral);
  pool.shAlloc(8, 0, muGeneral);
  // A listed block's back link must match the block or list head before it, so null breaks the
  // chain.
  MemBlockHeader::ofPayload(a)->prevBlockP = nullptr;
  int count, bytes;
  EXPECT_DEATH(pool.ValidateAllocatedList(1, &count, &bytes),
               "has bad prev address(.|\n)*newDebug validation error");
}

TEST_F(PoolTest, PermanentAndTransientLists)
{
  void* a = pool.shAlloc(10, 3, muGeneral, nullptr, "Disk");
  void* b = pool.shAlloc(30, 0, muGeneral, nullptr, nullptr);
  int count, bytes;
  pool.ValidateAllocatedList(1, &count, &bytes);
  EXPECT_EQ(count, 2);
  // The lists add up requested bytes, 10 + 30, without rounding or overhead.
  EXPECT_EQ(bytes, 40);
  pool.MarkBlocksPermanent();
  // List 1 is the transient one and 0 the permanent one; marking moves the blocks over and leaves
  // the transient list empty.
  pool.ValidateAllocatedList(1, &count, &bytes);
  EXPECT_EQ(count, 0);
  pool.ValidateAllocatedList(0, &count, &bytes);
  EXPECT_EQ(count, 2);
  const char* header = "\nTransient blocks allocated by xxMALLOC and not yet deleted:\n";
  EXPECT_EQ(capturedDump([&] { pool.ShowUndeletedBlocks(); }), header);
  // Only blocks allocated after the marking are listed. The name is a literal of this program,
  // close enough to the marker text to be printed as text.
  void* c = pool.shAlloc(7, 0, muGeneral, nullptr, "OpenFile");
  char line[100];
  std::snprintf(line, sizeof(line), "     7 bytes at 0x%08lX OpenFile\n",
                (unsigned long)c);
  EXPECT_EQ(capturedDump([&] { pool.ShowUndeletedBlocks(); }),
            std::string(header) + line);
  // Freeing unlinks from whichever list holds the block.
  pool.shFree(a, muGeneral);
  pool.ValidateAllocatedList(0, &count, &bytes);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(bytes, 30);
  pool.shFree(b, muGeneral);
  pool.shFree(c, muGeneral);
}

TEST_F(PoolTest, NameTextsOfUnknownOriginPrintTheirAddress)
{
  // Despite its name this is static data, less than 0x1000000 bytes from the marker text, and so
  // classified as 1.
  static char heapName[] = "x";
  char stackName[] = "onstack";
  void* p = pool.shAlloc(1, 0, muGeneral, nullptr, stackName);
  std::string out = capturedDump([&] { pool.ShowUndeletedBlocks(); });
  char want[40];
  // The pool keeps the name pointer itself, so the dump shows the address of stackName. An address
  // of unknown origin is printed and not read through.
  std::snprintf(want, sizeof(want), "<?>: 0x%lX\n", (unsigned long)stackName);
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(classifyStringAddr(heapName), 1);
  EXPECT_EQ(classifyStringAddr((void*)0xFFFF800000001000UL), -1);
  pool.shFree(p, muGeneral);
}

TEST_F(PoolTest, StatisticsPrintAndReset)
{
  void* p = pool.shAlloc(8, 0, muTmTokens);
  pool.shFree(p, muTmTokens);
  std::string out = capturedDump([&] { pool.showStats(); });
  char inUse[40];
  std::snprintf(inUse, sizeof(inUse), "  %10d bytes in use\n", pool.bytesInUse);
  EXPECT_NE(out.find(inUse), std::string::npos);
  EXPECT_NE(out.find("           1 frees\n"), std::string::npos);
  EXPECT_NE(out.find(" bytes in use by muTmTokens\n"), std::string::npos);
  EXPECT_NE(out.find("\n  ContigStoragePoolAllocator:\n"), std::string::npos);
  pool.resetStats();
  EXPECT_EQ(pool.nAllocs, 0);
  EXPECT_EQ(pool.nFrees, 0);
  EXPECT_EQ(pool.nMergeNext, 0);
  // This is zero because the block was freed; resetStats clears only the counters from nReductions
  // to nMergeNext and leaves usage alone.
  EXPECT_EQ(pool.bytesInUseBy[muTmTokens], 0);
  // There are 14 names, so 14 is the first index past the table.
  EXPECT_STREQ(MallocUseName(14), "??");
}

TEST_F(PoolTest, ArmedNomemErrorFailsEveryThirdAllocationOfUnpinnedPool)
{
  StoragePool unpinned;
  unpinned.initPool(2, &alloc, 131072);
  unpinned.initTrigger();
  pool.initTrigger();
  EXPECT_STREQ(unpinned.triggerNameP, "nomemError");
  // Arming works by name, so the pattern below depends on this pool holding the listed point.
  ASSERT_EQ(unpinned.errorInjectorP, TriggerPoint::find("nomemError"));
  capturedDump([] { TriggerPoint::arm("nomemError", 3); });
  std::string pattern;
  // With an interval of 3, rounds 2, 5 and 8 fail. If the other pool's allocations advanced the
  // same count, the third hit would already fall in round 1.
  for (int i = 0; i < 9; i++) {
    Errno err = -1;
    bool ok = unpinned.shAlloc(16, 0, muGeneral, &err) != nullptr;
    pattern += ok ? '+' : '-';
    EXPECT_EQ(err, ok ? E_OK : E_NOMEM);
    // The token-manager pool's point is not the listed one.
    EXPECT_NE(pool.shAlloc(16, 0, muGeneral), nullptr);
  }
  // The listed point is found by name beyond this pool, so it is disarmed before the test ends.
  capturedDump([] { TriggerPoint::arm("nomemError", -1); });
  EXPECT_EQ(pattern, "++-++-++-");
  EXPECT_NE(unpinned.shAlloc(16, 0, muGeneral), nullptr);
}

TEST_F(PoolTest, ConcurrentUseLeavesConsistentPool)
{
  const int nThreads = 8, rounds = 5000, held = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; t++)
    threads.emplace_back([this, t] {
      // The slots start out null, so the first free of each slot passes null to shFree.
      void* mine[held] = {};
      unsigned x = 77 + t;
      for (int r = 0; r < rounds; r++) {
        x = x * 1103515245 + 12345;
        int slot = (x >> 8) % held;
        pool.shFree(mine[slot], muGeneral);
        // Size, slot and duration come from different bits of x: 8..3007 bytes and durations 0..3,
        // which exercises both ends of the pool. At least 8 bytes are needed for the fill below.
        mine[slot] = pool.shAlloc(8 + (x >> 12) % 3000, (x >> 4) & 3, muGeneral);
        // A failed ASSERT returns from this thread's lambda only; the other threads go on.
        ASSERT_NE(mine[slot], nullptr);
        std::memset(mine[slot], t, 8);
      }
      for (void* p : mine)
        pool.shFree(p, muGeneral);
    });
  // The checks below need all threads finished, as they read the pool's fields without its mutex.
  for (auto& th : threads)
    th.join();
  int count, bytes;
  pool.ValidateAllocatedList(1, &count, &bytes);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pool.bytesInUseBy[muGeneral], 0);
  // Back to the start value plus the delimiters of every region.
  EXPECT_EQ(pool.bytesInUse, RegionOverhead * (1 + regionCount()));
}
