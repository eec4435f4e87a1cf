// The sync of one file system over real cached files (their flushes are
// recorded here in place of the metadata layer's), the coalescing of sync
// requests, the log-tail rule, the cleaners' pacing and the error of a
// failed sync broadcast.
#include "fs/cache/FsSync.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/cache/FsOpenCalls.h"
#include "karvd/ConfigSettings.h"

namespace {
// Drives the sync code with three of its outgoing calls replaced: the definitions below of
// openFileRecordIncoreAllocations, sgInodeMapExpand and FileMetadata::flushFile append to these
// lists, so a test can compare which files were reached, in what order and with which flags. Tests
// on the FsSyncTest fixture get a small file cache and a FileSystem, then set file and global
// state by hand. Those on syncTailTarget and syncReplyError need neither. The lists outlive a
// test, so they are cleared in SetUp or just before use.
std::vector<std::pair<int, int>> flushes;   // (inode, flags) in call order
std::vector<SGInodeMap*> expansions;
std::vector<int> recorded;   // inodes whose in-memory allocations were recorded
// Read by the replacement below on each call. A test that sets an error must put E_OK back, since
// the value carries over to later tests.
Errno recordResult = E_OK;
}  // namespace

Errno openFileRecordIncoreAllocations(OpenFile* ofP)
{
  // The caller must already hold the inode lock in xw when it asks for the recording.
  EXPECT_TRUE(ofP->inodeLk.holdsM(LkObj::xw));
  recorded.push_back((int)ofP->fileUID().inodeNum);
  return recordResult;
}

Errno sgInodeMapExpand(SGInodeMap* mapP, int64_t a, int64_t b, int c)
{
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, -1);
  expansions.push_back(mapP);
  return E_OK;
}

Errno FileMetadata::flushFile(int flags, int64_t, int64_t)
{
  // The dirty marks stay set, so a second sync in the same test finds the same files to write.
  flushes.emplace_back((int)ofP->fileUID().inodeNum, flags);
  return E_OK;
}

namespace {

struct FsSyncTest : FileCacheTestEnv {
  // Raw storage, because the FileSystem can only be built once setUpFS has run and must be
  // destroyed before tearDownFS. Placement new makes the explicit destructor call in TearDown
  // necessary.
  alignas(FileSystem) unsigned char fsMem[sizeof(FileSystem)];
  FileSystem* fs = nullptr;

  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    fs = ::new (fsMem) FileSystem(sg());
    flushes.clear();
  }
  void TearDown() override
  {
    // Cached files go first, while the file system they belong to still exists.
    dropAllFiles();
    fs->~FileSystem();
    tearDownFS();
  }
  OpenFile* dirtyFile(int inode, bool data, bool meta)
  {
    OpenFile* of = cacheFile(inode);
    EXPECT_NE(of, nullptr);
    of->metadata.dirtyDataBufs = data;
    // The count takes the bool as 1 or 0, so one dirty inode stands for any amount of dirty
    // metadata.
    of->metadata.inodeDirtyCount = meta;
    of->metadata.flushVersion = 1;   // nothing updated since the last flush
    return of;
  }
};

