// The directory inode prefetch's start, seen in its statistics and in the
// directories' state: runs of lookups after a listing, the history of
// blocks, the eight instances and their recycling, the module's report of
// used inodes that resumes a paused instance, and the stop at unmount.
// No worker runs here (the thread count is held at its limit); the workers'
// reading of directories is seen on real daemons.
#include <gtest/gtest.h>

#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/InodePrefetch.h"
#include "tasking/SharedSeg.h"

namespace {

class InodePrefetchTest : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    InodePrefetchInstance::ClassInit();
    st = InodePrefetchInstance::statics();
    ASSERT_NE(st, nullptr);
    st->threads = MaxInodePrefetchDepth;   // no worker is started
    sg()->mounted = 1;
    // The mount's use of the file system, which outlasts every prefetch.
    sg()->keepObject = 1;
    sg()->BeginUse();
    sg()->keepObject = 0;
  }
  void TearDown() override
  {
    sg()->mounted = 0;
    InodePrefetchInstance::StopAllPrefetchesForSG(sg());
    SharedSegmentBase->inodePrefetchStaticsP = 0;
    sg()->useCount = 0;   // the mount's use, given up without the shutdown
    tearDownFS();
  }
  // A lookup in block of directory dir, as the fetch of its entry reports it.
  void lookup(OpenFile* dir, int block)
  {
    LookupDetails ld{(int32_t)dir->key.w[2], -1, 0, block, -1};
    dir->mutex.acquire();
    dir->metadata.ipsFetchDone(&ld);
    dir->mutex.release();
  }
  OpenFile* listedDir(int inode)
  {
    OpenFile* of = cacheFile(inode);
    if (of != nullptr)
      of->metadata.ipState.lastReaddir = HiResTime::now();
    return of;
  }
  InodePrefetchStatics* st = nullptr;
};

TEST_F(InodePrefetchTest, TheFifthLookupInABlockAfterAListingStartsAPrefetchFromThatBlock)
{
  OpenFile* dir = listedDir(5);
  ASSERT_NE(dir, nullptr);
  for (int i = 0; i < 4; i++)
    lookup(dir, 2);
  EXPECT_EQ(st->nStarted, 0);
  EXPECT_EQ(dir->metadata.ipState.inodePrefetchIndex, -1);
  lookup(dir, 2);
  EXPECT_EQ(st->nStarted, 1);
  EXPECT_EQ(st->active, 1);
  int index = dir->metadata.ipState.inodePrefetchIndex;
  ASSERT_EQ(index, 0);
  InodePrefetchInstance* ip = InodePrefetchInstance::instance(index);
  EXPECT_EQ(ip->dir.inodeNum, 5);
  EXPECT_EQ(ip->nextBlock, 2);
  EXPECT_TRUE(ip->workNeeded());
  // Further lookups in the block being prefetched count nothing.
  lookup(dir, 2);
  EXPECT_EQ(st->nStarted, 1);
}

TEST_F(InodePrefetchTest, LookupsWithoutAListingOrFarApartStartNothing)
{
  OpenFile* dir = cacheFile(5);
  ASSERT_NE(dir, nullptr);
  for (int i = 0; i < 10; i++)
    lookup(dir, 0);
  EXPECT_EQ(dir->metadata.ipState.cur.count, 0);
  dir->metadata.ipState.lastReaddir = HiResTime::now();
  for (int i = 0; i < 4; i++)
    lookup(dir, 0);
  dir->metadata.ipState.cur.time = HiResTime(1, 0);   // the run is long over
  lookup(dir, 0);
  EXPECT_EQ(dir->metadata.ipState.cur.count, 1);
  EXPECT_EQ(st->nStarted, 0);
}

TEST_F(InodePrefetchTest, LookupsAlternatingBetweenBlocksKeepEachBlocksRun)
{
  OpenFile* dir = listedDir(6);
  ASSERT_NE(dir, nullptr);
  for (int i = 0; i < 4; i++) {
    lookup(dir, 1);
    lookup(dir, 3);
  }
  const InodeFetchStats& s = dir->metadata.ipState;
  EXPECT_EQ(s.cur.block, 3);
  EXPECT_EQ(s.cur.count, 4);
  bool savedOne = false;
  for (const auto& r : s.saved)
    savedOne |= r.block == 1 && r.count == 4;
  EXPECT_TRUE(savedOne);
  EXPECT_EQ(st->nStarted, 0);
  lookup(dir, 1);
  EXPECT_EQ(st->nStarted, 1);
}

