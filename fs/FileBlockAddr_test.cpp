// A cached file's data block addresses on a file system with a log: blocks
// allocated and entered one after another grow the tree at the inode's
// last entry, with the records of the raise and of every change in the
// log; a node that fails before writing the file leaves a log whose replay
// restores the addresses and the block count; the redo of single records;
// the entry rules; and the reasons a change of replication is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "classes/basic/Atomvar.h"
#include "classes/basic/BigEndian.h"
#include "fs/FileAllocator.h"
#include "fs/FileCacheTestEnv.h"
#include "fs/FileSystem.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"
#include "lockmgr/SharedHashTab.h"

using namespace logtest;

// The file system's allocator pools are the environment's allocation map,
// which LLTestAlloc_test.cpp's fileAllocatorAlloc serves.
FileAllocator* fileDataAllocator(StripeGroup*, Errno* errP)
{
  *errP = E_OK;
  return reinterpret_cast<FileAllocator*>(testAllocP);
}
FileAllocator* fileMetaAllocator(StripeGroup* sg, Errno* errP) { return fileDataAllocator(sg, errP); }
void fileMetaAllocatorDone(StripeGroup*, FileAllocator*) {}

// The module's simple lock of a cached file is not served yet.
extern "C" int __wrap__Z15kxGetSimpleLockll(long, long) { return 0; }

namespace {

constexpr int GROUP = 5;
constexpr int BUFSIZE = 4096;
constexpr int LOG_INODE = 2;
constexpr int FILE_INODE = 5;
constexpr int INODE_SLOTS = 68;      // a 512-byte inode's addresses
constexpr int IND_SLOTS = 78;        // a 512-byte indirect block's

// Every block write of the metadata files' I/O, with how far the log was
// forced when it began.
struct Write {
  DiskAddr48 first;
  long long forcedTo;
};
std::vector<Write> writes;
LogFile* watchedLog;
decltype(llDiskIO.writeRep) diskWrite;
Errno recordingWriteRep(StripeGroup* sg, const RepDiskAddr& rda, int n, Buffer& buf, int flags,
                        int off, int dataFile, long long dataBlock)
{
  writes.push_back({rda.extract(0), watchedLog->getForceLsn()});
  return diskWrite(sg, rda, n, buf, flags, off, dataFile, dataBlock);
}

// The records replay met in pass 1, in log order.
std::vector<LogRecordType> replayed;
LogRecoverFn realRedo[MAX_LOG_RECORD_TYPE + 1];
Errno recordingRedo(StripeGroup* sg, LogRecovery* rec, LogFile* lf, LogRecordType t, long long lsn,
                    int pass, unsigned* eofP)
{
  if (pass == 1)
    replayed.push_back(t);
  return realRedo[t](sg, rec, lf, t, lsn, pass, eofP);
}

class FileBlocks : public FileCacheTestEnv {
 protected:
  void SetUp() override
  {
    resetFS();
    ASSERT_TRUE(setUpFS(100, true, [] { useLogDisksForFiles(testSG()); }));
    testAllocP = &map;
    makeInodeFile();
    registerFileLogRecords();
    rda = makeLogIn(*this, inodeFileP, LOG_INODE, 8, {1});
    lf = newLog();
    logtest::fsP->logP = lf;
    ASSERT_EQ(lf->openForAppend(sg(), GROUP, rda, MAX_LOG_BUFFERS, BUFSIZE), E_OK);
    sg()->lfP = lf;
    FileSystem* fs = FileSystem::newFileSystem(sg());
    ASSERT_NE(fs, nullptr);
    fs->blockAllocMapP = allocMap();
    writeEmptyFile();
    of = cacheFile(FILE_INODE);
    ASSERT_NE(of, nullptr);
    ASSERT_EQ(md().getInode(GenNum(GenNum::any), 0, nullptr), E_OK);
    ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
    replayed.clear();
    watchedLog = lf;
    diskWrite = llDiskIO.writeRep;
    llDiskIO.writeRep = recordingWriteRep;
    writes.clear();
  }
  void TearDown() override
  {
    llDiskIO.writeRep = diskWrite;
    if (of != nullptr && of->holdsFlushFlag())
      of->ReleaseFlushFlag(0);
    if (of != nullptr)
      md().dataAllocP = nullptr;   // the environment's map, not a pool's allocator
    if (lf != nullptr)
      dropUnwritten();
    sg()->lfP = nullptr;
    // The process's shared segment outlives the test: the layer's block
    // table goes with it.
    SharedHashTab* buffers = g->BufferHTP;
    tearDownFS();
    buffers->destroy();
    delete buffers;
    logtest::fsP->logP = nullptr;
  }
  FileMetadata& md() { return of->metadata; }

