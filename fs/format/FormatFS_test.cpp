// The format of a new file system: the log-slot count, the extended-
// attribute file's block size, the invalidation sector and the free-inode
// template, and the reserved files and logs made on three memory disks,
// read back through the metadata files', the directories', the ACL file's
// and the log's own readers.
#include "fs/format/FormatFS.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/RandomInteger.h"
#include "classes/basic/Suballocator.h"
#include "disk/Disk.h"
#include "fs/names/AclDataFile.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/names/Direct.h"
#include "fs/meta/Inode.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/ll/LLAllocMap.h"
#include "fs/ll/LLTestEnv.h"
#include "fs/alloc/SGAllocMap.h"
#include "log/LogFile.h"
#include "stripe/SGDescTestSupport.h"

namespace {

TEST(FormatFS, LogSlots)
{
  struct { int F, M, nNodes, L; } cases[] = {
      {1, 1, 1, 2},  {2, 2, 1, 4},  {1, 2, 1, 3}, {3, 1, 1, 3},
      {1, 3, 8, 4},  {2, 1, 32, 64}, {1, 1, 9, 9},
  };
  for (auto c : cases)
    EXPECT_EQ(formatLogSlots(c.F, c.M, c.nNodes), c.L) << c.F << " " << c.M << " " << c.nNodes;
}

TEST(FormatFS, ExtendedAttributeFileBlocksHoldAtLeast16K)
{
  struct { int subblock, subblocks; } cases[] = {
      {512, 32}, {1024, 16}, {8192, 2}, {16384, 1}, {32768, 1}, {64, 128}};
  for (auto c : cases)
    EXPECT_EQ(xattrFileBlockSubblocks(c.subblock), c.subblocks) << c.subblock;
}

TEST(FormatFS, InvalidationSector)
{
  const int64_t when = 1800000000;
  time_t t = time_t(when);
  char stamp[64];
  ctime_r(&t, stamp);
  std::string text = std::string("Disk invalidated by ZELT ") + stamp;
  char sector[512];
  fillInvalidationSector(sector, 512, when);
  EXPECT_EQ(std::string(sector), text);
  EXPECT_EQ(text.back(), '\n');
  for (size_t i = text.size() + 1; i < sizeof sector; i++)
    ASSERT_EQ(sector[i], 'i') << i;
  char small[64];
  fillInvalidationSector(small, 64, when);
  EXPECT_EQ(std::string(small, 64), std::string(64, 'i'));
}

TEST(FormatFS, FreeInodeTemplate)
{
  StripeGroupDesc d;
  d.subblockSize = 1024;
  d.subblocksPerFullBlock = 4;
  d.inodeSize = 512;
  d.diskAddrsPerInode = nInodeDAs(512, 6);
  std::vector<uint8_t> block(4096, 0x5A);
  fillFreeInodeTemplate(block.data(), &d);
  for (int off = 0; off < 4096; off += 512) {
    Inode ino(block.data() + off);
    EXPECT_EQ(ino.status(), INODE_DELETED);
    EXPECT_EQ(ino.indirectionLevel(), 0);
    EXPECT_EQ(ino.fileSize(), 0);
    EXPECT_EQ(getBE32(block.data() + off + inode_off::generation), 1u);
    EXPECT_EQ(getBE32(block.data() + off + inode_off::checksum), NoChecksum);
    for (int i = 0; i < d.diskAddrsPerInode * 6; i++)
      ASSERT_EQ(block[off + inode_off::diskAddrs + i], 0xFF) << off << " " << i;
    // The byte after the address array, where the inode still has one.
    if (inode_off::diskAddrs + d.diskAddrsPerInode * 6 < d.inodeSize) {
      EXPECT_EQ(block[off + inode_off::diskAddrs + d.diskAddrsPerInode * 6], 0);
    }
  }
}

// Three 1 GiB memory disks, each in its failure group and holding data and
// metadata, with 512-byte subblocks (the memory disks' allocator hands out
// one sector a subblock), 16 KB blocks and 512-byte inodes.
class FormatFiles : public LLTestEnv {
 protected:
  static constexpr int DiskSectors = 2097152;

