// The file-system layer's memory budget and global state: buffer
// descriptors from the page pool with their reserve kept, the stat cache's
// default, the scaling of both limits when the pool is short, the move of
// memory from buffer descriptors to files, and the state made in a fresh
// segment.
#include <gtest/gtest.h>

#include <cstdio>

#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/GlobalFS.h"
#include "karvd/ConfigSettings.h"
#include "pagemgr/StoragePool.h"

namespace {

constexpr int64_t MB = 1 << 20;

FileCacheBudgetIn inputs(int64_t pagepool, int64_t pool, int files, int stat)
{
  return FileCacheBudgetIn{pagepool, pool, PoolBlockOverhead, 64, files, stat, 32};
}

TEST(FileCacheBudget, BufferDescriptorsFilesAndStatEntries)
{
  struct Case {
    const char* what;
    FileCacheBudgetIn in;
  };
  const Case cases[] = {
      {"a 1 MB page pool still gives 512 descriptors", inputs(1 * MB, 256 * MB, 1000, -1)},
      {"a 64 MB page pool gives one descriptor a page", inputs(64 * MB, 256 * MB, 1000, -1)},
      {"an explicit stat cache", inputs(64 * MB, 256 * MB, 1000, 700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileCacheBudget b = computeFileCacheBudget(c.in);
    int64_t expectDescs = c.in.pagepool / 4096 < 512 ? 512 : c.in.pagepool / 4096;
    EXPECT_EQ(b.bufferDescLimit, expectDescs);
    EXPECT_EQ(b.fileLimit, c.in.maxFilesToCache);
    EXPECT_EQ(b.statLimit, c.in.maxStatCache < 0 ? 4 * c.in.maxFilesToCache : c.in.maxStatCache);
    EXPECT_EQ(b.openFileMemSize, b.perFile - 512);
    EXPECT_EQ(b.buffDescMem, b.bufferDescLimit * b.perBufferDesc);
    EXPECT_EQ(b.otherMem, c.in.poolSize / 10);
    EXPECT_EQ(b.fileCacheMem + b.statCacheMem + b.buffDescMem + b.allocSegmentMem + b.otherMem,
              c.in.poolSize);
    EXPECT_EQ(b.flushedDataTarget, 32);   // 1000 / 16 is more
    char text[256] = "";
    EXPECT_FALSE(scaledLimitsText(c.in, b, text, sizeof text));
    EXPECT_STREQ(text, "");
  }
}

TEST(FileCacheBudget, AShortPoolScalesBothLimitsAndMovesDescriptorMemoryToFiles)
{
  // The remainder holds about a third of the files and stat entries asked.
  FileCacheBudgetIn in = inputs(64 * MB, 32 * MB, 10000, -1);
  const int descs = 64 * MB / 4096;
  FileCacheBudget b = computeFileCacheBudget(in);
  int64_t R = in.poolSize - descs * b.perBufferDesc - b.allocSegmentMem - b.otherMem;
  int64_t compact = 192 + PoolBlockOverhead;
  int64_t N = 10000LL * b.perFile + 40000LL * compact;
  ASSERT_LT(R, N);
  int scaledFiles = (int)(10000 * ((double)R / N));
  EXPECT_EQ(b.statLimit, (int)(40000 * ((double)R / N)));
  // The scaled file limit lies below the descriptor count: memory moves.
  ASSERT_GE(R, 4 * MB);
  ASSERT_LT(scaledFiles, descs);
  EXPECT_LT(b.bufferDescLimit, descs);
  EXPECT_GT(b.fileLimit, scaledFiles);
  EXPECT_EQ(b.fileLimit, b.fileCacheMem / b.perFile);
  EXPECT_EQ(b.flushedDataTarget, b.fileLimit / 16 < 32 ? b.fileLimit / 16 : 32);
  // The daemon's log names both settings and what the pool holds.
  char text[256];
  ASSERT_TRUE(scaledLimitsText(in, b, text, sizeof text));
  char want[256];
  std::snprintf(want, sizeof want,
                "maxFilesToCache 10000 and maxStatCache 40000 do not fit in the shared"
                " segment's pool of %lld bytes beside %d buffer descriptors: %d files and %d"
                " stat entries are cached.\n",
                (long long)(32 * MB), b.bufferDescLimit, b.fileLimit, b.statLimit);
  EXPECT_STREQ(text, want);
}

TEST(FileCacheBudget, ARemainderUnderFourMegabytesCostsDescriptorsButKeepsTheReserve)
{
  // A pool whose remainder falls short of 4 MB loses descriptors first.
  FileCacheBudget b = computeFileCacheBudget(inputs(64 * MB, 24 * MB, 100, 100));
  EXPECT_LT(b.bufferDescLimit, 64 * 256);
  EXPECT_GT(b.bufferDescLimit, MAX_RESERVED_BUF_DESCRIPTORS);
  // A pool too small for even the allocation segments' reserve would cut
  // below the reserved descriptors (and below zero): the reserve stays.
  for (int64_t pool : {8 * MB, 4 * MB, 1 * MB}) {
    SCOPED_TRACE(pool);
    FileCacheBudget t = computeFileCacheBudget(inputs(1 * MB, pool, 1000, -1));
    EXPECT_EQ(t.bufferDescLimit, MAX_RESERVED_BUF_DESCRIPTORS + 1);
    EXPECT_GE(t.fileLimit, 0);
    EXPECT_GE(t.statLimit, 0);
  }
}

class GlobalFSTest : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    savedHistory = maxInodeDeallocHistory;
    savedPrefetch = maxInodeDeallocPrefetch;
    maxInodeDeallocHistory = 0;
    maxInodeDeallocPrefetch = 8;
    ASSERT_TRUE(setUpFS(1000));
  }
  void TearDown() override
  {
    tearDownFS();
    maxInodeDeallocHistory = savedHistory;
    maxInodeDeallocPrefetch = savedPrefetch;
  }
  int savedHistory = 0, savedPrefetch = 0;
};

TEST_F(GlobalFSTest, AFreshSegmentGetsTheBudgetTablesAndStartValues)
{
  EXPECT_EQ(gblFS(), g);
  FileCacheBudget b = computeFileCacheBudget(budgetFor(1000));
  EXPECT_EQ(g->maxFiles, 1000);
  EXPECT_EQ(g->cacheLimit, 1000);
  EXPECT_EQ(g->minFiles, 10);
  EXPECT_EQ(g->bufferDescLimit, b.bufferDescLimit);
  EXPECT_EQ(g->statCacheMax, b.statLimit);
  EXPECT_EQ(g->openFileMemSize, b.openFileMemSize);
  EXPECT_EQ(g->dirtyBufPctLimit, 70);
  EXPECT_EQ(g->maxDirtyBuffers, 200);
  EXPECT_EQ(g->smoothedSyncInterval, 5.0);
  EXPECT_EQ(g->stolenFlushVersion, 1);
  EXPECT_EQ(g->cleaningInterval, 5000000000LL);
  EXPECT_TRUE(g->lastSyncRequestTime < g->nextSyncTime);
  EXPECT_EQ(g->dirtyListMutex.mutexMagic, MUTEX_MAGIC_DEAD);
  EXPECT_NE(g->OpenFileHTP, nullptr);
  EXPECT_EQ(g->IndBlockHTP, indBlockCache.tabP);
  EXPECT_EQ(fsHashTab(fhtFile), g->OpenFileHTP);
  EXPECT_EQ(fsHashTab(fhtIndBlock), g->IndBlockHTP);
  EXPECT_EQ(indBlockCache.limit, 1000);
  // The deallocation history: 5 % of the file limit; the prefetch of 8
  // stays.
  EXPECT_EQ(maxInodeDeallocHistory, 50);
  EXPECT_EQ(maxInodeDeallocPrefetch, 8);
  EXPECT_EQ(diskAddrBuffSubpoolP->limit, (b.statLimit + 4) / 5);
}

}  // namespace
