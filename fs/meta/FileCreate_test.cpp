// Creating a file's inode over a deleted one: what each kind of file gets
// (level, size, link count, device word, metadata mark), the generation
// that follows the old one in the inode and the pseudo indirect block, the
// directory layout, an inode made from an attribute record, and a
// cancelled creation that gives back its one block.
#include <gtest/gtest.h>

#include <vector>

#include "classes/basic/ByteOrder.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/meta/FileCreate.h"
#include "fs/cache/FileSystem.h"

namespace {

// Drives the creation calls directly on one cached inode that the fixture has locked exclusively
// and read in as a free one. Each test goes through prepare(), which leaves the inode still marked
// deleted, and then either finishes the creation or cancels it. The results are read back from the
// in-memory inode header and from the pseudo indirect block, whose generations have to agree.
constexpr int Inode5 = 5;
// Written into the inode record by SetUp, so a creation without a given generation must arrive at
// 0x00012346.
constexpr uint32_t OldGen = 0x00012345;

class FileCreateTest : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    // Frees go to the environment's block map.
    FileSystem* fs = FileSystem::newFileSystem(sg());
    ASSERT_NE(fs, nullptr);
    fs->blockAllocMapP = allocMap();
    InodeHeader h{};
    h.generation = GenNum::of(OldGen);
    writeInodeRecord(inodeFileP, Inode5, h);
    int got = LkObj::nl;
    ASSERT_EQ(LockFile(&of, sg(), uid(Inode5), olmNone, LkObj::xw, &got, nullptr, LF_CREATE),
              E_OK);
    // The InitOpenFile step is for an OpenFile that LockFile returned uncached; a cached one is
    // used as it is.
    if (!of->cached) {
      ASSERT_EQ(of->InitOpenFile(uid(Inode5), sg()), E_OK);
    }
    // Kept because TearDown must unlock in the mode that was granted.
    lockMode = got;
    // Any generation will do here, and GI_ACCEPT_FREE lets the read succeed although the record
    // describes no live file.
    ASSERT_EQ(of->metadata.getInode(GenNum(GenNum::any), GI_ACCEPT_FREE, nullptr), E_OK);
  }
  void TearDown() override
  {
    // Nothing is written: no log holds the creation.
    m().inodeDirtyCount = 0;
    m().mtimeDirty = m().atimeDirty = 0;
    of->inodeLk.unlock_pelor(of, lockMode);
    dropAllFiles();
    if (FileSystem* fs = sg()->getFsP()) {
      fs->blockAllocMapP = nullptr;   // the environment's
      delete fs;
    }
    tearDownFS();
  }
  // The fixed arguments are what the first test looks for: time 1000 s and 7 ns, uid 10, gid 20,
  // and 3 and 4 as the extended and default ACL.
  Errno prepare(uint32_t mode, uint16_t dev = 0, int fblockSize = 0)
  {
    HiResTime t;
    t.seconds = 1000;
    t.nanoseconds = 7;
    return of->metadata.createFilePrepare(fblockSize, 1, 1, 1, 1, t, 10, 20, 0, mode, &dev, 3, 4);
  }
  FileMetadata& m() { return of->metadata; }
  // Copies the raw word out of the block header, so compare it through value(). It needs a pseudo
  // indirect block, which is why the device cases, at level 0, do not call it.
  GenNum pseudoGen()
  {
    GenNum g;
    std::memcpy(&g.raw, m().ind.pseudoIbdP->data() + ib_off::generation, 4);
    return g;
  }

  OpenFile* of = nullptr;
  int lockMode = LkObj::nl;
};

