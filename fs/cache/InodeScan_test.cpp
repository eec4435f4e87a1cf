// The inode scans' instances over an inode file of 16 one-inode blocks:
// what each request hands over, how the read-ahead depth follows the
// scanner's pace, resets, the end of a scan and the page pool's steals.
// The scans here start no prefetch threads (the thread limit is 0), so every
// block is read by the request itself; the threads are seen on real daemons.
#include <gtest/gtest.h>

#include "bufmgr/Buffer.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/InodeScan.h"

namespace {

class InodeScanTest : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    fs = new FileSystem(sg());
    fs->inodeFileP = inodeFileP;
    sg()->fsP = fs;
    InodeScanInstance::ClassInit();
    InodeScanInstance::SetPrefetch(8, 0);
    InodeScanInstance::ResetStats();
  }
  void TearDown() override
  {
    // Asking past the end ends every scan that a test left.
    for (long long id : {1LL, 2LL, 7LL})
      if (InodeScanInstance::countInstances() > 0)
        ask(id, NInodeRecords + 1);
    fs->inodeFileP = nullptr;
    delete fs;
    sg()->fsP = nullptr;
    tearDownFS();
  }
  struct Answer {
    Errno e;
    bool gotBuffer;
    int length;
    int depth;   // of the instance after the request, -1 when it ended
  };
  // One GetInodeBlock request as its handler serves it; the block is given
  // back at once, as the kernel does after reading it.
  Answer ask(long long id, long long block)
  {
    InodeScanInstance* isP = nullptr;
    Errno e = InodeScanInstance::getInstance(sg(), 0, id, &isP);
    if (e != E_OK)
      return {e, false, 0, -1};
    Buffer* bufP = nullptr;
    int length = -1;
    e = isP->getNextBlock(block, &bufP, &length);
    int depth = isP->prefetchDepth;
    bool ends = isP->nextBlock > isP->fileSizeInBlocks;
    isP->releaseInstance();
    delete bufP;
    return {e, bufP != nullptr, length, ends ? -1 : depth};
  }
  FileSystem* fs = nullptr;
};

TEST_F(InodeScanTest, TheFirstRequestReadsItsBlockAtOnceAndCountsAsSlow)
{
  Answer a = ask(7, 0);
  EXPECT_EQ(a.e, E_OK);
  EXPECT_TRUE(a.gotBuffer);
  EXPECT_EQ(a.length, 512);
  EXPECT_EQ(a.depth, 0);
  EXPECT_EQ(InodeScanInstance::nStart, 1);
  EXPECT_EQ(InodeScanInstance::nFetchSync, 1);
  EXPECT_EQ(InodeScanInstance::nSlowFetch, 1);
  EXPECT_EQ(InodeScanInstance::nFastFetch, 0);
  EXPECT_EQ(InodeScanInstance::countInstances(), 1);
}

TEST_F(InodeScanTest, FastRequestsDeepenTheReadAheadToItsLimitAndAPauseHalvesIt)
{
  InodeScanInstance::maxThinkTime = 5.0;   // every request of the loop is fast
  int depth = -1;
  for (int b = 0; b < 12; b++)
    depth = ask(1, b).depth;
  EXPECT_EQ(depth, 8);
  EXPECT_EQ(InodeScanInstance::nFastFetch, 11);
  // The next one comes "late": even a request in the clock's same tick.
  InodeScanInstance::maxThinkTime = -1.0;
  EXPECT_EQ(ask(1, 12).depth, 4);
  EXPECT_EQ(InodeScanInstance::nSlowFetch, 2);
  InodeScanInstance::maxThinkTime = 0.01;
}

TEST_F(InodeScanTest, ABlockOtherThanTheNextResetsTheScan)
{
  InodeScanInstance::maxThinkTime = 5.0;
  ask(1, 0);
  ask(1, 1);
  ask(1, 2);
  Answer a = ask(1, 10);
  EXPECT_EQ(a.e, E_OK);
  EXPECT_TRUE(a.gotBuffer);
  EXPECT_EQ(a.depth, 0);   // a reset instance starts slow
  EXPECT_EQ(InodeScanInstance::nReset, 1);
  EXPECT_EQ(InodeScanInstance::nStart, 1);
  InodeScanInstance::maxThinkTime = 0.01;
}