TEST_F(InodePrefetchTest, ANinthDirectoryRecyclesThePausedInstanceOrIsRefused)
{
  std::vector<OpenFile*> dirs;
  for (int d = 0; d < 9; d++) {
    dirs.push_back(listedDir(4 + d));
    ASSERT_NE(dirs.back(), nullptr);
  }
  for (int d = 0; d < 8; d++)
    for (int i = 0; i < 5; i++)
      lookup(dirs[d], 0);
  EXPECT_EQ(st->active, 8);
  for (int i = 0; i < 5; i++)
    lookup(dirs[8], 0);
  EXPECT_GE(st->nTooMany, 1);
  EXPECT_EQ(dirs[8]->metadata.ipState.inodePrefetchIndex, -1);
  // Instance 3 pauses: the ninth directory takes it over.
  InodePrefetchInstance* ip = InodePrefetchInstance::instance(3);
  st->mutex.acquire();
  ip->pause();
  st->mutex.release();
  EXPECT_EQ(st->paused, 1);
  lookup(dirs[8], 0);
  EXPECT_EQ(dirs[8]->metadata.ipState.inodePrefetchIndex, 3);
  EXPECT_EQ(dirs[3]->metadata.ipState.inodePrefetchIndex, -1);
  EXPECT_EQ(st->nCanceled, 1);
  EXPECT_EQ(st->active, 8);
  EXPECT_EQ(st->paused, 0);
}

TEST_F(InodePrefetchTest, APausedInstanceResumesWhenTheApplicationCatchesUp)
{
  OpenFile* dir = listedDir(7);
  ASSERT_NE(dir, nullptr);
  for (int i = 0; i < 5; i++)
    lookup(dir, 0);
  InodePrefetchInstance* ip = InodePrefetchInstance::instance(0);
  st->mutex.acquire();
  ip->curBlock = 0;
  ip->fetched = 40;
  ip->pause();
  st->mutex.release();
  LookupDetails ld{7, -1, 0, 0, 0};
  for (int i = 0; i < 19; i++)
    InodePrefetchInstance::inodeUsed(ld);
  EXPECT_EQ(ip->paused, 1);
  LookupDetails otherBlock{7, -1, 0, 1, 0};
  InodePrefetchInstance::inodeUsed(otherBlock);   // not the block being prefetched
  EXPECT_EQ(ip->used, 19);
  InodePrefetchInstance::inodeUsed(ld);           // half of the fetched ones
  EXPECT_EQ(ip->paused, 0);
  EXPECT_EQ(st->paused, 0);
  EXPECT_EQ(st->nResume, 1);
  EXPECT_EQ(st->totalUsed, 20);
}

TEST_F(InodePrefetchTest, UnmountCancelsEveryInstanceOnceNoWorkerIsBusyOnIt)
{
  OpenFile* a = listedDir(8);
  OpenFile* b = listedDir(9);
  for (int i = 0; i < 5; i++) {
    lookup(a, 0);
    lookup(b, 0);
  }
  ASSERT_EQ(st->active, 2);
  InodePrefetchInstance::instance(1)->working = 1;   // a worker fetches for b
  sg()->mounted = 0;
  InodePrefetchInstance::StopAllPrefetchesForSG(sg());
  EXPECT_EQ(st->active, 1);
  EXPECT_EQ(a->metadata.ipState.inodePrefetchIndex, -1);
  InodePrefetchInstance* ip = InodePrefetchInstance::instance(1);
  EXPECT_EQ(ip->canceled, 1);
  st->mutex.acquire();
  ip->working = 0;
  ip->endInodePrefetch();   // as the worker's end of its fetch does
  st->mutex.release();
  EXPECT_EQ(st->active, 0);
  EXPECT_EQ(st->nCanceled, 2);
  EXPECT_EQ(b->metadata.ipState.inodePrefetchIndex, -1);
}

}  // namespace
