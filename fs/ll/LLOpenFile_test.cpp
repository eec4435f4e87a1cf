/*
 * Runs low-level open files under GoogleTest against the test environment's simulated disks and
 * allocation map. Many tests build an inode file, then a file whose inode is a record in it,
 * append blocks with a known fill, sync, and reopen, so that what they check came back from disk.
 * Tests about ordering read raw sectors or hook the allocator's free call, because the file object
 * in memory cannot show what a stopped node leaves behind. Threaded tests watch the waiter count
 * of the file's range-lock condition before claiming that a thread is blocked.
 */
#include "fs/ll/LLOpenFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "classes/basic/Checksum.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrFidu.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CmdStreamTestSupport.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/Direct.h"
#include "fs/meta/FileIdSearch.h"
#include "fs/ll/LLTestEnv.h"
#include "lockmgr/LkObj.h"
#include "tasking/DebugOutput.h"

namespace {

// One sector to a block, so in most tests block counts, sector counts and inode records line up
// one to one.
constexpr int kBlock = 512;

// Makes an address with a single copy. The tree tests use it to store pointers to sectors that
// were never allocated.
RepDiskAddr one(int disk, uint32_t sector)
{
  RepDiskAddr r;
  r.append(DiskAddr48(disk, sector));
  return r;
}

class LLFile : public LLTestEnv {
 protected:
  void SetUp() override { ASSERT_TRUE(setUpLL()); }
  void TearDown() override
  {
    // The file goes before the inode file it was given a pointer to, and both go before the
    // environment, since deleting a snapshot's inode file still frees a block through the
    // allocation map. Either pointer may be null.
    delete fileP;
    delete inodeFileP;
    tearDownLL();
  }

  // The caller owns the buffer and deletes it.
  Buffer* blockBuffer(int fill)
  {
    Buffer* b = newBuffer(kBlock, btLLData, 0, nullptr, 0);
    std::memset(b->getDataAddr(), fill, kBlock);
    return b;
  }

  // Each record takes one block in two copies, so 8 blocks show up as nFullBlocks 16 in the dump
  // test. Reading record 8 of such a file gives E_HOLE, so inode numbers used with it stay below
  // nBlocks.
  void makeInodeFile(int nBlocks) { createInodeFile(nBlocks, &inodeFileP); }

  // A failed ASSERT leaves only this helper, not the calling test. The same holds for the other
  // helpers that assert.
  void makeFile(int inode, int replicas)
  {
    Errno e;
    fileP = new LLOpenFile(sg(), inodeFileP, &e);
    ASSERT_EQ(e, E_OK);
    ASSERT_EQ(fileP->create(inode, 0, allocMap(), 1, replicas, replicas, 1, -1), E_OK);
  }
  void appendBlocks(int n)
  {
    for (int i = 0; i < n; i++) {
      // The fill is the index within this call, not the block number in the file: appending 4
      // blocks to a file of 100 gives blocks 100 to 103 the fills 0 to 3.
      Buffer* b = blockBuffer(i & 0xFF);
      ASSERT_EQ(fileP->append(b, nullptr), E_OK) << i;
      delete b;
    }
  }
  // Drops the object with whatever it had not synced and starts again from the inode record on
  // disk. Unlike create, open is not handed an allocator, so one is attached here for the tests
  // that append or truncate afterwards.
  void reopen(int inode)
  {
    delete fileP;
    Errno e;
    fileP = new LLOpenFile(sg(), inodeFileP, &e);
    ASSERT_EQ(e, E_OK);
    ASSERT_EQ(fileP->open(inode, 0, -1, *RepDiskAddr::nullRepDA), E_OK);
    ASSERT_EQ(fileP->useAllocator(allocMap()), E_OK);
  }
  // Every block address reachable on disk from the file's inode record.
  std::vector<DiskAddr48> onDiskPointers(int inode)
  {
    std::vector<DiskAddr48> out;
    char rec[512];
    RepDiskAddr recDA;
    EXPECT_EQ(inodeFileP->getBlockAddr(inode, &recDA, gbaWait), E_OK);
    // Goes to the simulated disk rather than to the file object, so pointers changed only in
    // memory do not show.
    disks.readCopy(recDA.extract(0), 1, rec);
    Inode ino(rec);
    int slots = sg()->sgDesc.diskAddrsPerInode;
    auto add = [&](const char* p, int n, bool follow) {
      for (int i = 0; i < n; i++) {
        DiskAddr48 a;
        // Addresses are packed 6 bytes apart and need not be aligned, hence the copy.
        std::memcpy(&a, p + 6 * i, 6);
        // Real disks are numbered from 1; empty and special slots are passed over.
        if (a.getDiskNum() <= 0)
          continue;
        out.push_back(a);
        if (follow) {
          char ib[512];
          disks.readCopy(a, 1, ib);
          // The pointers of an indirect block start at byte 44. With two copies of each indirect
          // block the same pointers are collected twice, which does no harm to a membership test.
          for (int k = 0; k < sg()->sgDesc.diskAddrsPerIndBlock; k++) {
            DiskAddr48 c;
            std::memcpy(&c, ib + 44 + 6 * k, 6);
            if (c.getDiskNum() > 0)
              out.push_back(c);
          }
        }
      }
    };
    // At level 2 the inode's slots name indirect blocks, which must be opened to reach the data
    // pointers. At level 1 they name data blocks, whose contents must not be read as pointers.
    // Deeper trees are not walked.
    add(reinterpret_cast<const char*>(ino.diskAddrs()), slots, ino.indirectionLevel() == 2);
    return out;
  }

  LLOpenFile* inodeFileP = nullptr;
  LLOpenFile* fileP = nullptr;
};

// Polls once a millisecond and gives up after ten seconds, so a lost wakeup shows as a failed
// check. The condition is evaluated once more at the end, so one that turns true right at the
// deadline still counts.
bool waitUntil(const std::function<bool()>& done)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

}  // namespace