  void SetUp() override
  {
    ASSERT_TRUE(setUpLL());
    StripeGroupDesc& d = sg()->sgDesc;
    d.recycle();
    fillTestDesc(d, {{"d1", "file", 1, 1, 1, DiskInUse, 1},
                     {"d2", "file", 2, 1, 1, DiskInUse, 1},
                     {"d3", "file", 3, 1, 1, DiskInUse, 1}});
    d.subblockSize = 512;
    d.indirectBlockSize = 1024;
    d.nNodes = 1;
    d.maxInodes = -1;
    d.avgFileSize = -1;
    d.logFileSize = 262144 - (d.inodeSize + 4 * d.sectorSize);
    for (int i = 0; i < d.nDiskDataItems; i++) {
      d.diskDataPP[i]->nSectors = DiskSectors;
      d.diskDataPP[i]->inode0Sector = 8 + 131072 / 512;
      d.diskDataPP[i]->availability = DiskOK;
    }
    testing::internal::CaptureStderr();
    Errno e = d.calcStripeGroupParms1(-1);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(e, E_OK);
    ASSERT_EQ(d.calcStripeGroupParms2(), E_OK);
    SGAllocMap::layoutAllocMap(3, 3 * 65536, 32, 512, 512, 1, &d);
    SGInodeMap::layoutIAllocMap(1, 3, 3LL << 30, -1, -1, 32, 512, 512, imCluster, &d,
                                &inodeFileBlocks);
    Direct::dformat(&d);
    L = formatLogSlots(d.nMetadataFailureGroups, d.defaultMetadataReplicas, d.nNodes);
    delete[] d.logDataP;
    d.logDataP = new SGLogData[L]();
    d.nLogDataItems = 0;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, program), 0);
  }
  void TearDown() override
  {
    close(program[0]);
    close(program[1]);
    delete inodeFileP;
    tearDownLL();
  }
  // The files are placed by the memory disks' allocator, which the files
  // are handed in place of the format-time allocator.
  LLAllocMap* testAlloc() { return reinterpret_cast<LLAllocMap*>(allocMap()); }
  // Reserved file n, opened from the inode file written.
  LLOpenFile* openReserved(int n)
  {
    Errno e;
    auto* f = new LLOpenFile(sg(), inodeFileP, &e);
    EXPECT_EQ(e, E_OK);
    EXPECT_EQ(f->open(n, 0, -1, *RepDiskAddr::nullRepDA), E_OK) << n;
    return f;
  }
  std::vector<char> readBlock(LLOpenFile* f, long long b)
  {
    RepDiskAddr da;
    EXPECT_EQ(f->getBlockAddr(b, &da, gbaWait), E_OK);
    std::vector<char> out((size_t)f->dataBytesPerFileBlock);
    disks.readCopy(da.extract(0), f->sectorsPerFileBlock, out.data());
    return out;
  }

  int inodeFileBlocks = 0;
  int L = 0;
  int program[2] = {-1, -1};   // the command's call-back connection
  LLOpenFile* inodeFileP = nullptr;
};

