// The open-file cache: admission by the effective limits, eviction in the
// lists' order (flushed inode and data first, least recently used first),
// files that may not go, LockFile of an uncached file, removals refused,
// evictions whose goal cannot be reached, and the cache share of a resize.
#include <gtest/gtest.h>

#include "fs/cache/FileCacheTestEnv.h"

namespace {

class FileCacheTest : public FileCacheTestEnv {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpFS(Limit)); }
  void TearDown() override { tearDownFS(); }
  static constexpr int Limit = 1000;

  OpenInstance* open(OpenFile* of)
  {
    OpenInstance* oi = nullptr;
    EXPECT_EQ(NewOpenInstance(&oi, of, 0), E_OK);
    return oi;
  }
};

TEST_F(FileCacheTest, AnEmptyCacheHasNothingToEvict)
{
  EXPECT_EQ(StealOpenFile(stealForNewFile, Charge), E_NOMEM);
  EXPECT_EQ(StealOpenFile(stealToResize, 0), E_NOMEM);
}

TEST_F(FileCacheTest, AdmissionFollowsTheEffectiveLimits)
{
  g->cacheLimit = 12;
  for (int i = 0; i < 12; i++)
    ASSERT_TRUE(CheckLimitsAndIncrementCacheUse(Charge)) << i;
  EXPECT_FALSE(CheckLimitsAndIncrementCacheUse(Charge));
  EXPECT_EQ(g->cachedFiles, 12);
  EXPECT_EQ(g->fileCacheMemUsed, 12 * Charge);
  // Open files raise the effective limit beyond the cache limit.
  g->openFiles = 5;
  EXPECT_EQ(g->getEffFileCacheLimit(), 5 + 0 + MIN_FILES_TO_CACHE);
  g->openFiles = 10;
  EXPECT_TRUE(CheckLimitsAndIncrementCacheUse(Charge));
  // Memory: once the cached files' memory has reached the effective memory
  // limit, no file is admitted and nothing stays counted.
  int used = g->fileCacheMemUsed;
  g->fileCacheMemUsed = g->getEffFileCacheMemLimit();
  int before = g->cachedFiles, atLimit = g->fileCacheMemUsed;
  EXPECT_FALSE(CheckLimitsAndIncrementCacheUse(Charge));
  EXPECT_EQ(g->cachedFiles, before);
  EXPECT_EQ(g->fileCacheMemUsed, atLimit);
  g->fileCacheMemUsed = used;
  for (int i = 0; i < 13; i++)
    DecrementCacheUse(Charge);
  g->openFiles = 0;
}

TEST_F(FileCacheTest, TheNewFileBeyondTheLimitEvictsInListOrderOldestFirst)
{
  std::vector<OpenFile*> files;
  for (int i = 0; i < Limit; i++) {
    OpenFile* of = cacheFile(100 + i);
    ASSERT_NE(of, nullptr) << i;
    files.push_back(of);
  }
  EXPECT_EQ(g->cachedFiles, Limit);
  // Two files flushed of data (list 1), two of inode and data (list 2);
  // the older one on list 2 is open.
  moveToList(files[10], 1);
  moveToList(files[11], 1);
  moveToList(files[20], 2);
  moveToList(files[21], 2);
  OpenInstance* oi = open(files[20]);
  int cached = g->cachedFiles;

  // One more file: the oldest unopened file of list 2 goes, the open one
  // only moves to the end of its list.
  Errno e;
  ASSERT_NE(cacheFile(5001, &e), nullptr);
  EXPECT_EQ(g->cachedFiles, cached);
  EXPECT_EQ(findFile(121), nullptr);
  EXPECT_EQ(findFile(120), files[20]);
  EXPECT_EQ(sg()->filesStolenForNewFiles, 1);
  EXPECT_EQ(g->steals, 1);
  // Next: list 2 holds only the open file, so list 1's oldest goes.
  ASSERT_NE(cacheFile(5002), nullptr);
  EXPECT_EQ(findFile(110), nullptr);
  EXPECT_NE(findFile(111), nullptr);
  ASSERT_NE(cacheFile(5003), nullptr);
  EXPECT_EQ(findFile(111), nullptr);
  // Then the oldest of list 0.
  ASSERT_NE(cacheFile(5004), nullptr);
  EXPECT_EQ(findFile(100), nullptr);
  EXPECT_NE(findFile(101), nullptr);
  EXPECT_EQ(g->cachedFiles, cached);
  EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
}

TEST_F(FileCacheTest, EvictionsWhoseGoalNoRemovalCanReachEnd)
{
  constexpr int N = 12;
  g->cacheLimit = N;
  std::vector<OpenFile*> files;
  std::vector<OpenInstance*> opens;
  for (int i = 0; i < N; i++) {
    files.push_back(cacheFile(60 + i));
    ASSERT_NE(files.back(), nullptr);
    opens.push_back(open(files.back()));
  }
  files[3]->destroyOnLastClose = 1;
  // Every file is open: the effective limit (open files + 10) minus the
  // cleaners' target lies below the cached count, and no file may go.  A
  // cleaner's eviction ends instead of waiting for ever.
  g->cacheLimit = 0;
  g->flushedDataTarget = 32;
  EXPECT_EQ(StealOpenFile(stealByCleaner, 0), E_OK);
  files[3]->destroyOnLastClose = 0;
  for (OpenInstance* oi : opens)
    ASSERT_EQ(oi->deleteOpenInstance(), E_OK);
  // Closed, but the kernel holds each unlinked file's OS node: every
  // removal answers 16, and the token manager's resize does not hang.
  for (OpenFile* of : files) {
    of->inodeLk.status = LkObj::valid;
    of->cacheObjFlags |= cofVfsReference;
  }
  EXPECT_EQ(StealOpenFile(stealToResize, 0), E_OK);
  for (int i = 0; i < N; i++) {
    EXPECT_EQ(findFile(60 + i), files[i]);
    files[i]->cacheObjFlags &= (uint8_t)~cofVfsReference;
    files[i]->inodeLk.status = LkObj::invalid;
  }
  EXPECT_EQ(g->cachedFiles, N);
}