TEST_F(LLFile, CreatedFiles)
{
  Errno e;
  // A null inode file is passed for a file that is itself inode 0.
  LLOpenFile f(sg(), nullptr, &e);
  ASSERT_EQ(e, E_OK);
  EXPECT_EQ(f.create(0, 0, allocMap(), 3, 1, 1, 1, -1), E_INVAL);
  EXPECT_EQ(f.create(0, 0, allocMap(), 128, 1, 1, 1, -1), E_OK);
  ASSERT_EQ(f.create(0, 0, allocMap(), 1, 1, 2, 1, -1), E_OK);
  Inode ino = f.inode();
  EXPECT_EQ(ino.fileSize(), 0);
  EXPECT_EQ(ino.nFullBlocks(), 0);
  EXPECT_EQ(ino.nlink(), 1);
  EXPECT_EQ(ino.generation().value(), 1u);
  EXPECT_EQ(ino.checksum(), NoChecksum);
  EXPECT_EQ(ino.status(), RESERVED);
  EXPECT_EQ(f.recordSize, 0);
  // The second replica argument, 2, decides how many slots each pointer takes, even though the
  // first is 1. The inode that holds 68 one-copy pointers therefore holds 68 / 2 = 34 here, for
  // blocks 0 to 33.
  EXPECT_EQ(f.dataPtrsPerInode, 34);
  RepDiskAddr da;
  EXPECT_EQ(f.getBlockAddr(0, &da, gbaWait), E_HOLE);
  EXPECT_TRUE(da.isNULL());
  EXPECT_EQ(f.getBlockAddr(34, &da, gbaWait), E_HOLE);   // beyond the tree

  // The starting status, link count and mode follow from the arguments to create: inode 3 begins
  // as a directory with two links, inode 7 with 2 as the last argument becomes a log file, and
  // inode 1 is merely reserved.
  struct { int inode, restricted, status, nlink; uint32_t mode; } kinds[] = {
      {3, -1, USERFILE, 2, 040755}, {7, 2, LOGFILE, 1, 0}, {1, -1, RESERVED, 1, 0}};
  LLOpenFile inode0(sg(), nullptr, &e);
  for (auto k : kinds) {
    LLOpenFile g(sg(), &inode0, &e);
    ASSERT_EQ(g.create(k.inode, 0, allocMap(), 1, 1, 1, 1, k.restricted), E_OK);
    EXPECT_EQ(g.inode().status(), k.status) << k.inode;
    EXPECT_EQ(g.inode().nlink(), k.nlink) << k.inode;
    EXPECT_EQ(g.inode().mode(), k.mode) << k.inode;
  }
}

// A 2-replica file grows past its inode's pointers into a tree of indirect
// blocks, is written, and reads back through its inode-file record.
TEST_F(LLFile, GrowsSyncsAndReadsBackAfterReopening)
{
  makeInodeFile(8);
  makeFile(5, 2);
  appendBlocks(200);
  Inode ino = fileP->inode();
  EXPECT_EQ(ino.fileSize(), 200 * kBlock);
  // Counts copies, not blocks: 200 blocks in 2 copies each.
  EXPECT_EQ(ino.nFullBlocks(), 400);
  EXPECT_EQ(ino.indirectionLevel(), 2);   // 34 direct pointers, 39 a block below
  ASSERT_EQ(fileP->sync(), E_OK);

  reopen(5);
  EXPECT_EQ(fileP->inode().indirectionLevel(), 2);
  EXPECT_EQ(fileP->inode().fileSize(), 200 * kBlock);
  // 0xCC is 204, a fill none of the 200 blocks has, so a first read that left the buffer untouched
  // would be noticed.
  Buffer* b = blockBuffer(0xCC);
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(fileP->readBlock(i, b, LLREAD_LOCK, nullptr, nullptr), E_OK) << i;
    // The casts matter from block 128 on, where a signed char would compare as negative.
    EXPECT_EQ((uint8_t)b->getDataAddr()[kBlock - 1], (uint8_t)i) << i;
  }
  EXPECT_EQ(fileP->readBlock(200, b, LLREAD_LOCK, nullptr, nullptr), E_HOLE);

  // With one disk down every block still reads from its other copy.
  disks.downDisks.insert(2);
  // Reopened after the disk went down, so the inode record and the indirect blocks must also be
  // found on the remaining copies, not just the data.
  reopen(5);
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(fileP->readBlock(i, b, 0, nullptr, nullptr), E_OK) << i;
  delete b;
}

TEST_F(LLFile, NoWaitLookupGives41AndTheWaitingRetrySucceeds)
{
  makeInodeFile(8);
  makeFile(5, 2);
  appendBlocks(100);
  ASSERT_EQ(fileP->sync(), E_OK);
  reopen(5);
  RepDiskAddr da;
  // Block 80 hangs off level-1 block 80 / 39 = 2, which the reopened file has not read yet.
  // Finding the address would need disk I/O, and gbaNoWait forbids that.
  EXPECT_EQ(fileP->getBlockAddr(80, &da, gbaNoWait), E_WOULDBLOCK);
  // Opened again with a record size of 512 in place of reopen's -1, because the next step reads by
  // record.
  ASSERT_EQ(fileP->open(5, 0, 512, *RepDiskAddr::nullRepDA), E_OK);
  Buffer* b = blockBuffer(0);
  ASSERT_EQ(fileP->readRecord(80, b, 0, 512, nullptr, nullptr, nullptr), E_OK);
  EXPECT_EQ((uint8_t)b->getDataAddr()[0], 80);
  EXPECT_EQ(fileP->getBlockAddr(80, &da, gbaNoWait), E_OK);   // now cached
  delete b;
}

