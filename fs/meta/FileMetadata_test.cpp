// A cached file's inode on memory disks: written through writeInode, the
// file dropped from the cache and read again by getInode, which checks the
// record; deleted, unlinked and other-generation inodes; inconsistent
// records refused with 214 and their error records; a number reused after
// a directory and a header read again after a fragment change; the
// metadata's reset and its dirty counts.
#include <gtest/gtest.h>

#include <vector>

#include "fs/names/AclAccess.h"
#include "fs/cache/FileCacheTestEnv.h"

extern int fsErrorRecords[256];

namespace {

constexpr int Inode5 = 5;
constexpr uint32_t Gen = 0x00012345;

class FileMetadataTest : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    std::memset(fsErrorRecords, 0, sizeof(int) * 256);
  }
  void TearDown() override { tearDownFS(); }

  static InodeHeader liveHeader()
  {
    InodeHeader h = liveLevel1Header();
    h.generation = GenNum(Gen);
    return h;
  }
  void writeRecord(const InodeHeader& h, int firstDisk = 2)
  {
    writeInodeRecord(inodeFileP, Inode5, h, firstDisk);
  }
  // Drops the cached file and caches it again, its header not valid.
  OpenFile* recache(OpenFile* of)
  {
    if (of != nullptr) {
      EXPECT_EQ(RemoveOpenFile(of, 0), E_OK);
    }
    OpenFile* n = cacheFile(Inode5);
    EXPECT_NE(n, nullptr);
    EXPECT_FALSE(n->metadata.isInodeHeaderValid());
    return n;
  }
  int errorRecords() const
  {
    int n = 0;
    for (int i = 0; i < 256; i++)
      n += fsErrorRecords[i];
    return n;
  }
};

TEST_F(FileMetadataTest, AWrittenInodeIsReadBackAfterTheFileLeftTheCache)
{
  writeRecord(liveHeader());
  OpenFile* of = recache(nullptr);
  FileMetadata& m = of->metadata;
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  ASSERT_NE(m.ind.pseudoIbdP, nullptr);
  EXPECT_TRUE(m.ind.pseudoIbdP->isValid());
  // Change it in the cache and write it through the inode file.
  m.inode.h.fileSize = 2000;
  m.inode.h.nFullBlocks = 3;
  m.inode.h.lastBlockSubblocks = 0;
  m.inode.h.nlink = 3;
  DiskAddr48 a(3, 4000);
  std::memcpy(m.ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE + 3 * 6, &a, 6);
  m.setInodeDirtyAndVerify(0);
  EXPECT_TRUE(m.fileDirty());
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  EXPECT_EQ(m.inodeDirtyCount, 0u);
  EXPECT_EQ(m.synchedFileSize, 2000);
  EXPECT_FALSE(m.fileDirty());

  of = recache(of);
  FileMetadata& r = of->metadata;
  ASSERT_EQ(r.getInode(GenNum(GenNum::any), 0, nullptr), E_OK);
  EXPECT_TRUE(r.isInodeHeaderValid());
  EXPECT_EQ(r.inode.h.fileSize, 2000);
  EXPECT_EQ(r.inode.h.nlink, 3);
  EXPECT_EQ(r.inode.h.generation.raw, Gen);
  EXPECT_EQ(r.lastDataBlock, 3);
  EXPECT_EQ(r.dataBytesPerFileBlock, 512);
  EXPECT_EQ(r.synchedFileSize, 2000);
  EXPECT_EQ(of->inodeLk.status, LkObj::valid);
  ASSERT_NE(r.ind.pseudoIbdP, nullptr);
  EXPECT_EQ(std::memcmp(r.ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE + 3 * 6, &a, 6), 0);
  EXPECT_EQ(errorRecords(), 0);
}

// The record's own copy is no page-pool buffer: reading and writing an
// inode whose inode-file block is known pins no buffer memory in the module.
TEST_F(FileMetadataTest, ReadingAndWritingAnInodePinsNoPoolBuffer)
{
  writeRecord(liveHeader());
  OpenFile* of = recache(nullptr);
  ASSERT_EQ(of->metadata.getInode(GenNum(Gen), 0, nullptr), E_OK);
  of = recache(of);
  uintptr_t pins = FakePlatform::nextPin;
  FileMetadata& m = of->metadata;
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  m.inode.h.nlink = 2;
  m.setInodeDirtyAndVerify(0);
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  ASSERT_EQ(m.refreshInodeFlags(static_cast<Buffer*>(nullptr)), E_OK);
  EXPECT_EQ(FakePlatform::nextPin, pins);
  of = recache(of);
  ASSERT_EQ(of->metadata.getInode(GenNum(Gen), 0, nullptr), E_OK);
  EXPECT_EQ(of->metadata.inode.h.nlink, 2);
}

