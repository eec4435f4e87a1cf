// The recovery log on the mounted one-node file system of the file-life
// tests: a second log file made on the disk asked for, records appended and
// forced into it found there after the file system is closed and opened
// again, then deleted with its inode and blocks given back; and the node's
// own log wrapping while files are made.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "fs/alloc/BaseAllocMap.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/Create.h"
#include "fs/names/DirOps.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/meta/FileLifeTestEnv.h"
#include "fs/cache/FileOpenClose.h"
#include "log/LogConfig.h"

using namespace logtest;

// The file system's restricted allocator is the environment's allocation
// map confined to the disk (LLTestAlloc_test.cpp serves it); a file's
// allocator given back is the map freed of its confinement.
extern "C" FileAllocator* __wrap__ZN11StripeGroup22getRestrictedAllocatorEiPi(StripeGroup*,
                                                                            int disk, Errno* errP)
{
  FileAllocator* a = nullptr;
  *errP = newFileAllocator(reinterpret_cast<BaseAllocMap*>(testAllocP), nullptr, 0, 0, disk, &a);
  return a;
}
extern "C" void __real__Z17freeDataAllocatorP11StripeGroupP13FileAllocator(StripeGroup*,
                                                                           FileAllocator*);
extern "C" void __wrap__Z17freeDataAllocatorP11StripeGroupP13FileAllocator(StripeGroup* sg,
                                                                           FileAllocator* a)
{
  if (a == reinterpret_cast<FileAllocator*>(testAllocP))
    deleteFileAllocator(a);
  else
    __real__Z17freeDataAllocatorP11StripeGroupP13FileAllocator(sg, a);
}

namespace {

constexpr int LOG_DISK = 2;

// The block map as a file's destruction reaches it: each free goes to the
// environment's map, which keeps it.
struct FreeingMap final : BaseAllocMap {
  Errno alloc(short, int, DiskAddr48*, long long*, int*, int*, unsigned) override
  {
    return E_NOSPC;
  }
  Errno dealloc(const fsDiskAddr& addr, long long lsn, int flags) override
  {
    return allocMapDealloc(reinterpret_cast<BaseAllocMap*>(testAllocP), addr, lsn, flags);
  }
  int isFileSystemAlmostFull(unsigned, unsigned) const override { return 0; }
  int isDiskAlmostFull(short) const override { return 0; }
  int getDiskFreeSpace(short) override { return 0; }
  int getDiskSubblocks(short) const override { return 0; }
  Errno getAllocWeights(StripeMethod, unsigned, float*, int*) override { return E_OK; }
  Bitmap* getAllocDisksBitmapP() const override { return nullptr; }
  Errno resetAllocDisksBitmap() override { return E_OK; }
  int setAllocDisksBitmap(short, unsigned, int) override { return 0; }
};
constexpr int OTHER_GROUP = FileLifeTestEnv::GROUP + 1;

// The test records a log is filled with change nothing when redone.
Errno redoFiller(StripeGroup*, LogRecovery*, LogFile* lf, LogRecordType type, long long, int,
                 unsigned* eofP)
{
  int16_t p;
  int32_t i;
  int64_t v;
  DiskAddr48 da;
  RepDiskAddr block;
  return lf->getNextRecord(type, eofP, "248dr", &p, &i, &v, &da, &block);
}

class LogFileOnMountedFS : public FileLifeTestEnv {
 protected:
  void SetUp() override
  {
    setUpLife();
    // A mounted file system, as the operations' use check sees it.
    saved = {sg()->formatted, sg()->isOpen};
    sg()->formatted = sg()->isOpen = 1;
    LogConfig::registerLogRecordFormat(lrtTest, LogConfig::specifiedFormat(lrtTest), nullptr,
                                       LogConfig::specifiedFlags(lrtTest));
    savedRedo = LogConfig::typeDesc[lrtTest].recoverFn;
    LogConfig::typeDesc[lrtTest].recoverFn = redoFiller;
  }
  void TearDown() override
  {
    sg()->formatted = saved.first;
    sg()->isOpen = saved.second;
    tearDownLife();
    LogConfig::typeDesc[lrtTest].recoverFn = savedRedo;
  }
  std::pair<int32_t, int32_t> saved;
  LogRecoverFn savedRedo = nullptr;