// Truncation frees the data blocks and the indirect blocks past the end,
// and frees none while a pointer on disk still names it.
TEST_F(LLFile, TruncFreesBlocksOnlyOnceNoPointerOnDiskNamesThem)
{
  makeInodeFile(8);
  makeFile(5, 2);
  appendBlocks(200);
  ASSERT_EQ(fileP->sync(), E_OK);
  // Runs at the moment of each free and reads the pointers afresh from disk, so a free issued
  // before the shortened inode or indirect block was written fails the test, even if the write
  // came right after.
  map.onFree = [&](const fsDiskAddr& a) {
    for (const DiskAddr48& p : onDiskPointers(5))
      for (int i = 0; i < a.nValidDiskAddrs; i++)
        ASSERT_FALSE(p == a.extract(i)) << "freed while on disk: sector " << p.getSector();
  };
  int allocsBefore = map.allocs;
  // Each call drops one block from the end, taking the file from 200 blocks to 50.
  for (int i = 0; i < 150; i++)
    ASSERT_EQ(fileP->trunc(), E_OK);
  EXPECT_EQ(fileP->inode().fileSize(), 50 * kBlock);
  EXPECT_EQ(fileP->inode().nFullBlocks(), 100);
  // 150 data blocks and the level-1 blocks 2..5 (39 pointers each).
  EXPECT_EQ((int)map.freed.size(), 150 + 4);
  indBlockDesc* d = nullptr;
  EXPECT_EQ(fileP->getIndirectDescriptor(1, 2, 0, &d, nullptr), E_NOENT);
  // Level-1 block 1 covers blocks 39 to 77 and still names 39 to 49, so it stays, while block 2
  // started at 78 and is gone. A descriptor that is found comes back locked and has to be
  // unlocked.
  EXPECT_EQ(fileP->getIndirectDescriptor(1, 1, 0, &d, nullptr), E_OK);
  d->unlock();
  EXPECT_EQ(map.allocs, allocsBefore);

  // A write that fails keeps the block: nothing is freed.
  disks.downDisks = {1, 2, 3};
  size_t freedBefore = map.freed.size();
  // The pointer has to be gone from disk before its block may be freed, so when that write cannot
  // be done the free must not happen either.
  EXPECT_NE(fileP->trunc(), E_OK);
  EXPECT_EQ(map.freed.size(), freedBefore);
  disks.downDisks.clear();
  // The hook looks up the record through inodeFileP, which TearDown deletes, so it must not
  // outlive the test body.
  map.onFree = nullptr;
  EXPECT_EQ(fileP->sync(), E_OK);
}

// A node that failed inside sync left indirect blocks on disk that name
// blocks past the size its inode still has.  The next appends take those
// blocks again, with their data written, instead of leaving them allocated
// and named by nobody; a block whose copies differ from what the file now
// keeps is replaced.
TEST_F(LLFile, AppendTakesAgainTheBlocksAFailedSyncLeftPastTheEnd)
{
  for (int replicas : {1, 2}) {
    SCOPED_TRACE(replicas);
    delete fileP;
    delete inodeFileP;
    // Cleared at once, so that an ASSERT failing before the new files exist does not make TearDown
    // delete the old ones a second time.
    fileP = inodeFileP = nullptr;
    makeInodeFile(8);
    makeFile(5, replicas);
    // 100 is beyond both the 68 one-copy pointers and the 34 two-copy pointers an inode can hold,
    // so both rounds of the loop get indirect blocks.
    appendBlocks(100);   // two levels: the pointers lie in indirect blocks
    ASSERT_EQ(fileP->sync(), E_OK);
    RepDiskAddr left[3];
    for (int i = 0; i < 3; i++) {
      Buffer* b = blockBuffer(0xEE);
      ASSERT_EQ(fileP->append(b, &left[i]), E_OK);
      delete b;
    }
    // Writes the indirect blocks alone. On disk they now name blocks 100 to 102 while the inode
    // still says 100 blocks, which is the state a node failing in the middle of sync leaves.
    ASSERT_EQ(fileP->flushIndirects(), E_OK);   // the inode never written

    reopen(5);
    ASSERT_EQ(fileP->inode().fileSize(), 100 * kBlock);
    int allocsBefore = map.allocs;
    size_t freedBefore = map.freed.size();
    appendBlocks(4);
    // Blocks 100 to 103 fall under a level-1 block that already exists, so no indirect block adds
    // to the count. Three leftovers are reused and block 103 is allocated.
    EXPECT_EQ(map.allocs, allocsBefore + 1);   // only the fourth block is new
    EXPECT_EQ(map.freed.size(), freedBefore);
    ASSERT_EQ(fileP->sync(), E_OK);

    reopen(5);
    Inode ino = fileP->inode();
    EXPECT_EQ(ino.fileSize(), 104 * kBlock);
    EXPECT_EQ(ino.nFullBlocks(), 104 * replicas);
    Buffer* b = blockBuffer(0);
    for (int i = 0; i < 3; i++) {
      RepDiskAddr da;
      ASSERT_EQ(fileP->getBlockAddr(100 + i, &da, gbaWait), E_OK);
      // The address must be the leftover one and the content the new fill. Finding 0xEE would mean
      // the block was taken back without its data being written.
      EXPECT_TRUE(da == left[i]) << i;
      ASSERT_EQ(fileP->readBlock(100 + i, b, LLREAD_LOCK, nullptr, nullptr), E_OK);
      EXPECT_EQ((uint8_t)b->getDataAddr()[0], (uint8_t)i) << i;   // appendBlocks' fill
    }
    delete b;
  }

  // Left with two copies, appended again with one: a new block, one copy.
  delete fileP;
  delete inodeFileP;
  fileP = inodeFileP = nullptr;
  makeInodeFile(8);
  makeFile(5, 2);
  appendBlocks(100);
  ASSERT_EQ(fileP->sync(), E_OK);
  RepDiskAddr left;
  // Only the address matters in this part, so no data buffer is passed.
  ASSERT_EQ(fileP->append(nullptr, &left), E_OK);
  ASSERT_EQ(fileP->flushIndirects(), E_OK);
  reopen(5);
  // Changed in the inode in memory, and only after reopening, since opening again would bring back
  // the 2 stored on disk.
  fileP->inodeP[inode_off::currentDataReplicas] = 1;
  int allocsBefore = map.allocs;
  RepDiskAddr got;
  ASSERT_EQ(fileP->append(nullptr, &got), E_OK);
  EXPECT_EQ(map.allocs, allocsBefore + 1);
  EXPECT_EQ(got.nValidDiskAddrs, 1);
  EXPECT_EQ(fileP->sync(), E_OK);
}

