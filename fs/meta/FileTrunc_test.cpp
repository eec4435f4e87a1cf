// The truncate entry's refusals, each made before anything is locked or
// changed: no write access, a quota file, a snapshot file, a size that is
// not the expected one; truncation refusing a negative size before its
// byte-range lock, and an unchanged size that changes nothing.
#include <gtest/gtest.h>

#include "fs/names/FSOperation.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileCacheTestEnv.h"

namespace {
constexpr int Inode5 = 5;
constexpr int QuotaInode = 7;
}  // namespace

namespace {

class FileTruncTest : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    sg()->sgDesc.userQFInode = QuotaInode;   // the file system's user quota file
  }
  void TearDown() override
  {
    op.sgP = nullptr;   // the test's operation pins nothing
    op.fsOfP = nullptr;
    tearDownFS();
  }
  OpenFile* file(int inode)
  {
    writeInodeRecord(inodeFileP, inode, liveLevel1Header());
    OpenFile* of = cacheFile(inode);
    EXPECT_NE(of, nullptr);
    EXPECT_EQ(of->metadata.getInode(GenNum(GenNum::any), 0, nullptr), E_OK);
    // Byte-range tokens by blocks; one node needs none.
    of->brl.granul = of->metadata.dataBytesPerFileBlock;
    of->brl.multiNode = false;
    op.sgP = sg();
    op.fsOfP = of;
    return of;
  }
  static bool rangesHeld(const OpenFile* of)
  {
    return of->brl.ll.heldListHeadPP[BRLock::xw] != nullptr ||
           of->brl.ll.heldListHeadPP[BRLock::ro] != nullptr;
  }
  FSOperation op;
};

TEST_F(FileTruncTest, TheEntryRefusesBeforeItLocksOrChangesAnything)
{
  OpenFile* of = file(Inode5);
  const int64_t size = of->metadata.inode.h.fileSize;
  struct Case {
    const char* what;
    int flags;
    unsigned checkSize;
    long long expected;
    int snapId;
    Errno e;
  } cases[] = {
      {"no write access", 0, 0, 0, 0, E_BADF},
      {"a file of a snapshot", 0x2, 0, 0, 1, E_SNAPSHOT_FILE},
      {"another size than expected", 0x400, 1, size + 1, 0, E_SIZE_CHANGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t key3 = of->key.w[3];
    of->key.w[3] = (uint32_t)c.snapId;
    EXPECT_EQ(KVLTrunc(&op, nullptr, c.flags, 10, c.checkSize, c.expected, 0), c.e);
    of->key.w[3] = key3;
    EXPECT_EQ(of->metadata.inode.h.fileSize, size);
    EXPECT_FALSE(rangesHeld(of));
  }
  OpenFile* quota = file(QuotaInode);
  EXPECT_EQ(KVLTrunc(&op, nullptr, 0x2, 0, 0, 0, 0), E_INVAL);
  EXPECT_EQ(quota->metadata.inode.h.fileSize, size);
}

TEST_F(FileTruncTest, ANegativeSizeIsRefusedAndTheSameSizeChangesOnlyTheTimes)
{
  OpenFile* of = file(Inode5);
  FileMetadata& m = of->metadata;
  const int64_t size = m.inode.h.fileSize;
  const int64_t last = m.lastDataBlock;
  m.inode.h.mtime = m.inode.h.ctime = InodeTime{1000, 0};
  EXPECT_EQ(op.truncFile(of, 0, 0, 0, 0, 0), E_BADF);
  EXPECT_EQ(op.truncFile(of, 0x2, -1, 0, 0, 0), E_INVAL);
  EXPECT_FALSE(rangesHeld(of));
  EXPECT_FALSE(m.fileDirty());
  // The same size changes only the times.
  EXPECT_EQ(op.truncFile(of, 0x2, size, 0, 0, 0), E_OK);
  EXPECT_FALSE(rangesHeld(of));
  EXPECT_EQ(m.inode.h.fileSize, size);
  EXPECT_EQ(m.lastDataBlock, last);
  EXPECT_GT(m.inode.h.mtime.sec, 1000u);
  EXPECT_GT(m.inode.h.ctime.sec, 1000u);
  EXPECT_TRUE(m.fileDirty());
}

}  // namespace