TEST_F(FileMetadataTest, DeletedUnlinkedAndOtherGenerationInodes)
{
  struct Case {
    const char* what;
    void (*change)(InodeHeader&);
    uint32_t gen;
    int flags;
    Errno want;
  };
  const Case cases[] = {
      {"deleted", [](InodeHeader& h) { h = InodeHeader{}; }, GenNum::any, 0, E_NOENT},
      {"deleted, accepted", [](InodeHeader& h) { h = InodeHeader{}; }, GenNum::any,
       GI_ACCEPT_FREE, E_OK},
      {"unlinked", [](InodeHeader& h) { h.nlink = 0; }, GenNum::any, 0, E_NOENT},
      {"unlinked, accepted", [](InodeHeader& h) { h.nlink = 0; }, GenNum::any,
       GI_ACCEPT_UNLINKED, E_OK},
      {"other generation", [](InodeHeader&) {}, Gen + 1, 0, E_NOENT},
      {"any generation", [](InodeHeader&) {}, GenNum::any, 0, E_OK},
  };
  OpenFile* of = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InodeHeader h = liveHeader();
    c.change(h);
    writeRecord(h);
    of = recache(of);
    EXPECT_EQ(of->metadata.getInode(GenNum(c.gen), c.flags, nullptr), c.want);
    // The header is taken in either way; only the answer differs.
    EXPECT_TRUE(of->metadata.isInodeHeaderValid());
    if (h.status() == INODE_DELETED) {
      EXPECT_EQ(of->metadata.lastDataBlock, -1);
    }
  }
  EXPECT_EQ(errorRecords(), 0);
}

TEST_F(FileMetadataTest, InconsistentRecordsAreRefusedWithTheirErrorRecords)
{
  struct Case {
    const char* what;
    void (*change)(InodeHeader&);
    int firstDisk;
  };
  const Case cases[] = {
      {"2 data replicas of at most 1",
       [](InodeHeader& h) { h.bytes32to39[inode_off::currentDataReplicas - inode_off::dmOpaque] = 2; },
       2},
      {"no replicas",
       [](InodeHeader& h) {
         h.bytes32to39[inode_off::currentMetadataReplicas - inode_off::dmOpaque] = 0;
       },
       2},
      {"size 0 with full blocks", [](InodeHeader& h) { h.fileSize = 0; }, 2},
      {"negative full blocks", [](InodeHeader& h) { h.nFullBlocks = -2; }, 2},
      {"an address on a disk the file system does not have", [](InodeHeader&) {}, 9},
  };
  OpenFile* of = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InodeHeader h = liveHeader();
    c.change(h);
    writeRecord(h, c.firstDisk);
    of = recache(of);
    int before = errorRecords();
    EXPECT_EQ(of->metadata.getInode(GenNum(GenNum::any), 0, nullptr), E_VALIDATE);
    EXPECT_EQ(errorRecords(), before + 1);
    EXPECT_FALSE(of->metadata.isInodeHeaderValid());
    EXPECT_EQ(of->metadata.ind.pseudoIbdP, nullptr);
  }
}