TEST_F(LLFile, TreeRaisesOnceAndKeepsItsPointers)
{
  makeInodeFile(8);
  makeFile(5, 1);
  // Level 1 holds 68 pointers; block 68 raises the tree once.
  for (long long b = 0; b < 68; b++)
    ASSERT_EQ(fileP->putBlockAddr(b, one(1, 5000 + (uint32_t)b), nullptr), E_OK);
  indBlockDesc* d = nullptr;
  // A lookup does not raise the tree. Block 68 is one past what level 1 reaches, so the answer is
  // a hole and there is no descriptor to unlock.
  EXPECT_EQ(fileP->accessIndirectBlock(68, LLACC_MAKEVALID, &d, nullptr), E_HOLE);
  LLMsgIndBlockUpdate msg{};
  // A level no tree has, so finding 2 afterwards proves that putBlockAddr filled in the message.
  msg.indLevel = -1;
  ASSERT_EQ(fileP->putBlockAddr(68, one(2, 9000), &msg), E_OK);
  EXPECT_EQ(fileP->inode().indirectionLevel(), 2);
  EXPECT_EQ(msg.indLevel, 2);
  // Raising moves the inode's 68 pointers down into an indirect block, so the old addresses are
  // looked up again along with the new one.
  for (long long b = 0; b <= 68; b++) {
    RepDiskAddr da;
    ASSERT_EQ(fileP->getBlockAddr(b, &da, gbaWait), E_OK) << b;
    EXPECT_EQ(da.extract(0).getSector(), b < 68 ? 5000 + (uint32_t)b : 9000u) << b;
  }
  // Level 2 of a file system of format 7 cannot grow further.
  sg()->sgDesc.curFmtVersion = 7;
  // The capacity is also the number of the first block the tree cannot reach, so storing there
  // would call for another level.
  long long cap = fileP->treeCapacity();
  EXPECT_EQ(fileP->putBlockAddr(cap, one(1, 1), nullptr), E_FBIG);
  sg()->sgDesc.curFmtVersion = 900;
  sg()->panicked = 1;   // the blocks have no disk: drop them dirty
  fileP->discardIndirects();
  sg()->panicked = 0;
}

TEST_F(LLFile, RecordWritesZeroTheSectorButNotTheCallersMemory)
{
  makeInodeFile(8);
  Buffer* b = newBuffer(100, btLLData, 0, nullptr, 0);
  std::memset(b->getDataAddr(), 0x5A, 100);
  char* past = b->getDataAddr() + 100;
  char saved = *past;
  LLCachedRecAddr rec;
  ASSERT_EQ(inodeFileP->writeRecord(6, b, 100, &rec, nullptr, LLInodeBlock, 0), E_OK);
  EXPECT_EQ(*past, saved);
  // The 100-byte record fills one sector on disk, with 412 zero bytes after it. Together with the
  // unchanged byte behind the buffer this shows the padding was not written into the caller's
  // memory.
  char sector[512];
  disks.readCopy(rec.getDiskAddr().extract(0), 1, sector);
  EXPECT_EQ((uint8_t)sector[99], 0x5A);
  for (int i = 100; i < 512; i++)
    ASSERT_EQ(sector[i], 0) << i;

  rec.oobu = 1;   // changed behind this node's back: re-read first
  EXPECT_EQ(inodeFileP->writeRecord(6, b, 100, &rec, nullptr, LLInodeBlock, 0), E_BLOCK_MOVED);
  Buffer* r = newBuffer(512, btLLData, 0, nullptr, 0);
  // Reading through the cached address fetches it anew and clears the mark, after which the same
  // write is accepted.
  ASSERT_EQ(inodeFileP->readRecord(6, r, 0, 512, nullptr, nullptr, &rec), E_OK);
  EXPECT_EQ(rec.oobu, 0);
  EXPECT_EQ(inodeFileP->writeRecord(6, b, 100, &rec, nullptr, LLInodeBlock, 0), E_OK);
  // Unlinks the address from the file's list. It lives on this stack frame, while the file stays
  // until TearDown and would keep a pointer to it.
  rec.setToNULL();
  delete r;
  delete b;
}

TEST_F(LLFile, WritersWaitOnlyForLockedRecords)
{
  makeInodeFile(8);
  LLOpenFile& f = *inodeFileP;
  // With -1 as the count, the pair is a range whose end is excluded: records 4 and 5 are locked, 6
  // is not.
  const LLRecNum_t range[2] = {4, 6};
  // LocalLock and LocalUnlock are called with the range mutex held.
  f.rangeLockMutex.acquire();
  f.LocalLock(1, -1, range, false);
  f.LocalLock(1, -1, range, false);   // repeated: no change
  f.rangeLockMutex.release();
  f.writeLockAcquire(6, 6);           // lockTo is outside the range
  f.writeLockRelease();
  // Entirely below the range. This runs on the test's own thread, so a wrong wait here would hang
  // the test.
  f.writeLockAcquire(0, 3);
  f.writeLockRelease();
  std::atomic<bool> wrote{false};
  std::thread w([&] {
    f.writeLockAcquire(4, 4);
    wrote = true;
    f.writeLockRelease();
  });
  // Seeing the writer asleep on the condition comes first; otherwise the next check could pass
  // just because the thread had not started.
  EXPECT_TRUE(waitUntil([&] { return f.rangeLockCond.waitCount == 1; }));
  EXPECT_FALSE(wrote);
  f.rangeLockMutex.acquire();
  // One unlock is enough although the lock was taken twice, because the repeat added nothing.
  f.LocalUnlock(1, -1, range, false);
  f.rangeLockMutex.release();
  EXPECT_TRUE(waitUntil([&] { return wrote.load(); }));
  w.join();

  // With a count of 2 the array is a set of single records, not a range. Record 10 lies between 9
  // and 12 but is not a member, so its address stays unmarked.
  const LLRecNum_t set[2] = {9, 12};
  LLCachedRecAddr a, b2;
  a.recordNum = 9;
  b2.recordNum = 10;
  ASSERT_EQ(a.attach(&f), E_OK);
  ASSERT_EQ(b2.attach(&f), E_OK);
  f.rangeLockMutex.acquire();
  f.LocalLock(1, 2, set, false);
  f.LocalUnlock(1, 2, set, true);    // out-of-band: the set's addresses are marked
  f.rangeLockMutex.release();
  EXPECT_EQ(a.oobu, 1);
  EXPECT_EQ(b2.oobu, 0);
  // A marked address reports a tick one below the last out-of-band update. kSetCachedRecAddr marks
  // an address when that update is newer than the tick it is given, so the mark survives being
  // handed on.
  EXPECT_EQ(a.getOutOfBandUpdateCookie(), f.lastOutOfBandUpdateTick - 1);
  a.setToNULL();
  b2.setToNULL();
}