TEST_F(FsSyncTest, DataIsWrittenBeforeMetadataAndQuotaFilesAreLeft)
{
  // Makes inode 9 the user quota file. It is dirty in both ways below, yet must not appear among
  // the flushes.
  sg()->sgDesc.userQFInode = 9;
  dirtyFile(5, true, true);
  dirtyFile(6, false, true);
  dirtyFile(7, false, false);
  dirtyFile(9, true, true);
  ASSERT_EQ(syncFS(sg(), 0, nullptr, nullptr), E_OK);
  // File 5 has both kinds of dirt and is flushed twice, data first with flags 0x405, then metadata
  // with the caller's flags. File 6 has only metadata and gets one call; the clean file 7 gets
  // none.
  std::vector<std::pair<int, int>> want = {{5, 0x405}, {5, 0}, {6, 0}};
  EXPECT_EQ(flushes, want);
  EXPECT_EQ(fs->syncNextTicket, 1u);
  EXPECT_EQ(fs->AvailTicket, 1u);
  EXPECT_EQ(gblFS()->syncPass, 0);
  // The next sync writes the files again (a new iteration); a sync that
  // skips recent buffers keeps that flag for the data flush.
  flushes.clear();
  ASSERT_EQ(syncFS(sg(), SYNC_LEAVE_RECENT | SYNC_SHORT_TEST, nullptr, nullptr), E_OK);
  // Only SYNC_LEAVE_RECENT reaches the data flush. The metadata flush receives both of the
  // caller's flags unchanged.
  want = {{5, 0x405 | SYNC_LEAVE_RECENT},
          {5, SYNC_LEAVE_RECENT | SYNC_SHORT_TEST},
          {6, SYNC_LEAVE_RECENT | SYNC_SHORT_TEST}};
  EXPECT_EQ(flushes, want);
}

TEST_F(FsSyncTest, ASyncSkippingNewFilesLeavesThoseCachedSinceItBegan)
{
  OpenFile* of = dirtyFile(5, true, true);
  // Stamps the file one iteration past the current one, so that it counts as new to the sync
  // started next, although it is dirty in both ways.
  of->syncIterAtInit = gblFS()->syncIteration + 1;
  ASSERT_EQ(syncFS(sg(), SYNC_SKIP_NEW_FILES, nullptr, nullptr), E_OK);
  EXPECT_TRUE(flushes.empty());
}

TEST_F(FsSyncTest, TheInodeFileGrowsUnderTheUseHandedToItsThread)
{
  expansions.clear();
  // Without this extra use, the thread's release of the handed-over one could bring the count to
  // its end and start work that the test does not want.
  sg()->useCount++;   // the test's own use: the thread never ends the last one
  int uses = sg()->getUseCount();
  sg()->BeginUse();   // the use that the sync hands over
  ExpandInodeFilesThread(sg());
  EXPECT_TRUE(expansions.empty());   // no inode map: nothing to grow
  EXPECT_EQ(sg()->getUseCount(), uses);
  // The pointer is only passed on and compared. The replaced sgInodeMapExpand never reads through
  // it, so it need not point to a real map.
  fs->inodeAllocMapP = reinterpret_cast<SGInodeMap*>(fsMem);   // any address
  sg()->BeginUse();
  ExpandInodeFilesThread(sg());
  ASSERT_EQ(expansions.size(), 1u);
  EXPECT_EQ(expansions[0], fs->inodeAllocMapP);
  EXPECT_EQ(sg()->getUseCount(), uses);
  // Cleared before TearDown, so that the FileSystem destructor does not meet the made-up pointer.
  fs->inodeAllocMapP = nullptr;
  sg()->useCount--;
}

TEST_F(FsSyncTest, InMemoryAllocationsAreRecordedForEveryLiveFileUntilAnError)
{
  struct Case {
    // With E_OK the walk records 5 and 7, passing over 6 (lock status invalid) and 8 (status 0).
    // With E_IO it stops after 5 and returns that error.
    Errno result;
    std::vector<int> want;
  } cases[] = {{E_OK, {5, 7}}, {E_IO, {5}}};
  for (int inode : {5, 6, 7, 8}) {
    OpenFile* of = cacheFile(inode);
    ASSERT_NE(of, nullptr);
    of->inodeLk.status = LkObj::valid;   // as reading the inode under its token leaves it
    of->metadata.inode.h.setStatus(inode != 8 ? USERFILE : 0);   // 8 is a free inode
    of->metadata.inode.hdrComplete = 1;
  }
  findFile(6)->inodeLk.status = LkObj::invalid;   // its token was revoked
  for (const Case& c : cases) {
    recorded.clear();
    recordResult = c.result;
    EXPECT_EQ(fs->recordIncoreAllocations(), c.result);
    EXPECT_EQ(recorded, c.want);
    // The xw lock must be released on the error path as well as after a full walk.
    for (int inode : {5, 6, 7})
      EXPECT_FALSE(findFile(inode)->inodeLk.holdsM(LkObj::xw));
  }
  findFile(6)->inodeLk.status = LkObj::valid;
  recordResult = E_OK;
}