// All cases run on the same inode, each cancelled before the next is prepared. The expected
// generation stays OldGen + 1 throughout, so a cancelled creation must not use up a generation.
TEST_F(FileCreateTest, EachKindOfFileGetsItsShape)
{
  struct Case {
    const char* what;
    uint32_t mode;
    uint16_t dev;
    int level;
    int64_t size;
    int nlink;
    uint32_t devWord;
    bool metadata;
  };
  const Case cases[] = {
      {"regular file", 0100644, 0, 1, 0, 1, 0, false},
      {"directory", 040755, 0, 1, 0, 2, 0, true},
      {"symbolic link", 0120777, 0, 1, 0, 1, 0, true},
      {"block device 8:1", 060600, 0x0801, 0, 4, 1, 0x00080001, false},
      {"character device 4:64", 020600, 0x0440, 0, 4, 1, 0x00040040, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(prepare(c.mode, c.dev), E_OK);
    const InodeHeader& h = m().inode.h;
    EXPECT_EQ(h.status(), INODE_DELETED);   // not live before the finish
    EXPECT_EQ(h.indirectionLevel(), c.level);
    EXPECT_EQ(h.fileSize, c.size);
    EXPECT_EQ(h.nlink, c.nlink);
    EXPECT_EQ(h.uid, 10u);
    EXPECT_EQ(h.gid, 20u);
    EXPECT_EQ(h.extendedAcl, 3u);
    EXPECT_EQ(h.defaultAcl, 4u);
    EXPECT_EQ(h.mtime.sec, 1000u);
    EXPECT_EQ(h.ctime.nsec, 7u);
    EXPECT_EQ(m().metadataFile != 0, c.metadata);
    // A device's 4 bytes count as block 0, while the other kinds start with no block at all, which
    // is -1.
    EXPECT_EQ(m().lastDataBlock, c.level == 0 ? 0 : -1);
    if (c.level == 0) {
      // The device word lies big-endian at the start of the pointer area. Device 0x0801 has major
      // 8 and minor 1, giving 8 << 16 | 1 = 0x00080001.
      EXPECT_EQ(getBE32(m().inode.ptrArea), c.devWord);
    } else {
      EXPECT_EQ(pseudoGen().value(), OldGen + 1);
    }
    m().createFileCancel();
  }
  // No case gave its file a block, so the cancellations had nothing to free.
  EXPECT_TRUE(map.freed.empty());
}

TEST_F(FileCreateTest, TheFinishedInodeIsLiveWithTheNextGeneration)
{
  // Read before the preparation, so the one step expected below covers prepare and finish
  // together.
  int64_t version = m().inode.h.objectVersion;
  ASSERT_EQ(prepare(0100644), E_OK);
  m().createFileFinish(USERFILE);
  const InodeHeader& h = m().inode.h;
  EXPECT_EQ(h.status(), USERFILE);
  EXPECT_EQ(h.generation.value(), OldGen + 1);
  EXPECT_EQ(pseudoGen().value(), h.generation.value());
  EXPECT_EQ(h.objectVersion, version + 1);
  EXPECT_EQ(m().mtimeDirty, 1u);
  EXPECT_TRUE(m().fileDirty());
}

// The record's values must replace those of the preparation: uid 77 for 10, gid 88 for 20, 3 links
// for 1, and generation 0x00020001 for the 0x00012346 that would have followed the old one.
TEST_F(FileCreateTest, AnInodeOfAGivenNumberTakesTheRecordsAttributes)
{
  ASSERT_EQ(prepare(0100600), E_OK);
  zelt_iattr a{};
  a.ia_inode = Inode5;
  a.ia_gen = 0x00020001;
  a.ia_uid = 77;
  a.ia_gid = 88;
  a.ia_nlink = 3;
  m().createInodeFinish(USERFILE, &a);
  const InodeHeader& h = m().inode.h;
  EXPECT_EQ(h.generation.value(), 0x00020001u);
  EXPECT_EQ(pseudoGen().value(), 0x00020001u);
  EXPECT_EQ(h.uid, 77u);
  EXPECT_EQ(h.gid, 88u);
  EXPECT_EQ(h.nlink, 3);
}

TEST_F(FileCreateTest, ACancelledLinkGivesBackItsTargetBlock)
{
  ASSERT_EQ(prepare(0120777), E_OK);
  // The target was written into block 0.
  DiskAddr48 a(2, 5000);
  // Stands in for writing the target: slot 0 gets the 6-byte address, and the next three fields
  // describe one block holding 20 bytes in one subblock. The freed address and its size are
  // checked against these.
  std::memcpy(m().ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE, &a, 6);
  m().lastDataBlock = 0;
  m().inode.h.fileSize = 20;
  m().inode.h.lastBlockSubblocks = 1;
  m().createFileCancel();
  ASSERT_EQ(map.freed.size(), 1u);
  EXPECT_EQ(map.freed[0].extract(0), a);
  EXPECT_EQ(map.freed[0].getNSubblocks(), 1);
  EXPECT_EQ(m().inode.h.fileSize, 0);
  fsDiskAddr after;
  after.getFromArray(reinterpret_cast<DiskAddr48*>(m().ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE),
                     0, 1, 6);
  // The slot must be cleared as well as the block freed, or the pointer would still name space
  // that has been given back.
  EXPECT_TRUE(after.isNULL());
  EXPECT_EQ(m().inode.h.status(), INODE_DELETED);
}

TEST_F(FileCreateTest, ADirectoryOfTheFileSystemsBlockSizeSharesItsLayout)
{
  // Just the address of this array matters; the test compares pointers and does not look at the
  // contents.
  static char shared[64];
  sg()->dirLayoutP = shared;
  sg()->sgDesc.subblocksPerDirBlock = 1;
  ASSERT_EQ(prepare(040755, 0, 0), E_OK);
  EXPECT_EQ(m().dirLayoutP, shared);
  m().createFileCancel();
  ASSERT_EQ(prepare(040755, 0, 1), E_OK);   // two subblocks a block
  EXPECT_NE(m().dirLayoutP, nullptr);
  EXPECT_NE(m().dirLayoutP, shared);
  m().createFileCancel();
  sg()->dirLayoutP = nullptr;
}

}  // namespace