TEST(LLLockSets, Searches)
{
  // Deliberately unsorted: a search may not stop at the first larger element. The count says how
  // much of the array is used, so with 1 only the 7 is seen, and it meets 5 to 7 because both ends
  // are included.
  const unsigned set[] = {7, 4, 8};
  EXPECT_TRUE(intersectsLockSet(5, 7, 1, set));
  EXPECT_FALSE(intersectsLockSet(5, 7, 0, set));
  const unsigned outside[] = {4, 8};
  EXPECT_FALSE(intersectsLockSet(5, 7, 2, outside));
  EXPECT_TRUE(isInLockSet(8, 3, set));
  EXPECT_FALSE(isInLockSet(5, 3, set));
}

TEST(LLGeometry, RecordsAndBlocks)
{
  StripeGroupDesc* d = new StripeGroupDesc();
  d->sectorSize = 512;
  d->subblockSize = 1024;
  EXPECT_EQ(LLOpenFile::nRecordsPerBlock(d, 4, 1024), 4);   // 8 sectors, 2 a record
  // A record shorter than a sector still takes a whole one, so 8 sectors hold 8 records.
  EXPECT_EQ(LLOpenFile::nRecordsPerBlock(d, 4, 100), 8);
  // Rounded up: 9 records at 4 a block need a third block for the last one.
  EXPECT_EQ(LLOpenFile::nBlocks(d, 4, 1024, 9), 3);
  EXPECT_EQ(LLOpenFile::maxRecordSize(1024, 512, 4, 3), 1024);
  EXPECT_EQ(LLOpenFile::effBlockSize(1023, 1), 1020);
  delete d;
}

// An inode-file block whose whole-block check fails on a copy is read inode
// by inode, each from a copy on which it is valid.
TEST_F(LLFile, BadInodeCopyIsRepairedFromTheOther)
{
  Errno e;
  inodeFileP = new LLOpenFile(sg(), nullptr, &e);
  ASSERT_EQ(inodeFileP->create(0, 0, allocMap(), 4, 2, 2, 1, -1), E_OK);   // 4 inodes a block
  Buffer* b = newBuffer(4 * kBlock, btLLData, 0, nullptr, 0);
  for (int k = 0; k < 4; k++) {
    std::memset(b->getDataAddr() + k * kBlock, k + 1, kBlock);
    // Sealed after the fill, so that the seal covers the final bytes and a byte changed later
    // makes the inode invalid.
    Inode(b->getDataAddr() + k * kBlock).seal(kBlock);
  }
  RepDiskAddr da;
  ASSERT_EQ(inodeFileP->append(b, &da), E_OK);
  // This inode file keeps its own inode in record 0 of the block just appended, so sync must be
  // told that address before it can write it.
  sg()->sgDesc.inode0Addr = da;
  inodeFileP->llInode0DA = da;
  ASSERT_EQ(inodeFileP->sync(), E_OK);   // record 0 now holds the file's own inode
  ASSERT_EQ(inodeFileP->open(0, 0, 512, *RepDiskAddr::nullRepDA), E_OK);
  ASSERT_EQ(inodeFileP->recordsPerBlock, 4);

  // Flips bits in one sector of one copy. As it is an exclusive-or, a second call for the same
  // copy and record would undo the first, so each pair is used once.
  auto corrupt = [&](int copy, int record) {
    disks.sectors[{da.extract(copy).getDiskNum(), da.extract(copy).getSector() + record}][100] ^= 0x77;
  };
  corrupt(0, 2);
  corrupt(1, 0);
  Buffer* r = newBuffer(4 * kBlock, btLLData, 0, nullptr, 0);
  // Copy 0 is bad in record 2 and copy 1 in record 0, so neither will do as a whole and the block
  // has to be put together from both.
  ASSERT_EQ(inodeFileP->readBlock(0, r, LLREAD_LOCK | LLREAD_INODE_VALIDATE, nullptr, nullptr), E_OK);
  EXPECT_EQ((uint8_t)r->getDataAddr()[2 * kBlock + 100], 3);   // record 2 from copy 1
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(Inode::validateInode(r->getDataAddr() + k * kBlock, inodeSizeArg(kBlock)), E_OK) << k;

  LLValidateDesc each{4, kBlock, Inode::validateInode, inodeSizeArg(kBlock)};
  corrupt(1, 2);   // record 2 now bad on both
  // Records 0, 1 and 3 still have a valid copy, so the block fails validation. Once no record is
  // valid on either copy the error becomes E_NO_USABLE_REPLICA.
  EXPECT_EQ(inodeFileP->readAndValidateBlock(da, r, &each), E_VALIDATE);
  for (int k : {0, 1, 3})   // every record bad on every copy
    corrupt(0, k);
  for (int k : {1, 3})
    corrupt(1, k);
  EXPECT_EQ(inodeFileP->readAndValidateBlock(da, r, &each), E_NO_USABLE_REPLICA);

  // Disk numbers start at 1, the descriptor array at 0.
  sg()->sgDesc.diskDataPP[da.extract(0).getDiskNum() - 1]->availability = DiskUnavailable;
  sg()->sgDesc.diskDataPP[da.extract(1).getDiskNum() - 1]->availability = DiskUnavailable;
  EXPECT_EQ(inodeFileP->readAndValidateBlock(da, r, &each), E_NO_USABLE_REPLICA);
  delete r;
  delete b;
}