TEST_F(FsSyncTest, SyncRequestsMeetingARunningSyncAreRecordedForIt)
{
  GlobalFS* g = gblFS();
  // Pretends that a sync is running, so KVLSyncFS should only leave its request behind and return;
  // syncNum staying 0 shows that no sync was started.
  g->syncInProgress = 1;
  EXPECT_EQ(KVLSyncFS(1), E_OK);
  EXPECT_EQ(g->syncRequested, SYNC_REQUESTED_WAIT);
  EXPECT_EQ(KVLSyncFS(0), E_OK);
  EXPECT_EQ(g->syncRequested, SYNC_REQUESTED_WAIT);   // never lowered
  EXPECT_EQ(g->syncNum, 0);
  g->syncInProgress = 0;
  // With the mark cleared, the same call runs a sync itself. It counts one sync, uses up the
  // recorded request and leaves a positive cleaning interval.
  EXPECT_EQ(KVLSyncFS(0), E_OK);
  EXPECT_EQ(g->syncNum, 1);
  EXPECT_EQ(g->syncRequested, 0);
  EXPECT_EQ(g->syncInProgress, 0);
  EXPECT_GT(g->cleaningInterval, 0);
}

TEST_F(FsSyncTest, TheWatchdogEndsWhenTheIntervalIsZero)
{
  int saved = syncWatchdogInterval;
  syncWatchdogInterval = 0;
  // Called directly on the test's thread: returning at all is part of what is tested, since a loop
  // that ignored the zero interval would hang here.
  KVLSyncWatchdogMain(nullptr);
  EXPECT_EQ(gblFS()->syncNum, 0);
  syncWatchdogInterval = saved;
}

TEST_F(FsSyncTest, TheSmoothedIntervalFollowsTheRequestsWithinItsBounds)
{
  GlobalFS* g = gblFS();
  g->smoothedSyncInterval = 30.0;
  g->lastSyncRequestTime = HiResTime(1000u, 0u);
  struct Case {
    unsigned after;   // seconds since the last request
    // A quarter of the new gap plus three quarters of the old value, with the gap held between 2
    // and 600 seconds. From 30, a gap of 10 gives 2.5 + 22.5 = 25; 5000 counts as 600 and gives
    // 150 + 18.75 = 168.75; 0 counts as 2. Each case starts from the result before it, so their
    // order matters.
    double want;
  } cases[] = {{10, 25.0}, {5000, 0.25 * 600 + 0.75 * 25.0}, {0, 0.25 * 2 + 0.75 * 168.75}};
  for (const Case& c : cases) {
    HiResTime now = g->lastSyncRequestTime + HiResTime(c.after, 0u);
    UpdateSmoothedSyncInterval(now);
    EXPECT_DOUBLE_EQ(g->smoothedSyncInterval, c.want) << c.after;
    EXPECT_TRUE(g->lastSyncRequestTime == now);
  }
}