  // A live file of no blocks at level 1, one replica of everything.
  void writeEmptyFile(int replicas = 1)
  {
    InodeHeader h = liveLevel1Header();
    h.fileSize = 0;
    h.nFullBlocks = 0;
    h.lastBlockSubblocks = 0;
    for (int off : {inode_off::currentMetadataReplicas, inode_off::currentDataReplicas,
                    inode_off::maxMetadataReplicas, inode_off::maxDataReplicas})
      h.bytes32to39[off - inode_off::dmOpaque] = (uint8_t)replicas;
    int size = sg()->sgDesc.inodeSize;
    std::vector<DiskAddr48> addrs(nInodeDAs(size, 6));
    InodeBody body = {addrs.data(), 0, {0, 0}};
    Buffer* b = newBuffer(size, btLLData, 0, nullptr, 0);
    ASSERT_EQ(produceInodeRecord(h, body, (uint8_t*)b->getDataAddr(), size, size, 6), E_OK);
    LLCachedRecAddr rec;
    ASSERT_EQ(inodeFileP->writeRecord(FILE_INODE, b, size, &rec, nullptr, LLInodeBlock, 0), E_OK);
    rec.setToNULL();
    delete b;
  }
  // Block b gets a new address, the file growing over it, as a commit of
  // the block cache does.
  fsDiskAddr writeBlock(int64_t b)
  {
    fsDiskAddr da;
    EXPECT_EQ(md().allocDataBlock(b, md().subblocksPerFileBlock, &da), E_OK);
    {
      AVLock av;
      md().inode.h.fileSize = (b + 1) * md().dataBytesPerFileBlock;
      md().lastDataBlock = b;
    }
    EXPECT_EQ(md().updateDataBlockDiskAddr(b, nullptr, da, 0, nullptr), E_OK);
    return da;
  }
  fsDiskAddr addrOf(int64_t b)
  {
    fsDiskAddr da;
    EXPECT_EQ(md().retrieveDataBlockDiskAddr(b, nullptr, &da, nullptr), E_OK);
    return da;
  }
  void forceAll()
  {
    lf->acquire();
    ASSERT_EQ(lf->forceHaveLock(lf->lastRecLsn), E_OK);
    lf->release();
  }
  // The node fails with its log forced and the file's inode and indirect
  // blocks not written: the cached file is dropped as it is.
  void dropUnwritten()
  {
    forceAll();
    if (of != nullptr) {
      if (of->holdsFlushFlag())
        of->ReleaseFlushFlag(0);
      for (IndBlockLinks* l = md().ind.list.nextP; l != &md().ind.list; l = l->nextP) {
        indBlockDesc* d = indBlockDesc::ofLinks(l);
        d->updateLogger.cleanup(1);
        d->setDirty(false);
      }
      md().inodeLogger.cleanup(1);
      md().inodeDirtyCount = 0;
      md().loggedUpdatesPresent = 0;
      md().discardIndirects();
      md().dataAllocP = nullptr;
      EXPECT_EQ(RemoveOpenFile(of, 0), E_OK);
      of = nullptr;
    }
    sg()->lfP = nullptr;
    deleteLog(lf);
    lf = nullptr;
    logtest::fsP->logP = nullptr;
  }
  // Replays the failed node's log, recording the records met.
  Errno replay()
  {
    for (int t = 0; t <= MAX_LOG_RECORD_TYPE; t++) {
      realRedo[t] = LogConfig::typeDesc[t].recoverFn;
      if (realRedo[t] != nullptr)
        LogConfig::typeDesc[t].recoverFn = recordingRedo;
    }
    LogRecovery rec(sg(), nullptr);
    unsigned need = 0;
    Errno e = rec.open(GROUP, rda, &need);
    if (e == E_OK)
      e = rec.recover(4);
    for (int t = 0; t <= MAX_LOG_RECORD_TYPE; t++)
      LogConfig::typeDesc[t].recoverFn = realRedo[t];
    return e;
  }
  // The file cached again from what the disks hold.
  void recache()
  {
    of = cacheFile(FILE_INODE);
    ASSERT_NE(of, nullptr);
    ASSERT_EQ(md().getInode(GenNum(GenNum::any), 0, nullptr), E_OK);
  }
  static int count(const std::vector<LogRecordType>& v, LogRecordType t)
  {
    int n = 0;
    for (LogRecordType x : v)
      n += x == t;
    return n;
  }