// A snapshot's inode file gives back every block once no pointer on disk
// names it; the block holding its own inode goes back with the object.
TEST_F(LLFile, DestroyFreesSnapshotBlocksAfterTheirPointersAreGone)
{
  Errno e;
  fileP = new LLOpenFile(sg(), nullptr, &e);
  ASSERT_EQ(fileP->create(0, 1, allocMap(), 1, 1, 1, 1, -1), E_OK);
  appendBlocks(100);   // 68 pointers in the inode: the tree grows to level 2
  ASSERT_EQ(fileP->inode().indirectionLevel(), 2);
  ASSERT_EQ(fileP->sync(), E_OK);
  // Remembered before destroy, because this block is the root from which the remaining pointers
  // are found on disk.
  RepDiskAddr own = fileP->llInode0DA;
  ASSERT_TRUE(own.isALLOC());

  // Does the work of onDiskPointers for a file with no inode file to ask. It treats every pointer
  // in the inode as an indirect block, which fits the level 2 asserted above.
  auto reachable = [&] {
    std::vector<DiskAddr48> out;
    char rec[512];
    disks.readCopy(own.extract(0), 1, rec);
    Inode ino(rec);
    for (int i = 0; i < sg()->sgDesc.diskAddrsPerInode; i++) {
      DiskAddr48 a;
      std::memcpy(&a, ino.diskAddrs() + 6 * i, 6);
      if (a.getDiskNum() <= 0)
        continue;
      out.push_back(a);
      char ib[512];
      disks.readCopy(a, 1, ib);
      for (int k = 0; k < sg()->sgDesc.diskAddrsPerIndBlock; k++) {
        DiskAddr48 c;
        std::memcpy(&c, ib + 44 + 6 * k, 6);
        if (c.getDiskNum() > 0)
          out.push_back(c);
      }
    }
    return out;
  };
  map.onFree = [&](const fsDiskAddr& a) {
    for (const DiskAddr48& p : reachable())
      ASSERT_FALSE(p == a.extract(0)) << "freed while on disk: sector " << p.getSector();
  };
  ASSERT_EQ(fileP->destroy(), E_OK);
  EXPECT_EQ(fileP->inode().fileSize(), 0);
  // 99 data blocks and the 2 level-1 blocks (68 pointers each); block 0 stays.
  EXPECT_EQ((int)map.freed.size(), 99 + 2);
  for (const fsDiskAddr& f : map.freed)
    EXPECT_FALSE(f == own);
  // Deleting the object frees the very block the hook reads its pointers from, so the hook is
  // removed first.
  map.onFree = nullptr;
  delete fileP;
  fileP = nullptr;
  // 99 data blocks, 2 indirect blocks and the inode's own block, which must come last since the
  // others are reached through it.
  ASSERT_EQ((int)map.freed.size(), 102);
  EXPECT_TRUE(map.freed.back() == own);
}

TEST_F(LLFile, CachedRecordAddressesAndInodeRecords)
{
  makeInodeFile(8);
  Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
  LLCachedRecAddr rec;
  EXPECT_EQ(rec.getOutOfBandUpdateCookie(), 0u);   // no owner
  ASSERT_EQ(inodeFileP->readInodeRecord(0, b, 0, 1, &rec), E_OK);
  EXPECT_EQ(rec.llfP, inodeFileP);
  EXPECT_EQ(rec.getOutOfBandUpdateCookie(), inodeFileP->asyncUpdateTick);
  EXPECT_EQ(inodeFileP->readInodeRecord(8, b, 0, 1, nullptr), E_HOLE);   // past the file

  // An address taken before the file's blocks last moved is refused.
  inodeFileP->lastMigrateUpdateTick = 5;
  LLCachedRecAddr k;
  // The test is lastMigrateUpdateTick > tick: 5 > 4 is refused and leaves k unattached, while an
  // equal tick of 5 is accepted.
  EXPECT_EQ(inodeFileP->kSetCachedRecAddr(3, 512, rec.getDiskAddr(), 4, &k), E_NEEDS_FETCH);
  EXPECT_EQ(k.llfP, nullptr);
  EXPECT_EQ(inodeFileP->kSetCachedRecAddr(3, 512, rec.getDiskAddr(), 5, &k), E_OK);
  EXPECT_EQ(k.llfP, inodeFileP);
  EXPECT_EQ(k.nSec, 1);
  inodeFileP->lastMigrateUpdateTick = 0;

  LLAddrUpdate out[4];
  long long ib = -1;
  EXPECT_EQ(inodeFileP->getBlockAddrs(2, &ib, 4, out), E_OK);
  EXPECT_EQ(ib, 0);
  EXPECT_EQ(out[3].index, 5);
  EXPECT_FALSE(out[3].da.isNULL());
  // Blocks 30 to 34 are asked for, but the two-copy inode's last pointer is 33.
  EXPECT_EQ(inodeFileP->getBlockAddrs(30, &ib, 5, out), E_INVAL);   // past the inode's 34

  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  FILE* old = setDumpStream(f);
  inodeFileP->dump(0);
  // The old stream is put back before this one is closed, so later dumps do not write to a closed
  // stream. The text and its length are settled only by the fclose, and the memory is then ours to
  // free.
  setDumpStream(old);
  std::fclose(f);
  std::string s(text, len);
  std::free(text);
  EXPECT_NE(s.find("InodeNum:0 (Inode File):  snapId 0"), std::string::npos) << s;
  EXPECT_NE(s.find(" recordSize 512 recordSectors 1 recordsPerBlock 1"), std::string::npos) << s;
  EXPECT_NE(s.find("indirectionLevel 1, nFullBlocks 16"), std::string::npos) << s;
  k.setToNULL();
  rec.setToNULL();
  delete b;
}

TEST_F(LLFile, UpdateLockExcludesReaders)
{
  makeInodeFile(8);
  LLOpenFile& f = *inodeFileP;
  ASSERT_EQ(f.readLockAcquire(), E_OK);
  std::atomic<bool> updating{false};
  std::thread u([&] {
    f.updateLockAcquire();   // waits for the reader
    updating = true;
    f.updateLockRelease();
  });
  // WantUpdate is what holds back new readers, and the waiter count shows the updater asleep
  // behind the reader already inside. Both must be seen before the check that it has not gone
  // ahead.
  EXPECT_TRUE(waitUntil([&] { return f.rangeLockCond.waitCount == 1 && f.WantUpdate == 1; }));
  EXPECT_FALSE(updating);
  f.readLockRelease();
  EXPECT_TRUE(waitUntil([&] { return updating.load(); }));
  u.join();

  // Now the other way round: the update is held and the reader has to wait.
  f.updateLockAcquire();
  std::atomic<bool> read{false};
  std::thread r([&] {
    ASSERT_EQ(f.readLockAcquire(), E_OK);   // waits while the update holds
    read = true;
    f.readLockRelease();
  });
  EXPECT_TRUE(waitUntil([&] { return f.rangeLockCond.waitCount == 1; }));
  EXPECT_FALSE(read);
  f.updateLockRelease();
  EXPECT_TRUE(waitUntil([&] { return read.load(); }));
  r.join();
}

