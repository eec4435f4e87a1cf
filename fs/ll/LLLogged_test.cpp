// Logged writes of the metadata files on a file system with a log: an
// inode's two-copy write is announced by a begin record that reaches the
// disk first and confirmed by a done record, and an indirect block changed
// to point at a logged allocation is written only after the log holds it;
// a block write that fails is reported as failed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "fs/alloc/AllocMapTestEnv.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"

using namespace logtest;

namespace {

constexpr int GROUP = 5;
constexpr int BUFSIZE = 4096;
constexpr int LOG_INODE = 2;   // the inode file's records past the map file's

// Every metadata-file write, with how far the log was forced when it began.
struct Write {
  DiskAddr48 first;
  long long forcedTo;
};
std::vector<Write> writes;
LogFile* watchedLog;
decltype(llDiskIO.writeRep) logDiskWrite;   // the log disks' own write, recorded around

Errno recordingWriteRep(StripeGroup* sg, const RepDiskAddr& rda, int n, Buffer& buf, int flags,
                        int off, int dataFile, long long dataBlock)
{
  writes.push_back({rda.extract(0), watchedLog->getForceLsn()});
  return logDiskWrite(sg, rda, n, buf, flags, off, dataFile, dataBlock);
}

class LoggedLLFile : public AllocMapTestEnv {
 protected:
  void SetUp() override
  {
    resetFS();
    ASSERT_TRUE(setUpMap(0, [] { useLogDisksForFiles(testSG()); }, true));
    rda = makeLogIn(*this, inodeFileP, LOG_INODE, 8, {1});
    lf = newLog();
    fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(sg(), GROUP, rda, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
    // Open for file access, with the log: the files' writes are logged.
    sg()->fsP = reinterpret_cast<FileSystem*>(&fsToken);
    sg()->lfP = watchedLog = lf;
    logDiskWrite = llDiskIO.writeRep;
    llDiskIO.writeRep = recordingWriteRep;
    writes.clear();
  }
  void TearDown() override
  {
    delete fileP;
    // The stand-in for the per-mount object is no object to read: it goes
    // before the map ends, which looks at the per-mount object's map.
    sg()->lfP = nullptr;
    sg()->fsP = nullptr;
    tearDownMap();
    deleteLog(lf);
    fsP->logP = nullptr;
  }
  long long appendRecord()
  {
    static const DiskAddr48 da(7, 44);
    long long lsn = 0;
    EXPECT_EQ(lf->append(lrtTest, SingleLogRec, 0, 0, &lsn, "248dr", 1, 2, 3LL, &da,
                         RepDiskAddr::nullRepDA),
              E_OK);
    return lsn;
  }
  // The writes of the block whose first copy is at da.
  std::vector<Write> writesOf(const RepDiskAddr& da)
  {
    std::vector<Write> out;
    for (const Write& w : writes)
      if (w.first == da.extract(0))
        out.push_back(w);
    return out;
  }

  // A file of two copies whose indirect block was changed to point at
  // blocks whose allocation the log holds at allocLsn, not yet forced.
  indBlockDesc* indirectBlockChangedByLoggedAllocation()
  {
    Errno e;
    fileP = new LLOpenFile(sg(), inodeFileP, &e);
    EXPECT_EQ(e, E_OK);
    EXPECT_EQ(fileP->create(2, 0, allocMap(), 1, 2, 2, 1, -1), E_OK);
    Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
    std::memset(b->getDataAddr(), 0, 512);
    // One block past the inode's pointers raises the tree, which writes
    // the new indirect block at once.
    for (int i = 0; i <= fileP->dataPtrsPerInode; i++)
      EXPECT_EQ(fileP->append(b, nullptr), E_OK);
    EXPECT_EQ(fileP->inode().indirectionLevel(), 2);
    // From here on the allocator's blocks are logged, as the map logs them.
    map.allocLsn = appendRecord();
    for (int i = 0; i < 2; i++)
      EXPECT_EQ(fileP->append(b, nullptr), E_OK);
    delete b;
    indBlockDesc* d = nullptr;
    for (IndBlockLinks* l = fileP->ind.list.nextP; l != &fileP->ind.list; l = l->nextP)
      if (!indBlockDesc::ofLinks(l)->isPseudo())
        d = indBlockDesc::ofLinks(l);
    if (d == nullptr)
      return nullptr;
    EXPECT_TRUE(d->isDirty());
    EXPECT_EQ(d->updateLogger.lastUpdateLsn, map.allocLsn);
    EXPECT_TRUE(d->updateLogger.forceBeforeFlush);
    EXPECT_LT(lf->getForceLsn(), map.allocLsn) << "nothing forced the log yet";
    writes.clear();
    return d;
  }
  // Every write of the block came after the log held its allocation, and
  // the block is clean.
  void expectWrittenAfterTheAllocation(indBlockDesc* d, const RepDiskAddr& at)
  {
    std::vector<Write> w = writesOf(at);
    ASSERT_FALSE(w.empty());
    for (const Write& x : w)
      EXPECT_GE(x.forcedTo, map.allocLsn) << "the block reached the disk before the allocation";
    EXPECT_FALSE(d->isDirty());
    EXPECT_EQ(d->updateLogger.firstUpdateLsn, 0);
  }

  // Stands for the per-mount object where only its presence counts (the
  // files' writes are logged while the file system is open); never read.
  int fsToken = 0;
  RepDiskAddr rda;
  LogFile* lf = nullptr;
  LLOpenFile* fileP = nullptr;
};

}  // namespace

// The inode file's own inode lies in its first block; another file's inode
// is a record of the inode file.  Both have two copies.
TEST_F(LoggedLLFile, AnInodeWriteIsAnnouncedForcedAndConfirmed)
{
  RepDiskAddr record1;
  ASSERT_EQ(inodeFileP->getBlockAddr(1, &record1, gbaWait), E_OK);
  struct {
    LLOpenFile* f;
    RepDiskAddr at;
  } cases[] = {{inodeFileP, inodeFileP->llInode0DA}, {mapFileP, record1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.f == inodeFileP ? "inode 0" : "inode 1");
    writes.clear();
    long long before = lf->getLastLsn();
    ASSERT_EQ(c.f->writeInode(0), E_OK);
    const UpdateLogger& u = c.f->updateLogger;
    EXPECT_GT(u.lastUpdateLsn, before) << "a begin record announces the write";
    EXPECT_GT(u.doneLsn, u.lastUpdateLsn) << "a done record confirms it";
    EXPECT_EQ(lf->getLastLsn(), u.doneLsn) << "two records in all";
    EXPECT_EQ(lf->getLastDoneLsn(), u.doneLsn);
    std::vector<Write> w = writesOf(c.at);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_GE(w[0].forcedTo, u.lastUpdateLsn) << "the begin record is on disk before the inode";
    EXPECT_FALSE(u.writeInProgress);
  }
}

TEST_F(LoggedLLFile, AnIndirectBlockWaitsForTheAllocationItPointsTo)
{
  indBlockDesc* d = indirectBlockChangedByLoggedAllocation();
  ASSERT_NE(d, nullptr);
  RepDiskAddr at = d->assignedIndDA;
  ASSERT_EQ(fileP->sync(), E_OK);
  expectWrittenAfterTheAllocation(d, at);
  EXPECT_GT(d->updateLogger.doneLsn, map.allocLsn) << "the write is confirmed";
}

// A write that fails is reported whatever the log's end of it returns, and
// leaves the block to be written again; a copy on a disk that is gone
// counts as written.  The failing disk holds a copy of the block and not
// the log, so that only the block's write fails.
TEST_F(LoggedLLFile, AFailedBlockWriteIsReportedByEveryMetadataFileWrite)
{
  indBlockDesc* d = indirectBlockChangedByLoggedAllocation();
  ASSERT_NE(d, nullptr);
  RepDiskAddr record1;
  ASSERT_EQ(inodeFileP->getBlockAddr(1, &record1, gbaWait), E_OK);
  struct Path {
    const char* name;
    std::function<Errno()> write;
    RepDiskAddr at;
    const UpdateLogger* logger;
  } paths[] = {
      {"inode 0", [&] { return inodeFileP->writeInode(0); }, inodeFileP->llInode0DA,
       &inodeFileP->updateLogger},
      {"inode record", [&] { return mapFileP->writeInode(0); }, record1, &mapFileP->updateLogger},
      {"indirect block", [&] { return fileP->flushIndirect(d); }, d->assignedIndDA,
       &d->updateLogger},
  };
  const int logDisk = rda.extract(0).getDiskNum();
  for (Path& p : paths) {
    SCOPED_TRACE(p.name);
    int disk = -1;
    for (int r = 0; r < p.at.nValidDiskAddrs; r++)
      if (p.at.extract(r).getDiskNum() != logDisk)
        disk = p.at.extract(r).getDiskNum();
    ASSERT_NE(disk, -1) << "a copy off the log's disk";
    struct {
      Errno failure, reported;
    } cases[] = {{E_IO, E_IO}, {E_NODEV, E_NODEV}, {E_DISK_UNAVAIL, E_OK}};
    for (auto& c : cases) {
      SCOPED_TRACE(c.failure);
      fsP->failWritesOnDisk = disk;
      fsP->failWritesRc = c.failure;
      Errno e = p.write();
      fsP->failWritesOnDisk = -1;
      fsP->failWritesRc = E_IO;
      EXPECT_EQ(e, c.reported);
      EXPECT_FALSE(p.logger->writeInProgress);
      if (p.logger == &d->updateLogger) {
        EXPECT_EQ(d->isDirty(), c.reported != E_OK) << "a block not written stays dirty";
      }
    }
  }
  EXPECT_EQ(fileP->sync(), E_OK);
}
