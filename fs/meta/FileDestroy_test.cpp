// Destroying a cached file's blocks: the data blocks a level-1 file's own
// pointers address go back to the allocation map, the last one with its
// fragment size; a deleted file is left alone; the inode flags are cleared
// as truncation asks.
#include <gtest/gtest.h>

#include "fs/alloc/AllocSegment.h"
#include "fs/alloc/BaseAllocMap.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/FileSystem.h"

namespace {

// Runs block freeing, inode flag handling and tree trimming on a cached level-1 file, with an
// allocation map that records each free in place of a real one. The stripe group has no log, so
// destroyFile stops early and destroyDataBlocks is called by itself to see the frees. The flag
// tests compare three places that must agree: the inode header, the assigned and committed flags
// in memory, and the record in the inode file.
constexpr int Inode5 = 5;

// The allocation map of the test: it records the frees.
struct FreeRecorder : BaseAllocMap {
  struct Free {
    fsDiskAddr a;
    long long lsn;
  };
  std::vector<Free> frees;
  // Destruction and trimming have no need of new space, so an allocation gets an error.
  Errno alloc(short, int, DiskAddr48*, long long*, int*, int*, unsigned) override
  {
    return E_NOSYS;
  }
  Errno dealloc(const fsDiskAddr& a, long long lsn, int) override
  {
    // The address is stored by value, since destroyDataBlocks builds each one in a local variable
    // that is gone after the call. Frees stay in call order, which lets the tests index them by
    // block.
    frees.push_back({a, lsn});
    return E_OK;
  }
  int isFileSystemAlmostFull(unsigned, unsigned) const override { return 0; }
  int isDiskAlmostFull(short) const override { return 0; }
  int getDiskFreeSpace(short) override { return 0; }
  int getDiskSubblocks(short) const override { return 0; }
  Errno getAllocWeights(StripeMethod, unsigned, float*, int*) override { return E_NOSYS; }
  Bitmap* getAllocDisksBitmapP() const override { return nullptr; }
  int setAllocDisksBitmap(short, unsigned, int) override { return 0; }
  Errno resetAllocDisksBitmap() override { return E_OK; }
};

class FileDestroyTest : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    ASSERT_EQ(FileMetadata::classInit(), E_OK);   // the shared inode buffer
    fs = new FileSystem(sg());
    fs->blockAllocMapP = &rec;
  }
  void TearDown() override
  {
    // Files go first, while the file system they refer to still exists. The recorder is a member
    // of the fixture, so it is detached before the file system is deleted.
    dropAllFiles();
    fs->blockAllocMapP = nullptr;
    delete fs;
    // deallocBlock tests this pointer for null, so it must not go on pointing at the deleted
    // object.
    sg()->fsP = nullptr;
    tearDownFS();
  }
  // A level-1 file of 1500 bytes in 512-byte blocks: blocks 0-2 on disk 2,
  // the last one a fragment of one subblock.
  FileMetadata& level1File()
  {
    // The record has to be in the inode file before getInode reads it. The 1500 bytes make two
    // full blocks and 476 bytes in a third, hence lastDataBlock 2.
    writeInodeRecord(inodeFileP, Inode5, liveLevel1Header());
    OpenFile* of = cacheFile(Inode5);
    EXPECT_NE(of, nullptr);
    EXPECT_EQ(of->metadata.getInode(GenNum(GenNum::any), 0, nullptr), E_OK);
    return of->metadata;
  }
  FreeRecorder rec;
  FileSystem* fs = nullptr;
};