TEST_F(FormatFiles, ReservedFilesAndLogsReadBack)
{
  StripeGroupDesc& d = sg()->sgDesc;
  Errno e = E_OK;
  ASSERT_EQ(CreateReservedFiles(sg(), &d, inodeFileBlocks, testAlloc(), L, program[0]), E_OK);

  // Inode 0 lies at each disk's inode-0 sector, on the disks of block 0.
  ASSERT_GE(d.inode0Addr.nValidDiskAddrs, 1);
  for (int i = 0; i < d.inode0Addr.nValidDiskAddrs; i++)
    EXPECT_EQ(d.inode0Addr.extract(i).getSector(), uint32_t(8 + 256));
  inodeFileP = new LLOpenFile(sg(), nullptr, &e);
  ASSERT_EQ(inodeFileP->open(0, 0, d.inodeSize, d.inode0Addr), E_OK);
  EXPECT_EQ(inodeFileP->inode().fileSize(),
            (long long)inodeFileBlocks * inodeFileP->dataBytesPerFileBlock);
  std::vector<char> block0 = readBlock(inodeFileP, 0);
  EXPECT_EQ(Inode(block0.data()).status(), RESERVED);
  std::vector<char> last = readBlock(inodeFileP, inodeFileBlocks - 1);
  for (int off = 0; off < (int)last.size(); off += d.inodeSize) {
    EXPECT_EQ(Inode(last.data() + off).status(), INODE_DELETED);
    EXPECT_EQ(getBE32(reinterpret_cast<uint8_t*>(last.data()) + off + inode_off::checksum),
              NoChecksum);
  }

  // The map files have the blocks their records need.
  struct { int inode, blocks, subblocks; } maps[] = {
      {1, LLOpenFile::nBlocks(&d, d.subblocksPerAllocMapBlock, d.bytesPerAllocSegment,
                              d.nAllocRegions * d.nSegmentsPerRegion),
       d.subblocksPerAllocMapBlock},
      {2, LLOpenFile::nBlocks(&d, d.subblocksPerIAllocMapBlock,
                              SGInodeMap::calcBytesPerSegment(d.imapLayout.nBitsPerSegment),
                              d.imapLayout.nRegions * d.nSegmentsPerIRegion),
       d.subblocksPerIAllocMapBlock},
  };
  for (auto m : maps) {
    LLOpenFile* f = openReserved(m.inode);
    EXPECT_EQ(f->inode().status(), RESERVED);
    EXPECT_EQ(f->subblocksPerFileBlock, m.subblocks);
    EXPECT_EQ(f->inode().fileSize(), (long long)m.blocks * f->dataBytesPerFileBlock);
    delete f;
  }

  // The root directory's first block holds ".." and passes its check.
  LLOpenFile* root = openReserved(INODENUM_ROOT_DIR);
  std::vector<char> dirBlock = readBlock(root, 0);
  DirLayout layout;
  layout.init(&d, d.subblocksPerDirBlock);
  Direct dir;
  FileUID rootId{ROOT_DIR_INODE, GenNum::of(ROOT_DIR_GEN), 0};
  ASSERT_EQ(dir.dinitContig(&layout, sg(), rootId, 0, dirBlock.data(), (int)dirBlock.size(), 1),
            E_OK);
  EXPECT_EQ(dir.check(), 0);
  EXPECT_EQ(dir.nEntries(), 1);
  delete root;

  // The ACL data file's block 0 has its magic.
  LLOpenFile* acl = openReserved(INODENUM_ACLDATA_FILE);
  std::vector<char> aclBlock = readBlock(acl, 0);
  EXPECT_EQ(getBE32(reinterpret_cast<uint8_t*>(aclBlock.data())), ACLDATA_MAGIC);
  delete acl;

  // The extended-attribute file: inode 5, empty, 16 KB blocks.
  EXPECT_EQ(d.xAttrFileInode, 5);
  LLOpenFile* xattr = openReserved(5);
  EXPECT_EQ(xattr->subblocksPerFileBlock, 32);
  EXPECT_EQ(xattr->inode().fileSize(), 0);
  delete xattr;

  // One log per slot, each on a disk of its own, and each log's inode copy
  // passes the log's own check.
  ASSERT_EQ(d.nLogDataItems, L);
  std::set<int> logDisks;
  for (int i = 0; i < L; i++) {
    const SGLogData& item = d.logDataP[i];
    EXPECT_EQ(item.logGroupNum, -1);
    EXPECT_EQ(item.logInodeNum, 6 + i);
    EXPECT_GT(item.nSectors, 0);
    logDisks.insert(item.da.getDiskNum());
    std::vector<char> record(512);
    disks.readCopy(item.da, 1, record.data());
    DiskAddr48 blocks[64];
    int n = 0;
    EXPECT_EQ(logInodeBlocks(sg(), record.data(), item.da, &n, blocks, 64), E_OK) << i;
    EXPECT_EQ(n, 16);   // 256 KB in 16 KB blocks
  }
  EXPECT_EQ((int)logDisks.size(), L);
}

