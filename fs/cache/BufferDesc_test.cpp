// The block cache on a file system of two "file" disks, read and written
// through the stripe group's replicated I/O: holes and phantom blocks,
// small buffers that read only the sectors they need, writes that miss a
// replica, new space committed after the write with the old space freed
// through the deferred queue, the dirty list's per-sync counts, the done
// and write-behind lists, stealing, a file's flushes, the buffer cleaners
// and the ACL file's blocks.  The tests run as the daemon of a host of
// their own; the block map, the allocation map and the file's own block
// path are the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "fs/cache/BufferTestEnv.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/OpenInstance.h"
#include "fs/cache/FsSync.h"
#include "fs/names/AclDataFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/TestThreads.h"
#include "tasking/TriggerPoint.h"

using namespace buftest;

// For every test of the program, in place of the manager's answer.
static const bool acceptDiskFailures =
    (registerStripeGroupHooks(), sgDiskFailedHook = acceptDiskFailure, true);

namespace {

// The block map and the space of the test's file.
struct BlockMapLog {
  struct Change {
    int64_t block;
    fsDiskAddr from, to;
  };
  std::vector<Change> changes;
  std::vector<fsDiskAddr> deferredFrees, immediateFrees;
  uint32_t nextSector = 2048;
  int missedUpdates = 0;
  Errno allocResult = E_OK;
  fsDiskAddr planTarget;   // the repair plan: move the block here
  std::vector<fsDiskAddr> mapFrees;   // the allocation map's, with their stamps
  std::vector<long long> mapFreeStamps;
  void reset() { *this = BlockMapLog(); }
};
BlockMapLog mapLog;

}  // namespace

Errno allocDataBlock(FileMetadata*, int64_t, int nSubblocks, fsDiskAddr* daP)
{
  if (mapLog.allocResult != E_OK)
    return mapLog.allocResult;
  *daP = twoCopies(mapLog.nextSector, nSubblocks);
  mapLog.nextSector += SUBBLOCKS;
  return E_OK;
}
Errno updateDataBlockDiskAddr(FileMetadata*, int64_t block, const fsDiskAddr* oldP,
                              const fsDiskAddr& newDA, int)
{
  mapLog.changes.push_back({block, oldP != nullptr ? *oldP : fsDiskAddr(), newDA});
  return E_OK;
}
Errno deallocDiskAddr(FileMetadata*, const fsDiskAddr& da, int64_t lsn, int)
{
  EXPECT_EQ(lsn, -1);
  mapLog.deferredFrees.push_back(da);
  return E_OK;
}
Errno logMissingUpdate(FileMetadata*, int whichFlags, int)
{
  EXPECT_EQ(whichFlags, MIF_DATAUPDATEMISS);
  mapLog.missedUpdates++;
  return E_OK;
}
Errno intendModifyIndirect(FileMetadata*, int64_t) { return E_OK; }
Errno PrepareRepair(StripeGroup*, int, int, const fsDiskAddr& cur, int, int, fsDiskAddr& target,
                    fsDiskAddr& newReplicas, fsDiskAddr& spare, fsDiskAddr& oldReplicas,
                    FileAllocator**, long long*, OpenFile*)
{
  target = newReplicas = mapLog.planTarget;
  spare = fsDiskAddr();
  oldReplicas = cur;
  return E_OK;
}
// The allocation map: frees at once (stamp 0) and after the log (-1).
Errno allocMapDealloc(BaseAllocMap*, const fsDiskAddr& da, long long lsn, int)
{
  if (lsn == 0)
    mapLog.immediateFrees.push_back(da);
  else
    mapLog.mapFrees.push_back(da);
  mapLog.mapFreeStamps.push_back(lsn);
  return E_OK;
}

// The file's own block path: the cached descriptor of the block, which
// the test made beforehand, locked in the mode asked for.
BufferTestEnv* blockPathEnv = nullptr;
// Wrapped at link time: the daemon's direct I/O keeps the library's own.
extern "C" Errno __wrap__Z21openFileAcquireBufferP8OpenFilelPP10BufferDescPii(
    OpenFile*, int64_t blockNum, BufferDesc** bdPP, int* gotP, int)
{
  for (BufferDesc* d : blockPathEnv->descs)
    if (d->bufferdataBlockNum == blockNum) {
      int want = *gotP;
      Errno e = d->lk.change_lock_pelor(d, LkObj::nl, want, gotP, LF_NOLX, 0);
      *bdPP = e == E_OK ? d : nullptr;
      return e;
    }
  return E_NOENT;
}