TEST_F(FileDestroyTest, ALevel1FilesDataBlocksAreFreedTheLastAsItsFragment)
{
  FileMetadata& m = level1File();
  ASSERT_EQ(m.lastDataBlock, 2);
  indBlockDesc* p = m.ind.pseudoIbdP;
  ASSERT_NE(p, nullptr);
  // destroyDataBlocks asserts that the descriptor is locked and valid, so the lock is taken here
  // and given back by releaseIndirectBlock.
  ASSERT_EQ(p->lockLx(0), E_OK);
  EXPECT_EQ(m.destroyDataBlocks(p), E_OK);
  m.releaseIndirectBlock(p);
  ASSERT_EQ(rec.frees.size(), 3u);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec.frees[i].a.diskAddr[0], DiskAddr48(2, 2000 + i));
    // Blocks 0 and 1 are freed at full size. Block 2 equals lastDataBlock and lastBlockSubblocks
    // is set, so its size comes from there: one subblock.
    EXPECT_EQ(rec.frees[i].a.getNSubblocks(), i < 2 ? m.subblocksPerFileBlock : 1);
  }
  // The pointers themselves stay.
  DiskAddr48 slot0;
  // destroyDataBlocks reads the slots without clearing them; in destroyFile the descriptor is
  // discarded afterwards.
  std::memcpy(&slot0, p->data() + INDBLOCK_HEADER_SIZE, sizeof slot0);
  EXPECT_EQ(slot0, DiskAddr48(2, 2000));
}

TEST_F(FileDestroyTest, ADeletedFileIsLeftAloneAndDestructionNeedsALog)
{
  FileMetadata& m = level1File();
  ASSERT_EQ(sg()->lfP, nullptr);
  // The log reservation comes before the inode or its blocks are touched, so this failure leaves
  // the file live and nothing freed.
  EXPECT_EQ(m.destroyFile(), E_NO_LOG);
  EXPECT_EQ(m.inode.h.status(), USERFILE);
  EXPECT_TRUE(rec.frees.empty());
  m.inode.h.setStatus(INODE_DELETED);
  // The status is tested before the log, which is why the same call succeeds here although there
  // is still no log.
  EXPECT_EQ(m.destroyFile(), E_OK);
  EXPECT_TRUE(rec.frees.empty());
}

TEST_F(FileDestroyTest, TruncationClearsTheFlagsItMaySettle)
{
  FileMetadata& m = level1File();
  struct Case {
    const char* what;
    int64_t size;
    int level;
    uint8_t flags;   // as stored
    uint8_t after;
    // The expected return value: 1 if a flag was cleared, 0 if the flags stay as they were, as
    // with an empty file that had none.
    int changed;
  } cases[] = {
      {"an empty file loses every flag", 0, 1, IF_EXPOSED | IF_DATAUPDATEMISS, 0, 1},
      {"an empty file without flags", 0, 1, 0, 0, 0},
      {"a level-1 file loses a missed metadata update", 100, 1,
       IF_METAUPDATEMISS | IF_UNBALANCED, IF_UNBALANCED, 1},
      {"a level-2 file keeps it", 100, 2, IF_METAUPDATEMISS, IF_METAUPDATEMISS, 0},
      {"a level-1 file keeps the other flags", 100, 1, IF_DATAUPDATEMISS, IF_DATAUPDATEMISS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.inode.h.fileSize = c.size;
    m.inode.h.setIndirectionLevel(c.level);
    // The flags share their byte with other data in the top three bits, which the mask 0xE0
    // preserves.
    m.inode.h.flagsBlockSize = (uint8_t)((m.inode.h.flagsBlockSize & 0xE0) | c.flags);
    // Memory uses a different form of the flags from the header, so the stored value is converted.
    // Both copies are set, because the call must leave both matching the header.
    m.assignedInodeFlags = m.committedInodeFlags = inodeFlagsToMemory(c.flags);
    m.ofP->mutex.acquire();
    EXPECT_EQ(m.resetInodeFlagsAfterTrunc(), c.changed);
    m.ofP->mutex.release();
    EXPECT_EQ(m.inode.h.inodeFlags(), c.after);
    EXPECT_EQ(m.assignedInodeFlags, inodeFlagsToMemory(c.after));
    EXPECT_EQ(m.committedInodeFlags, inodeFlagsToMemory(c.after));
  }
  m.inode.h.setIndirectionLevel(1);
  m.inodeDirtyCount = 0;   // nothing of this is to be written
}

}  // namespace

