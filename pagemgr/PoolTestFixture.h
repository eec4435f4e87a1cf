// Test fixture of the storage pools: a pool over a private contiguous range,
// and capture of what the diagnostics print through dprintf.
#pragma once

#include <sys/mman.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "pagemgr/StoragePool.h"
#include "tasking/TestDumpStream.h"

inline BlockWord* blockWordOf(void* payload)
{
  return reinterpret_cast<BlockWord*>(static_cast<char*>(payload) -
                                      PoolBlockHeaderLen);
}

inline int blockLenOf(void* payload) { return blockWordOf(payload)->getLen(); }

class PoolTest : public ::testing::Test {
 protected:
  // Length of the private range; a test may shrink the allocator's limit.
  static constexpr long RangeLen = 8L << 20;

  void SetUp() override
  {
    range = static_cast<char*>(mmap(nullptr, RangeLen, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(range, MAP_FAILED);
    alloc.initContigPool(range, RangeLen, 0);
    pool.initPool(3, &alloc, 131072);
  }
  void TearDown() override { munmap(range, RangeLen); }

  char* regionFreeStart() { return reinterpret_cast<char*>(pool.firstRegionP) + sizeof(RegionDelimiter); }
  char* regionEnd() { return reinterpret_cast<char*>(pool.lastRegionP); }
  int regionCount()
  {
    int n = 0;
    for (RegionDelimiter* d = pool.firstRegionP; d != nullptr; d = d->linkP->linkP)
      n++;
    return n;
  }
  int freeListLength()
  {
    int n = 0;
    for (FreeBlockHeader* b = pool.freeListHead.blk.nextFreeP;
         b != &pool.freeListHead.blk; b = b->nextFreeP)
      n++;
    return n;
  }

  char* range = nullptr;
  ContigStoragePoolAllocator alloc;
  StoragePool pool;
};