// Both map files made, then the block map written through a map bound to
// its file: every record passes the map's own check, and each disk's label,
// descriptor area and inode 0 are in use while the space after them is free.
TEST_F(FormatFiles, TheBlockMapWrittenByTheFormatReadsBack)
{
  StripeGroupDesc& d = sg()->sgDesc;
  Errno e = E_OK;
  LLAllocMap alloc(3, 32, 1, &e);
  ASSERT_EQ(e, E_OK);
  for (int i = 0; i < 3; i++)
    alloc.setDiskExtents(short(i), 300, DiskSectors - 1, 0);
  ASSERT_EQ(CreateReservedFiles(sg(), &d, inodeFileBlocks, testAlloc(), L, program[0]), E_OK);
  Disk disks[3]{};
  for (int i = 0; i < 3; i++) {
    disks[i].isOpen = 1;
    disks[i].descAreaStart = 8;
    disks[i].descAreaSectors = 256;
    sg()->diskP[i] = &disks[i];
  }
  multiNode = 0;
  RandomInteger::classInit();
  ASSERT_EQ(AllocHashTabInit(), E_OK);
  inodeFileP = new LLOpenFile(sg(), nullptr, &e);
  ASSERT_EQ(inodeFileP->open(0, 0, d.inodeSize, d.inode0Addr), E_OK);
  FileSystem fs(sg());
  fs.inodeFileP = inodeFileP;
  EXPECT_EQ(KVLBuildAllocMaps(&fs, sg(), &alloc, program[0]), E_OK);
  fs.inodeFileP = nullptr;

  LLOpenFile* mapFile = new LLOpenFile(sg(), inodeFileP, &e);
  ASSERT_EQ(mapFile->open(INODENUM_ALLOC_FILE, 0, d.bytesPerAllocSegment, d.inode0Addr), E_OK);
  int segSize = d.bytesPerAllocSegment;
  Buffer* b = newBuffer(segSize, btLLData, 0, nullptr, 0);
  auto readRec = [&](int n) {
    LLCachedRecAddr recda;
    EXPECT_EQ(mapFile->readRecord(n, b, 0, segSize, nullptr, nullptr, &recda), E_OK) << n;
    return std::vector<char>(b->getDataAddr(), b->getDataAddr() + segSize);
  };
  for (int r = 0; r < d.nAllocRegions * d.nSegmentsPerRegion; r++) {
    std::vector<char> rec = readRec(r);
    AllocValidateInfo info{sg(), segSize, r / d.nAllocRegions};
    EXPECT_EQ(AllocSegment::validateAlloc(rec.data(), &info), E_OK) << r;
  }
  // Each disk's label, descriptor area and inode 0 are in use, the space
  // after them free.
  auto isFree = [&](int disk, int subblock) {
    const SGDiskData* x = d.diskDataPP[disk];
    unsigned r;
    int p;
    SGAllocMap::diskSector2AllocSubblk(subblock * d.sectorsPerSubblock, short(disk + 1), &d, r, p);
    std::vector<char> rec = readRec(int(r) + x->allocSegNum * d.nAllocRegions);
    std::unique_ptr<Suballocator> sa(newSuballocator(
        x->allocBitsPerRegion, d.blockMapType == 0 ? 1 : 0,
        reinterpret_cast<SuballocData*>(rec.data() + x->allocSegOffset + 4)));
    Bit free = ZeroBit;
    EXPECT_EQ(sa->testSubblock(p, &free), E_OK);
    return free == OneBit;
  };
  for (int i = 0; i < 3; i++) {
    for (int sub : {0, 1, 8, 263, 264})
      EXPECT_FALSE(isFree(i, sub)) << "disk " << i << " subblock " << sub;
    EXPECT_TRUE(isFree(i, 400)) << "disk " << i;
  }
  delete b;
  delete mapFile;
  for (Disk*& p : sg()->diskP)
    p = nullptr;
  AllocHashTabTerm();
}