namespace {

// Neither call may raise the object version, free a block or leave the inode dirty.
TEST_F(FileDestroyTest, WithoutALogOrATreeTrimmingChangesNothing)
{
  FileMetadata& m = level1File();
  int64_t version = m.inode.h.objectVersion;
  EXPECT_EQ(m.fixIndirects(), E_OK);   // no log
  m.inode.h.setIndirectionLevel(0);
  EXPECT_EQ(m.fixIndirects(), E_OK);   // no tree
  m.inode.h.setIndirectionLevel(1);
  EXPECT_EQ(m.inode.h.objectVersion, version);
  EXPECT_TRUE(rec.frees.empty());
  EXPECT_FALSE(m.fileDirty());
}

}  // namespace

namespace {

TEST_F(FileDestroyTest, ForcedFlagsReachTheRecordOnceAndRefreshTakesOthersIn)
{
  FileMetadata& m = level1File();
  // Reads the record into a buffer of its own, so the result shows what was written and not what
  // the cached inode holds. Inside the lambda, rec is the record's address and hides the fixture's
  // recorder.
  auto flagsOnDisk = [this] {
    Buffer* b = newBuffer(sg()->sgDesc.inodeSize, btInode, 0, nullptr, 0);
    LLCachedRecAddr rec;
    EXPECT_EQ(inodeFileP->readInodeRecord(Inode5, b, 0, 1, &rec), E_OK);
    int f = Inode(b->getDataAddr()).inodeFlags();
    // The record address is let go before the buffer it was read into is deleted.
    rec.setToNULL();
    delete b;
    return f;
  };
  ASSERT_EQ(flagsOnDisk(), 0);
  ASSERT_EQ(m.forceInodeFlags(MIF_DATAUPDATEMISS, 0, 1), E_OK);
  EXPECT_EQ(flagsOnDisk(), IF_DATAUPDATEMISS);
  EXPECT_EQ(m.committedInodeFlags, MIF_DATAUPDATEMISS);
  EXPECT_EQ(m.assignedInodeFlags, MIF_DATAUPDATEMISS);
  EXPECT_EQ(m.inode.h.inodeFlags(), IF_DATAUPDATEMISS);
  // Already committed: nothing more is written.
  m.committedInodeFlags |= MIF_EXPOSED;
  m.assignedInodeFlags |= MIF_EXPOSED;
  m.inode.h.flagsBlockSize |= IF_EXPOSED;
  ASSERT_EQ(m.forceInodeFlags(MIF_EXPOSED, 0, 1), E_OK);
  // MIF_EXPOSED was set by hand in memory alone. Had the call written the record, IF_EXPOSED would
  // appear here too.
  EXPECT_EQ(flagsOnDisk(), IF_DATAUPDATEMISS);

  // Another node set a flag in the record.
  InodeHeader h = liveLevel1Header();
  h.flagsBlockSize = (uint8_t)((h.flagsBlockSize & 0xE0) | IF_UNBALANCED);
  writeInodeRecord(inodeFileP, Inode5, h);
  ASSERT_EQ(m.refreshInodeFlags(static_cast<Buffer*>(nullptr)), E_OK);
  // The new record carries IF_UNBALANCED alone, yet the two flags already in memory survive: a
  // refresh adds the record's flags and does not replace the ones held.
  EXPECT_EQ(m.inode.h.inodeFlags(), IF_DATAUPDATEMISS | IF_EXPOSED | IF_UNBALANCED);
  EXPECT_EQ(m.assignedInodeFlags, MIF_DATAUPDATEMISS | MIF_EXPOSED | MIF_UNBALANCED);
}

}  // namespace