// The larger size is only noted: the begin takes it once its queued
// addresses up to the record's last block are in.
TEST_F(FileMetadataTest, MergingNotesTheLargerLocalSizeOfItsOwnDataAndTakesTheRecordsOtherChanges)
{
  writeRecord(liveHeader());
  OpenFile* of = recache(nullptr);
  FileMetadata& m = of->metadata;
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  // This node grew the file (its last block's address sent, not yet
  // committed); the record meanwhile got a link and a later modification
  // time.
  m.inode.h.fileSize = 1800;
  Errno se = E_OK;
  auto* sent = static_cast<IndUpdateRecord*>(
      shAlloc(sizeof(IndUpdateRecord), 1, muGeneral, &se, "IndUpdateRecord"));
  ASSERT_NE(sent, nullptr);
  *sent = IndUpdateRecord{};
  sent->count = 1;
  sent->entries[0].dataBlockNum = 1799 / 512;
  m.indirectUpdateChainP = m.indirectUpdateChainTailP = sent;
  InodeHeader h = liveHeader();
  h.nlink = 2;
  h.mtime = InodeTime{m.inode.h.mtime.sec + 100, 0};
  writeRecord(h);
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
  EXPECT_EQ(m.mergeInode(), E_OK);
  EXPECT_EQ(m.inode.h.nlink, 2);
  EXPECT_EQ(m.mergedLocalSize, 1800);
  EXPECT_EQ(m.inode.h.fileSize, 1500);
  EXPECT_EQ(m.lastDataBlock, 1499 / 512);
  EXPECT_EQ(m.inode.h.mtime.sec, h.mtime.sec);
  EXPECT_EQ(m.synchedFileSize, 1500);
  EXPECT_EQ(m.inodeDirtyCount, 0u);
  m.chainMutex.acquire();
  m.indirectUpdateChainP->entries[0].status = IU_SYNCED;
  m.cleanIndirectUpdates();
  m.chainMutex.release();

  // A size learned from elsewhere, no data of this node's past the record's.
  m.inode.h.fileSize = 1800;
  EXPECT_EQ(m.mergeInode(), E_OK);
  EXPECT_EQ(m.mergedLocalSize, 0);
  EXPECT_EQ(m.inode.h.fileSize, 1500);
  of->ReleaseFlushFlag(0);

  // More full blocks than the size needs: reading only traces it, the
  // merge refuses the record with its error record.
  h = liveHeader();
  h.fileSize = 512;
  h.nFullBlocks = 10;
  writeRecord(h);
  of = recache(of);
  ASSERT_EQ(of->metadata.getInode(GenNum(Gen), 0, nullptr), E_OK);
  EXPECT_EQ(errorRecords(), 0);
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
  EXPECT_EQ(of->metadata.mergeInode(), E_VALIDATE);
  EXPECT_EQ(errorRecords(), 1);
  of->ReleaseFlushFlag(0);
  of->metadata.inodeDirtyCount = 0;
}