// The maps that the open of a file system being formatted builds over the
// inode file are the ones the format writes: published in the per-mount
// object, over map files 1 and 2, clean once written, and taken out of the
// object when ended.
TEST_F(FormatFiles, TheMapsOfTheOpenAreFormattedFlushedAndEnded)
{
  StripeGroupDesc& d = sg()->sgDesc;
  Errno e = E_OK;
  LLAllocMap alloc(3, 32, 1, &e);
  ASSERT_EQ(e, E_OK);
  for (int i = 0; i < 3; i++)
    alloc.setDiskExtents(short(i), 300, DiskSectors - 1, 0);
  ASSERT_EQ(CreateReservedFiles(sg(), &d, inodeFileBlocks, testAlloc(), L, program[0]), E_OK);
  Disk disks[3]{};
  for (int i = 0; i < 3; i++) {
    disks[i].isOpen = 1;
    disks[i].descAreaStart = 8;
    disks[i].descAreaSectors = 256;
    sg()->diskP[i] = &disks[i];
  }
  multiNode = 0;
  RandomInteger::classInit();
  ASSERT_EQ(AllocHashTabInit(), E_OK);
  ASSERT_EQ(InodeAllocHashTabInit(), E_OK);
  inodeFileP = new LLOpenFile(sg(), nullptr, &e);
  ASSERT_EQ(inodeFileP->open(0, 0, d.inodeSize, d.inode0Addr), E_OK);
  auto* fs = new FileSystem(sg());
  sg()->fsP = fs;
  fs->inodeFileP = inodeFileP;
  sg()->beingFormatted = 1;

  ASSERT_EQ(sgAllocMapCreate(sg(), nullptr, inodeFileP, &fs->blockAllocMapP), E_OK);
  // The map file blocks come from this program's allocator.
  ASSERT_EQ(sgInodeMapCreate(sg(), nullptr, inodeFileP, allocMap(), &fs->inodeAllocMapP), E_OK);
  ASSERT_NE(fs->blockAllocMapP, nullptr);
  ASSERT_NE(fs->inodeAllocMapP, nullptr);
  EXPECT_EQ(sgAllocMapFile(fs->blockAllocMapP)->inodeNum, INODENUM_ALLOC_FILE);
  EXPECT_EQ(sgInodeMapFile(fs->inodeAllocMapP)->inodeNum, INODENUM_IALLOC_FILE);
  EXPECT_EQ(KVLBuildAllocMaps(fs, sg(), &alloc, program[0]), E_OK);
  EXPECT_EQ(sgAllocMapFlush(fs->blockAllocMapP), E_OK);
  EXPECT_EQ(sgInodeMapFlush(fs->inodeAllocMapP), E_OK);
  sgAllocMapsRelinquishAll(fs->blockAllocMapP, fs->inodeAllocMapP);
  EXPECT_TRUE(sgAllocMapsClean(fs->blockAllocMapP, fs->inodeAllocMapP));
  int freeInodes = 0;
  EXPECT_EQ(fs->inodeAllocMapP->getTotalNumberOfFreeInodes(&freeInodes), E_OK);
  EXPECT_GT(freeInodes, 0);

  sgInodeMapDelete(fs->inodeAllocMapP);
  EXPECT_EQ(fs->inodeAllocMapP, nullptr);
  sgAllocMapDelete(fs->blockAllocMapP);
  EXPECT_EQ(fs->blockAllocMapP, nullptr);
  fs->inodeFileP = nullptr;
  delete fs;
  sg()->fsP = nullptr;
  for (Disk*& p : sg()->diskP)
    p = nullptr;
  InodeAllocHashTabTerm();
  AllocHashTabTerm();
}

}  // namespace