TEST_F(LLFile, MigratingRangeMarksItsBlocksUntilUnlocked)
{
  makeInodeFile(8);
  LLOpenFile& f = *inodeFileP;
  // Set by hand so that a range of records spans several blocks.
  f.recordsPerBlock = 8;   // as with 64-byte records in 512-byte blocks
  const LLRecNum_t range[2] = {10, 25};
  f.rangeLockMutex.acquire();
  ASSERT_EQ(f.prepareMigrate(1, 10, 25), E_OK);
  f.LocalLock(1, -1, range, true);
  f.rangeLockMutex.release();
  long long bgn = 0, end = 0;
  ASSERT_TRUE(f.getLLMigrateRange(&bgn, &end));
  // Records 10 to 24 are locked, the end 25 being excluded. 10 / 8 = 1 and 24 / 8 = 3, so blocks 1
  // to 3 are migrating, and the reported end is one past the last.
  EXPECT_EQ(bgn, 1);
  EXPECT_EQ(end, 4);
  f.waitForMigrate(4);   // outside the range: no wait
  std::atomic<bool> done{false};
  std::thread w([&] {
    f.waitForMigrate(3);
    done = true;
  });
  EXPECT_TRUE(waitUntil([&] { return f.rangeLockCond.waitCount == 1; }));
  EXPECT_FALSE(done);
  f.rangeLockMutex.acquire();
  f.LocalUnlock(1, -1, range, false);
  f.rangeLockMutex.release();
  EXPECT_TRUE(waitUntil([&] { return done.load(); }));
  w.join();
  EXPECT_FALSE(f.getLLMigrateRange(&bgn, &end));
  // Put back because the blocks of this file really hold one record each.
  f.recordsPerBlock = 1;
}

// The root directory's first block as a new file system gets it: only ".."
// naming the root itself, in slot 0 at level 0, and a valid block.
TEST_F(LLFile, TheRootDirectoryStartsWithItsDotDot)
{
  makeInodeFile(8);
  makeFile(ROOT_DIR_INODE, 1);
  StripeGroupDesc& d = sg()->sgDesc;
  d.metadataAtomicSectorSize = 512;
  d.subblocksPerDirBlock = 1;
  d.dirAlignmentShift = 4;
  // Filled with 0xEE so that a field the setup forgets to write shows up as a wrong value, not as
  // a zero that happens to fit.
  Buffer* b = blockBuffer(0xEE);
  ASSERT_EQ(KVLInitRootDir(sg(), *fileP, b), E_OK);
  delete b;
  ASSERT_EQ(fileP->sync(), E_OK);
  RepDiskAddr da;
  ASSERT_EQ(fileP->getBlockAddr(0, &da, gbaWait), E_OK);
  char block[kBlock];
  // The block is parsed from the sector on disk, not from the buffer it was built in.
  disks.readCopy(da.extract(0), 1, block);
  DirLayout layout;
  layout.init(&d, 1);
  Direct dir;
  FileUID root{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0};
  ASSERT_EQ(dir.dinitContig(&layout, sg(), root, 0, block, kBlock, 1), E_OK);
  EXPECT_EQ(dir.check(), 0);
  EXPECT_EQ(dir.nEntries(), 1);
  int off = dir.refToOffset(dir.slotRef(0));
  EXPECT_STREQ(dir.entryName(off), "..");
  EXPECT_EQ(dir.entryInode(off), ROOT_DIR_INODE);
  EXPECT_EQ(dir.get16(off + dirent::genLow), 1);
  EXPECT_EQ(dir.entryLevel(off), 0);
  EXPECT_EQ(dir.getHashTreeLevel(), 0);
}

// --- The file-identification search over a metadata file's tree ---

namespace {
// What traverseIndBlock printed to the command connection.
std::string traverseOutput(LLOpenFile* f)
{
  cmdOutputStart();   // the layer below prints through the command layer
  ErrStream out;
  EXPECT_EQ(f->traverseIndBlock(0x800, nullptr, nullptr, out.fd()), E_OK);
  return out.take();
}
}  // namespace

TEST(FileIdSearch, RangesMeetWhenTheyOverlapAtAll)
{
  // Both ends of a range belong to it: 50-100 and 199-300 each meet 100-199 in a single value,
  // while 200-499 fits exactly between the two ranges.
  RangeTree t;
  t.addRange(100, 199);
  t.addRange(500, 500);
  EXPECT_EQ(t.nRanges, 2);
  struct Case {
    int a, b;
    Errno want;
  } cases[] = {{150, 160, E_EXIST}, {50, 100, E_EXIST}, {199, 300, E_EXIST}, {0, 1000, E_EXIST},
               {500, 500, E_EXIST}, {200, 499, E_OK},   {0, 99, E_OK},      {501, 900, E_OK}};
  for (const Case& c : cases)
    EXPECT_EQ(t.findInRange(c.a, c.b), c.want) << c.a << "-" << c.b;
  EXPECT_EQ(t.findInRange(150), E_EXIST);
  EXPECT_EQ(t.findInRange(300), E_OK);
}