TEST_F(FileMetadataTest, AccessChecksReadTheFilesModeAndItsAcl)
{
  writeRecord(liveHeader());   // 0644, owner 0, group 0
  OpenFile* of = recache(nullptr);
  FileMetadata& m = of->metadata;
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  m.inode.h.uid = 100;
  m.inode.h.gid = 10;
  struct Case {
    uint32_t uid, gid;
    unsigned want;
    Errno e;
  };
  const Case cases[] = {{100, 10, PERM_READ | PERM_WRITE, E_OK}, {101, 10, PERM_READ, E_OK},
                        {101, 10, PERM_WRITE, E_ACCES},          {102, 20, PERM_WRITE, E_ACCES},
                        {0, 0, PERM_WRITE | PERM_EXEC, E_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    ext_cred_t cred = {c.uid, c.gid, 0, 0, {0}};
    EXPECT_EQ(m.iaccess(c.want, 0, &cred), c.e);
  }
  // A file with an ACL reads it from the ACL data file (not built here).
  m.inode.h.extendedAcl = 3;
  ext_cred_t cred = {101, 10, 0, 0, {0}};
  EXPECT_EQ(m.iaccess(PERM_READ, 0, &cred), E_NOSYS);
  m.inode.h.extendedAcl = 0;
  // The zero realm on a file without an ACL changes nothing.
  EXPECT_EQ(m.putObjectRealm(nullptr), E_OK);
  EXPECT_EQ(m.inode.h.extendedAcl, 0u);
  m.inodeDirtyCount = 0;
}

TEST_F(FileMetadataTest, KeptPointersRebuildThePseudoBlockWithoutReading)
{
  writeRecord(liveHeader());
  OpenFile* of = recache(nullptr);
  FileMetadata& m = of->metadata;
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  std::vector<uint8_t> slots(3 * 6);
  std::memcpy(slots.data(), m.ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE, slots.size());
  // Given up: the three addresses and the record's two copies need a chunk.
  m.saveInodePtrs();
  EXPECT_EQ(m.getInodeHdrComplete(), KEPT_CHUNKS);
  EXPECT_EQ(diskAddrBuffSubpoolP->inUse, 1);
  m.discardIndirects();
  of->inodeLk.status = LkObj::invalid;
  // The record on disk changes meanwhile; the kept header and pointers are
  // what the file takes back, and the chunk goes back.
  InodeHeader other = liveHeader();
  other.nlink = 7;
  writeRecord(other);
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  EXPECT_EQ(m.inode.h.nlink, 1);
  EXPECT_EQ(m.getInodeHdrComplete(), KEPT_NOTHING);
  EXPECT_EQ(diskAddrBuffSubpoolP->inUse, 0);
  ASSERT_NE(m.ind.pseudoIbdP, nullptr);
  EXPECT_EQ(std::memcmp(m.ind.pseudoIbdP->data() + INDBLOCK_HEADER_SIZE, slots.data(),
                        slots.size()), 0);
  EXPECT_EQ(of->inodeLk.status, LkObj::valid);
}

TEST_F(FileMetadataTest, MarshallingNeedsAWholeInodeOfBuffer)
{
  writeRecord(liveHeader());
  OpenFile* of = recache(nullptr);
  ASSERT_EQ(of->metadata.getInode(GenNum(Gen), 0, nullptr), E_OK);
  std::vector<char> buf(InodeSize);
  EXPECT_EQ(of->metadata.marshallInode(buf.data(), InodeSize - 1), E_NOMEM);
  ASSERT_EQ(of->metadata.marshallInode(buf.data(), InodeSize), E_OK);
  Inode rec(buf.data());
  EXPECT_EQ(Inode::validateInode(buf.data(), inodeSizeArg(InodeSize)), E_OK);
  EXPECT_EQ(rec.fileSize(), 1500);
  EXPECT_EQ(rec.generation().raw, Gen);
}

// The cached object of a removed directory stays; its number, reused for
// a regular file, must not keep the directory's layout, with which the
// file's data would be checked as directory blocks (and refused, 214).
TEST_F(FileMetadataTest, ANumberReusedAfterADirectoryKeepsNoDirectoryLayout)
{
  InodeHeader dir = liveHeader();
  dir.mode = 040755;
  writeRecord(dir);
  OpenFile* of = recache(nullptr);
  FileMetadata& m = of->metadata;
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  ASSERT_NE(m.dirLayoutP, nullptr);
  EXPECT_EQ(m.metadataFile, 1);

  InodeHeader file = liveHeader();
  file.generation = GenNum(Gen + 1);
  writeRecord(file);
  m.invalidateInodeHeader();
  ASSERT_EQ(m.getInode(GenNum(Gen + 1), 0, nullptr), E_OK);
  EXPECT_EQ(m.dirLayoutP, nullptr);
  EXPECT_EQ(m.metadataFile, 0);
}

// A fragment change this node made as metanode and then gave up with the
// header (the role went to another node) is not carried into the header
// read again: a later takeover would find it and merge the record as if
// the change were still to be committed.
TEST_F(FileMetadataTest, AHeaderReadAgainTakesTheFragmentFromTheRecord)
{
  writeRecord(liveHeader());
  OpenFile* of = recache(nullptr);
  FileMetadata& m = of->metadata;
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  m.fragmentChanged = 1;
  m.fragmentSubblocks = 3;
  m.invalidateInodeHeader();
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  EXPECT_EQ(m.fragmentChanged, 0u);
  EXPECT_EQ(m.fragmentSubblocks, 1);
}

TEST_F(FileMetadataTest, ResetInvalidationAndDirtyIndirectBuffers)
{
  OpenFile* of = cacheFile(Inode5);
  ASSERT_NE(of, nullptr);
  FileMetadata& m = of->metadata;
  EXPECT_FALSE(m.isInodeHeaderValid());
  EXPECT_EQ(m.inode.h.status(), 7);
  EXPECT_EQ(m.inode.h.fileSize, -1);
  EXPECT_EQ(m.lastDataBlock, -1);
  writeRecord(liveHeader());
  ASSERT_EQ(m.getInode(GenNum(Gen), 0, nullptr), E_OK);
  // A real indirect block of the file counts in dirtyIndBufs while dirty.
  indBlockDesc* d = nullptr;
  bool created = false;
  ASSERT_EQ(m.getIndirectDescriptor(1, 7, LO_CREAT, &d, &created), E_OK);
  EXPECT_TRUE(created);
  ASSERT_EQ(m.makeIndBufferValid(d), E_OK);   // no address: a fresh block
  d->setDirty(true);
  EXPECT_EQ(m.dirtyIndBufs, 1u);
  EXPECT_TRUE(m.fileDirty());
  d->setDirty(false);
  EXPECT_EQ(m.dirtyIndBufs, 0u);
  m.releaseIndirectBlock(d);
  EXPECT_EQ(m.invalidateIndirectBlock(7), E_OK);
  EXPECT_EQ(m.invalidateIndirectBlock(8), E_NOENT);
  // Invalidation of the pointers leaves a valid header; of the header not.
  m.invalidateInodePtrs();
  EXPECT_EQ(m.getInodeHdrComplete(), KEPT_NOTHING);
  m.invalidateInodeHeader();
  EXPECT_FALSE(m.isInodeHeaderValid());
  m.discardIndirects();
  EXPECT_TRUE(m.ind.list.isEmpty());
  EXPECT_EQ(m.ind.pseudoIbdP, nullptr);
}

}  // namespace