  // A file destroyed while the block map frees into the environment's.
  template <typename F>
  Errno whileFreeing(F body)
  {
    FreeingMap freeing;
    fsP->blockAllocMapP = &freeing;
    Errno e = body();
    fsP->blockAllocMapP = allocMap();
    return e;
  }
  // The manager records a new log file, then ends its inode's allocation.
  void finishAllocation(const FileUID& fid)
  {
    EXPECT_EQ(imP->finishAllocation(fid.inodeNum, 0), E_OK);
  }
  int freeInodes()
  {
    int n = -1;
    EXPECT_EQ(imP->getTotalNumberOfFreeInodes(&n), E_OK);
    return n;
  }
  // The inode as the inode file holds it.
  Sector inodeRecord(int inodeNum)
  {
    Buffer* b = newBuffer(INODE, btInode, 0, nullptr, 0);
    LLCachedRecAddr rec;
    EXPECT_EQ(inodeFileP->readRecord(inodeNum, b, 0, INODE, nullptr, nullptr, &rec), E_OK);
    rec.setToNULL();
    Sector s((unsigned char*)b->getDataAddr(), (unsigned char*)b->getDataAddr() + INODE);
    delete b;
    return s;
  }
  // The blocks the log file's own inode copy names (22 when it is not a
  // log's).
  Errno logBlocks(const DiskAddr48& first, std::vector<DiskAddr48>* blocksP)
  {
    Sector copy = readSector(first);
    DiskAddr48 blocks[MAX_LOG_BLOCKS];
    int n = 0;
    Errno e = logInodeBlocks(sg(), (const char*)copy.data(), first, &n, blocks, MAX_LOG_BLOCKS);
    blocksP->assign(blocks, blocks + n);
    return e;
  }
  static LogFileDescriptor descriptor(const DiskAddr48& first, int copy)
  {
    LogFileDescriptor d;
    Sector s = readSector(DiskAddr48(first.getDiskNum(), first.getSector() + INODE / S + copy));
    EXPECT_EQ(d.decode(s.data(), S), E_OK);
    return d;
  }
};

TEST_F(LogFileOnMountedFS, ANewLogLiesOnItsDiskAndKeepsItsForcedRecordsOverARemount)
{
  const int atStart = freeInodes();
  FileUID fid{};
  DiskAddr48 first;
  int nData = 0;
  ASSERT_EQ(LogFile::create(sg(), LOG_DISK, 3 * BLOCK, &fid, &first, &nData), E_OK);
  finishAllocation(fid);
  const int nBlocks = 4;   // three blocks of records and the header
  EXPECT_GT(fid.inodeNum, LOG_INODE);
  EXPECT_EQ(freeInodes(), atStart - 1);
  EXPECT_EQ(first.getDiskNum(), LOG_DISK);
  EXPECT_EQ(nData, nBlocks * (BLOCK / S) - INODE / S - 4);

  unmount();
  mount();
  // The inode file and the copy in the first block both name the blocks.
  Sector rec = inodeRecord(fid.inodeNum);
  Inode ino((char*)rec.data());
  EXPECT_EQ(ino.status(), LOGFILE);
  EXPECT_EQ(ino.nlink(), 1u);
  EXPECT_EQ(ino.fileSize(), (int64_t)nBlocks * BLOCK);
  EXPECT_EQ(ino.generation().raw, fid.gen.raw);
  std::vector<DiskAddr48> blocks;
  ASSERT_EQ(logBlocks(first, &blocks), E_OK);
  ASSERT_EQ((int)blocks.size(), nBlocks);
  for (int b = 0; b < nBlocks; b++) {
    EXPECT_EQ(blocks[b].getDiskNum(), LOG_DISK) << b;
    EXPECT_EQ(std::memcmp(blocks[b].bytes, ino.diskAddrs() + b * DISKADDR48_SIZE,
                          DISKADDR48_SIZE),
              0)
        << b;
  }
  EXPECT_EQ(readSector(blocks[1]), Sector(S, 0));
  for (int copy = 0; copy < LOGFILE_DESC_COPIES; copy++) {
    LogFileDescriptor d = descriptor(first, copy);
    EXPECT_EQ(d.magic, LOGFILE_DESC_MAGIC);
    EXPECT_EQ(d.status, lfsAvailable);
    EXPECT_EQ(d.tailSectorOffset, -1);
    EXPECT_EQ(d.lastLogUser, -1);
    EXPECT_EQ(d.tailLsn, 0);
  }

  // The new log opens beside the node's own and holds what it is given.
  RepDiskAddr rda;
  rda.append(first);
  LogFile* other = newLog();
  logtest::fsP->logP = other;   // its buffers' write-behind
  ASSERT_EQ(other->openForAppend(sg(), OTHER_GROUP, rda, MAX_LOG_BUFFERS, BLOCK), E_OK);
  EXPECT_EQ(other->nBytesFree, (S - LOG_SECTOR_HEADER_SIZE) * nData);
  std::vector<Rec> recs;
  for (int i = 0; i < 40; i++)
    recs.push_back(appendSmall(other, i));
  ASSERT_EQ(force(other, recs.back().lsn), E_OK);
  logtest::fsP->logP = lf;
  deleteLog(other);

  unmount();
  mount();
  other = newLog();
  LogFile::RecoveryNeed need = LogFile::needNothing;
  ASSERT_EQ(other->openForRecovery(sg(), OTHER_GROUP, rda, &need), E_OK);
  EXPECT_EQ(need, LogFile::logDirty);   // left open: its records wait for replay
  for (const Rec& r : recs)
    EXPECT_TRUE(onDisk(other, r)) << r.lsn;
  EXPECT_EQ(descriptor(first, 0).lastLogGroupNum, OTHER_GROUP);
  deleteLog(other);
}

TEST_F(LogFileOnMountedFS, ADestroyedLogGivesBackItsInodeAndEveryBlock)
{
  const int atStart = freeInodes();
  FileUID fid{};
  DiskAddr48 first;
  int nData = 0;
  ASSERT_EQ(LogFile::create(sg(), LOG_DISK, 2 * BLOCK, &fid, &first, &nData), E_OK);
  finishAllocation(fid);
  std::vector<DiskAddr48> blocks;
  ASSERT_EQ(logBlocks(first, &blocks), E_OK);
  ASSERT_EQ(blocks.size(), 3u);
  map.freed.clear();

  ASSERT_EQ(whileFreeing([&] { return LogFile::destroy(sg(), fid); }), E_OK);
  EXPECT_EQ(freeInodes(), atStart);
  std::set<std::pair<int, uint32_t>> freed;
  for (const fsDiskAddr& da : map.freed)
    for (int r = 0; r < da.nValidDiskAddrs; r++)
      freed.insert({da.extract(r).getDiskNum(), da.extract(r).getSector()});
  for (const DiskAddr48& b : blocks)
    EXPECT_TRUE(freed.count({b.getDiskNum(), b.getSector()})) << b.getSector();

  unmount();
  mount();
  Sector rec = inodeRecord(fid.inodeNum);
  EXPECT_EQ(Inode((char*)rec.data()).status(), INODE_DELETED);
  EXPECT_EQ(freeInodes(), atStart);
}

// A write of the new file's blocks fails: the half-made file is deleted
// and the caller gets the error and an id of all ones.
TEST_F(LogFileOnMountedFS, AFailedCreationLeavesNoFileBehind)
{
  const int atStart = freeInodes();
  logtest::fsP->failWritesOnDisk = LOG_DISK;
  FileUID fid{};
  DiskAddr48 first;
  int nData = 0;
  EXPECT_EQ(whileFreeing([&] { return LogFile::create(sg(), LOG_DISK, BLOCK, &fid, &first, &nData); }),
            E_IO);
  logtest::fsP->failWritesOnDisk = -1;
  EXPECT_EQ(fid.inodeNum, -1);
  EXPECT_EQ(fid.gen.raw, GenNum::any);
  EXPECT_EQ(fid.snapId, -1);
  EXPECT_EQ(freeInodes(), atStart);
  unmount();
  mount();
  EXPECT_EQ(freeInodes(), atStart);
  Sector rec = inodeRecord(InodeMapTestEnv::firstFree);   // the number it was given
  EXPECT_EQ(Inode((char*)rec.data()).status(), INODE_DELETED);
}

// The node's log, a few blocks long, wraps in the background while files
// are made (other records fill it faster): before the tail passes a file's
// records the wrap has written its inode, and every file is there after the
// file system is opened again.
TEST_F(LogFileOnMountedFS, FileCreatesWrapTheNodesLogAndLoseNothing)
{
  constexpr int FILLERS = 24;   // records between two creates
  ext_cred_t root{};
  struct Made {
    FileUID fid;
    long long lastLsn;   // its create's records end here
  };
  std::vector<Made> made;
  const long long startTail = lf->getTail();
  for (int i = 0; freeInodes() > 1; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d", i);
    OpenInstance* oi = nullptr;
    unsigned existed = 0;
    FileUID fid{};
    ASSERT_EQ(KVLCreate(sg(), rootUID(), name, KO_READ | KO_WRITE, &root, CREATE_USERFILE,
                        0100644, 022, 0, &fid, nullptr, &oi, 0, 0, &existed),
              E_OK)
        << name;
    ASSERT_EQ(KVLClose(oi, 0), E_OK);
    made.push_back({fid, lf->lastRecLsn});
    for (int k = 0; k < FILLERS; k++)
      appendSmall(lf, k);
  }
  const long long ringBytes = (long long)S * lf->desc.nLogDataSectorsInUse;
  EXPECT_GE(lf->nLogWrap[0], 1);
  EXPECT_GT(lf->lastRecLsn - startTail, 2 * ringBytes);
  const long long tail = lf->getTail();
  int behind = 0;
  for (const Made& m : made) {
    if (m.lastLsn >= tail)
      continue;
    behind++;
    Sector rec = inodeRecord(m.fid.inodeNum);
    Inode ino((char*)rec.data());
    EXPECT_EQ(ino.status(), USERFILE) << m.fid.inodeNum;
    EXPECT_EQ(ino.generation().raw, m.fid.gen.raw) << m.fid.inodeNum;
  }
  EXPECT_GT(behind, 0);

  unmount();
  mount();
  for (int i = 0; i < (int)made.size(); i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d", i);
    FileUID found{};
    ASSERT_EQ(lookupFile(rootUID(), name, sg(), &found), E_OK) << name;
    EXPECT_EQ(found.inodeNum, made[i].fid.inodeNum) << name;
  }
}

}  // namespace