TEST(SyncLogTail, TheTailMovesWhenTheLogIdledOrTheSyncGotFarEnough)
{
  HiResTime now(10000u, 0u);
  struct Case {
    const char* what;
    HiResTime stamp;
    // A want of -1 means that the tail stays. The distance is lastSync less tail: 0x100000 is just
    // enough in the second case, and 1500 - 500 = 1000 is exactly half of 2000 in the third, while
    // 1400 - 500 = 900 falls short of both limits. A stamp later than now must not pass for a long
    // idle time.
    int64_t lastSync, tail, logSize, want;
  } cases[] = {
      {"idle over two minutes", HiResTime(10000u - 121, 0u), 500, 400, 1 << 30, 0},
      {"a megabyte past the tail", HiResTime(9990u, 0u), 0x100000 + 7, 7, 1 << 30, 0x100000 + 7},
      {"half the log past the tail", HiResTime(9990u, 0u), 1500, 500, 2000, 1500},
      {"close behind", HiResTime(9990u, 0u), 1400, 500, 2000, -1},
      {"a stamp ahead of the clock", HiResTime(20000u, 0u), 1400, 500, 2000, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(syncTailTarget(now, c.stamp, c.lastSync, c.tail, c.logSize), c.want) << c.what;
}

TEST(SyncBroadcast, AFailedBroadcastGivesANodesErrorNotItsStatus)
{
  VrcReply ok;
  ok.status = VrcReply::success;
  VrcReply failed;
  failed.status = VrcReply::node_failed;
  failed.err = E_NODE_FAILED;
  VrcReply silent;
  // No error code is assigned to this reply, so the result has to fall back to E_IO instead of
  // exposing the status value.
  silent.status = VrcReply::send_failed;
  VrcReply a[] = {ok, failed};
  VrcReply b[] = {ok, silent};
  EXPECT_EQ(syncReplyError(a, 2), E_NODE_FAILED);
  EXPECT_EQ(syncReplyError(b, 2), E_IO);
}

TEST_F(FsSyncTest, CleanersArePacedOverTheInterval)
{
  GlobalFS* g = gblFS();
  // With these figures the count limit is 800 buffers and the share limit is 70 % of 1000, or 700.
  // Then 600 + 300 = 900 breaks the first and 450 + 300 = 750 only the second; 60 running cleaners
  // bring 750 down to 690, under both, and pacing decides.
  PagePoolP->numDataBuffers = 1000;
  g->maxDirtyBuffers = 800;
  g->dirtyBufPctLimit = 70;
  g->syncNum = 0;                       // entry 1 holds the older buffers
  // Pacing compares the part of these 100 already written with the part of the 100-second interval
  // gone by. With 50 old buffers left, half is written after a tenth of the time, which is ahead;
  // with 90 left, a tenth is written after half the time, which is behind.
  g->nBuffersToCleanBeforeNextSync = 100;
  g->cleaningInterval = 100LL * 1000000000;
  struct Case {
    const char* what;
    int recent, older, cleaners, inProgress;
    unsigned sinceSync;
    int want, stat;
  } cases[] = {
      {"over the count limit", 600, 300, 0, 0, 0, 1, csOverThreshold},
      {"over the share of the pool", 450, 300, 0, 0, 0, 1, csOverFract},
      {"not over the share less the cleaners", 450, 300, 60, 0, 10, 1, csBehind},
      {"nothing old left", 10, 0, 0, 0, 0, 0, csNoneDirty},
      {"a sync runs", 10, 50, 0, 1, 0, 1, csSyncRunning},
      {"half written at a tenth", 10, 50, 0, 0, 10, 0, csNotBehind},
      {"a tenth written at half", 10, 90, 0, 0, 50, 1, csBehind},
  };
  for (const Case& c : cases) {
    g->numBufsOnDirtyList[0] = c.recent;
    g->numBufsOnDirtyList[1] = c.older;
    g->nCleanerThreads = c.cleaners;
    g->syncInProgress = c.inProgress;
    g->lastEndSyncTime = HiResTime::now() - HiResTime(c.sinceSync, 0u);
    // Taken anew for each case, because csOverThreshold aside, a reason such as csBehind occurs
    // more than once and its counter keeps growing.
    int before = g->cleanerStats[c.stat];
    EXPECT_EQ(moreCleaningNeeded(0), c.want) << c.what;
    EXPECT_EQ(g->cleanerStats[c.stat], before + 1) << c.what;
  }
  // Two cleaners for one disk in use: becomeCleaner must refuse, whatever the pacing says.
  g->nAvailableDisksInUse = 1;
  g->nCleanerThreads = 2;
  EXPECT_EQ(becomeCleaner(), 0);
  EXPECT_EQ(g->cleanerStats[csTooManyThreads], 1);
}

}  // namespace