TEST_F(LLFile, TheSearchReportsTheMetadataFilesBlocksInTheRangesSought)
{
  makeInodeFile(8);
  makeFile(INODENUM_ALLOC_FILE, 2);
  appendBlocks(60);   // two levels: 34 direct pointers in the inode
  ASSERT_EQ(fileP->inode().indirectionLevel(), 2);
  RepDiskAddr b7, b50;
  ASSERT_EQ(fileP->getBlockAddr(7, &b7, gbaWait), E_OK);
  ASSERT_EQ(fileP->getBlockAddr(50, &b50, gbaWait), E_OK);
  SGMgrData m(sg());
  sg()->mgrDataP = &m;
  ASSERT_EQ(m.createFIDUDiskAddrList(MemDisks::nDisks), E_OK);
  // A second list is refused while one exists, so the list is destroyed below before a new one is
  // made.
  EXPECT_EQ(m.createFIDUDiskAddrList(MemDisks::nDisks), E_ALREADY_REGISTERED);
  // Block 7's first copy, and a range that starts at block 50's second copy
  // and runs past it (an indirect block holds block 50's pointer).
  const DiskAddr48& a = b7.diskAddr[0];
  const DiskAddr48& c = b50.diskAddr[1];
  m.getFIDUReference(a.getDiskNum())->treeP->addRange((int)a.getSector(), (int)a.getSector());
  m.getFIDUReference(c.getDiskNum())->treeP->addRange((int)c.getSector(), (int)c.getSector() + 9);
  std::string out = traverseOutput(fileP);
  char want7[128], want50[128];
  std::snprintf(want7, sizeof want7,
                "Address %ld is contained in the Block allocation map (inode 1)\n",
                (long)a.getSector());
  std::snprintf(want50, sizeof want50,
                "Address %ld is contained in the Block allocation map (inode 1)\n",
                (long)c.getSector());
  EXPECT_NE(out.find(want7), std::string::npos) << out;
  EXPECT_NE(out.find(want50), std::string::npos) << out;
  // A range on another disk than the copy's is not looked at there.
  m.destroyFIDUDiskAddrList();
  ASSERT_EQ(m.createFIDUDiskAddrList(MemDisks::nDisks), E_OK);
  // Picks a disk that holds neither copy of block 7, since the second copy could have the same
  // sector number. The remainder plus 1 wraps from the last disk to disk 1.
  int other = a.getDiskNum() % MemDisks::nDisks + 1;
  if (other == b7.diskAddr[1].getDiskNum())
    other = other % MemDisks::nDisks + 1;
  m.getFIDUReference(other)->treeP->addRange((int)a.getSector(), (int)a.getSector());
  EXPECT_EQ(traverseOutput(fileP).find(want7), std::string::npos);
  m.destroyFIDUDiskAddrList();
  // m is local to this test, so the file system must not keep pointing to it.
  sg()->mgrDataP = nullptr;
  ASSERT_EQ(fileP->sync(), E_OK);
}

TEST_F(LLFile, DittoBrokenAndPhantomSlotsAreNeverReportedAndTheFragmentEndsTheBlock)
{
  SGMgrData m(sg());
  ASSERT_EQ(m.createFIDUDiskAddrList(MemDisks::nDisks), E_OK);
  m.getFIDUReference(1)->treeP->addRange(10, 10);
  // The phantom slot has the same disk and sector as the real one in slot 4, so only its flag
  // keeps it from being reported.
  DiskAddr48 slots[5] = {*DiskAddr48::dittoDiskAddrP, *DiskAddr48::brokenDiskAddrP,
                         DiskAddr48(1, 10, PHANTOM_FLAG >> 4), *DiskAddr48::invalidDiskAddrP,
                         DiskAddr48(1, 10)};
  diskAddr_par par;
  par.nSlots = 5;
  par.sectorsPerBlock = 1;
  par.slots.init(slots, DISKADDR48_SIZE, 5);
  fsDiskAddr found;
  EXPECT_EQ(m.CheckDiskAddress(&par, &found), E_EXIST);
  EXPECT_EQ(found.nValidDiskAddrs, 1);
  EXPECT_EQ(found.diskAddr[0], slots[4]);
  EXPECT_EQ(found.getNSubblocks(), 1);
  par.fragmentFlag = 1;
  // With the fragment at slot 4, the one real address sits in that slot and is no longer reported.
  par.fragmentSlotIndex = 4;
  EXPECT_EQ(m.CheckDiskAddress(&par, &found), E_OK);
  // Six sectors from 5 end at 10, just touching the range; six from 11 miss it by one.
  EXPECT_EQ(m.CheckDiskAddress(7, 1, 5, 6), E_EXIST);   // sectors 5-10
  EXPECT_EQ(m.CheckDiskAddress(7, 1, 11, 6), E_OK);
  EXPECT_EQ(m.CheckDiskAddress(7, 2, 10, 1), E_OK);    // no list for disk 2
  m.destroyFIDUDiskAddrList();
}

TEST_F(LLFile, ASearchPacketNamesOnlyDisksAndSectorsTheFileSystemHas)
{
  makeInodeFile(8);
  SGMgrData m(sg());
  sg()->mgrDataP = &m;
  int nDisks = sg()->sgDesc.nDiskDataItems;
  // Each refused case has one thing wrong in an otherwise good packet, so the error can only come
  // from that check.
  struct Case {
    const char* what;
    int n, disk;
    int64_t first, last;
    Errno want;
  } cases[] = {{"a range", 1, 1, 100, 200, E_OK},
               {"one sector", 1, nDisks, 7, 7, E_OK},
               {"too many ranges", MAX_FIDU_DISK_ADDRESSES + 1, 1, 1, 2, E_INVAL},
               {"a negative count", -1, 1, 1, 2, E_INVAL},
               {"disk 0", 1, 0, 1, 2, E_INVAL},
               {"a disk past the last", 1, nDisks + 1, 1, 2, E_INVAL},
               {"reversed", 1, 1, 9, 5, E_INVAL},
               {"negative", 1, 1, -4, 5, E_INVAL},
               {"beyond 32 bits", 1, 1, 5, int64_t(1) << 32, E_INVAL}};
  for (const Case& c : cases) {
    auto* p = new PIT_workerPacket{};
    p->nDiskAddr = c.n;
    // Each entry gets the case's range, so in the two cases with a bad count the count alone is at
    // fault.
    for (int i = 0; i < MAX_FIDU_DISK_ADDRESSES; i++)
      p->diskAddr[i] = {c.disk, 0, c.first, c.last};
    // A new list for each case, so that a range added by an earlier one cannot answer the lookup.
    ASSERT_EQ(m.createFIDUDiskAddrList(nDisks), E_OK) << c.what;
    EXPECT_EQ(fiduAddPacketRanges(sg(), p), c.want) << c.what;
    if (c.want == E_OK) {
      EXPECT_EQ(m.CheckDiskAddress(0, c.disk, (int)c.first, 1), E_EXIST) << c.what;
    }
    m.destroyFIDUDiskAddrList();
    delete p;
  }
  sg()->mgrDataP = nullptr;
}