TEST_F(InodeScanTest, TheLastBlockKeepsTheScanAndTheOneBehindItEndsIt)
{
  Answer last = ask(2, NInodeRecords - 1);
  EXPECT_TRUE(last.gotBuffer);
  EXPECT_EQ(InodeScanInstance::countInstances(), 1);
  Answer past = ask(2, NInodeRecords);
  EXPECT_EQ(past.e, E_OK);
  EXPECT_FALSE(past.gotBuffer);
  EXPECT_EQ(past.length, 0);
  EXPECT_EQ(InodeScanInstance::countInstances(), 0);
}

TEST_F(InodeScanTest, ScansAreKeptApartByIdAndAFileSystemWithoutInodeFileHasNone)
{
  ask(1, 0);
  ask(2, 0);
  EXPECT_EQ(InodeScanInstance::countInstances(), 2);
  EXPECT_EQ(InodeScanInstance::nStart, 2);
  ask(1, 1);
  EXPECT_EQ(InodeScanInstance::nStart, 2);
  EXPECT_EQ(InodeScanInstance::nReset, 0);
  ask(1, NInodeRecords + 1);
  ask(2, NInodeRecords + 1);
  fs->inodeFileP = nullptr;
  EXPECT_EQ(ask(3, 0).e, E_NOENT);
  EXPECT_EQ(InodeScanInstance::countInstances(), 0);
  fs->inodeFileP = inodeFileP;
}

TEST_F(InodeScanTest, ThePrefetchLimitsAreBounded)
{
  InodeScanInstance::SetPrefetch(20, -1);
  EXPECT_EQ(InodeScanInstance::maxPrefetchDepth, 16);
  EXPECT_EQ(InodeScanInstance::maxPrefetchThreads, 32);
  InodeScanInstance::SetPrefetch(4, 3);
  EXPECT_EQ(InodeScanInstance::maxPrefetchDepth, 4);
  EXPECT_EQ(InodeScanInstance::maxPrefetchThreads, 3);
}

TEST_F(InodeScanTest, StaleScansAreRecycledAndAPrefetchedBufferIsGivenToThePool)
{
  InodeScanInstance* isP = nullptr;
  ASSERT_EQ(InodeScanInstance::getInstance(sg(), 0, 7, &isP), E_OK);
  Buffer* bufP = nullptr;
  int length = 0;
  ASSERT_EQ(isP->getNextBlock(0, &bufP, &length), E_OK);
  // A block ahead, as a prefetch thread leaves it, and the one needed next.
  Buffer* ahead = newBuffer(512, btIScanBuf, StealIndexIScan, nullptr, 0);
  Buffer* next = newBuffer(512, btIScanBuf, StealIndexIScan, nullptr, 0);
  isP->slots[2] = {InodeScanInstance::ibsReady, ahead, E_OK};
  isP->slots[1] = {InodeScanInstance::ibsReady, next, E_OK};
  isP->releaseInstance();
  // A request that reads meanwhile has let go of the class mutex.
  isP->busy = true;
  EXPECT_EQ(InodeScanInstance::StealCallback(next, 1, nullptr), E_BUSY);   // busy, needed next
  EXPECT_EQ(InodeScanInstance::StealCallback(ahead, 1, nullptr), E_OK);
  EXPECT_EQ(isP->slots[2].ibStatus, InodeScanInstance::ibsEmpty);
  EXPECT_EQ(InodeScanInstance::StealCallback(bufP, 1, nullptr), E_BUSY);   // the kernel's
  EXPECT_EQ(InodeScanInstance::nStolen, 1);
  EXPECT_EQ(InodeScanInstance::nStealCalls, 3);
  isP->busy = false;
  EXPECT_EQ(InodeScanInstance::StealCallback(next, 1, nullptr), E_OK);     // now idle
  isP->slots[1] = {InodeScanInstance::ibsReady, next, E_OK};
  delete ahead;   // the pool's, after the steal
  delete bufP;
  InodeScanInstance::RecycleStaleInstances();
  EXPECT_EQ(InodeScanInstance::countInstances(), 1);   // used just now
  InodeScanInstance::maxIdleTime = 0.0;
  InodeScanInstance::RecycleStaleInstances();           // frees the ready slot
  EXPECT_EQ(InodeScanInstance::countInstances(), 0);
  InodeScanInstance::maxIdleTime = 300.0;
}

}  // namespace