  RepDiskAddr rda;
  LogFile* lf = nullptr;
  OpenFile* of = nullptr;
};

TEST_F(FileBlocks, AHundredBlocksRaiseTheTreeAtTheInodesLastEntryAndReplayRestoresThem)
{
  ASSERT_EQ(md().dataPtrsPerInode, INODE_SLOTS);
  std::vector<fsDiskAddr> written;
  for (int64_t b = 0; b < 100; b++) {
    written.push_back(writeBlock(b));
    EXPECT_EQ(md().inode.h.indirectionLevel(), b < INODE_SLOTS ? 1 : 2) << "block " << b;
  }
  EXPECT_EQ(md().inode.h.nFullBlocks, 100);
  for (int64_t b = 0; b < 100; b++)
    EXPECT_TRUE(addrOf(b) == written[b]) << "block " << b;

  dropUnwritten();
  ASSERT_EQ(replay(), E_OK);
  // Blocks 0-67 as inode entries; the raise: its new block, the 68 entries
  // moved into it, the level; 68-77 in level-1 block 0; block 78 creates
  // level-1 block 1 and points the inode's entry 1 at it.
  std::vector<LogRecordType> want;
  for (int b = 0; b < INODE_SLOTS; b++)
    want.insert(want.end(), {lrtFilePtrChange1, lrtSnapFileSizeChange});
  want.push_back(lrtIndirectCreate);
  want.insert(want.end(), INODE_SLOTS, lrtSnapIndirectPtrChange2);
  want.push_back(lrtFileIndLevelChange);
  for (int b = INODE_SLOTS; b < 100; b++) {
    if (b == IND_SLOTS)
      want.insert(want.end(), {lrtSnapIndirectCreate, lrtFilePtrChange2});
    want.insert(want.end(), {lrtSnapIndirectPtrChange1, lrtSnapFileSizeChange});
  }
  std::vector<LogRecordType> fileRecords;
  for (LogRecordType t : replayed)
    if (t >= lrtIndirectCreate && t != lrtAlloc && t != lrtDealloc)
      fileRecords.push_back(t);
  EXPECT_EQ(fileRecords, want);

  recache();
  EXPECT_EQ(md().inode.h.indirectionLevel(), 2);
  EXPECT_EQ(md().inode.h.nFullBlocks, 100);
  EXPECT_EQ(md().inode.h.fileSize, 100 * md().dataBytesPerFileBlock);
  for (int64_t b = 0; b < 100; b++)
    EXPECT_TRUE(addrOf(b) == written[b]) << "block " << b;
}

TEST_F(FileBlocks, AFlushWritesIndirectBlocksThenTheInodeAfterTheLogAndTheAddressesStay)
{
  std::vector<fsDiskAddr> written;
  for (int64_t b = 0; b < 100; b++)
    written.push_back(writeBlock(b));
  // The tree's real blocks and the inode's record, with the LSN up to which
  // the log must hold their records before each is written.
  std::vector<RepDiskAddr> indirects;
  std::vector<long long> needs;
  for (IndBlockLinks* l = md().ind.list.nextP; l != &md().ind.list; l = l->nextP) {
    indBlockDesc* d = indBlockDesc::ofLinks(l);
    if (!d->isPseudo()) {
      EXPECT_TRUE(d->isDirty());
      indirects.push_back(d->assignedIndDA);
      needs.push_back(d->updateLogger.lastUpdateLsn);
    }
  }
  ASSERT_EQ(indirects.size(), 2u);
  const RepDiskAddr inodeAt = *llRecAddrDiskAddr(&md().inodeDAm);
  const long long inodeNeeds = md().inodeLogger.lastUpdateLsn;
  ASSERT_LT(lf->getForceLsn(), inodeNeeds) << "nothing forced the log yet";
  writes.clear();   // a log wrap may have written the file meanwhile

  ASSERT_EQ(md().flushFile(FLUSH_WRITE_INDIRECTS | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END), E_OK);
  EXPECT_FALSE(md().fileDirty());
  size_t lastIndirect = 0, inodeWrite = writes.size();
  for (size_t i = 0; i < writes.size(); i++) {
    for (size_t k = 0; k < indirects.size(); k++)
      if (writes[i].first == indirects[k].extract(0)) {
        EXPECT_GE(writes[i].forcedTo, needs[k]) << "an indirect block before its records";
        lastIndirect = i;
      }
    if (writes[i].first == inodeAt.extract(0) && inodeWrite == writes.size())
      inodeWrite = i;
  }
  ASSERT_LT(inodeWrite, writes.size()) << "the inode was written";
  EXPECT_GT(inodeWrite, lastIndirect) << "the inode after the indirect blocks";
  EXPECT_GE(writes[inodeWrite].forcedTo, inodeNeeds);

  // Dropped and read again from the disks, no replay: the same addresses.
  of->ReleaseFlushFlag(0);
  md().dataAllocP = nullptr;
  ASSERT_EQ(RemoveOpenFile(of, 0), E_OK);
  recache();
  EXPECT_EQ(md().inode.h.nFullBlocks, 100);
  for (int64_t b = 0; b < 100; b++)
    EXPECT_TRUE(addrOf(b) == written[b]) << "block " << b;
}

}  // namespace