TEST_F(FileCacheTest, RemovalRefusesBusyFiles)
{
  OpenFile* of = cacheFile(30);
  ASSERT_NE(of, nullptr);
  OpenInstance* oi = open(of);
  struct Case {
    const char* what;
    int flags;
    Errno want;
  };
  const Case cases[] = {{"open", 0, E_BUSY}, {"open, stolen", IS_STEAL, E_BUSY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RemoveOpenFile(of, c.flags), c.want);
  }
  EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
  of->destroyOnLastClose = 1;
  EXPECT_EQ(RemoveOpenFile(of, 0), E_BUSY);
  of->destroyOnLastClose = 0;
  EXPECT_EQ(StealOpenFileForTest(sg(), uid(30), 0), E_OK);
  EXPECT_EQ(findFile(30), nullptr);
  EXPECT_EQ(g->cachedFiles, 0);
  EXPECT_EQ(g->fileCacheMemUsed, 0);
}

TEST_F(FileCacheTest, LockFileOfAnUncachedFileWithoutCreateLocksNothing)
{
  OpenFile* of = nullptr;
  int lm = -1, dm = -1;
  EXPECT_EQ(LockFile(&of, sg(), uid(40), olmNone, LkObj::xw, &lm, &dm, 0), E_NOENT);
  EXPECT_EQ(of, nullptr);
  EXPECT_EQ(lm, LkObj::nl);
  EXPECT_EQ(dm, LkObj::nl);
  // An entry that is there but not cached: the same, its lock left free.
  OpenFile* made = nullptr;
  int got = LkObj::nl;
  ASSERT_EQ(LockFile(&made, sg(), uid(41), olmNone, LkObj::ro, &got, nullptr, LF_CREATE), E_OK);
  ASSERT_FALSE(made->cached);
  made->mutex.acquire();
  made->cacheObjHoldM();
  made->mutex.release();
  made->inodeLk.unlock_pelor(made, got);
  EXPECT_EQ(LockFile(&of, sg(), uid(41), olmNone, LkObj::xw, &lm, nullptr, 0), E_NOENT);
  EXPECT_EQ(of, nullptr);
  EXPECT_EQ(made->inodeLk.lock_state, 0u);
  made->mutex.acquire();
  made->cacheObjReleM();
  // A cached file is locked and handed out; the lock keeps it.
  ASSERT_NE(cacheFile(42), nullptr);
  ASSERT_EQ(LockFile(&of, sg(), uid(42), olmNone, LkObj::xw, &lm, nullptr, 0), E_OK);
  // The lock layer may grant its local lx for xw; the mode got is told.
  EXPECT_TRUE(lm == LkObj::xw || lm == LkObj::lx) << lm;
  EXPECT_TRUE(of->inodeLk.holdsM(lm));
  of->inodeLk.unlock_pelor(of, lm);
}

TEST_F(FileCacheTest, ACleanerSweepMovesUnopenedFilesToTheNextList)
{
  std::vector<OpenFile*> files;
  for (int i = 0; i < 5; i++)
    files.push_back(cacheFile(80 + i));
  OpenInstance* oi = open(files[0]);
  files[2]->metadata.inodeDirtyCount = 1;   // flushed all the same; counted dirty
  FileHashTab* ht = fileHashTab();
  int32_t counters[3] = {0, 0, 0};
  ht->htMutex.acquire();
  ht->cleanList(0, 1, 3, 0x405, counters);
  ht->htMutex.release();
  // The open file stays; the next three go to list 1, up to its target.
  EXPECT_EQ(counters[1], 3);
  EXPECT_EQ(ht->lruCount[1], 3);
  EXPECT_EQ(files[0]->getObjList(), 0);
  for (int i = 1; i <= 3; i++)
    EXPECT_EQ(files[i]->getObjList(), 1) << i;
  EXPECT_EQ(files[4]->getObjList(), 0);
  EXPECT_EQ(g->cleanerMoves[0], 2);   // clean files to clean1
  EXPECT_EQ(g->cleanerMoves[1], 1);   // dirty files to clean1
  EXPECT_FALSE(files[1]->inodeFlushFlag);
  EXPECT_EQ(files[1]->inodeLk.lock_state, 0u);
  files[2]->metadata.inodeDirtyCount = 0;
  EXPECT_EQ(oi->deleteOpenInstance(), E_OK);
}

TEST(FileCacheShare, TheStatCacheCountsWithItsDerivedSize)
{
  struct Case {
    int pct, maxCompact, newCount;
  };
  // 1000 files and 4000 stat entries (the default setting -1 derived).
  const Case cases[] = {{100, 4000, 1000}, {90, 3500, 1000}, {20, 0, 1000 - (4000 - 4000)},
                        {10, 0, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pct);
    FileCacheShare s = fileCacheShare(c.pct, 1000, 4000);
    EXPECT_EQ(s.maxCompact, c.maxCompact);
    EXPECT_EQ(s.newCount, c.newCount);
  }
}

}  // namespace