namespace {

class BlockCache : public testing::Test, public BufferTestEnv {
 protected:
  static void SetUpTestSuite()
  {
    setUpFS();
    // The file system's block map is the test's own, through its per-mount
    // object (left attached for the program's life).
    FileSystem* fs = FileSystem::newFileSystem(sg);
    ASSERT_NE(fs, nullptr);
    fs->blockAllocMapP = reinterpret_cast<BaseAllocMap*>(&mapLog);
  }
  static void TearDownTestSuite()
  {
    // The test's map is no file system's map to check, flush or end.
    if (FileSystem* fs = sg->getFsP())
      fs->blockAllocMapP = nullptr;
    tearDownFS();
  }
  void SetUp() override
  {
    mapLog.reset();
    setUpFile();
    of->fsP = sg->getFsP();   // not on its list: the test ends the file itself
  }
  void TearDown() override { tearDownFile(); }
};

TEST_F(BlockCache, AHoleAndAPhantomBlockReadZerosWithoutADiskRead)
{
  BufferDesc* hole = block(0, fsDiskAddr());
  ASSERT_EQ(hole->makeBufferValid(nullptr, 0, 0, 0), E_OK);
  EXPECT_TRUE(hole->dataValid);
  EXPECT_EQ(hole->blockOffset + hole->bufferOffset, 0);
  EXPECT_EQ(hole->validBufferLength, BLOCK);
  EXPECT_TRUE(allBytes(hole->data(), BLOCK, 0));

  // The disks hold the sector numbers' low bytes, so a read would show.
  fsDiskAddr phantom = twoCopies(300);
  phantom.diskAddr[0].bytes[0] |= PHANTOM_FLAG;
  BufferDesc* ph = block(1, phantom);
  ASSERT_EQ(ph->makeBufferValid(nullptr, 0, 0, 0), E_OK);
  EXPECT_TRUE(allBytes(ph->data() + ph->bufferOffset, BLOCK, 0));
  EXPECT_EQ(ph->lk.status, LkObj::valid);
}

TEST_F(BlockCache, ASmallWriteInTheMiddleReadsOnlyItsFirstAndLastSector)
{
  const uint32_t base = 400;
  BufferDesc* d = block(2, twoCopies(base));
  char data[100];
  std::memset(data, 'w', sizeof data);
  FilePosition pos = at(2, 4000);   // sectors 7 and 8 of the block
  ASSERT_EQ(d->modifyBuffer(nullptr, data, 100, &pos, 0), E_OK);
  EXPECT_EQ(d->blockOffset, 7 * SECTOR);
  EXPECT_EQ(d->bufferLength() >= 2 * SECTOR, true);
  EXPECT_EQ(d->validBufferLength, 2 * SECTOR);
  EXPECT_TRUE(allBytes(d->data(), 4000 - 7 * SECTOR, diskByte(base + 7)));
  EXPECT_TRUE(allBytes(d->data() + 4100 - 7 * SECTOR, 9 * SECTOR - 4100, diskByte(base + 8)));
  EXPECT_TRUE(d->isDirty());
  EXPECT_EQ(pos.dataBlockOffset, 4100);
  EXPECT_EQ(of->metadata.dirtyDataBufs, 1u);

  // Written in place: exactly those two sectors on both copies.
  ASSERT_EQ(d->flushBuffer(0), E_OK);
  EXPECT_FALSE(d->isDirty());
  for (int disk = 1; disk <= 2; disk++) {
    std::string s = onDisk(disk, base + 6, 4 * SECTOR);
    EXPECT_TRUE(allBytes(s.data(), SECTOR, diskByte(base + 6)));
    EXPECT_EQ(s.substr(SECTOR + 4000 - 7 * SECTOR, 100), std::string(100, 'w'));
    EXPECT_TRUE(allBytes(s.data() + 3 * SECTOR, SECTOR, diskByte(base + 9)));
  }
  EXPECT_TRUE(mapLog.changes.empty());
}

// A dirty small buffer that a second write below it turns into a full one
// keeps its bytes: only the sectors around the new write come from disk.
TEST_F(BlockCache, AWriteBelowADirtySmallBufferKeepsTheBytesItHeld)
{
  const uint32_t base = 420;
  BufferDesc* d = block(2, twoCopies(base));
  std::string first(100, 'w'), second(50, 'v');
  FilePosition pos = at(2, 4000);   // a small buffer over sectors 7 and 8
  ASSERT_EQ(d->modifyBuffer(nullptr, first.data(), 100, &pos, 0), E_OK);
  ASSERT_EQ(d->blockOffset, 7 * SECTOR);
  pos = at(2, 1000);                // dirty and just small: a full buffer now
  ASSERT_EQ(d->modifyBuffer(nullptr, second.data(), 50, &pos, 0), E_OK);
  EXPECT_EQ(d->blockOffset, 0);
  EXPECT_EQ(std::string(d->data() + 4000, 100), first);
  EXPECT_EQ(std::string(d->data() + 1000, 50), second);
  EXPECT_TRUE(allBytes(d->data() + 3 * SECTOR, SECTOR, diskByte(base + 3)));
  ASSERT_EQ(d->flushBuffer(0), E_OK);
  for (int disk = 1; disk <= 2; disk++) {
    std::string s = onDisk(disk, base, BLOCK);
    EXPECT_EQ(s.substr(4000, 100), first);
    EXPECT_EQ(s.substr(1000, 50), second);
  }
}

// A block's small-buffer stamp keeps the decision counter's low 32 bits: a
// block written again within the next decisions gets its full buffer, with
// no write of the small one first, however far the counter has run.
TEST_F(BlockCache, ADirtySmallBufferWrittenAgainSoonTurnsFullAtAnyCount)
{
  const int64_t saved = BuffAccessCount;
  const int64_t counts[] = {BUFF_ACCESS_COUNT_START, 0x7FFFFFF0, 0x80000010, 0xFFFFFFF0,
                            0x100000040};
  for (size_t i = 0; i < sizeof counts / sizeof counts[0]; i++) {
    SCOPED_TRACE(counts[i]);
    BuffAccessCount = counts[i];
    const uint32_t base = 6000 + 20 * uint32_t(i);
    const int64_t n = 20 + int64_t(i);
    BufferDesc* d = block(n, twoCopies(base));
    std::string first(100, 'w'), second(50, 'v');
    FilePosition pos = at(n, 4000);
    ASSERT_EQ(d->modifyBuffer(nullptr, first.data(), 100, &pos, 0), E_OK);
    ASSERT_EQ(d->blockOffset, 7 * SECTOR);
    pos = at(n, 1000);
    ASSERT_EQ(d->modifyBuffer(nullptr, second.data(), 50, &pos, 0), E_OK);
    EXPECT_EQ(d->blockOffset, 0);
    EXPECT_EQ(std::string(d->data() + 4000, 100), first);
    EXPECT_TRUE(d->isDirty());
    EXPECT_TRUE(allBytes(onDisk(1, base + 7, SECTOR).data(), SECTOR, diskByte(base + 7)));
    ASSERT_EQ(d->flushBuffer(0), E_OK);
  }
  BuffAccessCount = saved;
}

// A write into a hole made valid only up to the end of file gets a full
// block of new space; the whole block reaches the disk, zeros past the
// data, so that nothing undefined shows when the file grows later.
TEST_F(BlockCache, NewSpaceUnderABufferValidOnlyToTheEndOfFileIsWrittenWhole)
{
  setFile(5 * BLOCK + 3 * SECTOR + 100);
  BufferDesc* d = block(5, fsDiskAddr());
  ASSERT_EQ(d->makeBufferValid(nullptr, 0, 3 * SECTOR + 100, 0), E_OK);
  ASSERT_LT(d->validBufferLength, BLOCK);
  std::string data(10, 'n');
  FilePosition pos = at(5, 2 * SECTOR);
  ASSERT_EQ(d->modifyBuffer(nullptr, data.data(), 10, &pos, 0), E_OK);
  EXPECT_EQ(d->validBufferLength, BLOCK);
  ASSERT_TRUE(of->AcquireFlushFlag(0, 1) == E_OK);
  ASSERT_EQ(d->flushBuffer(FB_HAVE_FLUSH_FLAG), E_OK);
  of->ReleaseFlushFlag(0);
  const DiskAddr48& a = d->assigned.diskAddr[0];
  std::string want = std::string(2 * SECTOR, '\0') + data;
  want.resize(BLOCK, '\0');
  EXPECT_EQ(onDisk(a.getDiskNum(), a.getSector(), BLOCK), want);
}

TEST_F(BlockCache, AWriteToTheWholeBlockReadsNothingAndEndsAtTheNextBlock)
{
  BufferDesc* d = block(3, twoCopies(500));
  std::string data(BLOCK, 'z');
  FilePosition pos = at(3, 0);
  ASSERT_EQ(d->modifyBuffer(nullptr, data.data(), BLOCK, &pos, 0), E_OK);
  EXPECT_EQ(d->blockOffset, 0);
  EXPECT_EQ(pos.blockNum, 4);
  EXPECT_EQ(pos.dataBlockOffset, 0);
  EXPECT_EQ(std::string(d->data(), BLOCK), data);
}

TEST_F(BlockCache, AMissedReplicaIsRecordedAndBothMissedGive218)
{
  struct Case {
    bool down[2];
    Errno rc;
    int missed;
    bool dirtyAfter;
  } cases[] = {
      {{false, true}, E_OK, 1, false},
      {{true, true}, 218, 1, true},
  };
  uint32_t sector = 600;
  for (const Case& c : cases) {
    mapLog.reset();
    BufferDesc* d = block(4, twoCopies(sector));
    sector += SUBBLOCKS;
    std::string data(BLOCK, 'm');
    FilePosition pos = at(4, 0);
    ASSERT_EQ(d->modifyBuffer(nullptr, data.data(), BLOCK, &pos, 0), E_OK);
    for (int i = 0; i < 2; i++)
      sg->diskItem(i)->availability = c.down[i] ? DiskUnavailable : DiskOK;
    EXPECT_EQ(d->flushBuffer(0), c.rc);
    EXPECT_EQ(mapLog.missedUpdates, c.missed);
    EXPECT_EQ(d->isDirty(), c.dirtyAfter);
    for (int i = 0; i < 2; i++)
      sg->diskItem(i)->availability = DiskOK;
    d->markClean();
    d->cleanBuffer(0);
    descs.pop_back();
  }
}

TEST_F(BlockCache, ANewAddressIsCommittedAfterTheWriteAndTheOldOneFreedDeferred)
{
  fsDiskAddr old = twoCopies(700, 4);   // a fragment of 4 subblocks
  setFile(5 * BLOCK + 4 * SECTOR);
  BufferDesc* d = block(5, old);
  std::string data(6 * SECTOR, 'n');
  FilePosition pos = at(5, 0);
  ASSERT_EQ(d->modifyBuffer(nullptr, data.data(), (int)data.size(), &pos, 0), E_OK);
  // The grown fragment gets a full block, not yet in the block map.
  EXPECT_TRUE(d->addrDirty);
  EXPECT_EQ(d->assigned.getNSubblocks(), SUBBLOCKS);
  EXPECT_EQ(of->metadata.fragmentSubblocks, SUBBLOCKS);
  EXPECT_TRUE(mapLog.changes.empty());
  uint32_t newSector = d->assigned.diskAddr[0].getSector();

  ASSERT_TRUE(of->AcquireFlushFlag(0, 1) == E_OK);
  ASSERT_EQ(d->flushBuffer(FB_HAVE_FLUSH_FLAG), E_OK);
  of->ReleaseFlushFlag(0);
  ASSERT_EQ(mapLog.changes.size(), 1u);
  EXPECT_EQ(mapLog.changes[0].from, old);
  EXPECT_EQ(mapLog.changes[0].to.diskAddr[0].getSector(), newSector);
  ASSERT_EQ(mapLog.deferredFrees.size(), 1u);
  EXPECT_EQ(mapLog.deferredFrees[0], old);
  EXPECT_TRUE(mapLog.immediateFrees.empty());
  EXPECT_FALSE(d->addrDirty || d->synchedStale);
  EXPECT_EQ(of->metadata.staleDataBufs, 0u);
  EXPECT_EQ(onDisk(2, newSector, 6 * SECTOR), data);
}

// A preallocated block written in place keeps its space: the commit only
// drops the phantom bit from its block-map entry, and frees nothing (its
// space freed while the file still holds it would go to another file).
TEST_F(BlockCache, AWrittenPhantomBlockIsCommittedInPlaceAndFreesNothing)
{
  fsDiskAddr phantom = twoCopies(900);
  for (int i = 0; i < phantom.nValidDiskAddrs; i++)
    phantom.diskAddr[i].bytes[0] |= PHANTOM_FLAG;
  setFile(4 * BLOCK);
  BufferDesc* d = block(3, phantom);
  std::string data(100, 'p');
  FilePosition pos = at(3, 1000);
  ASSERT_EQ(d->modifyBuffer(nullptr, data.data(), (int)data.size(), &pos, 0), E_OK);
  EXPECT_FALSE(d->addrDirty);
  ASSERT_TRUE(of->AcquireFlushFlag(0, 1) == E_OK);
  ASSERT_EQ(d->flushBuffer(FB_HAVE_FLUSH_FLAG), E_OK);
  of->ReleaseFlushFlag(0);
  ASSERT_EQ(mapLog.changes.size(), 1u);
  EXPECT_EQ(mapLog.changes[0].from, phantom);
  EXPECT_FALSE(isPhantomAddr(mapLog.changes[0].to));
  EXPECT_TRUE(mapLog.changes[0].to.compAddr(phantom));
  EXPECT_TRUE(mapLog.deferredFrees.empty());
  EXPECT_TRUE(mapLog.immediateFrees.empty());
  // The descriptor names the entry as the map now has it.
  EXPECT_EQ(d->synched, mapLog.changes[0].to);
  EXPECT_FALSE(d->synchedStale);
  EXPECT_EQ(onDisk(1, 900 + 1000 / SECTOR, 2 * SECTOR).substr(1000 % SECTOR, 100), data);
}

TEST_F(BlockCache, NewSpaceNeverWrittenIsFreedAtOnce)
{
  BufferDesc* d = block(6, twoCopies(800));
  ASSERT_EQ(d->getNewDataBlock(0), E_OK);
  fsDiskAddr first = d->assigned;
  ASSERT_EQ(d->getNewDataBlock(0), E_OK);
  ASSERT_EQ(mapLog.immediateFrees.size(), 1u);
  EXPECT_EQ(mapLog.immediateFrees[0], first);
  d->deallocSurplus();
  EXPECT_FALSE(d->addrDirty);
  EXPECT_EQ(d->assigned, d->synched);
  EXPECT_EQ(mapLog.immediateFrees.size(), 2u);
  EXPECT_TRUE(mapLog.deferredFrees.empty());
}

TEST_F(BlockCache, AFailedAllocationLeavesTheDescriptorAsItWas)
{
  BufferDesc* d = block(7, fsDiskAddr());
  mapLog.allocResult = 28;
  char c = 'x';
  FilePosition pos = at(7, 10);
  EXPECT_EQ(d->modifyBuffer(nullptr, &c, 1, &pos, 0), 28);
  EXPECT_FALSE(d->dataValid);
  EXPECT_FALSE(d->isDirty());
  EXPECT_FALSE(d->addrDirty);
  EXPECT_EQ(pos.dataBlockOffset, 10);
}

TEST_F(BlockCache, MissingUpdateArmedWithOneFiresOnce)
{
  ASSERT_TRUE(TriggerPoint::arm("missingUpdate", 1));
  Errno results[2];
  for (int i = 0; i < 2; i++) {
    BufferDesc* d = block(8 + i, twoCopies(900 + i * SUBBLOCKS));
    std::string data(BLOCK, 'q');
    FilePosition pos = at(8 + i, 0);
    ASSERT_EQ(d->modifyBuffer(nullptr, data.data(), BLOCK, &pos, 0), E_OK);
    results[i] = d->writeBuffer();
  }
  // The 217 becomes success once the missed update is recorded.
  EXPECT_EQ(results[0], E_OK);
  EXPECT_EQ(results[1], E_OK);
  EXPECT_EQ(mapLog.missedUpdates, 1);
  EXPECT_EQ(missingUpdate.remaining, -1);
}

TEST_F(BlockCache, DirtyListCountsFollowTheSyncNumber)
{
  int before[2] = {g->numBufsOnDirtyList[0], g->numBufsOnDirtyList[1]};
  BufferDesc* a = block(0, twoCopies(1000));
  BufferDesc* b = block(1, twoCopies(1016));
  g->syncNum = 4;
  a->markDirty();
  g->syncNum = 5;
  b->markDirty();
  EXPECT_EQ(g->numBufsOnDirtyList[0], before[0] + 1);
  EXPECT_EQ(g->numBufsOnDirtyList[1], before[1] + 1);
  EXPECT_EQ(g->dirtyListHeadP, a);
  EXPECT_EQ(g->dirtyListTailP, b);
  g->syncNum = 6;
  a->markClean();
  EXPECT_EQ(g->numBufsOnDirtyList[0], before[0]);
  EXPECT_EQ(g->numBufsOnDirtyList[1], before[1] + 1);
  int changes = g->bufferDirtyListChangeCount;
  a->becomesClean();   // not listed: nothing changes
  EXPECT_EQ(g->bufferDirtyListChangeCount, changes);
  b->markClean();
  EXPECT_EQ(g->numBufsOnDirtyList[1], before[1]);
  EXPECT_EQ(g->dirtyListHeadP, nullptr);
  EXPECT_EQ(g->dirtyListTailP, nullptr);
}

TEST_F(BlockCache, AnOperationsUsedBlockGoesToTheDoneListAndItsLockIsKeptOrReleased)
{
  BufferDesc* a = block(0, twoCopies(1100));
  BufferDesc* b = block(1, twoCopies(1116));
  b->prefetched = 1;   // a prefetched block stays where prefetch put it
  bufferMoveToDone(a);
  bufferMoveToDone(b);
  g->prefetchListMutex.acquire();
  EXPECT_EQ(g->doneListHeadP, a);
  EXPECT_EQ(g->doneListTailP, a);
  EXPECT_EQ(b->whichBufList, noBufList);
  a->removeFromDoneOrWritebehindM();
  g->prefetchListMutex.release();
  b->prefetched = 0;
  int got = LkObj::nl;
  ASSERT_EQ(a->lk.change_lock_pelor(a, LkObj::nl, LkObj::xw, &got, LF_NOLX, 0), E_OK);
  bufferChangeLock(a, LkObj::xw, LkObj::ro);   // kept, weaker, for the caller
  EXPECT_TRUE(a->lk.holdsM(LkObj::ro));
  EXPECT_FALSE(a->lk.holdsM(LkObj::xw));
  bufferChangeLock(a, LkObj::ro, LkObj::nl);
  EXPECT_FALSE(a->lk.holdsM(LkObj::ro));
}

TEST_F(BlockCache, DoneAndWriteBehindListsShareOneLinkPair)
{
  BufferDesc* a = block(0, twoCopies(1100));
  BufferDesc* b = block(1, twoCopies(1116));
  g->prefetchListMutex.acquire();
  a->moveToDoneM();
  EXPECT_EQ(g->doneListHeadP, a);
  EXPECT_EQ(g->doneListTailP, a);
  int holds = b->holdCount;
  b->moveToWritebehindM();
  EXPECT_EQ(b->holdCount, holds + 1);
  b->moveToDoneM();   // already listed: stays on the write-behind list
  EXPECT_EQ(b->whichBufList, wbList);
  b->removeFromDoneOrWritebehindM();
  EXPECT_EQ(b->holdCount, holds);
  a->removeFromDoneOrWritebehindM();
  EXPECT_EQ(g->doneListHeadP, nullptr);
  EXPECT_EQ(g->doneListTailP, nullptr);
  g->prefetchListMutex.release();
}

// The done list's queue move takes no lock of the block: the block's data
// buffer given back beside it (a discard, a clean, a steal) is never moved
// once the pool has it.
TEST_F(BlockCache, ADataBufferGivenBackBesideADoneListMoveIsNotMoved)
{
  struct Run {
    GlobalFS* g;
    BufferDesc* d;
    std::atomic<bool> done{false};
  } run{g, block(0, twoCopies(1100))};
  runOnThreads(
      2,
      [](int i, void* arg) {
        Run* r = (Run*)arg;
        if (i == 1) {
          while (!r->done.load()) {
            r->g->prefetchListMutex.acquire();
            r->d->moveToDoneM();
            r->d->removeFromDoneOrWritebehindM();
            r->g->prefetchListMutex.release();
          }
          return;
        }
        for (int n = 0; n < 200000; n++) {
          Buffer* b = newBuffer(BLOCK, btData, STEAL_DATA_BUFFER, r->d, 0);
          ASSERT_NE(b, nullptr);
          __atomic_store_n(&r->d->dataBufP, b, __ATOMIC_RELEASE);
          r->d->discardBuffer();
        }
        r->done = true;
      },
      &run);
  EXPECT_EQ(run.d->dataBufP, nullptr);
  EXPECT_EQ(g->doneListHeadP, nullptr);
}

TEST_F(BlockCache, SeventeenDataShippingBlocksKeepSixteen)
{
  BufferDesc* d = block(0, twoCopies(1200));
  g->prefetchListMutex.acquire();
  for (int64_t b = 0; b < 16; b++)
    EXPECT_EQ(d->lookupAndAddDSBlockM(b), 0);
  EXPECT_EQ(d->lookupAndAddDSBlockM(5), 1);
  EXPECT_EQ(d->lookupAndAddDSBlockM(21), 0);   // replaces entry 21 % 16 = 5
  EXPECT_EQ(d->dspbsP->nDSBlocks, 16);
  EXPECT_EQ(d->lookupAndAddDSBlockM(5), 0);
  g->prefetchListMutex.release();
}

TEST_F(BlockCache, OwnershipEndsWithTheOwnersCounts)
{
  BufferDesc* d = block(0, twoCopies(1300));
  OpenInstance owner;
  owner.ofP = of;
  owner.nPrefetchedBuffers = 1;
  g->prefetchListMutex.acquire();
  d->breakInstanceOwnershipM(1);   // unowned: nothing
  d->ownerInstP = &owner;
  d->prefetched = 1;
  d->breakInstanceOwnershipM(1);
  g->prefetchListMutex.release();
  EXPECT_EQ(owner.nPrefetchedBuffers, 0);
  EXPECT_EQ(d->ownerInstP, nullptr);
  EXPECT_FALSE(d->isPrefetch());
}

TEST_F(BlockCache, StealingTakesACleanDoneBlockAndGives12WhenNothingCanGo)
{
  BufferDesc* a = block(0, twoCopies(1400));
  ASSERT_EQ(a->makeBufferValid(nullptr, 0, 0, 0), E_OK);
  int limit = g->bufferDescLimit;
  g->bufferDescLimit = g->nBufferDescsCached - 1;
  g->prefetchListMutex.acquire();
  a->moveToDoneM();
  g->prefetchListMutex.release();
  EXPECT_EQ(StealBufferDesc(), E_OK);
  EXPECT_FALSE(a->isCached());
  descs.erase(std::find(descs.begin(), descs.end(), a));

  // With no descriptor left on the LRU list nothing can be taken.
  g->bufferDescLimit = g->nBufferDescsCached - 1;
  EXPECT_EQ(StealBufferDesc(), E_NOMEM);
  g->bufferDescLimit = limit;
}

TEST_F(BlockCache, RecyclingPassesOverPrefetchAndUncommittedBlocks)
{
  BufferDesc* pre = block(0, twoCopies(1430));
  pre->prefetched = 1;
  pre->recycleBufferDesc(10);
  EXPECT_TRUE(pre->isCached());
  pre->prefetched = 0;
  BufferDesc* moved = block(1, twoCopies(1446));
  ASSERT_EQ(moved->getNewDataBlock(0), E_OK);
  for (int level : {0, 1}) {
    moved->recycleBufferDesc(level);
    EXPECT_TRUE(moved->isCached()) << level;
  }
  moved->deallocSurplus();
  moved->recycleBufferDesc(0);
  EXPECT_FALSE(moved->isCached());
  descs.pop_back();
}

TEST_F(BlockCache, APagePoolStealOfADirtyBufferWritesItOnlyAtLevelZero)
{
  for (int level : {1, 2, 0}) {
    BufferDesc* d = block(level, twoCopies(1500 + level * SUBBLOCKS));
    std::string data(BLOCK, 's');
    FilePosition pos = at(level, 0);
    ASSERT_EQ(d->modifyBuffer(nullptr, data.data(), BLOCK, &pos, 0), E_OK);
    Buffer* buf = d->dataBufP;
    uint16_t re = 0;
    int rc = d->recycleDataBuffer(buf, level, 1, &re);
    if (level != 0) {
      EXPECT_EQ(rc, E_BUSY) << level;
      EXPECT_TRUE(d->isDirty());
      continue;
    }
    EXPECT_EQ(rc, E_OK);
    EXPECT_FALSE(d->isCached());
    EXPECT_EQ(onDisk(1, 1500, BLOCK), data);
    delete buf;   // the pool's now
    descs.erase(std::find(descs.begin(), descs.end(), d));
  }
}

TEST_F(BlockCache, DiscardingAFileEmptiesItsBlocksAndCommitsNewSpace)
{
  BufferDesc* clean = block(0, twoCopies(1600));
  ASSERT_EQ(clean->makeBufferValid(nullptr, 0, 0, 0), E_OK);
  BufferDesc* moved = block(1, fsDiskAddr());
  std::string data(BLOCK, 'd');
  FilePosition pos = at(1, 0);
  ASSERT_EQ(moved->modifyBuffer(nullptr, data.data(), BLOCK, &pos, 0), E_OK);
  ASSERT_TRUE(moved->addrDirty);
  ASSERT_EQ(of->AcquireFlushFlag(0, 1), E_OK);
  of->DiscardData(1, 0);
  of->ReleaseFlushFlag(0);
  EXPECT_EQ(of->firstBufP, nullptr);
  EXPECT_FALSE(clean->isCached());
  EXPECT_FALSE(moved->isCached());
  EXPECT_EQ(mapLog.changes.size(), 1u);
  EXPECT_EQ(of->metadata.dirtyDataBufs, 0u);
  descs.clear();
}

fsDiskAddr oneCopy(int disk, uint32_t sector)
{
  fsDiskAddr a;
  a.nValidDiskAddrs = 1;
  a.diskAddr[0] = DiskAddr48(disk, sector);
  a.setNSubblocks(SUBBLOCKS);
  return a;
}

TEST_F(BlockCache, RepairMovesABlockAndRecordsItsNewAddress)
{
  BufferDesc* d = block(0, oneCopy(1, 1700));
  of->inodeLk.status = LkObj::valid;
  mapLog.planTarget = oneCopy(2, 1800);
  ASSERT_EQ(of->AcquireFlushFlag(0, 1), E_OK);
  Buffer* scratch = nullptr;
  fsDiskAddr lost;
  EXPECT_EQ(d->repairBuffer(nullptr, 0, 0, &scratch, &lost, 0), E_OK);
  of->ReleaseFlushFlag(0);
  EXPECT_EQ(onDisk(2, 1800, BLOCK), onDisk(1, 1700, BLOCK));
  ASSERT_EQ(mapLog.changes.size(), 1u);
  EXPECT_EQ(mapLog.changes[0].to, mapLog.planTarget);
  EXPECT_EQ(d->synched, mapLog.planTarget);
  ASSERT_EQ(mapLog.mapFrees.size(), 1u);
  EXPECT_EQ(mapLog.mapFreeStamps[0], -1);
  EXPECT_TRUE(lost.isNULL());
  delete scratch;
  of->inodeLk.status = LkObj::invalid;
}

// A lone copy that cannot be read is given up only when its disk is being
// emptied; otherwise the read error is the answer and the block keeps its
// address.
// The error-injection point of the first disk.
TriggerPoint* firstDiskErrors()
{
  for (TriggerPoint* tp = TriggerPoint::headP; tp != nullptr; tp = tp->next)
    if (std::strncmp(tp->name, "diskError.", 10) == 0 && std::strstr(tp->name, "bc1") != nullptr)
      return tp;
  return nullptr;
}

TEST_F(BlockCache, RepairGivesUpALoneUnreadableCopyOnlyOnADiskBeingEmptied)
{
  const uint32_t unreadable = 1950;
  TriggerPoint* errors = firstDiskErrors();
  ASSERT_NE(errors, nullptr);
  for (bool emptied : {false, true}) {
    errors->remaining = 1;   // the next transfer of the disk fails
    mapLog.reset();
    BufferDesc* d = block(emptied, oneCopy(1, unreadable));
    of->inodeLk.status = LkObj::valid;
    mapLog.planTarget = oneCopy(2, 1900);
    sg->diskItem(0)->status = emptied ? DiskBeingEmptied : DiskInUse;
    ASSERT_EQ(of->AcquireFlushFlag(0, 1), E_OK);
    Buffer* scratch = nullptr;
    fsDiskAddr lost;
    Errno rc = d->repairBuffer(nullptr, REPAIR_GIVE_UP_UNREADABLE, 0, &scratch, &lost, 0);
    errors->remaining = -1;
    of->ReleaseFlushFlag(0);
    sg->diskItem(0)->status = DiskInUse;
    delete scratch;
    of->inodeLk.status = LkObj::invalid;
    if (!emptied) {
      EXPECT_EQ(rc, E_NO_USABLE_REPLICA);
      EXPECT_TRUE(lost.isNULL());
      EXPECT_TRUE(mapLog.changes.empty());
      EXPECT_EQ(d->synched, oneCopy(1, unreadable));
      continue;
    }
    EXPECT_EQ(rc, E_OK);
    EXPECT_EQ(lost, oneCopy(1, unreadable));
    ASSERT_EQ(mapLog.changes.size(), 1u);
    EXPECT_TRUE(mapLog.changes[0].to.isBroken());
    EXPECT_TRUE(d->synched.isBroken());
  }
}

TEST_F(BlockCache, ReservationsWaitOnlyBeyondTheReserve)
{
  BufferDesc::GetDescriptorReservation(MAX_RESERVED_BUF_DESCRIPTORS - 1);
  BufferDesc::GetDescriptorReservation(1);
  EXPECT_EQ(BufferDesc::descriptorsReserved(), MAX_RESERVED_BUF_DESCRIPTORS);
  BufferDesc::ReleaseDescriptorReservation(MAX_RESERVED_BUF_DESCRIPTORS);
  EXPECT_EQ(BufferDesc::descriptorsReserved(), 0);
}

TEST_F(BlockCache, TheEndOfFileOffsetPerBlock)
{
  struct Case {
    int64_t size, blockNum;
    int want;
  } cases[] = {
      {3 * BLOCK + 100, 1, BLOCK}, {3 * BLOCK + 100, 3, 100}, {3 * BLOCK + 100, 4, 0},
      {3 * BLOCK, 2, BLOCK},       {0, 0, 0},
  };
  BufferDesc* d = block(0, fsDiskAddr());
  for (const Case& c : cases) {
    setFile(c.size);
    d->bufferdataBlockNum = c.blockNum;
    EXPECT_EQ(d->calcEOFOffset(), c.want) << c.size << " " << c.blockNum;
  }
  d->bufferdataBlockNum = 0;
}


// A block of the test's file written whole with c, dirty at its own address.
BufferDesc* dirtyBlock(BufferTestEnv& env, int64_t n, uint32_t sector, char c)
{
  BufferDesc* d = env.block(n, twoCopies(sector));
  std::string data(BLOCK, c);
  FilePosition pos = env.at(n, 0);
  EXPECT_EQ(d->modifyBuffer(nullptr, data.data(), BLOCK, &pos, 0), E_OK);
  EXPECT_TRUE(d->isDirty());
  return d;
}

TEST_F(BlockCache, AFileFlushWritesTheDirtyBlocksOfItsRangeAsItsFlagsSay)
{
  constexpr uint32_t Base = 2600;
  ByteRange firstTwo{0, 2 * BLOCK - 1}, all{0, ByteRange::infinity};
  struct Case {
    const char* what;
    int flags;
    ByteRange range;
    int wantWritten, wantSkipped;
    bool block0Dirty, block2Dirty, discarded;
  } cases[] = {
      {"range only", 0, firstTwo, 1, 0, false, true, false},
      {"recent left", 0x20000, all, 0, 2, true, true, false},
      {"no write", 0x2000, all, 0, 0, true, true, false},
      {"discard", 0x2, firstTwo, 1, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tearDownFile();
    descs.clear();
    setUpFile();
    of->fsP = sg->getFsP();
    g->syncNum = 10;
    BufferDesc* b0 = dirtyBlock(*this, 0, Base, 'a');
    BufferDesc* b1 = block(1, twoCopies(Base + SUBBLOCKS));
    ASSERT_EQ(b1->makeBufferValid(nullptr, 0, 0, 0), E_OK);   // clean
    BufferDesc* b2 = dirtyBlock(*this, 2, Base + 2 * SUBBLOCKS, 'c');
    int written = 0, skipped = 0;
    ASSERT_EQ(of->AcquireFlushFlag(0, 1), E_OK);
    EXPECT_EQ(of->flushAllBuffers(c.flags, c.range, &written, &skipped, nullptr), E_OK);
    of->ReleaseFlushFlag(0);
    EXPECT_EQ(written, c.wantWritten);
    EXPECT_EQ(skipped, c.wantSkipped);
    EXPECT_EQ(b0->isDirty(), c.block0Dirty);
    EXPECT_EQ(b2->isDirty(), c.block2Dirty);
    // A discarded block keeps its descriptor but neither data nor lock.
    for (BufferDesc* d : {b0, b1}) {
      EXPECT_EQ(d->dataValid == 0, c.discarded);
      EXPECT_EQ(d->lk.status == LkObj::invalid, c.discarded);
    }
    EXPECT_TRUE(b2->dataValid);
    if (!c.block0Dirty) {
      EXPECT_EQ(onDisk(1, Base, BLOCK), std::string(BLOCK, 'a'));
    }
  }
}

TEST_F(BlockCache, AWiderRangeShrinksToLeaveTheDirtyBlocksAroundTheRange)
{
  dirtyBlock(*this, 0, 2700, 'p');
  BufferDesc* mid = dirtyBlock(*this, 2, 2700 + 2 * SUBBLOCKS, 'q');
  dirtyBlock(*this, 4, 2700 + 4 * SUBBLOCKS, 'r');
  ByteRange wider{0, ByteRange::infinity};
  int written = 0;
  ASSERT_EQ(of->AcquireFlushFlag(0, 1), E_OK);
  EXPECT_EQ(of->flushAllBuffers(0, ByteRange{2 * BLOCK, 3 * BLOCK - 1}, &written, nullptr, &wider),
            E_OK);
  of->ReleaseFlushFlag(0);
  EXPECT_EQ(written, 1);
  EXPECT_FALSE(mid->isDirty());
  EXPECT_EQ(wider.start, (uint64_t)BLOCK);
  EXPECT_EQ(wider.end, (uint64_t)4 * BLOCK - 1);
}

TEST_F(BlockCache, UncommittedAllocationsAreCountedFromBothAddresses)
{
  setFile(5 * BLOCK + 4 * SECTOR);
  BufferDesc* grown = block(5, twoCopies(2800, 4));   // a fragment grows to a block
  std::string data(6 * SECTOR, 'g');
  FilePosition pos = at(5, 0);
  ASSERT_EQ(grown->modifyBuffer(nullptr, data.data(), (int)data.size(), &pos, 0), E_OK);
  ASSERT_TRUE(grown->addrDirty);
  dirtyBlock(*this, 1, 2900, 'h');   // dirty data at its committed address
  long long assigned = -1, synched = -1;
  EXPECT_EQ(of->FindAllocDiffs(&assigned, &synched), E_OK);
  EXPECT_EQ(assigned, SUBBLOCKS);
  EXPECT_EQ(synched, 4);
}

TEST_F(BlockCache, ACleanerWritesDirtyBlocksUntilNoMoreCleaningIsNeeded)
{
  struct Case {
    int maxDirty;   // over it, cleaning is always needed
    bool secondCleaned;
  } cases[] = {{-100, true}, {200, false}};
  int savedMax = g->maxDirtyBuffers;
  uint32_t sector = 3000;
  for (const Case& c : cases) {
    g->maxDirtyBuffers = c.maxDirty;
    g->syncNum = 20;   // both dirtied in this epoch: none older to pace
    BufferDesc* first = dirtyBlock(*this, 0 + (sector - 3000) / 8, sector, 'x');
    BufferDesc* second = dirtyBlock(*this, 1 + (sector - 3000) / 8, sector + SUBBLOCKS, 'y');
    ASSERT_EQ(g->dirtyListHeadP, first);
    int cleaners = g->nCleanerThreads;
    serveAsBufferCleaner();
    EXPECT_EQ(g->nCleanerThreads, cleaners);
    EXPECT_FALSE(first->isDirty());
    EXPECT_EQ(first->whichBufList, doneList);
    EXPECT_EQ(onDisk(2, sector, BLOCK), std::string(BLOCK, 'x'));
    EXPECT_EQ(second->isDirty(), !c.secondCleaned) << c.maxDirty;
    second->markClean();
    g->prefetchListMutex.acquire();
    for (BufferDesc* d : {first, second})
      if (d->whichBufList != noBufList)
        d->removeFromDoneOrWritebehindM();
    g->prefetchListMutex.release();
    sector += 2 * SUBBLOCKS;
  }
  g->maxDirtyBuffers = savedMax;
}


TEST_F(BlockCache, TheAclFilesBlocksAreReadWrittenAndRefusedThroughTheBlockCache)
{
  blockPathEnv = this;
  of->brl.granul = BLOCK;     // byte-range tokens by blocks, on one node
  of->brl.multiNode = false;
  BufferDesc* onDiskBlock = block(0, twoCopies(3200));
  BufferDesc* nowhere = block(1, fsDiskAddr());
  AclDataFile acl(sg);
  FSOperation op;
  op.fsOfP = of;
  BufferDesc* bd = nullptr;
  // No data and no address: not a block of the file.
  EXPECT_EQ(acl.accessAcl(&op, 1, LkObj::xw, &bd), E_INVAL);
  EXPECT_EQ(bd, nullptr);
  EXPECT_FALSE(nowhere->lk.holdsM(LkObj::xw));
  EXPECT_EQ(op.nBuffs, 0);
  // A block on disk is read whole, locked in the mode asked for.
  ASSERT_EQ(acl.accessAcl(&op, 0, LkObj::xw, &bd), E_OK);
  ASSERT_EQ(bd, onDiskBlock);
  EXPECT_TRUE(bd->lk.holdsM(LkObj::xw));
  EXPECT_EQ(std::string(bd->data(), BLOCK), onDisk(1, 3200, BLOCK));
  op.releaseBuffer(0, 0, LkObj::xw, 0);   // the slot goes, the buffer lock stays
  EXPECT_EQ(op.nBuffs, 0);
  EXPECT_TRUE(bd->lk.holdsM(LkObj::xw));
  // A changed record reaches both copies before the block is given back.
  AclBlockRef ref{reinterpret_cast<uint8_t*>(bd->data()), bd, LkObj::xw};
  std::memset(ref.dataP + 32, 'A', 16);
  ASSERT_EQ(aclWriteBlock(&acl, &ref), E_OK);
  EXPECT_FALSE(bd->isDirty());
  for (int disk : {1, 2})
    EXPECT_EQ(onDisk(disk, 3200, BLOCK), std::string(bd->data(), BLOCK));
  aclReleaseBlock(&acl, &ref);
  EXPECT_FALSE(bd->lk.holdsM(LkObj::xw));
  EXPECT_EQ(ref.bdP, nullptr);
  op.fsOfP = nullptr;
  blockPathEnv = nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
