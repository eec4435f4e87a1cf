// A cached file's data block addresses on a file system with a log: blocks
// allocated and entered one after another grow the tree at the inode's
// last entry, with the records of the raise and of every change in the
// log; a node that fails before writing the file leaves a log whose replay
// restores the addresses and the block count; a failed write of an
// indirect block; the redo of single records; the entry rules; the reasons
// a change of replication is refused; and the addresses and inode changes
// of a node that is not the file's metanode, on that node and on the
// metanode.
#include <gtest/gtest.h>

#include <atomic>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "classes/basic/Atomvar.h"
#include "classes/basic/ByteOrder.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/ByteRangeTokens.h"
#include "fs/names/FSOperation.h"
#include "fs/alloc/FileAllocator.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/meta/FileLogRecords.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/FileSystem.h"
#include "karvd/ConfigSettings.h"
#include "fs/names/Names.h"
#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogRecovery.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/TestThreads.h"
#include "tasking/TriggerPoint.h"
#include "tm/AcquireFlags.h"
#include "tm/TmSelfServerTestSupport.h"

using namespace logtest;

// The file system's allocator pools are the environment's allocation map,
// which LLTestAlloc_test.cpp's fileAllocatorAlloc serves; the data
// allocators handed out are counted.
std::atomic<int> dataAllocatorsOut{0};
FileAllocator* fileDataAllocator(StripeGroup*, Errno* errP)
{
  *errP = E_OK;
  dataAllocatorsOut++;
  return reinterpret_cast<FileAllocator*>(testAllocP);
}
FileAllocator* fileMetaAllocator(StripeGroup* sg, Errno* errP) { return fileDataAllocator(sg, errP); }
void fileMetaAllocatorDone(StripeGroup*, FileAllocator*) {}

// The inode flags a placement called for, as forceInodeFlags was asked.
int forcedFlags = 0;
Errno forceInodeFlags(FileMetadata* mdP, int which, int, int)
{
  forcedFlags |= which;
  mdP->assignedInodeFlags |= (uint32_t)which;
  return E_OK;
}

// The last-block shrinks that closes asked for.
int shrinks = 0;
Errno shrinkLastBuffer(OpenFile*, FSOperation*)
{
  shrinks++;
  return E_OK;
}

// The module's simple lock of a cached file is not served yet.
extern "C" int __wrap__Z15kxGetSimpleLockll(long, long) { return 0; }

// The flags of the kernel's invalidations of the file's node, in order.
std::vector<long> osNodeInvalidations;
extern "C" int __real__Z18kxInvalidateOSNodelll(long, long, long);
extern "C" int __wrap__Z18kxInvalidateOSNodelll(long sgP, long uidP, long flags)
{
  osNodeInvalidations.push_back(flags);
  return __real__Z18kxInvalidateOSNodelll(sgP, uidP, flags);
}

namespace {

constexpr int GROUP = 5;
constexpr int BUFSIZE = 4096;
constexpr int LOG_INODE = 2;
constexpr int FILE_INODE = 5;
constexpr int INODE_SLOTS = 68;      // a 512-byte inode's addresses
constexpr int IND_SLOTS = 78;        // a 512-byte indirect block's

// Every block write of the metadata files' I/O, with how far the log was
// forced when it began.  Writes of the block whose first copy is at
// failingBlock fail with failingRc, when that is set.
struct Write {
  DiskAddr48 first;
  long long forcedTo;
};
std::vector<Write> writes;
LogFile* watchedLog;
DiskAddr48 failingBlock;
Errno failingRc = E_OK;
decltype(llDiskIO.writeRep) diskWrite;
Errno recordingWriteRep(StripeGroup* sg, const RepDiskAddr& rda, int n, Buffer& buf, int flags,
                        int off, int dataFile, long long dataBlock)
{
  writes.push_back({rda.extract(0), watchedLog->getForceLsn()});
  if (failingRc != E_OK && rda.extract(0) == failingBlock)
    return failingRc;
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
  void relinquishAReader(bool deleted);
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
    forcedFlags = 0;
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
    dropAllFiles();
    if (FileSystem* fs = sg()->getFsP()) {
      fs->blockAllocMapP = nullptr;   // the environment's
      delete fs;
    }
    tearDownFS();
    buffers->destroy();
    delete buffers;
    logtest::fsP->logP = nullptr;
  }
  FileMetadata& md() { return of->metadata; }

  // A live file of no blocks at level 1, one replica of everything (blocks
  // of 2^blockSizeCode subblocks).
  void writeEmptyFile(int replicas = 1, int64_t version = 0, int blockSizeCode = 0)
  {
    InodeHeader h = liveLevel1Header();
    h.flagsBlockSize = (uint8_t)((h.flagsBlockSize & 0x1F) | (blockSizeCode << 5));
    h.objectVersion = version;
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
  // Block 0 on disk and the inode with it, the file size bytes long.
  void blockZeroOnDiskTo(int64_t size)
  {
    writeBlock(0);
    {
      AVLock av;
      md().inode.h.fileSize = size;
    }
    md().setInodeDirtyAndVerify(1);
    ASSERT_EQ(md().flushFile(FLUSH_WRITE_INDIRECTS | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END), E_OK);
    ASSERT_EQ(md().synchedFileSize, size);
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
      md().invalidateInodeHeader();
      md().dataAllocP = nullptr;
      EXPECT_EQ(RemoveOpenFile(of, 0), E_OK);
      of = nullptr;
    }
    sg()->lfP = nullptr;
    deleteLog(lf);
    lf = nullptr;
    logtest::fsP->logP = nullptr;
  }
  // Replays the failed node's log, recording the records met; after sees
  // the recovery's block cache.
  Errno replay(const std::function<void(LogRecovery&)>& after = {})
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
    if (after)
      after(rec);
    for (int t = 0; t <= MAX_LOG_RECORD_TYPE; t++)
      LogConfig::typeDesc[t].recoverFn = realRedo[t];
    return e;
  }
  // Block 0 as a fragment, then widened to a full block, and block 1 past it.
  struct Widened {
    fsDiskAddr frag, full0, full1;
  };
  // The file made again with blocks of four subblocks, which can end in a
  // fragment, cached with the flush flag, and the addresses of *w given.
  void remakeWithFragments(Widened* w)
  {
    of->ReleaseFlushFlag(0);
    ASSERT_EQ(RemoveOpenFile(of, 0), E_OK);
    writeEmptyFile(1, 0, 2);
    recache();
    ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
    const int spb = md().subblocksPerFileBlock;
    ASSERT_EQ(spb, 4);
    ASSERT_EQ(md().allocDataBlock(0, 1, &w->frag), E_OK);
    ASSERT_EQ(md().allocDataBlock(0, spb, &w->full0), E_OK);
    ASSERT_EQ(md().allocDataBlock(1, spb, &w->full1), E_OK);
  }
  // Block 0 in as a fragment of one subblock under a size of 100 bytes,
  // as a metanode has it before a peer's widening of it comes in.
  void fragmentIn(Widened* w)
  {
    ASSERT_NO_FATAL_FAILURE(remakeWithFragments(w));
    UpdateDBDA req;
    req.senderSize = 100;
    req.senderSubblocks = 1;
    std::vector<IndirectUpdate> ups = {{0, w->frag}};
    ASSERT_EQ(mhUpdateDataBlockDiskAddrs(&md(), 2, req, ups), E_OK);
    ASSERT_EQ(md().inode.h.lastBlockSubblocks, 1);
    md().fragmentChanged = 0;
  }
  void expectFragmentStill(const Widened& w, int64_t size)
  {
    EXPECT_EQ(md().inode.h.fileSize, size);
    EXPECT_EQ(md().lastDataBlock, 0);
    EXPECT_EQ(md().inode.h.lastBlockSubblocks, 1);
    fsDiskAddr a0 = addrOf(0);
    EXPECT_TRUE(a0 == w.frag);
    EXPECT_EQ(a0.getNSubblocks(), 1) << "block 0 still read as its fragment";
    EXPECT_TRUE(addrOf(1).isNULL());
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

 public:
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

// A give up of the file forces the log up to the done records of its
// cached blocks as well: a directory block written for it whose done record
// stayed in memory would have the replay of this node's log redo the
// block's old changes over what the next holder wrote there.
TEST_F(FileBlocks, TheGiveUpsForceReachesTheDoneRecordsOfTheFilesCachedBlocks)
{
  writeBlock(0);
  const long long done = lf->getLastLsn();
  ASSERT_LT(lf->getForceLsn(), done) << "nothing forced the log yet";
  ASSERT_LT(md().inodeLogger.doneLsn, done);
  BufferDesc block;
  block.dataUpdate.doneLsn = done;   // its write's done record
  of->mutex.acquire();
  block.nextBgOnOpenFileP = static_cast<BufferDesc*>(of->firstBufP);
  of->firstBufP = &block;
  of->mutex.release();
  EXPECT_EQ(md().forceDoneRecords(1), E_OK);
  EXPECT_GE(lf->getForceLsn(), done);
  of->mutex.acquire();
  of->firstBufP = block.nextBgOnOpenFileP;
  of->mutex.release();
  block.dataUpdate.doneLsn = 0;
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

// A write of an indirect block that fails is reported whatever the log's
// end of the write returns, and the block's changes stay listed in the log.
// A copy that could not be written is recorded in the inode as a missed
// update: with some copy written the write counts as done, with none it
// fails, whether the block's updates are still in the log or already
// confirmed.  Only the block's own writes fail: the inode's must reach the
// disk.
TEST_F(FileBlocks, AFailedIndirectBlockWriteIsReportedAndItsChangesKept)
{
  for (int64_t b = 0; b < 100; b++)
    writeBlock(b);
  indBlockDesc* d = nullptr;
  for (IndBlockLinks* l = md().ind.list.nextP; l != &md().ind.list; l = l->nextP)
    if (!indBlockDesc::ofLinks(l)->isPseudo())
      d = indBlockDesc::ofLinks(l);
  ASSERT_NE(d, nullptr);
  const UpdateLogger& u = d->updateLogger;
  ASSERT_NE(u.firstUpdateLsn, 0);
  struct {
    const char* name;
    Errno failure, reported;
    bool listed;   // the block's changes still on the log's list after
  } cases[] = {
      {"an I/O error", E_IO, E_IO, true},
      {"no such device", E_NODEV, E_NODEV, true},
      {"no copy written, updates in the log", E_NO_USABLE_REPLICA, E_NO_USABLE_REPLICA, true},
      {"some copy written", E_DISK_UNAVAIL, E_OK, false},
      // The write above confirmed the block's updates: nothing of it is
      // left in the log, and the write is ended before the missed update.
      {"no copy written, updates confirmed", E_NO_USABLE_REPLICA, E_NO_USABLE_REPLICA, false},
  };
  bool missed = false;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(d->lockLx(0), E_OK);
    failingBlock = d->assignedIndDA.extract(0);
    failingRc = c.failure;
    Errno e = md().writeIndirect(d, 0);
    failingRc = E_OK;
    d->unlock();
    EXPECT_EQ(e, c.reported);
    EXPECT_EQ(u.firstUpdateLsn != 0, c.listed);
    EXPECT_FALSE(u.writeInProgress);
    missed |= c.failure == E_DISK_UNAVAIL || c.failure == E_NO_USABLE_REPLICA;
    EXPECT_EQ((md().committedInodeFlags & MIF_METAUPDATEMISS) != 0, missed);
  }
}

TEST_F(FileBlocks, AnEntryReadsAsItsReplicasAHoleOrNothingPastTheInode)
{
  // Two replicas of everything; entry 0 has its first slot null.
  of->ReleaseFlushFlag(0);
  ASSERT_EQ(RemoveOpenFile(of, 0), E_OK);
  writeEmptyFile(2);
  recache();
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
  indBlockDesc* pseudo = md().ind.pseudoIbdP;
  ASSERT_NE(pseudo, nullptr);
  auto* slots = reinterpret_cast<DiskAddr48*>(pseudo->data() + INDBLOCK_HEADER_SIZE);
  slots[1] = DiskAddr48(2, 55);
  fsDiskAddr da;
  ASSERT_EQ(md().getDataBlockDiskAddr(pseudo, 0, nullptr, &da, nullptr), E_OK);
  EXPECT_EQ(da.nValidDiskAddrs, 1);
  EXPECT_TRUE(da.extract(0) == DiskAddr48(2, 55));
  EXPECT_EQ(da.getNSubblocks(), md().subblocksPerFileBlock);
  const int perInode = md().dataPtrsPerInode;
  ASSERT_EQ(perInode, INODE_SLOTS / 2);
  ASSERT_EQ(md().getDataBlockDiskAddr(pseudo, perInode, nullptr, &da, nullptr), E_OK);
  EXPECT_TRUE(da.isNULL());
  EXPECT_EQ(da.getNSubblocks(), 0);
  ASSERT_EQ(md().retrieveDataBlockDiskAddr(perInode, nullptr, &da, nullptr), E_OK);
  EXPECT_TRUE(da.isNULL()) << "beyond the tree reads as a hole";
  // A disk number from disk that the file system does not have.
  slots[4] = DiskAddr48(9, 77);
  EXPECT_EQ(md().getDataBlockDiskAddr(pseudo, 2, nullptr, &da, nullptr), E_VALIDATE);
  EXPECT_TRUE(da.isBroken());
  slots[4] = slots[1] = *DiskAddr48::invalidDiskAddrP;
}

TEST_F(FileBlocks, TheSameAddressAgainLogsNothingAndAFreedLastBlockCutsTheSize)
{
  for (int64_t b = 0; b < 3; b++)
    writeBlock(b);
  fsDiskAddr same = addrOf(1);
  const long long lsn = lf->lastRecLsn;
  ASSERT_EQ(md().updateDataBlockDiskAddr(1, &same, same, 0, nullptr), E_OK);
  EXPECT_EQ(lf->lastRecLsn, lsn) << "no record for an unchanged entry";
  EXPECT_EQ(md().inode.h.nFullBlocks, 3);

  fsDiskAddr last = addrOf(2);
  ASSERT_EQ(md().updateDataBlockDiskAddr(2, &last, fsDiskAddr(), 0, nullptr), E_OK);
  EXPECT_EQ(md().inode.h.nFullBlocks, 2);
  EXPECT_EQ(md().inode.h.fileSize, 3 * md().dataBytesPerFileBlock) << "the cached size stays";
  dropUnwritten();
  ASSERT_EQ(replay(), E_OK);
  recache();
  EXPECT_EQ(md().inode.h.fileSize, 2 * md().dataBytesPerFileBlock);
  EXPECT_EQ(md().inode.h.nFullBlocks, 2);
  EXPECT_TRUE(addrOf(2).isNULL());
  EXPECT_TRUE(addrOf(1) == same);
}

TEST_F(FileBlocks, AMovedChildIsLoggedOnceAndTheTreeQueriedAtItsLowestLevel)
{
  for (int64_t b = 0; b < 100; b++)
    writeBlock(b);
  // Block 200 lies under the top block's entry 2, which is null up to the
  // end of the top block.
  RepDiskAddr e;
  int level = 0, runLen = 0;
  int64_t child = 0, span = 0;
  ASSERT_EQ(md().queryDataBlockDiskAddr(200, 1, &e, &level, &child, &span, &runLen), E_OK);
  EXPECT_TRUE(e.isNULL());
  EXPECT_EQ(level, 2);
  EXPECT_EQ(span, IND_SLOTS);
  EXPECT_EQ(child, 200 / IND_SLOTS);
  EXPECT_EQ(runLen, INODE_SLOTS - 2);
  ASSERT_EQ(md().queryDataBlockDiskAddr(70, 1, &e, &level, &child, &span, &runLen), E_OK);
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(e == addrOf(70));

  // Level-1 block 1 moves: one record 34 for the inode's entry; the same
  // address again logs nothing.
  RepDiskAddr moved;
  moved.append(DiskAddr48(3, 5000));
  long long before = lf->lastRecLsn;
  ASSERT_EQ(md().updateChildPointer(1, 1, moved), E_OK);
  EXPECT_GT(lf->lastRecLsn, before);
  before = lf->lastRecLsn;
  ASSERT_EQ(md().updateChildPointer(1, 1, moved), E_OK);
  EXPECT_EQ(lf->lastRecLsn, before);
  indBlockDesc* pseudo = md().ind.pseudoIbdP;
  RepDiskAddr entry1;
  entry1.getFromArray(reinterpret_cast<DiskAddr48*>(pseudo->data() + INDBLOCK_HEADER_SIZE), 1, 1, 6);
  EXPECT_TRUE(entry1 == moved);

  // A file system of format 7 keeps files at two levels.
  sg()->sgDesc.curFmtVersion = 7;
  EXPECT_EQ(md().increaseIndirectionLevel(), E_FBIG);
  EXPECT_EQ(md().inode.h.indirectionLevel(), 2);
}

TEST_F(FileBlocks, TwoBlocksOfAFileChangeInOneGroupAndTheirOldSpaceIsFreedAfterIt)
{
  fsDiskAddr old0 = writeBlock(0), old1 = writeBlock(1);
  fsDiskAddr new0, new1;
  ASSERT_EQ(md().allocDataBlock(0, 1, &new0), E_OK);
  ASSERT_EQ(md().allocDataBlock(1, 1, &new1), E_OK);
  map.freed.clear();
  long long lsn = 0;
  ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(of, 0, old0, new0, of, 1, old1, new1, &lsn), E_OK);
  EXPECT_EQ(lsn, lf->lastRecLsn);
  ASSERT_EQ(map.freed.size(), 2u);
  EXPECT_TRUE(map.freed[0] == old0);
  EXPECT_TRUE(map.freed[1] == old1);
  EXPECT_EQ(md().inode.h.nFullBlocks, 2);
  dropUnwritten();
  ASSERT_EQ(replay(), E_OK);
  std::vector<LogRecordType> tail(replayed.end() - 3, replayed.end());
  EXPECT_EQ(tail, (std::vector<LogRecordType>{lrtFilePtrChange1, lrtFilePtrChange1,
                                              lrtSnapFileSizeChange}));
  recache();
  EXPECT_TRUE(addrOf(0) == new0);
  EXPECT_TRUE(addrOf(1) == new1);
  EXPECT_EQ(md().inode.h.nFullBlocks, 2);
}

TEST_F(FileBlocks, ABlockIsAllocatedWithTheSubblocksAskedForAndItsPlacementMarksTheFile)
{
  // The block number is not the fragment's size.
  fsDiskAddr da;
  ASSERT_EQ(md().allocDataBlock(40, 1, &da), E_OK);
  EXPECT_EQ(da.getNSubblocks(), 1);
  EXPECT_EQ(forcedFlags, 0);
  EXPECT_EQ(md().strictAlloc(), 2);
  ASSERT_TRUE(TriggerPoint::arm("unbalancedAlloc", 1));
  ASSERT_EQ(md().allocDataBlock(41, 1, &da), E_OK);
  EXPECT_TRUE(da.isALLOC());
  EXPECT_EQ(forcedFlags, (int)MIF_UNBALANCED);
  EXPECT_EQ(md().strictAlloc(), 1);
  forcedFlags = 0;
  ASSERT_EQ(md().allocDataBlock(42, 1, &da), E_OK);
  EXPECT_EQ(forcedFlags, 0) << "the point disarmed itself";
}

// A close hands the file's data allocator back (clearFileAllocators) while
// a write through another open of the file allocates its blocks: no
// allocation goes on with an allocator that was handed back.
TEST_F(FileBlocks, AnAllocationNeverUsesTheAllocatorACloseHandsBackBesideIt)
{
  struct Run {
    FileMetadata* md;
    std::atomic<bool> done{false};
    std::atomic<int> usedAfterBack{0};
    int failed = 0;
  } run{&md()};
  dataAllocatorsOut = 0;
  map.onGiveBack = [] { dataAllocatorsOut--; };
  map.onAlloc = [&run] {
    if (dataAllocatorsOut.load() <= 0)
      run.usedAfterBack++;
  };
  runOnThreads(
      2,
      [](int i, void* arg) {
        Run* r = (Run*)arg;
        if (i == 1) {
          while (!r->done.load())
            r->md->clearFileAllocators();
          return;
        }
        for (int n = 0; n < 20000; n++) {
          fsDiskAddr da;
          if (r->md->allocDataBlock(7, 1, &da) != E_OK)
            r->failed++;
        }
        r->done = true;
      },
      &run);
  md().clearFileAllocators();
  map.onAlloc = nullptr;
  map.onGiveBack = nullptr;
  EXPECT_EQ(run.failed, 0);
  EXPECT_EQ(run.usedAfterBack.load(), 0);
  EXPECT_EQ(dataAllocatorsOut.load(), 0) << "every allocator handed out came back once";
}

// changeReplicationFactors on a file of 1 of at most 2 copies, in a file
// system of 2 copies at most and 2 failure groups of each kind.
struct ReplicationCase {
  const char* what;
  int64_t fileSize;
  int dataFailureGroups;
  int d, md, m, mm;
  Errno want;
  vrfattrReasonCodeInfo reason;
};
class FileReplication : public FileBlocks, public testing::WithParamInterface<ReplicationCase> {};

TEST_P(FileReplication, AChangeIsCheckedInTheOrderOfItsReasons)
{
  const ReplicationCase& c = GetParam();
  StripeGroupDesc& d = sg()->sgDesc;
  d.maxAllowedReplicas = 0;
  d.nDataFailureGroups = c.dataFailureGroups;
  d.nMetadataFailureGroups = 2;
  of->ReleaseFlushFlag(0);
  uint8_t* r = md().inode.h.bytes32to39;
  r[1] = r[5] = 1;
  r[3] = r[7] = 2;
  md().inode.h.fileSize = c.fileSize;
  vrfattrReasonCodeInfo got{{-1, -1, -1}};
  EXPECT_EQ(md().changeReplicationFactors(c.d, c.md, c.m, c.mm, &got), c.want);
  if (c.want == E_INVAL) {
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(got.words[i], c.reason.words[i]) << "word " << i;
    EXPECT_EQ(r[5], 1);
    EXPECT_EQ(r[7], 2);
  }
  EXPECT_FALSE(of->holdsFlushFlag());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, FileReplication,
    testing::Values(
        ReplicationCase{"nothing asked", 0, 2, 0, 0, 0, 0, E_OK, {}},
        ReplicationCase{"maximum data above the limit", 0, 2, 0, 3, 0, 0, E_INVAL, {{4, 1, 2}}},
        ReplicationCase{"maximum metadata above the limit", 0, 2, 0, 0, 0, 3, E_INVAL,
                        {{2, 1, 2}}},
        ReplicationCase{"a maximum of a file with data", 100, 2, 0, 1, 0, 0, E_INVAL,
                        {{5, 0, 0}}},
        ReplicationCase{"data above its maximum", 0, 2, 2, 1, 0, 0, E_INVAL, {{3, 1, 1}}},
        ReplicationCase{"metadata above its maximum", 0, 2, 0, 0, 2, 1, E_INVAL, {{1, 1, 1}}},
        ReplicationCase{"more data copies than failure groups", 0, 1, 2, 0, 0, 0, E_INVAL,
                        {{6, 2, 1}}},
        ReplicationCase{"two data copies", 0, 2, 2, 0, 0, 0, E_OK, {}}));

TEST_F(FileBlocks, FewerCopiesOfAFileWithDataMarkItForRestripingAndWriteItsInode)
{
  of->ReleaseFlushFlag(0);
  sg()->sgDesc.nDataFailureGroups = sg()->sgDesc.nMetadataFailureGroups = 2;
  uint8_t* r = md().inode.h.bytes32to39;
  r[5] = 2;
  r[7] = 2;
  md().inode.h.fileSize = 100;
  ASSERT_EQ(md().changeReplicationFactors(1, 0, 0, 0, nullptr), E_OK);
  EXPECT_EQ(r[5], 1);
  EXPECT_EQ(md().assignedInodeFlags, MIF_UNBALANCED | MIF_ILLREPLICATED | MIF_EXPOSED);
  EXPECT_EQ(md().inode.h.inodeFlags(), IF_UNBALANCED | IF_ILLREPLICATED | IF_EXPOSED);
  EXPECT_EQ(md().inodeDirtyCount, 0u) << "the inode was written";
  EXPECT_EQ(md().strictAlloc(), 0);
}

// Records appended by hand, as a failed node's log holds them.
class FileRedo : public FileBlocks {
 public:
  template <class... Fields>
  long long logRecord(LogRecordType t, Fields... f)
  {
    FileLogReservation res(lf);
    EXPECT_EQ(res.reserve(t, 1), E_OK);
    long long lsn = 0;
    EXPECT_EQ(res.append(t, SingleLogRec, &lsn, f...), E_OK);
    return lsn;
  }
  int inodeSectors() const { return inodeSecs; }
  static RepDiskAddr at(int disk, uint32_t sector)
  {
    RepDiskAddr a;
    a.append(DiskAddr48(disk, sector));
    return a;
  }
  // Record 39 of a level-1 block of the file at a, index 0.
  void logCreate(const RepDiskAddr& a, int snap, int sectors = 1)
  {
    logRecord(lrtSnapIndirectCreate, &a, sectors, FILE_INODE, snap, &inodeAtCopy,
              (int)md().inode.h.generation.raw, 1, 0LL);
  }
  void SetUp() override
  {
    FileBlocks::SetUp();
    inodeAtCopy = *llRecAddrDiskAddr(&md().inodeDAm);
    inodeSecs = llRecAddrNSectors(&md().inodeDAm);
  }
  // The block at a as replay left it in its cache, and whether replay wrote it.
  static std::vector<uint8_t> cached(LogRecovery& rec, const RepDiskAddr& a, int len,
                                     bool* writtenP = nullptr)
  {
    Buffer* b = nullptr;
    LogRecovery::Handle h = nullptr;
    if (rec.lookupData(a, &b, &h) != E_OK || b == nullptr)
      return {};
    if (writtenP != nullptr)
      *writtenP = rec.wasWritten(h);
    auto* p = reinterpret_cast<uint8_t*>(b->getDataAddr());
    return std::vector<uint8_t>(p, p + len);
  }
  // The test's file closed and its inode written empty at version 5.
  void closeAndWriteEmptyAtVersion5()
  {
    of->ReleaseFlushFlag(0);
    md().dataAllocP = nullptr;
    ASSERT_EQ(RemoveOpenFile(of, 0), E_OK);
    of = nullptr;
    writeEmptyFile(1, 5);
  }
  RepDiskAddr inodeAtCopy;
  int inodeSecs = 0;
};

// A pointer-change record of the inode against the inode on disk at
// version 5.
struct VersionCase {
  const char* what;
  int64_t recordVersion;
  bool changes;
  bool written;
};
class FileRedoVersions : public FileRedo, public testing::WithParamInterface<VersionCase> {};

TEST_P(FileRedoVersions, AnInodeEntryIsRedoneOnlyOverAnOlderInodeAndAnEqualOneIsOnlyWrittenBack)
{
  const VersionCase& c = GetParam();
  closeAndWriteEmptyAtVersion5();
  const RepDiskAddr ia = inodeAtCopy, entry = at(2, 4321);
  logRecord(lrtFilePtrChange2, &ia, inodeSectors(), (long long)c.recordVersion, 3, 1, &entry);
  dropUnwritten();
  bool written = false;
  std::vector<uint8_t> rec;
  ASSERT_EQ(replay([&](LogRecovery& r) { rec = cached(r, ia, 512, &written); }), E_OK);
  ASSERT_EQ(rec.size(), 512u);
  RepDiskAddr got;
  got.getFromArray(reinterpret_cast<DiskAddr48*>(rec.data() + inode_off::diskAddrs), 3, 1, 6);
  EXPECT_EQ(got == entry, c.changes);
  EXPECT_EQ((int64_t)getBE64(rec.data()), c.changes ? c.recordVersion : 5);
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(Inode::validateInode((const char*)rec.data(), (void*)(intptr_t)512), E_OK)
      << "the checksum follows the change";
}

INSTANTIATE_TEST_SUITE_P(Versions, FileRedoVersions,
                         testing::Values(VersionCase{"newer record", 6, true, true},
                                         VersionCase{"equal version", 5, false, true},
                                         VersionCase{"older record", 4, false, false}));

// A record of a node whose cached address of the inode lacked its length
// names no sector count: replay redoes it over the inode's sectors.
TEST_F(FileRedo, AnInodeRecordWithoutASectorCountIsRedoneOverTheInode)
{
  closeAndWriteEmptyAtVersion5();
  const RepDiskAddr ia = inodeAtCopy, entry = at(2, 4321);
  logRecord(lrtFilePtrChange2, &ia, 0, 6LL, 3, 1, &entry);
  dropUnwritten();
  std::vector<uint8_t> rec;
  ASSERT_EQ(replay([&](LogRecovery& r) { rec = cached(r, ia, 512); }), E_OK);
  ASSERT_EQ(rec.size(), 512u);
  RepDiskAddr got;
  got.getFromArray(reinterpret_cast<DiskAddr48*>(rec.data() + inode_off::diskAddrs), 3, 1, 6);
  EXPECT_TRUE(got == entry);
  EXPECT_EQ(Inode::validateInode((const char*)rec.data(), (void*)(intptr_t)512), E_OK);
}

TEST_F(FileRedo, ANewIndirectBlockIsBuiltNullOrDittoAndItsEntriesFilledIn)
{
  const RepDiskAddr live = at(1, 3000), snap = at(2, 3002);
  logCreate(live, 0);
  logCreate(snap, 5);
  RepDiskAddr two;
  two.append(DiskAddr48(1, 777));
  two.append(DiskAddr48(3, 777));
  // The last entry a two-replica count fits in.
  const int last = IND_SLOTS / 2 - 1;
  logRecord(lrtSnapIndirectPtrChange2, &live, 1, FILE_INODE, 0, &inodeAtCopy, 1, 0LL, last, 2,
            &two);
  dropUnwritten();
  std::vector<uint8_t> l, sn;
  ASSERT_EQ(replay([&](LogRecovery& r) {
              l = cached(r, live, 512);
              sn = cached(r, snap, 512);
            }),
            E_OK);
  ASSERT_EQ(l.size(), 512u);
  ASSERT_EQ(sn.size(), 512u);
  IndBlockExpected want{FILE_INODE, 1, 0};
  EXPECT_EQ(ValidateIndBlock((const char*)l.data(), &want), E_OK);
  EXPECT_EQ(getBE32(l.data()), INDBLOCK_MAGIC);
  auto slot = [](std::vector<uint8_t>& b, int i) {
    return *reinterpret_cast<DiskAddr48*>(b.data() + INDBLOCK_HEADER_SIZE + 6 * i);
  };
  for (int i = 0; i < IND_SLOTS; i++) {
    EXPECT_TRUE(slot(sn, i) == *DiskAddr48::dittoDiskAddrP) << i;
    if (i < 2 * last) {
      EXPECT_TRUE(slot(l, i) == *DiskAddr48::invalidDiskAddrP) << i;
    }
  }
  RepDiskAddr got;
  got.getFromArray(reinterpret_cast<DiskAddr48*>(l.data() + INDBLOCK_HEADER_SIZE), last, 2, 6);
  EXPECT_TRUE(got == two);
}

TEST_F(FileRedo, ALevelChangeToANullTreeLeavesNoAddresses)
{
  const RepDiskAddr ia = inodeAtCopy, none;
  logRecord(lrtFileIndLevelChange, &ia, inodeSectors(), 1LL, 1, 1, &none);
  dropUnwritten();
  ASSERT_EQ(replay(), E_OK);
  recache();
  EXPECT_EQ(md().inode.h.indirectionLevel(), 1);
  for (int64_t b = 0; b < INODE_SLOTS; b++)
    EXPECT_TRUE(addrOf(b).isNULL()) << b;
}

// Records whose checks fail.
struct DamagedCase {
  const char* what;
  void (*log)(FileRedo* t);
};
class FileRedoDamaged : public FileRedo, public testing::WithParamInterface<DamagedCase> {};

TEST_P(FileRedoDamaged, RecordsThatFailTheirChecksStopTheReplayInItsFirstPass)
{
  GetParam().log(this);
  dropUnwritten();
  EXPECT_EQ(replay(), E_VALIDATE);
  EXPECT_EQ(count(replayed, lrtFilePtrChange2) + count(replayed, lrtSnapIndirectCreate) +
                count(replayed, lrtSnapIndirectPtrChange2) + count(replayed, lrtFileIndLevelChange) +
                count(replayed, lrtSnapFileSizeChange),
            1)
      << "pass 1 stopped at the record";
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, FileRedoDamaged,
    testing::Values(
        DamagedCase{"an indirect block of two sectors",
                    [](FileRedo* t) { t->logCreate(FileRedo::at(1, 3000), 0, 2); }},
        DamagedCase{"an entry past the block's last slot",
                    [](FileRedo* t) {
                      RepDiskAddr a = FileRedo::at(1, 3000), two;
                      two.append(DiskAddr48(1, 9));
                      two.append(DiskAddr48(2, 9));
                      t->logRecord(lrtSnapIndirectPtrChange2, &a, 1, FILE_INODE, 0,
                                   &t->inodeAtCopy, 1, 0LL, IND_SLOTS / 2, 2, &two);
                    }},
        DamagedCase{"three replicas of an inode entry",
                    [](FileRedo* t) {
                      RepDiskAddr e = FileRedo::at(1, 9);
                      t->logRecord(lrtFilePtrChange2, &t->inodeAtCopy, 1, 1LL, 0, 3, &e);
                    }},
        DamagedCase{"a level above 31",
                    [](FileRedo* t) {
                      RepDiskAddr e = FileRedo::at(1, 9);
                      t->logRecord(lrtFileIndLevelChange, &t->inodeAtCopy, 1, 1LL, 32, 1, &e);
                    }},
        DamagedCase{"a negative file size", [](FileRedo* t) {
                      RepDiskAddr e = FileRedo::at(1, 9);
                      FileLogReservation res(t->lf);
                      long long lsn = 0;
                      ASSERT_EQ(res.reserve(lrtFilePtrChange1, 1), E_OK);
                      ASSERT_EQ(res.reserve(lrtSnapFileSizeChange, 1), E_OK);
                      ASSERT_EQ(res.append(lrtFilePtrChange1, BeginCompoundRec, &lsn,
                                           &t->inodeAtCopy, 1, 1LL, 0, 1, &e),
                                E_OK);
                      ASSERT_EQ(res.append(lrtSnapFileSizeChange, EndCompoundRec, &lsn,
                                           &t->inodeAtCopy, 1, 2LL, -5LL, 0LL, 0, 0),
                                E_OK);
                    }}));


// The file's metanode role as the token would leave it: this node a
// non-metanode of node 2, becoming, or the active metanode.
struct MetanodeRoles {
  OpenFile* of;
  int savedMulti = multiNode, savedType = clusterType;
  int32_t savedMe = myNodeAddr;
  uint8_t savedMode, savedStatus;
  int32_t savedAddr, savedCount;
  explicit MetanodeRoles(OpenFile* f)
      : of(f), savedMode(f->mnodeLk.eff_token_mode), savedStatus(f->mnodeLk.status),
        savedAddr(f->mnodeLk.mnode_addr), savedCount(f->mnodeLk.mnodeFailCount)
  {
    multiNode = 1;
    clusterType = 1;
    myNodeAddr = 1;
  }
  ~MetanodeRoles()
  {
    of->mnodeLk.eff_token_mode = savedMode;
    of->mnodeLk.status = savedStatus;
    of->mnodeLk.mnode_addr = savedAddr;
    of->mnodeLk.mnodeFailCount = savedCount;
    multiNode = savedMulti;
    clusterType = savedType;
    myNodeAddr = savedMe;
  }
  void set(int mode, int32_t addr)
  {
    of->mnodeLk.eff_token_mode = (uint8_t)mode;
    of->mnodeLk.status = LkObj::valid;
    of->mnodeLk.mnode_addr = addr;
    of->mnodeLk.mnodeFailCount = addr == myNodeAddr || addr < 0 ? -1 : 0;
  }
  void nonMetanode() { set(LkObj::ro, 2); }
  void becoming() { set(LkObj::ww, mnodeAddrBecoming); }
};

// A metanode on node 2 as the non-metanode's messages reach it: it keeps
// what it was sent and answers with its flush version.
struct ScriptedMetanode {
  static ScriptedMetanode* cur;
  uint64_t flushVersion = 5;
  int64_t synchedSize = 0;
  std::vector<int> types;
  UpdateDBDA lastReq;
  std::vector<IndirectUpdate> lastUpdates;
  InodeHeader inode;   // what a get inode answers
  InodeHeader put;     // the last image put
  // The answer to a request for an indirect-block range: an error, or the
  // reply as it travels.
  Errno indErr = E_OK;
  std::vector<uint8_t> indReply;
  bool indServe = false;        // answer any range with null addresses
  std::function<void()> afterInd;
  SubIndirectBlock lastSub;
  std::vector<SubIndirectBlock> subs;
  MnSendFn saved = mnSend;
  ScriptedMetanode()
  {
    cur = this;
    mnSend = route;
  }
  ~ScriptedMetanode() { mnSend = saved; }
  // A range's answer of one replica per block, every address null.
  static std::vector<uint8_t> nullRange(const SubIndirectBlock& sub, uint64_t inode)
  {
    GetDBDA g;
    g.daSize = DISKADDR48_SIZE;
    g.nDiskAddrs = uint32_t(sub.lastDataBlock - sub.firstDataBlock + 1);
    ByteWriter w(mnBigEndian());
    mnPut(w, g);
    std::vector<char> hdr(INDBLOCK_HEADER_SIZE);
    buildIndBlockHeader(hdr.data(), GenNum(0), sub.indBlockIndex, uint32_t(inode), 1);
    w.bytes(hdr.data(), hdr.size());
    std::vector<DiskAddr48> slots(g.nDiskAddrs);
    w.bytes(slots.data(), slots.size() * DISKADDR48_SIZE);
    return std::vector<uint8_t>(w.data(), w.data() + w.len());
  }
  static Errno route(int32_t dest, int type, const ByteWriter& body, VrcReply* rep)
  {
    EXPECT_EQ(dest, 2);
    ScriptedMetanode* m = cur;
    m->types.push_back(type);
    ByteReader r(body.data(), (uint32_t)body.len(), mnBigEndian());
    ByteWriter w(mnBigEndian());
    if (type == mnMsgUpdateDataBlockDiskAddrs) {
      EXPECT_TRUE(mnGetUpdates(r, &m->lastReq, &m->lastUpdates));
      if (m->lastReq.flags & 32)
        m->flushVersion++;
      w.u64(m->flushVersion - ((m->lastReq.flags & 32) ? 1 : 0));
      w.u64(m->flushVersion);
      w.u64((uint64_t)m->synchedSize);
    } else if (type == mnMsgFileSync) {
      mnPut(w, FileSyncReply{++m->flushVersion, m->synchedSize, 0});
    } else if (type == mnMsgPutInode) {
      FileKey k;
      uint8_t image[INODE_IMAGE_LEN];
      EXPECT_TRUE(mnGet(r, &k) && mnGetInodeImage(r, image));
      importInodeHeader(image, &m->put);
      AuxPutInodeData aux;
      aux.flushVersionBefore = aux.flushVersionAfter = m->flushVersion;
      aux.synchedFSize = m->synchedSize;
      mnPut(w, aux);
    } else if (type == mnMsgGetInode) {
      AuxGetInodeData aux;
      aux.synchedFSize = m->synchedSize;
      aux.flushVersion = m->flushVersion;
      mnPut(w, aux);
      uint8_t image[INODE_IMAGE_LEN] = {};
      exportInodeHeader(m->inode, image);
      mnPutInodeImage(w, image);
    } else if (type == mnMsgGetIndBlock) {
      FileKey k;
      EXPECT_TRUE(mnGet(r, &k) && mnGet(r, &m->lastSub));
      m->subs.push_back(m->lastSub);
      if (m->afterInd)
        m->afterInd();
      if (m->indServe)
        m->indReply = nullRange(m->lastSub, k.inodeNum);
      if (m->indErr != E_OK) {
        rep->status = VrcReply::handler_error;
        rep->err = m->indErr;
        return m->indErr;
      }
      w.bytes(m->indReply.data(), m->indReply.size());
    } else {
      return E_NOSYS;
    }
    rep->status = VrcReply::success;
    rep->reply_data = malloc((size_t)w.len());   // the RPC layer's reply buffer
    std::memcpy(rep->reply_data, w.data(), (size_t)w.len());
    rep->reply_len = (uint32_t)w.len();
    return E_OK;
  }
};
ScriptedMetanode* ScriptedMetanode::cur;

int chainEntries(FileMetadata& m, uint8_t status)
{
  int n = 0;
  for (IndUpdateRecord* r = m.indirectUpdateChainP; r != nullptr; r = r->nextP)
    for (int i = 0; i < r->count; i++)
      n += r->entries[i].status == status;
  return n;
}

// The node goes as if all its queued addresses were on disk.
void dropQueuedAsSynced(FileMetadata& m)
{
  m.chainMutex.acquire();
  for (IndUpdateRecord* r = m.indirectUpdateChainP; r != nullptr; r = r->nextP)
    for (int i = 0; i < r->count; i++)
      r->entries[i].status = IU_SYNCED;
  m.cleanIndirectUpdates();
  m.chainMutex.release();
}

TEST_F(FileBlocks, TheMetanodeEntersAPeersAddressesAndIgnoresASmallerSize)
{
  const int64_t bpb = md().dataBytesPerFileBlock;
  fsDiskAddr a0, a1;
  ASSERT_EQ(md().allocDataBlock(0, md().subblocksPerFileBlock, &a0), E_OK);
  ASSERT_EQ(md().allocDataBlock(1, md().subblocksPerFileBlock, &a1), E_OK);
  UpdateDBDA req;
  req.senderSize = 2 * bpb;
  req.senderSubblocks = md().subblocksPerFileBlock;
  std::vector<IndirectUpdate> ups = {{0, a0}, {1, a1}};
  ASSERT_EQ(mhUpdateDataBlockDiskAddrs(&md(), 2, req, ups), E_OK);
  EXPECT_TRUE(addrOf(0) == a0);
  EXPECT_TRUE(addrOf(1) == a1);
  EXPECT_EQ(md().inode.h.fileSize, 2 * bpb);

  of->ReleaseFlushFlag(0);
  uint8_t image[INODE_IMAGE_LEN] = {};
  InodeHeader peer = md().inode.h;
  peer.fileSize = bpb;                       // a view from before the second block
  peer.mtime.sec = md().inode.h.mtime.sec + 100;
  exportInodeHeader(peer, image);
  AuxPutInodeData put;
  ASSERT_EQ(mhPutInode(&md(), 2, image, &put), E_OK);
  EXPECT_EQ(md().inode.h.fileSize, 2 * bpb) << "a smaller size is ignored";
  EXPECT_EQ(md().inode.h.mtime.sec, peer.mtime.sec) << "a later time is taken";
  EXPECT_EQ(put.flushVersionBefore, put.flushVersionAfter) << "nothing flushed yet";

  // Mounted with noatime: a peer's later access time is not taken; its
  // modification time still is.
  sg()->noAtime = 1;
  InodeTime atimeBefore = md().inode.h.atime;
  peer.atime.sec = atimeBefore.sec + 100;
  peer.mtime.sec += 10;
  exportInodeHeader(peer, image);
  ASSERT_EQ(mhPutInode(&md(), 2, image, &put), E_OK);
  sg()->noAtime = 0;
  EXPECT_EQ(md().inode.h.atime.sec, atimeBefore.sec) << "noatime";
  EXPECT_EQ(md().inode.h.mtime.sec, peer.mtime.sec);
  ASSERT_EQ(mhPutInode(&md(), 2, image, &put), E_OK);
  EXPECT_EQ(md().inode.h.atime.sec, peer.atime.sec) << "atime";

  peer.generation = GenNum(peer.generation.raw ^ 0x01000000u);
  exportInodeHeader(peer, image);
  EXPECT_EQ(mhPutInode(&md(), 2, image, &put), E_INVAL) << "another incarnation is refused";

  FileSyncReply s;
  ASSERT_EQ(mhFileSync(&md(), &s), E_OK);
  EXPECT_GT(s.flushVersion, put.flushVersionAfter) << "the sync proves the put durable";
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// A peer's block 0 as the metanode takes it: a fragment that the peer
// widened before it wrote past it comes with the full block and a size past
// both, and the full block goes in; a fragment under a size that ends past
// its block is refused before anything changes; a fragment of the last
// block goes in as such.
struct PeerFragmentCase {
  const char* name;
  bool widenedAndPast;   // block 0's fragment, its full block, then block 1
  int64_t sizeBlocks, sizeExtra;
  Errno answer;
};
class PeerFragment : public FileBlocks, public testing::WithParamInterface<PeerFragmentCase> {};

TEST_P(PeerFragment, OnlyTheLastBlockOfTheSizeSentKeepsAFragment)
{
  Widened w;
  ASSERT_NO_FATAL_FAILURE(remakeWithFragments(&w));
  const PeerFragmentCase& c = GetParam();
  const int64_t bpb = md().dataBytesPerFileBlock;
  const int spb = md().subblocksPerFileBlock;
  std::vector<IndirectUpdate> ups = {{0, w.frag}};
  if (c.widenedAndPast)
    ups.insert(ups.end(), {{0, w.full0}, {1, w.full1}});
  UpdateDBDA req;
  req.senderSize = c.sizeBlocks * bpb + c.sizeExtra;
  req.senderSubblocks = c.widenedAndPast ? spb : 1;
  ASSERT_EQ(mhUpdateDataBlockDiskAddrs(&md(), 2, req, ups), c.answer);
  if (c.answer != E_OK) {
    EXPECT_EQ(md().inode.h.fileSize, 0) << "a refused message changes nothing";
    EXPECT_TRUE(addrOf(0).isNULL());
    return;
  }
  EXPECT_EQ(md().inode.h.fileSize, req.senderSize);
  EXPECT_TRUE(addrOf(0) == (c.widenedAndPast ? w.full0 : w.frag));
  EXPECT_EQ(md().inode.h.lastBlockSubblocks, c.widenedAndPast ? spb : 1);
  if (c.widenedAndPast) {
    EXPECT_TRUE(addrOf(1) == w.full1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileBlocks, PeerFragment,
    testing::Values(PeerFragmentCase{"WidenedAndWrittenPast", true, 2, 0, E_OK},
                    PeerFragmentCase{"UnderASizePastItsBlock", false, 1, 100, E_INVAL},
                    PeerFragmentCase{"OfTheLastBlock", false, 0, 100, E_OK}),
    [](const testing::TestParamInfo<PeerFragmentCase>& i) { return i.param.name; });

// A flush whose flags skip the data or the indirect blocks (a change of
// owner, an inode write for a grown size or a new modification time, the
// metanode's flush for a peer) writes no block address: a fragment change
// stays to be committed, which only a flush that writes them all does.
TEST_F(FileBlocks, OnlyAFlushOfTheDataAndTheIndirectBlocksCommitsAFragmentChange)
{
  writeBlock(0);
  md().fragmentChanged = 1;
  for (int flags : {FLUSH_SKIP_DATA_AND_IND, FLUSH_ONLY_INODE_IF_GREW, FLUSH_ONLY_INODE_IF_MTIME,
                    FLUSH_ONLY_INODE_IF_EITHER, FLUSH_NO_DATA_COUNT}) {
    md().synchedFileSize = 0;
    md().mtimeDirty = 1;
    md().setInodeDirtyAndVerify(0);
    ASSERT_EQ(md().flushFile(flags | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END), E_OK);
    EXPECT_EQ(md().fragmentChanged, 1u) << "flags " << std::hex << flags;
  }
  ASSERT_EQ(md().commitFragmentChange(1), E_OK);
  EXPECT_EQ(md().fragmentChanged, 0u);
}

// A metanode whose last block 0 is still a fragment (a peer's widening of
// it has not come in, or a new metanode's disk holds the fragment) gets
// the peer's widened block with what lies past it in one message: block
// 0's new address goes in while it is still the last block, then the size
// and block 1.  A block past the fragment without its widening is refused
// before anything changes, and so is a sender whose last block's subblock
// count disagrees with the fragment change its message makes.
struct OverAFragmentCase {
  const char* name;
  std::vector<int> sent;   // 0: block 0's fragment, 1: block 0 widened, 2: block 1
  Errno answer;
  int senderSubblocks = 4;
};
class OverAFragment : public FileBlocks, public testing::WithParamInterface<OverAFragmentCase> {};

TEST_P(OverAFragment, TheWidenedBlockGoesInBeforeTheSizePassesIt)
{
  Widened w;
  ASSERT_NO_FATAL_FAILURE(fragmentIn(&w));
  const OverAFragmentCase& c = GetParam();
  const int64_t bpb = md().dataBytesPerFileBlock;
  const int spb = md().subblocksPerFileBlock;
  const IndirectUpdate kinds[] = {{0, w.frag}, {0, w.full0}, {1, w.full1}};
  std::vector<IndirectUpdate> ups;
  for (int k : c.sent)
    ups.push_back(kinds[k]);
  UpdateDBDA req;
  req.senderSize = 2 * bpb;
  req.senderSubblocks = c.senderSubblocks;
  ASSERT_EQ(mhUpdateDataBlockDiskAddrs(&md(), 2, req, ups), c.answer);
  if (c.answer != E_OK) {
    expectFragmentStill(w, 100);
    return;
  }
  const bool block1 = std::count(c.sent.begin(), c.sent.end(), 2) != 0;
  EXPECT_EQ(md().inode.h.fileSize, 2 * bpb);
  EXPECT_EQ(md().lastDataBlock, 1);
  EXPECT_TRUE(addrOf(0) == w.full0);
  EXPECT_EQ(addrOf(0).getNSubblocks(), spb);
  EXPECT_TRUE(block1 ? addrOf(1) == w.full1 : addrOf(1).isNULL());
  EXPECT_EQ(md().inode.h.lastBlockSubblocks, spb) << "no fragment count left over block 0's";
  EXPECT_EQ(md().inode.h.nFullBlocks, block1 ? 2 : 1) << "the fragment was never a full block";
  EXPECT_TRUE(md().fragmentChanged && md().fragmentSubblocks == spb) << "to be committed";
}

INSTANTIATE_TEST_SUITE_P(
    FileBlocks, OverAFragment,
    testing::Values(OverAFragmentCase{"WidenedAndWrittenPast", {1, 2}, E_OK},
                    OverAFragmentCase{"WithTheFragmentItReplaced", {0, 1, 2}, E_OK},
                    OverAFragmentCase{"WidenedBeforeAHole", {1}, E_OK},
                    OverAFragmentCase{"WrittenPastUnwidened", {2}, E_INVAL},
                    OverAFragmentCase{"BySenderStillAtItsFragment", {1, 2}, E_INVAL, 1}),
    [](const testing::TestParamInfo<OverAFragmentCase>& i) { return i.param.name; });

// A peer's inode can come before its widening of the metanode's fragment
// block (its flush skipped the addresses): its size stops at that block's
// end, and the widening brings the rest.
TEST_F(FileBlocks, APeersInodeTakesTheSizeNoFurtherThanAFragmentsBlock)
{
  Widened w;
  ASSERT_NO_FATAL_FAILURE(fragmentIn(&w));
  const int64_t bpb = md().dataBytesPerFileBlock;
  of->ReleaseFlushFlag(0);
  InodeHeader peer = md().inode.h;
  peer.fileSize = 2 * bpb;
  uint8_t image[INODE_IMAGE_LEN] = {};
  exportInodeHeader(peer, image);
  AuxPutInodeData put;
  ASSERT_EQ(mhPutInode(&md(), 2, image, &put), E_OK);
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
  expectFragmentStill(w, bpb);

  UpdateDBDA req;
  req.senderSize = 2 * bpb;
  req.senderSubblocks = md().subblocksPerFileBlock;
  std::vector<IndirectUpdate> ups = {{0, w.full0}, {1, w.full1}};
  ASSERT_EQ(mhUpdateDataBlockDiskAddrs(&md(), 2, req, ups), E_OK);
  EXPECT_EQ(md().inode.h.fileSize, 2 * bpb);
  EXPECT_TRUE(addrOf(1) == w.full1);
}

// A node that takes the role after its metanode failed enters its chain
// again, sent entries with the dirty ones: a fragment it widened and wrote
// past gives way to the full block, under the size past both.
TEST_F(FileBlocks, ANewMetanodeEntersOnlyTheLatestAddressOfEachBlock)
{
  Widened w;
  ASSERT_NO_FATAL_FAILURE(remakeWithFragments(&w));
  MetanodeRoles roles(of);
  roles.nonMetanode();
  const int64_t bpb = md().dataBytesPerFileBlock;
  for (const IndirectUpdate& u : {IndirectUpdate{0, w.frag}, {0, w.full0}, {1, w.full1}})
    ASSERT_EQ(pushIndirectUpdate(&md(), u.dataBlockNum, u.addr, 0), E_OK);
  {
    AVLock av;
    md().inode.h.fileSize = 2 * bpb;
    md().lastDataBlock = 1;
  }
  roles.becoming();
  ASSERT_EQ(MetaNodeBegin(&md(), 0), E_OK);
  EXPECT_EQ(md().indirectUpdateChainP, nullptr);
  EXPECT_EQ(md().inode.h.fileSize, 2 * bpb);
  EXPECT_TRUE(addrOf(0) == w.full0);
  EXPECT_TRUE(addrOf(1) == w.full1);
  EXPECT_EQ(md().inode.h.lastBlockSubblocks, md().subblocksPerFileBlock);
}

// A node that widened block 0 and wrote past it takes the role while the
// disk still holds block 0 as a fragment under the old size: its widened
// block goes in while block 0 is still the record's last, then its larger
// size, then what lies past.  The old fragment is never counted as a full
// block, and no fragment count is left over block 0's.
struct BeginOverAFragmentCase {
  const char* name;
  std::vector<int> queued;   // 0: block 0's fragment, 1: block 0 widened, 2: block 1, 3: a fragment of it
  int64_t sizeBlocks, sizeExtra;
  int lastSubblocks, fullBlocks;
};
class BeginOverAFragment : public FileBlocks,
                           public testing::WithParamInterface<BeginOverAFragmentCase> {};

TEST_P(BeginOverAFragment, TheWidenedBlockGoesInBeforeTheNodesOwnSize)
{
  Widened w;
  ASSERT_NO_FATAL_FAILURE(fragmentIn(&w));
  fsDiskAddr frag1;
  ASSERT_EQ(md().allocDataBlock(1, 1, &frag1), E_OK);
  ASSERT_EQ(md().flushFile(FLUSH_WRITE_INDIRECTS | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END), E_OK);
  ASSERT_EQ(md().synchedFileSize, 100);
  const BeginOverAFragmentCase& c = GetParam();
  const int64_t bpb = md().dataBytesPerFileBlock;
  MetanodeRoles roles(of);
  roles.nonMetanode();
  const IndirectUpdate kinds[] = {{0, w.frag}, {0, w.full0}, {1, w.full1}, {1, frag1}};
  for (int k : c.queued)
    ASSERT_EQ(pushIndirectUpdate(&md(), kinds[k].dataBlockNum, kinds[k].addr, 0), E_OK);
  md().noteOwnDataWritten(1);
  {
    AVLock av;
    md().inode.h.fileSize = c.sizeBlocks * bpb + c.sizeExtra;
    md().lastDataBlock = 1;
  }
  roles.becoming();
  ASSERT_EQ(MetaNodeBegin(&md(), 0), E_OK);
  EXPECT_EQ(md().indirectUpdateChainP, nullptr);
  EXPECT_EQ(md().inode.h.fileSize, c.sizeBlocks * bpb + c.sizeExtra);
  EXPECT_EQ(md().lastDataBlock, 1);
  EXPECT_TRUE(addrOf(0) == w.full0);
  EXPECT_EQ(addrOf(0).getNSubblocks(), md().subblocksPerFileBlock);
  EXPECT_EQ(md().inode.h.lastBlockSubblocks, c.lastSubblocks);
  EXPECT_EQ(md().inode.h.nFullBlocks, c.fullBlocks) << "the fragment was never a full block";
  EXPECT_EQ(md().mergedLocalSize, 0);
}

INSTANTIATE_TEST_SUITE_P(
    FileBlocks, BeginOverAFragment,
    testing::Values(BeginOverAFragmentCase{"WidenedAndWrittenPast", {1, 2}, 2, 0, 4, 2},
                    BeginOverAFragmentCase{"WithTheFragmentItReplaced", {0, 1, 2}, 2, 0, 4, 2},
                    BeginOverAFragmentCase{"WrittenPastIntoAFragment", {1, 3}, 1, 100, 1, 1},
                    BeginOverAFragmentCase{"WrittenPastNotYetGivenSpace", {1}, 2, 0, 4, 1}),
    [](const testing::TestParamInfo<BeginOverAFragmentCase>& i) { return i.param.name; });

TEST_F(FileBlocks, ANonMetanodesAllocationsReachTheMetanodeAndBecomeSynced)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  std::vector<fsDiskAddr> addrs;
  for (int b = 0; b < IU_PER_RECORD + 1; b++) {
    fsDiskAddr da;
    ASSERT_EQ(md().allocDataBlock(b, md().subblocksPerFileBlock, &da), E_OK);
    addrs.push_back(da);
    ASSERT_EQ(pushIndirectUpdate(&md(), b, da, 0), E_OK);
  }
  ASSERT_NE(md().indirectUpdateChainP, nullptr);
  EXPECT_NE(md().indirectUpdateChainP->nextP, nullptr) << "a 33rd entry starts a second block";

  ASSERT_EQ(mnUpdateSomeDataBlockDiskAddrs(&md()), E_OK);
  ASSERT_EQ(mn.types, std::vector<int>{mnMsgUpdateDataBlockDiskAddrs});
  ASSERT_EQ(mn.lastUpdates.size(), addrs.size());
  for (size_t i = 0; i < addrs.size(); i++) {
    EXPECT_EQ(mn.lastUpdates[i].dataBlockNum, (int64_t)i);
    EXPECT_TRUE(mn.lastUpdates[i].addr == addrs[i]);
  }
  EXPECT_EQ(chainEntries(md(), IU_WRITTEN), (int)addrs.size()) << "sent, not yet durable";

  ASSERT_EQ(mnUpdateSomeDataBlockDiskAddrs(&md()), E_OK);
  EXPECT_EQ(mn.types.size(), 1u) << "nothing dirty: nothing sent";

  ASSERT_EQ(mnFileSync(&md(), 0, 0), E_OK);
  EXPECT_EQ(md().flushVersion, mn.flushVersion);
  EXPECT_EQ(md().indirectUpdateChainP, nullptr) << "synced entries leave the chain";
  EXPECT_EQ(md().dirtyIndirectUpdates, 0u);
}

// A non-metanode's allocation makes the allocation's log record the file's
// last one, and the log is forced past it before the address leaves for
// the metanode.
TEST_F(FileRedo, ANonMetanodesAllocationIsInTheLogBeforeItsAddressLeaves)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  const RepDiskAddr entry = at(2, 4321);
  // A record standing for the allocation map's.
  const long long lsn = logRecord(lrtFilePtrChange2, &inodeAtCopy, inodeSectors(), 5LL, 3, 1, &entry);
  testAllocP->allocLsn = lsn;
  fsDiskAddr da;
  ASSERT_EQ(md().allocDataBlock(0, md().subblocksPerFileBlock, &da), E_OK);
  testAllocP->allocLsn = 0;
  EXPECT_EQ(of->lastAllocLsn, lsn);
  ASSERT_EQ(pushIndirectUpdate(&md(), 0, da, 0), E_OK);
  ASSERT_LT(lf->getForceLsn(), lsn) << "nothing forced the log yet";
  ASSERT_EQ(mnUpdateSomeDataBlockDiskAddrs(&md()), E_OK);
  EXPECT_EQ(mn.types, std::vector<int>{mnMsgUpdateDataBlockDiskAddrs});
  EXPECT_GE(lf->getForceLsn(), lsn);
  ASSERT_EQ(mnFileSync(&md(), 0, 0), E_OK);
  EXPECT_EQ(md().indirectUpdateChainP, nullptr);
}

TEST_F(FileBlocks, ANewMetanodeEntersItsDirtyAndSentAddressesAndEndsWithAnEmptyChain)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  const int64_t bpb = md().dataBytesPerFileBlock;
  std::vector<fsDiskAddr> addrs(3);
  for (int b = 0; b < 3; b++)
    ASSERT_EQ(md().allocDataBlock(b, md().subblocksPerFileBlock, &addrs[b]), E_OK);
  {
    AVLock av;
    md().inode.h.fileSize = 3 * bpb;
    md().lastDataBlock = 2;
  }
  ASSERT_EQ(pushIndirectUpdate(&md(), 0, addrs[0], 0), E_OK);
  ASSERT_EQ(pushIndirectUpdate(&md(), 1, addrs[1], 0), E_OK);
  ASSERT_EQ(mnUpdateSomeDataBlockDiskAddrs(&md()), E_OK);
  ASSERT_EQ(pushIndirectUpdate(&md(), 2, addrs[2], 0), E_OK);
  EXPECT_EQ(chainEntries(md(), IU_WRITTEN), 2);

  // The metanode fails before it wrote them: they are to be sent again.
  uint32_t changes = md().mnodeChangeCount;
  EXPECT_EQ(MetaNodeFailed(&md()), E_OK);
  EXPECT_EQ(chainEntries(md(), IU_PENDING), 3);
  EXPECT_EQ(md().flushVersion, 1u);
  EXPECT_EQ(md().mnodeChangeCount, changes + 1);

  // This node takes the role over and enters them itself.
  roles.becoming();
  ASSERT_EQ(MetaNodeBegin(&md(), 0), E_OK);
  EXPECT_EQ(md().indirectUpdateChainP, nullptr);
  EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
  for (int b = 0; b < 3; b++)
    EXPECT_TRUE(addrOf(b) == addrs[b]) << b;
  EXPECT_EQ(md().mnodeChangeCount, changes + 2);
}

// A node takes the role over from a metanode that gave it up alive: what it
// had sent there is already in the inode it reads (that metanode flushed
// the file first), so a later change made there stays (block 0 moved to a
// fragment at a close there, the address sent freed); its unsent address
// goes in.  From a metanode that failed the sent address goes in again.
struct TakeoverCase {
  const char* name;
  bool metanodeFailed;
};
class MetanodeTakeover : public FileBlocks, public testing::WithParamInterface<TakeoverCase> {};

TEST_P(MetanodeTakeover, SentAddressesGoInAgainOnlyAfterTheMetanodeFailed)
{
  const int64_t bpb = md().dataBytesPerFileBlock;
  fsDiskAddr later;
  ASSERT_EQ(md().allocDataBlock(0, 1, &later), E_OK);
  {
    AVLock av;
    md().inode.h.fileSize = 100;
    md().lastDataBlock = 0;
  }
  ASSERT_EQ(md().updateDataBlockDiskAddr(0, nullptr, later, 0, nullptr), E_OK);
  ASSERT_EQ(md().flushFile(FLUSH_WRITE_INDIRECTS | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END), E_OK);

  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  fsDiskAddr sent, unsent;
  ASSERT_EQ(md().allocDataBlock(0, md().subblocksPerFileBlock, &sent), E_OK);
  ASSERT_EQ(md().allocDataBlock(1, md().subblocksPerFileBlock, &unsent), E_OK);
  {
    AVLock av;
    md().inode.h.fileSize = 2 * bpb;
    md().lastDataBlock = 1;
  }
  ASSERT_EQ(pushIndirectUpdate(&md(), 0, sent, 0), E_OK);
  ASSERT_EQ(mnUpdateSomeDataBlockDiskAddrs(&md()), E_OK);
  ASSERT_EQ(pushIndirectUpdate(&md(), 1, unsent, 0), E_OK);
  ASSERT_EQ(chainEntries(md(), IU_WRITTEN), 1);

  // The token comes while node 2 is still the metanode recorded here.
  roles.set(LkObj::ww, 2);
  if (GetParam().metanodeFailed)
    of->mnodeLk.mnodeFailCount = -2;   // a failure of node 2 counted since
  ASSERT_EQ(MetaNodeBegin(&md(), 0), E_OK);
  EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
  EXPECT_EQ(md().indirectUpdateChainP, nullptr);
  EXPECT_TRUE(addrOf(0) == (GetParam().metanodeFailed ? sent : later));
  EXPECT_TRUE(addrOf(1) == unsent);
}

INSTANTIATE_TEST_SUITE_P(Takeover, MetanodeTakeover,
                         testing::Values(TakeoverCase{"FromALiveMetanode", false},
                                         TakeoverCase{"AfterTheMetanodeFailed", true}),
                         [](const testing::TestParamInfo<TakeoverCase>& i) { return i.param.name; });

// A node that grew the file past what the inode's own entries address
// takes the metanode role: the merge keeps its larger size and raises the
// tree as the new metanode, under the indirect-block access flag that the
// begin holds.
// A larger size known here is this node's own (its last block's address
// sent, not yet committed): the new metanode keeps it and raises the tree.
// A size it only learned from a metanode that failed (a stat of a file
// written there) covers no data of its own: the record's size holds, and
// the blocks that metanode never committed are not shown as zeros.
struct LargerSizeCase {
  bool ownData;
  bool kept;
};
class NewMetanodeSize : public FileBlocks, public testing::WithParamInterface<LargerSizeCase> {};

TEST_P(NewMetanodeSize, ALargerSizeIsKeptAsFarAsTheNodesOwnDataAndTheTreeRaised)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ASSERT_EQ(md().inode.h.indirectionLevel(), 1);
  const int64_t last = INODE_SLOTS + 5;
  if (GetParam().ownData) {
    fsDiskAddr sent;
    ASSERT_EQ(md().allocDataBlock(last, md().subblocksPerFileBlock, &sent), E_OK);
    ASSERT_EQ(pushIndirectUpdate(&md(), last, sent, 0), E_OK);
  }
  {
    AVLock av;
    md().inode.h.fileSize = (last + 1) * md().dataBytesPerFileBlock;
    md().lastDataBlock = last;
  }
  roles.becoming();
  ASSERT_EQ(MetaNodeBegin(&md(), 0), E_OK);
  EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
  EXPECT_EQ(md().indAccessFlag, 0u);
  const bool kept = GetParam().kept;
  EXPECT_EQ(md().inode.h.fileSize, kept ? (last + 1) * md().dataBytesPerFileBlock : 0);
  EXPECT_EQ(md().inode.h.indirectionLevel(), kept ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(FileBlocks, NewMetanodeSize,
                         testing::Values(LargerSizeCase{true, true}, LargerSizeCase{false, false}));

// A node whose cached header is older than the record (another metanode
// raised the tree and wrote the inode since) takes the role: the inode's
// block is rebuilt at the record's level, and the node's queued address
// goes into the level-1 block that holds it, not into the inode.
TEST_F(FileBlocks, ANewMetanodeWithAStaleHeaderBuildsTheInodesBlockAtTheRecordsLevel)
{
  std::vector<fsDiskAddr> written;
  for (int64_t b = 0; b < 100; b++)
    written.push_back(writeBlock(b));
  ASSERT_EQ(md().inode.h.indirectionLevel(), 2);
  ASSERT_EQ(md().flushFile(FLUSH_WRITE_INDIRECTS | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END), E_OK);

  MetanodeRoles roles(of);
  roles.nonMetanode();
  {
    AVLock av;
    md().inode.h.setIndirectionLevel(1);
    md().inode.h.fileSize = 60 * md().dataBytesPerFileBlock;
    md().lastDataBlock = 59;
  }
  fsDiskAddr moved;
  ASSERT_EQ(md().allocDataBlock(25, md().subblocksPerFileBlock, &moved), E_OK);
  ASSERT_EQ(pushIndirectUpdate(&md(), 25, moved, 0), E_OK);

  roles.becoming();
  ASSERT_EQ(MetaNodeBegin(&md(), 0), E_OK);
  ASSERT_TRUE(mnodeStatusIs(of, mnodeActive));
  EXPECT_EQ(md().inode.h.indirectionLevel(), 2);
  ASSERT_NE(md().ind.pseudoIbdP, nullptr);
  EXPECT_EQ(md().ind.pseudoIbdP->getIndLevel(), 2);
  EXPECT_EQ(md().inode.h.fileSize, 100 * md().dataBytesPerFileBlock);
  written[25] = moved;
  for (int64_t b = 0; b < 100; b++)
    EXPECT_TRUE(addrOf(b) == written[b]) << "block " << b;
}

// Becoming metanode waits for a thread that walks the file's tree, and
// shows "about to be" meanwhile; the role is complete once the walk ends.
TEST_F(FileBlocks, BecomingMetanodeWaitsForTheTreesWalkerAndShowsAboutToBe)
{
  MetanodeRoles roles(of);
  roles.becoming();
  of->ReleaseFlushFlag(0);
  ASSERT_EQ(md().acquireIndAccessFlag(), E_OK);
  struct Run {
    OpenFile* of;
    int32_t addrWhileWaiting = 0;
    Errno begun = E_NOSYS;
  } run{of};
  runOnThreads(
      2,
      [](int i, void* arg) {
        Run* r = (Run*)arg;
        if (i == 0) {
          ASSERT_EQ(r->of->AcquireFlushFlag(0, 0), E_OK);
          r->begun = MetaNodeBegin(&r->of->metadata, 0);
          r->of->ReleaseFlushFlag(0);
          return;
        }
        while (__atomic_load_n(&r->of->indAccessCond.waitCount, __ATOMIC_ACQUIRE) == 0)
          sched_yield();
        r->addrWhileWaiting = r->of->mnodeLk.mnode_addr;
        r->of->metadata.releaseIndAccessFlag();
      },
      &run);
  EXPECT_EQ(run.addrWhileWaiting, mnodeAddrBecoming);
  EXPECT_EQ(run.begun, E_OK);
  EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
  EXPECT_EQ(md().indAccessFlag, 0u) << "the begin gave the flag back";
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// The walker's own thread asks for the flag again when a buffer for the
// level-1 block it fetches is stolen from one of the file's dirty blocks
// and that block's new address is committed: the commit is refused (41)
// and changes nothing, where it waited for itself for ever; it goes in
// once the flag is back.
TEST_F(FileBlocks, ACommitFromInsideTheTreeWalkersOwnHoldIsRefusedNotWaitedFor)
{
  fsDiskAddr first = writeBlock(0);
  fsDiskAddr moved;
  ASSERT_EQ(md().allocDataBlock(0, md().subblocksPerFileBlock, &moved), E_OK);
  ASSERT_EQ(md().acquireIndAccessFlag(), E_OK);
  EXPECT_EQ(md().updateDataBlockDiskAddr(0, &first, moved, 0, nullptr), E_WOULDBLOCK);
  md().releaseIndAccessFlag();
  EXPECT_TRUE(addrOf(0) == first);
  ASSERT_EQ(md().updateDataBlockDiskAddr(0, &first, moved, 0, nullptr), E_OK);
  EXPECT_TRUE(addrOf(0) == moved);
}

// Tokens from a domain this node (address 0) serves itself, as a cluster's
// first node does; the file gives every token back when it ends.
struct SelfDomain {
  OpenFile* of;
  SelfServer self;
  uint8_t savedInodeMode;
  bool savedBrMulti;
  uint32_t savedGranul;
  explicit SelfDomain(OpenFile* f)
      : of(f), savedInodeMode(f->inodeLk.eff_token_mode), savedBrMulti(f->brl.multiNode),
        savedGranul(f->brl.granul)
  {
    tmTestInitClassTable();
    tmSetOwnNode(0);
    of->sgP->stcP = AddNewDomain(of->sgP, 0);
    // Range tokens of whole blocks, as a file of a token domain has them.
    of->brl.multiNode = true;
    of->brl.granul = (uint32_t)of->metadata.dataBytesPerFileBlock;
  }
  ~SelfDomain()
  {
    of->inodeLk.ctSetMode(LkObj::nl);
    of->mnodeLk.ctSetMode(LkObj::nl);
    of->brLk.crtCleanup(of);
    of->brLk.ctSetMode(LkObj::nl);
    of->inodeLk.eff_token_mode = savedInodeMode;
    of->brl.multiNode = savedBrMulti;
    of->brl.granul = savedGranul;
    of->sgP->stcP = nullptr;
  }
};

// The inode token in xw on a non-metanode makes it the metanode: the
// inode token's change callback takes the role.
TEST_F(FileBlocks, AnXwInodeTokenMakesANonMetanodeTheMetanode)
{
  MetanodeRoles roles(of);
  SelfDomain domain(of);
  ASSERT_NE(sg()->stcP, nullptr);
  roles.nonMetanode();
  of->ReleaseFlushFlag(0);
  of->inodeLk.eff_token_mode = LkObj::ro;   // the inode as a reader of node 2's file
  int got = LkObj::nl;
  Errno e = of->inodeLk.change_lock_pelor(of, LkObj::nl, LkObj::xw, &got, 0, 0);
  EXPECT_EQ(e, E_OK);
  EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
  EXPECT_EQ(of->mnodeLk.mnode_addr, myNodeAddr);
  if (e == E_OK)
    of->inodeLk.unlock_pelor(of, got);
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// A non-metanode reads its inode from the metanode: the metanode's size in
// memory may be ahead of what it has on disk, and both are kept as given.
TEST_F(FileBlocks, AnInodeReadFromTheMetanodeKeepsItsSizeAndTheSyncedSizeApart)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  const int64_t bpb = md().dataBytesPerFileBlock;
  ScriptedMetanode mn;
  mn.inode = md().inode.h;
  mn.inode.fileSize = 3 * bpb;   // written there, not yet on its disk
  mn.synchedSize = bpb;
  mn.flushVersion = 9;
  of->inodeLk.status = LkObj::invalid;
  md().inodeDAm.setToNULL();
  EXPECT_EQ(md().getInode(GenNum(GenNum::any), GI_NO_BECOME_MNODE, nullptr), E_OK);
  EXPECT_EQ(mn.types, std::vector<int>{mnMsgGetInode});
  EXPECT_EQ(md().inode.h.fileSize, 3 * bpb);
  EXPECT_EQ(md().synchedFileSize, bpb);
  EXPECT_EQ(md().flushVersion, 9u);
  EXPECT_EQ(of->inodeLk.status, LkObj::valid);
  // Its place in the inode file, which it never read, for the records it logs.
  EXPECT_NE(md().inodeDAm.llfP, nullptr);
  EXPECT_EQ(md().inodeDAm.recordNum, md().inodeNum());
}

// A metanode that no longer is one (235) leaves the new inode mode to
// take the role here: the fetch becomes a takeover.
TEST_F(FileBlocks, AnInodeFetchAnswered235MakesThisNodeTheMetanode)
{
  MetanodeRoles roles(of);
  SelfDomain domain(of);
  ASSERT_NE(sg()->stcP, nullptr);
  roles.nonMetanode();
  of->ReleaseFlushFlag(0);
  MnSendFn saved = mnSend;
  static int asked;
  asked = 0;
  mnSend = [](int32_t, int, const ByteWriter&, VrcReply*) {
    asked++;
    return Errno(E_NO_MNODE);
  };
  of->inodeLk.eff_token_mode = LkObj::ro;
  of->mutex.acquire();
  EXPECT_EQ(inodeForMode(of, &of->inodeLk, LkObj::wf, nullptr), E_OK);
  of->mutex.release();
  mnSend = saved;
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
  EXPECT_EQ(of->inodeLk.eff_token_mode, LkObj::wf);
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// A reader stat'ed a file that node 2 was writing: it holds node 2's size
// in memory (3 blocks), of which only one block was on node 2's disk.
// When node 2 fails, the reader keeps the one block, and its next
// attribute read fetches the size from the next metanode (node 2 again
// here, after its restart: 2 blocks).  A metanode that gave the role up
// alive had flushed what it told: the reader keeps its size and mode.
struct LostMetanodeCase {
  const char* name;
  bool failed;
};
class ReaderOfALostMetanode : public FileBlocks,
                              public testing::WithParamInterface<LostMetanodeCase> {};

TEST_P(ReaderOfALostMetanode, KeepsOnlyTheSizeOnDiskAndFetchesItAgainAfterAFailure)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  const int64_t bpb = md().dataBytesPerFileBlock;
  {
    AVLock av;
    md().inode.h.fileSize = 3 * bpb;
    md().lastDataBlock = 2;
  }
  md().synchedFileSize = bpb;
  md().flushVersion = 5;
  const uint8_t fixtureMode = of->inodeLk.eff_token_mode;
  of->inodeLk.eff_token_mode = LkObj::rs;
  const bool failed = GetParam().failed;
  if (failed)
    of->mnodeLk.mnodeFailCount = -2;   // a failure of node 2 counted since
  osNodeInvalidations.clear();
  of->mutex.acquire();
  updateMnodeAddrMutexHeld(of, failed ? mnodeAddrUnknown : 3);
  of->mutex.release();
  EXPECT_EQ(md().inode.h.fileSize, failed ? bpb : 3 * bpb);
  EXPECT_EQ(md().lastDataBlock, failed ? 0 : 2);
  EXPECT_EQ(of->inodeLk.eff_token_mode, failed ? LkObj::ro : LkObj::rs);
  // The kernel's attributes, of the old size, go with it.
  EXPECT_EQ(osNodeInvalidations, failed ? std::vector<long>{2} : std::vector<long>{});
  if (failed) {
    mn.inode = md().inode.h;
    mn.inode.fileSize = 2 * bpb;
    mn.synchedSize = 2 * bpb;
    of->mutex.acquire();
    updateMnodeAddrMutexHeld(of, 2);
    EXPECT_EQ(inodeForMode(of, &of->inodeLk, LkObj::rs, nullptr), E_OK);
    of->mutex.release();
    EXPECT_EQ(mn.types, std::vector<int>{mnMsgGetInode});
    EXPECT_EQ(md().inode.h.fileSize, 2 * bpb);
    EXPECT_EQ(of->inodeLk.eff_token_mode, LkObj::rs);
  }
  of->inodeLk.eff_token_mode = fixtureMode;
}

INSTANTIATE_TEST_SUITE_P(
    FileBlocks, ReaderOfALostMetanode,
    testing::Values(LostMetanodeCase{"AfterItsFailure", true},
                    LostMetanodeCase{"ReplacedAlive", false}),
    [](const testing::TestParamInfo<LostMetanodeCase>& i) { return i.param.name; });

// A flush on a non-metanode whose metanode is gone (235 to the inode it
// sends, or to the sync it asks for) takes the role here and writes the
// inode itself in the next pass, rather than failing the flush.
TEST_F(FileBlocks, AFlushThatFindsNoMetanodeTakesTheRoleAndWritesTheInode)
{
  struct Case {
    const char* what;
    bool dirtyInode;
    int refused;
  };
  for (const Case& c : {Case{"the inode sent", true, mnMsgPutInode},
                        Case{"the sync asked for", false, mnMsgFileSync}}) {
    SCOPED_TRACE(c.what);
    MetanodeRoles roles(of);
    SelfDomain domain(of);
    ASSERT_NE(sg()->stcP, nullptr);
    roles.nonMetanode();
    MnSendFn saved = mnSend;
    static std::vector<int> asked;
    asked.clear();
    mnSend = [](int32_t, int type, const ByteWriter&, VrcReply*) {
      asked.push_back(type);
      return Errno(E_NO_MNODE);
    };
    md().inodeDirtyCount = c.dirtyInode ? 1 : 0;
    md().inodeUpdateVersion = 7;   // a put not yet seen durable
    md().flushVersion = 1;
    Errno e = md().flushFile(FLUSH_WRITE_INDIRECTS | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END);
    mnSend = saved;
    EXPECT_EQ(e, E_OK);
    EXPECT_EQ(asked, std::vector<int>{c.refused});
    EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
    EXPECT_EQ(md().inodeDirtyCount, 0u) << "the new metanode wrote the inode";
    of->mnodeLk.ctSetMode(LkObj::nl);
  }
}

// A non-metanode grows the file inside a block the record already has and
// its flush finds no metanode: the data goes to disk in place (the buffer
// clean, no address to send), then the inode it sends is refused and the
// node takes the role.  The record's smaller size must not win over the
// data just written, whether this flush or an earlier write-back (the
// cleaner's) wrote the block.
class InPlaceWriteBeforeTheRole : public FileBlocks, public testing::WithParamInterface<bool> {};

TEST_P(InPlaceWriteBeforeTheRole, ANewMetanodeKeepsTheSizeOfTheDataItWrote)
{
  const bool cleanerWroteIt = GetParam();
  blockZeroOnDiskTo(100);

  BufferDesc* d = nullptr;
  int got = LkObj::lx;
  ASSERT_EQ(of->acquireBuffer(0, &d, &got, OF_ACQ_CREATE), E_OK);
  std::vector<char> data(200, 'n');
  FilePosition pos{100, 0, 100};
  ASSERT_EQ(d->modifyBuffer(nullptr, data.data(), (int)data.size(), &pos, 0), E_OK);
  d->lk.unlock_pelor(d, got);
  {
    AVLock av;
    md().inode.h.fileSize = 300;
  }
  md().setInodeDirtyAndVerify(1);
  if (cleanerWroteIt) {
    ASSERT_EQ(d->flushBuffer(0), E_OK);
  }
  // What the flush of the inode token's revoke finds: node 2 the
  // metanode, and gone.
  MetanodeRoles roles(of);
  SelfDomain domain(of);
  roles.nonMetanode();
  MnSendFn saved = mnSend;
  mnSend = [](int32_t, int, const ByteWriter&, VrcReply*) { return Errno(E_NO_MNODE); };
  Errno e = md().flushFile(FLUSH_FOR_RELINQUISH | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END);
  mnSend = saved;
  EXPECT_EQ(e, E_OK);
  EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
  EXPECT_FALSE(d->isDirty());
  EXPECT_EQ(md().inode.h.fileSize, 300);
  EXPECT_EQ(md().synchedFileSize, 300) << "the inode written with the size of the data";
  EXPECT_EQ(md().ownWrittenBlock, -1) << "nothing of its own left above the size on disk";
  of->mnodeLk.ctSetMode(LkObj::nl);
}

INSTANTIATE_TEST_SUITE_P(FileBlocks, InPlaceWriteBeforeTheRole, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "WrittenBackBeforeTheFlush" : "WrittenByTheFlush";
                         });

// Another node's data in this file: block 0 is on disk up to 100 bytes and
// written here past them, in place; block 1 is new space here.  The inode
// this node puts to its metanode never has a size over data of its own
// that is not on disk (unless the whole size is asked for): were this node
// to fail, the metanode would keep that size over zeros.
TEST_F(FileBlocks, ANonMetanodesInodePutStopsAtItsDataNotOnDisk)
{
  const int64_t B = md().dataBytesPerFileBlock;
  blockZeroOnDiskTo(100);
  std::vector<char> data(200, 'n');
  BufferDesc* d[2] = {nullptr, nullptr};
  for (int b = 0; b < 2; b++) {
    int got = LkObj::lx;
    ASSERT_EQ(of->acquireBuffer(b, &d[b], &got, OF_ACQ_CREATE), E_OK);
    FilePosition pos{b * B + 100, b, 100};
    ASSERT_EQ(d[b]->modifyBuffer(nullptr, data.data(), (int)data.size(), &pos, 0), E_OK);
    d[b]->lk.unlock_pelor(d[b], got);
  }
  ASSERT_FALSE(d[0]->addrDirty) << "block 0 is written in place";
  ASSERT_TRUE(d[1]->addrDirty) << "block 1 is new space";
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  struct Step {
    const char* what;
    BufferDesc* flushed;   // written (and committed) before the put
    bool whole;
    int64_t sent;
  } steps[] = {
      {"block 0 dirty past the size on disk", nullptr, false, 0},
      {"the whole size asked for", nullptr, true, B + 300},
      {"block 1's new space not committed", d[0], false, B},
      {"all of it on disk", d[1], false, B + 300},
  };
  for (const Step& s : steps) {
    if (s.flushed != nullptr) {
      ASSERT_EQ(s.flushed->flushBuffer(FB_HAVE_FLUSH_FLAG), E_OK) << s.what;
    }
    md().setInodeDirtyAndVerify(0);
    ASSERT_EQ(mnPutInode(&md(), s.whole), E_OK) << s.what;
    EXPECT_EQ(mn.put.fileSize, s.sent) << s.what;
    EXPECT_EQ(md().inodeDirtyCount > 0, s.sent < B + 300) << s.what << ": a cut size stays to be sent";
  }
  ASSERT_EQ(mnUpdateSomeDataBlockDiskAddrs(&md()), E_OK);
  EXPECT_EQ(mn.lastReq.senderSize, B + 300);
  dropQueuedAsSynced(md());
  of->mnodeLk.ctSetMode(LkObj::nl);
}

// Block 1, written and queued for the metanode with 100 bytes, is written
// into again past them before its address leaves (a periodic sync leaves
// a block dirtied in its last two epochs unwritten).  The size that goes
// with the address is what the metanode keeps should this node fail: the
// disk holds what was written under it there, never zeros.
TEST_F(FileBlocks, AQueuedBlockWrittenAgainIsOnDiskUnderTheSizeSentWithIt)
{
  const int64_t B = md().dataBytesPerFileBlock;
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  const std::string first(B, 'f'), more(200, 'm');
  BufferDesc* d[2] = {nullptr, nullptr};
  auto write = [&](int64_t b, int off, const std::string& data) {
    int got = LkObj::lx;
    ASSERT_EQ(of->acquireBuffer(b, &d[b], &got, OF_ACQ_CREATE), E_OK);
    FilePosition pos{b * B + off, b, off};
    ASSERT_EQ(d[b]->modifyBuffer(nullptr, data.data(), (int)data.size(), &pos, 0), E_OK);
    d[b]->lk.unlock_pelor(d[b], got);
    d[b]->lk.eff_token_mode = LkObj::xw;   // the writer's token
  };
  write(0, 0, first);
  write(1, 0, first.substr(0, 100));
  for (BufferDesc* b : d)
    ASSERT_EQ(b->flushBuffer(FB_HAVE_FLUSH_FLAG), E_OK);
  ASSERT_EQ(chainEntries(md(), IU_PENDING), 2) << "both queued";
  write(1, 100, more);
  ASSERT_EQ(mnUpdateSomeDataBlockDiskAddrs(&md()), E_OK);
  ASSERT_EQ(mn.lastUpdates.size(), 2u);
  const int64_t sent = mn.lastReq.senderSize;
  ASSERT_GT(sent, B) << "block 1's address lies inside the size";
  const fsDiskAddr& at = d[1]->synched;
  const int sectors = at.getNSubblocks() * sg()->sgDesc.sectorsPerSubblock;
  Buffer* buf = newBuffer(at.getNSubblocks() * d[1]->subblockSize(), btLLData, 0, nullptr, 0);
  ASSERT_EQ(llDiskIO.readRep(sg(), at, sectors, *buf, 0, 0, 0, 0, nullptr, nullptr), E_OK);
  const std::string onDisk(buf->getDataAddr(), (size_t)(sent - B));
  delete buf;
  EXPECT_EQ(onDisk, (first.substr(0, 100) + more).substr(0, (size_t)(sent - B)));
  dropQueuedAsSynced(md());
  of->mnodeLk.ctSetMode(LkObj::nl);
  for (BufferDesc* b : d)
    b->lk.eff_token_mode = LkObj::nl;
}

// A writer grows the file by a block while a lower block's commit logs the
// size: the commit looks at the file's blocks before the writer's block
// has its data, and reads the size after the writer raised it over that
// block.  A crash after the log went out leaves the file short of the
// block, never zeros in its place.
TEST_F(FileBlocks, ASizeGrownDuringACommitStopsBelowTheWritersBlock)
{
  const int64_t B = md().dataBytesPerFileBlock;
  std::vector<char> data(B, 'g');
  BufferDesc* d[2] = {nullptr, nullptr};
  for (int b = 0; b < 2; b++) {
    int got = LkObj::lx;
    ASSERT_EQ(of->acquireBuffer(b, &d[b], &got, OF_ACQ_CREATE), E_OK);
    FilePosition pos{b * B, b, 0};
    ASSERT_EQ(d[b]->modifyBuffer(nullptr, data.data(), (int)B, &pos, 0), E_OK);
    d[b]->lk.unlock_pelor(d[b], got);
  }
  // Block 1 as its writer has it before the copy: new space, not dirty,
  // the size below it.
  ASSERT_TRUE(d[1]->addrDirty);
  ASSERT_TRUE(d[1]->markClean());
  {
    AVLock av;
    md().inode.h.fileSize = B;
    md().lastDataBlock = 0;
  }
  // The environment runs without the lock; this test needs it, as the
  // daemon has it.
  static Atomvar* avLock = new Atomvar;
  AVP = avLock;
  of->ReleaseFlushFlag(0);
  static struct {
    OpenFile* of;
    BufferDesc* d[2];
    int64_t B;
    int committerHolds, writerHolds, flushDone;
    Errno flushed;
  } run;
  run = {of, {d[0], d[1]}, B, 0, 0, 0, E_NOSYS};
  // With the flush flag taken, the writer holds the atomic-variable lock
  // until the commit waits for it (its first use in the commit), then the
  // file's mutex until the commit waits for that, then the lock again until
  // the commit waits for it or has ended.
  static void (*const waitFor)(BaseMutexClass&) = [](BaseMutexClass& m) {
    while ((lockWordRead(&m.lockWord) & LW_WAITERS) == 0 &&
           __atomic_load_n(&run.flushDone, __ATOMIC_ACQUIRE) == 0)
      sched_yield();
  };
  runOnThreads(
      2,
      [](int i, void*) {
        if (i == 0) {
          EXPECT_EQ(run.of->AcquireFlushFlag(0, 0), E_OK);
          __atomic_store_n(&run.committerHolds, 1, __ATOMIC_RELEASE);
          while (__atomic_load_n(&run.writerHolds, __ATOMIC_ACQUIRE) == 0)
            sched_yield();
          run.flushed = run.d[0]->flushBuffer(FB_HAVE_FLUSH_FLAG);
          __atomic_store_n(&run.flushDone, 1, __ATOMIC_RELEASE);
          run.of->ReleaseFlushFlag(0);
          return;
        }
        while (__atomic_load_n(&run.committerHolds, __ATOMIC_ACQUIRE) == 0)
          sched_yield();
        AVP->acquire();
        __atomic_store_n(&run.writerHolds, 1, __ATOMIC_RELEASE);
        waitFor(AVP->mutex);
        run.of->mutex.acquire();
        AVP->release();
        waitFor(run.of->mutex);
        AVP->acquire();
        run.of->mutex.release();
        waitFor(AVP->mutex);
        run.d[1]->markDirty();
        FileMetadata& m = run.of->metadata;
        __atomic_store_n(&m.lastDataBlock, (int64_t)1, __ATOMIC_RELEASE);
        __atomic_store_n(&m.inode.h.fileSize, 2 * run.B, __ATOMIC_RELEASE);
        AVP->release();
      },
      nullptr);
  AVP = nullptr;
  ASSERT_EQ(run.flushed, E_OK);
  ASSERT_FALSE(d[0]->addrDirty) << "block 0 committed";
  // The crash: block 1's data and its space never reached the disk.
  d[1]->markClean();
  d[1]->addrDirty = 0;
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
  dropUnwritten();
  ASSERT_EQ(replay(), E_OK);
  recache();
  EXPECT_EQ(md().inode.h.fileSize, B) << "the size logged with block 0 stops below block 1";
  EXPECT_FALSE(addrOf(0).isNULL());
}

// A node giving the role up that becomes the metanode in its own flush:
// while its metanode lock is free a peer's newer times reach it (the
// handler holds the lock in ro and waits for the flush flag).  Giving the
// role up still leaves nothing of the file unwritten.
TEST_F(FileBlocks, ARelinquishThatBecomesTheMetanodeWritesWhatAPeerSentMeanwhile)
{
  MetanodeRoles roles(of);
  SelfDomain domain(of);
  ASSERT_NE(sg()->stcP, nullptr);
  roles.nonMetanode();
  of->ReleaseFlushFlag(0);
  struct Run {
    OpenFile* of;
    uint8_t image[INODE_IMAGE_LEN] = {};
    int peerMayGo = 0, peerHoldsLock = 0;
    Errno prepared = E_NOSYS, put = E_NOSYS;
    uint32_t dirtyAfter = 99;
  };
  static Run run{of};
  run = Run{of};
  InodeHeader peer = md().inode.h;
  peer.mtime.sec += 100;
  exportInodeHeader(peer, run.image);
  md().inodeDirtyCount = 1;
  MnSendFn saved = mnSend;
  mnSend = [](int32_t, int type, const ByteWriter&, VrcReply*) {
    if (type == mnMsgPutInode && __atomic_exchange_n(&run.peerMayGo, 1, __ATOMIC_ACQ_REL) == 0)
      while (__atomic_load_n(&run.peerHoldsLock, __ATOMIC_ACQUIRE) == 0)
        sched_yield();
    return Errno(E_NO_MNODE);
  };
  runOnThreads(
      2,
      [](int i, void*) {
        OpenFile* f = run.of;
        if (i == 0) {
          run.prepared = f->PrepareForMnodeRelinquish(0);
          run.dirtyAfter = __atomic_load_n(&f->metadata.inodeDirtyCount, __ATOMIC_ACQUIRE);
          if (run.prepared == E_OK)
            f->mnodeLk.unlock_pelor(f, LkObj::lx);
          return;
        }
        while (__atomic_load_n(&run.peerMayGo, __ATOMIC_ACQUIRE) == 0)
          sched_yield();
        int got = LkObj::nl;
        f->mutex.acquire();
        Errno e = f->mnodeLk.lock_pelor_m(f, LkObj::ro, &got, LF_NOTOKEN | LF_NOLX, 0);
        f->mutex.release();
        __atomic_store_n(&run.peerHoldsLock, 1, __ATOMIC_RELEASE);
        if (e != E_OK)
          return;
        AuxPutInodeData aux;
        run.put = mhPutInode(&f->metadata, 2, run.image, &aux);
        f->mnodeLk.unlock_pelor(f, got);
      },
      nullptr);
  mnSend = saved;
  EXPECT_EQ(run.prepared, E_OK);
  EXPECT_EQ(run.put, E_OK);
  EXPECT_TRUE(mnodeStatusIs(of, mnodeActive));
  EXPECT_EQ(md().inode.h.mtime.sec, peer.mtime.sec);
  EXPECT_EQ(run.dirtyAfter, 0u) << "the peer's change is written before the role goes";
  if (run.dirtyAfter == 0) {
    EXPECT_EQ(md().forceDoneRecords(0), E_OK);
  }
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// The update logger writes the inode itself for a log wrap or the move of
// the inode file's block, without the flush flag.  A flush that writes the
// inode meanwhile takes its image only once that write is done: the newer
// image stays on disk and no change is counted written twice (an older
// image written last, and a dirty count below zero, were the fault).
TEST_F(FileBlocks, AnInodeWriteBesideTheLoggersOwnKeepsTheNewerImageAndItsCount)
{
  struct Run {
    OpenFile* of;
    Errno flushed = E_NOSYS, logged = E_NOSYS;
    int waited = 0;
  };
  static Run run{of};
  run = Run{of};
  md().inode.h.mtime.sec = 1000;
  md().inodeDirtyCount = 1;
  // The logger's wrap pass marks its write begun before it calls the file.
  UpdateLogger::classMutex.acquire();
  md().inodeLogger.writeInProgress = true;
  UpdateLogger::classMutex.release();
  runOnThreads(
      2,
      [](int i, void*) {
        FileMetadata& m = run.of->metadata;
        if (i == 0) {
          run.flushed = m.writeInode(nullptr, 0);
          return;
        }
        for (int k = 0; k < 5000 && run.waited == 0; k++) {
          UpdateLogger::classMutex.acquire();
          run.waited = m.inodeLogger.cond.waitCount;
          UpdateLogger::classMutex.release();
          if (run.waited == 0)
            usleep(1000);
        }
        m.inode.h.mtime.sec = 2000;
        __atomic_add_fetch(&m.inodeDirtyCount, 1, __ATOMIC_ACQ_REL);
        run.logged = m.writeInode(nullptr, WI_WRITE_BEGUN | WI_NO_FORCE);
        UpdateLogger::classMutex.acquire();
        m.inodeLogger.writeInProgress = false;
        m.inodeLogger.cond.broadcast(E_OK);
        UpdateLogger::classMutex.release();
      },
      nullptr);
  EXPECT_GT(run.waited, 0) << "the flush waited for the logger's write";
  EXPECT_EQ(run.logged, E_OK);
  EXPECT_EQ(run.flushed, E_OK);
  EXPECT_EQ(md().inodeDirtyCount, 0u);
  Buffer* b = newBuffer(sg()->sgDesc.inodeSize, btInode, 0, nullptr, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fileInodeFileOf(sg(), 0)->readInodeRecord((int)md().inodeNum(), b, 0, 0, nullptr), E_OK);
  EXPECT_EQ(getBE32(reinterpret_cast<const uint8_t*>(b->getDataAddr()) + inode_off::mtime), 2000u)
      << "the newer image is the one on disk";
  delete b;
}

// A node that only read the file gives the role up: the access time its
// reads changed goes to the metanode with the flush, so that nothing is
// left for the removal to write on a node that may not write the inode.
// Of a deleted file nothing goes (the metanode refuses a deleted image):
// the relinquish still succeeds and nothing stays counted.
TEST_F(FileBlocks, ARelinquishOfAReaderSendsItsAccessTimeToTheMetanode)
{
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted file" : "live file");
    relinquishAReader(deleted);
  }
}

void FileBlocks::relinquishAReader(bool deleted)
{
  MetanodeRoles roles(of);
  SelfDomain domain(of);
  roles.nonMetanode();
  of->ReleaseFlushFlag(0);
  const int status = md().inode.h.status();
  if (deleted)
    md().inode.h.setStatus(INODE_DELETED);
  static std::vector<int> asked;
  asked.clear();
  MnSendFn saved = mnSend;
  mnSend = [](int32_t, int type, const ByteWriter&, VrcReply* rep) {
    asked.push_back(type);
    ByteWriter w(mnBigEndian());
    if (type == mnMsgPutInode)
      mnPut(w, AuxPutInodeData{});
    else if (type == mnMsgFileSync)
      mnPut(w, FileSyncReply{1, 0, 0});
    else
      return Errno(E_NOSYS);
    rep->status = VrcReply::success;
    rep->reply_data = malloc((size_t)w.len());
    std::memcpy(rep->reply_data, w.data(), (size_t)w.len());
    rep->reply_len = (uint32_t)w.len();
    return Errno(E_OK);
  };
  md().inodeDirtyCount = 0;
  md().atimeDirty = 1;
  Errno e = of->PrepareForMnodeRelinquish(0);
  mnSend = saved;
  md().inode.h.setStatus(status);
  ASSERT_EQ(e, E_OK);
  of->mnodeLk.unlock_pelor(of, LkObj::lx);
  EXPECT_EQ(std::find(asked.begin(), asked.end(), mnMsgPutInode) != asked.end(), !deleted);
  EXPECT_FALSE(mnodeStatusIs(of, mnodeActive));
  EXPECT_EQ(md().atimeDirty, 0u);
  EXPECT_EQ(md().inodeDirtyCount, 0u);
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// A byte-range lock that needs the token fetches it through acquireBRT: a
// non-metanode then refreshes the granted range's addresses, a range
// beyond the file (34) still counts as granted, and the metanode asks
// nothing.
TEST_F(FileBlocks, AByteRangeFetchRefreshesTheGrantedAddressesOnANonMetanode)
{
  MetanodeRoles roles(of);
  SelfDomain domain(of);
  ASSERT_NE(sg()->stcP, nullptr);
  const uint64_t bpb = (uint64_t)md().dataBytesPerFileBlock;
  struct Case {
    const char* what;
    bool metanode;
    int mode;
    Errno answer;
    size_t fetches;
    Errno result;
  };
  const Case cases[] = {
      {"a writer of node 2's file", false, BRLock::xw, E_OK, 1, E_OK},
      {"a writer past the end of the file", false, BRLock::xw, E_RANGE, 1, E_OK},
      {"the metanode", true, BRLock::xw, E_OK, 0, E_OK},
      {"a fetch that fails", false, BRLock::xw, E_IO, 1, E_IO},
  };
  for (const Case& c : cases) {
    if (c.metanode)
      roles.set(LkObj::ww, myNodeAddr);
    else
      roles.nonMetanode();
    of->brLk.crtCleanup(of);   // nothing cached: the lock needs the token
    ScriptedMetanode mn;
    mn.indServe = true;
    mn.indErr = c.answer;
    ByteRange r{bpb, 2 * bpb - 1};
    void* h = nullptr;
    Errno e = of->brl.brLock(r, c.mode, &h, 0, 0, nullptr);
    EXPECT_EQ(e, c.result) << c.what;
    if (e == E_OK)
      of->brl.brUnlock(r, c.mode, h);
    ASSERT_EQ(mn.subs.size(), c.fetches) << c.what;
    if (c.fetches > 0) {
      EXPECT_EQ(mn.subs[0].indBlockIndex, 1 / (uint64_t)md().dataBlocksPerIndirectBlock) << c.what;
      EXPECT_EQ(mn.subs[0].firstDataBlock, 1) << c.what;
      EXPECT_EQ(mn.subs[0].lastDataBlock, 1) << c.what;
    }
  }
}

// The module asks the daemon for a range token on every lock among several
// nodes: a range this node already holds asks nothing more, and a weaker
// mode asked again leaves the stronger one held (the server would record
// the weaker one, and another node would read past this node's changes).
TEST_F(FileBlocks, AModuleRangeRequestAlreadyHeldHereAsksNothing)
{
  MetanodeRoles roles(of);
  SelfDomain domain(of);
  ASSERT_NE(sg()->stcP, nullptr);
  roles.nonMetanode();
  of->brLk.crtCleanup(of);
  const uint64_t bpb = (uint64_t)md().dataBytesPerFileBlock;
  ScriptedMetanode mn;
  mn.indServe = true;
  ByteRange r{bpb, 2 * bpb - 1};
  ASSERT_EQ(KVLAcquireBRT(of, r, r, BRLock::xw), E_OK);
  ASSERT_EQ(mn.subs.size(), 1u);
  struct Case {
    const char* what;
    ByteRange range;
    BRLock::BRLockMode mode;
    size_t fetches;
  };
  const Case cases[] = {
      {"xw again", r, BRLock::xw, 1},
      {"ro within the xw range", r, BRLock::ro, 1},
      {"a block beside it", ByteRange{2 * bpb, 3 * bpb - 1}, BRLock::ro, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVLAcquireBRT(of, c.range, c.range, c.mode), E_OK) << c.what;
    EXPECT_EQ(mn.subs.size(), c.fetches) << c.what;
    of->mutex.acquire();
    EXPECT_EQ(of->brLk.crtTestRange(of, r, BRLock::xw), E_OK) << c.what;
    of->mutex.release();
  }
}

// A non-metanode's inode under a new inode-token mode: a mode whose rf, wf
// and rs rights the cached state covers needs no message; any other takes
// the metanode's inode in, where it is bigger or later, and its versions.
TEST_F(FileBlocks, ANewInodeModeFetchesTheInodeOnlyWhenTheCachedStateFallsShort)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  of->ReleaseFlushFlag(0);
  const uint8_t savedMode = of->inodeLk.eff_token_mode;
  const int64_t bpb = md().dataBytesPerFileBlock;
  struct Case {
    const char* what;
    int held, mode;
    size_t messages;
  };
  const Case cases[] = {
      {"ro again", LkObj::ro, LkObj::ro, 0},
      {"ww over rf", LkObj::rf, LkObj::ww, 0},
      {"rs over ro", LkObj::ro, LkObj::rs, 1},
      {"wf over ro", LkObj::ro, LkObj::wf, 1},
  };
  for (const Case& c : cases) {
    ScriptedMetanode mn;
    mn.synchedSize = bpb;
    mn.inode = md().inode.h;
    mn.inode.fileSize = md().inode.h.fileSize + 3 * bpb;
    mn.inode.mtime.sec = md().inode.h.mtime.sec + 50;
    InodeHeader before = md().inode.h;
    of->inodeLk.eff_token_mode = (uint8_t)c.held;
    of->mutex.acquire();
    EXPECT_EQ(inodeForMode(of, &of->inodeLk, c.mode, nullptr), E_OK) << c.what;
    of->mutex.release();
    EXPECT_EQ(of->inodeLk.eff_token_mode, c.mode) << c.what;
    ASSERT_EQ(mn.types.size(), c.messages) << c.what;
    if (c.messages == 0) {
      EXPECT_EQ(md().inode.h.fileSize, before.fileSize) << c.what;
      continue;
    }
    EXPECT_EQ(mn.types[0], mnMsgGetInode) << c.what;
    EXPECT_EQ(md().inode.h.fileSize, mn.inode.fileSize) << c.what;
    EXPECT_EQ(md().inode.h.mtime.sec, mn.inode.mtime.sec) << c.what;
    EXPECT_EQ(md().synchedFileSize, bpb) << c.what;
    EXPECT_EQ(md().flushVersion, mn.flushVersion) << c.what;
  }

  // An older view of the metanode changes nothing here; its error is the
  // change's, which then leaves the mode as it was.
  ScriptedMetanode mn;
  mn.inode = md().inode.h;
  mn.inode.fileSize = bpb;
  mn.inode.mtime.sec = md().inode.h.mtime.sec - 10;
  InodeHeader before = md().inode.h;
  of->inodeLk.eff_token_mode = LkObj::ro;
  of->mutex.acquire();
  EXPECT_EQ(inodeForMode(of, &of->inodeLk, LkObj::wf, nullptr), E_OK);
  of->mutex.release();
  EXPECT_EQ(md().inode.h.fileSize, before.fileSize) << "a smaller size is not taken";
  EXPECT_EQ(md().inode.h.mtime.sec, before.mtime.sec) << "an earlier time is not taken";
  mnSend = [](int32_t, int, const ByteWriter&, VrcReply*) { return Errno(E_NOSYS); };
  of->inodeLk.eff_token_mode = LkObj::ro;
  of->mutex.acquire();
  EXPECT_EQ(inodeForMode(of, &of->inodeLk, LkObj::wf, nullptr), E_NOSYS);
  of->mutex.release();
  EXPECT_EQ(of->inodeLk.eff_token_mode, LkObj::ro);
  of->inodeLk.eff_token_mode = savedMode;
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// A sender holds the chain's mutex across its message to the metanode and
// looks at the file's buffers under it (the file's mutex).  An inode
// refreshed from the metanode meanwhile waits for the chain's mutex with
// the file's mutex free: holding it there, each would wait for the other.
TEST_F(FileBlocks, AnInodeRefreshWaitsForTheChainWithTheFilesMutexFree)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  of->ReleaseFlushFlag(0);
  const uint8_t savedMode = of->inodeLk.eff_token_mode;
  ScriptedMetanode mn;
  mn.inode = md().inode.h;
  mn.inode.fileSize = md().inode.h.fileSize + 2 * md().dataBytesPerFileBlock;
  mn.synchedSize = md().dataBytesPerFileBlock;
  mn.flushVersion = 11;
  of->inodeLk.eff_token_mode = LkObj::ro;
  struct Run {
    OpenFile* of;
    Errno refreshed = E_NOSYS;
    std::atomic<bool> chainHeld{false}, done{false};
    bool fileMutexFree = false;
  } run{of};
  runOnThreads(
      2,
      [](int i, void* arg) {
        Run* r = (Run*)arg;
        FileMetadata& m = r->of->metadata;
        if (i == 0) {
          while (!r->chainHeld)
            sched_yield();
          r->of->mutex.acquire();
          r->refreshed = inodeForMode(r->of, &r->of->inodeLk, LkObj::wf, nullptr);
          r->of->mutex.release();
          r->done = true;
          return;
        }
        m.chainMutex.acquire();   // the sender, its message out
        r->chainHeld = true;
        while (!r->done && !(lockWordRead(&m.chainMutex.lockWord) & LW_WAITERS))
          sched_yield();
        if (r->of->mutex.tryAcquire()) {   // what the sender takes next
          r->fileMutexFree = true;
          r->of->mutex.release();
        }
        m.chainMutex.release();
      },
      &run);
  EXPECT_TRUE(run.fileMutexFree) << "the file's mutex held while waiting for the chain's";
  EXPECT_EQ(run.refreshed, E_OK);
  EXPECT_EQ(of->inodeLk.eff_token_mode, LkObj::wf);
  EXPECT_EQ(md().inode.h.fileSize, mn.inode.fileSize);
  EXPECT_EQ(md().synchedFileSize, mn.synchedSize);
  EXPECT_EQ(md().flushVersion, mn.flushVersion);
  of->inodeLk.eff_token_mode = savedMode;
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// Preallocation on a file system with phantom blocks: the blocks without
// an address get a full block marked phantom in every replica, a block
// that had one keeps it, and the size reaches the end of the range.
TEST_F(FileBlocks, PreallocatedBlocksArePhantomAndTheSizeReachesTheEndOfTheRange)
{
  fsDiskAddr kept = writeBlock(0);   // the flush flag held, as the preallocation's caller holds it
  sg()->sgDesc.curFmtVersion = 7;
  OpenInstance* oi = nullptr;
  ASSERT_EQ(OpenInstance::attachInstance(of, &oi), E_OK);
  int64_t B = md().dataBytesPerFileBlock;
  {
    FSOperation op;
    ASSERT_EQ(op.preAllocFile(oi, 0, 0, 3 * B - 10), E_OK);
  }
  EXPECT_TRUE(sameAddr(addrOf(0), kept));
  for (int64_t b : {1, 2}) {
    fsDiskAddr a = addrOf(b);
    ASSERT_TRUE(a.isALLOC()) << b;
    EXPECT_EQ(a.getNSubblocks(), md().subblocksPerFileBlock) << b;
    for (int r = 0; r < a.nValidDiskAddrs; r++)
      EXPECT_NE(a.diskAddr[r].bytes[0] & PHANTOM_FLAG, 0) << b << " replica " << r;
  }
  EXPECT_EQ(md().inode.h.fileSize, 3 * B - 10);
  EXPECT_EQ(md().lastDataBlock, 2);
  oi->detachInstance(of);
}

// Clearing a whole block gives its space up (the block map holds no
// address, so the range reads as zeros) and leaves its neighbours and the
// size alone; a clear that starts past the end grows the file to its end.
TEST_F(FileBlocks, ClearingAWholeBlockFreesItsSpaceAndAClearPastTheEndGrowsTheFile)
{
  fsDiskAddr first = writeBlock(0);
  writeBlock(1);
  fsDiskAddr third = writeBlock(2);
  of->ReleaseFlushFlag(0);
  int64_t B = md().dataBytesPerFileBlock;
  {
    FSOperation op;
    ASSERT_EQ(op.clearFile(of, 2, B, B, 1, 1, 0), E_OK);
  }
  EXPECT_TRUE(addrOf(1).isNULL());
  EXPECT_TRUE(sameAddr(addrOf(0), first));
  EXPECT_TRUE(sameAddr(addrOf(2), third));
  EXPECT_EQ(md().inode.h.fileSize, 3 * B);
  EXPECT_EQ(md().inode.h.nFullBlocks, 2);
  {
    FSOperation op;
    ASSERT_EQ(op.clearFile(of, 2, 5 * B, B / 2, 1, 1, 0), E_OK);
  }
  EXPECT_EQ(md().inode.h.fileSize, 5 * B + B / 2);
  for (int64_t b : {3, 4, 5})
    EXPECT_TRUE(addrOf(b).isNULL()) << b;
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}

// The close of a written instance (or one the caller treats as written) on
// the metanode: a last block in use into its last subblock is not shrunk
// (here every block is one subblock), the surplus goes back, and the file
// is left unlocked.
TEST_F(FileBlocks, AWrittenCloseKeepsALastBlockInUseIntoItsLastSubblock)
{
  writeBlock(0);
  writeBlock(1);
  of->ReleaseFlushFlag(0);
  ASSERT_EQ(md().subblocksPerFileBlock, 1);
  int64_t B = md().dataBytesPerFileBlock;
  struct Case {
    const char* what;
    int64_t size;
    uint8_t instFlags;
    int closeFlags;
  } cases[] = {
      {"written, the last block full", 2 * B, OIF_HAS_WRITTEN, 0},
      {"written, the last block half used", B + B / 2, OIF_HAS_WRITTEN, 0},
      {"read, closed as written", B + 1, 0, CLOSE_AS_WRITTEN},
  };
  for (const Case& c : cases) {
    {
      AVLock av;
      md().inode.h.fileSize = c.size;
    }
    OpenInstance* oi = nullptr;
    ASSERT_EQ(OpenInstance::attachInstance(of, &oi), E_OK);
    oi->flags |= c.instFlags;
    md().dataAllocP = nullptr;   // the environment's map, which the close must not free
    shrinks = 0;
    EXPECT_EQ(oi->closeInst(c.closeFlags), E_OK) << c.what;
    EXPECT_EQ(shrinks, 0) << c.what;
    EXPECT_EQ(of->inodeLk.lock_state, 0u) << c.what;
    EXPECT_EQ(md().inode.h.fileSize, c.size) << c.what;
    oi->detachInstance(of);
  }
  ASSERT_EQ(of->AcquireFlushFlag(0, 0), E_OK);
}


// The metanode token's revoke: a live metanode keeps the role against a
// ww request, an xw request always ends it with the requester recorded,
// a non-metanode never keeps more than ro, and a file being destroyed
// that is not open here goes to nl, with no mark of its own left to
// destroy it again here.
TEST_F(FileBlocks, ALiveMetanodeKeepsItsRoleAgainstWwAndGivesItUpToXw)
{
  MetanodeRoles roles(of);
  struct Case {
    const char* what;
    bool metanode;
    int reqMode, reqFlags, proposed, newMode;
    int32_t addrAfter;
    int surrenders;
    bool kernelRef = false;
    int openCount = 0;
    bool destroyOnClose = false;
    bool markedBefore = false;
  };
  const Case cases[] = {
      {"ww to the metanode", true, LkObj::ww, 0, LkObj::ro, LkObj::ww, 1, 0},
      {"ww to a non-metanode", false, LkObj::ww, 0, LkObj::ww, LkObj::ro, 2, 0},
      {"xw to the metanode", true, LkObj::xw, 0, LkObj::nl, LkObj::ro, 3, 1},
      {"xw for a file being destroyed", true, LkObj::xw, 0x200000, LkObj::nl, LkObj::nl, 3, 1},
      {"destroyed, the kernel's reference let go", true, LkObj::xw, 0x200000, LkObj::nl,
       LkObj::nl, 3, 1, true},
      {"destroyed while open here", true, LkObj::xw, 0x200000, LkObj::nl, LkObj::ro, 3, 1, true,
       1, true},
      {"destroyed elsewhere after a close here could not", false, LkObj::xw, 0x200000,
       LkObj::nl, LkObj::nl, 3, 0, true, 0, false, true},
  };
  const int savedOpens = of->openInstCount;
  for (const Case& c : cases) {
    if (c.metanode)
      roles.set(LkObj::ww, myNodeAddr);
    else
      roles.nonMetanode();
    if (c.kernelRef)
      of->cacheObjFlags |= cofVfsReference;
    of->openInstCount = c.openCount;
    of->destroyOnLastClose = c.markedBefore ? 1 : 0;
    int before = of->mnodeLk.mnodeCounters[1];
    int nm = c.proposed;
    of->mutex.acquire();
    EXPECT_EQ(mnodeTokenRevoke(of, &of->mnodeLk, c.reqMode, 3, c.reqFlags, nullptr, 0, &nm,
                               nullptr),
              E_OK)
        << c.what;
    of->mutex.release();
    EXPECT_EQ(nm, c.newMode) << c.what;
    EXPECT_EQ(of->mnodeLk.mnode_addr, c.addrAfter) << c.what;
    EXPECT_EQ(of->mnodeLk.mnodeCounters[1] - before, c.surrenders) << c.what;
    EXPECT_EQ(of->cacheObjFlags & cofVfsReference, 0) << c.what;
    EXPECT_EQ(of->destroyOnLastClose != 0, c.destroyOnClose) << c.what;
  }
  of->openInstCount = savedOpens;
  of->destroyOnLastClose = 0;
}

// Every namespace operation sets a link count through one record: the
// count, the change time and the change counter reach the inode by replay.
TEST_F(FileBlocks, ALinkCountChangeIsLoggedWithItsChangeCounterAndReplaysIntoTheInode)
{
  InitDir();
  int64_t version = md().inode.h.objectVersion;
  ASSERT_EQ(lf->reserve(lrtSnapFileNlinkChange, -1, 2), E_OK);
  DirUpdateDesc dud;
  ASSERT_EQ(dud.beginInodeUpdate(of), E_OK);
  long long first = 0, lsn = 0;
  ASSERT_EQ(ChangeNlink(of, 7, BeginCompoundRec, &first), E_OK);
  EXPECT_EQ(md().inode.h.nlink, 7);
  ASSERT_EQ(ChangeNlink(of, 8, EndCompoundRec, &lsn), E_OK);
  md().inodeLogger.endUpdate(first, lsn, 1);
  EXPECT_GT(lsn, first);
  EXPECT_EQ(md().inode.h.objectVersion, version + 2);
  InodeTime ctime = md().inode.h.ctime;
  EXPECT_NE(ctime.sec, 0u);

  dropUnwritten();
  ASSERT_EQ(replay(), E_OK);
  EXPECT_EQ(count(replayed, lrtSnapFileNlinkChange), 2);
  recache();
  EXPECT_EQ(md().inode.h.nlink, 8);
  EXPECT_EQ(md().inode.h.objectVersion, version + 2);
  EXPECT_EQ(md().inode.h.ctime.sec, ctime.sec);
  EXPECT_EQ(md().inode.h.ctime.nsec, ctime.nsec);
}

}  // namespace

// The metanode serves a range of one block only: a peer's block numbers
// that reach outside the block, or past any file, are refused before any
// block is read; the inode's own block cuts the range to its addresses.
TEST_F(FileBlocks, TheMetanodeRefusesARangeOutsideOneIndirectBlock)
{
  for (int b = 0; b < 3; b++)
    writeBlock(b);
  const int n = md().dataBlocksPerIndirectBlock;
  struct Case {
    const char* what;
    SubIndirectBlock sub;
    Errno err;
    int cutTo;   // the range's end after the call, when served
  };
  const Case cases[] = {
      {"first after last", {0, 2, 1}, E_INVAL, 0},
      {"a negative first", {0, -1, 1}, E_INVAL, 0},
      {"a last past the block", {0, 0, n}, E_INVAL, 0},
      {"an index no file reaches", {UINT64_MAX / 2, 0, 1}, E_INVAL, 0},
      {"past the file's last block", {0, 3, 5}, E_RANGE, 0},
      {"the next block, past the file", {1, 0, 1}, E_RANGE, 0},
      {"a range of the inode's own block", {0, 1, 2}, E_OK, 2},
      {"the whole block, cut to the inode's addresses", {0, 0, n - 1}, E_OK,
       md().dataPtrsPerInode - 1},
  };
  for (const Case& c : cases) {
    SubIndirectBlock sub = c.sub;
    indBlockDesc* d = nullptr;
    long long size = -1;
    int subblocks = -1;
    EXPECT_EQ(mhGetSubIndirectBlock(&md(), sub, &d, &size, &subblocks), c.err) << c.what;
    EXPECT_EQ(size, md().inode.h.fileSize) << c.what;
    if (c.err != E_OK) {
      EXPECT_EQ(d, nullptr) << c.what;
      continue;
    }
    ASSERT_EQ(d, md().ind.pseudoIbdP) << c.what;
    EXPECT_EQ(sub.lastDataBlock, c.cutTo) << c.what;
    md().releaseIndirectBlock(d);
  }
}

// A writer that is not the metanode fetches a part of a block: the
// metanode's addresses fill the range, its own unsent addresses go over
// them and those it sent are not put back; a range past the file gives an
// empty block with the unsent ones applied.
TEST_F(FileBlocks, AFetchedRangeTakesTheMetanodesAddressesAndThisNodesUnsentOnes)
{
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  const int64_t bpb = md().dataBytesPerFileBlock;
  std::vector<fsDiskAddr> mine(3);
  for (int b = 0; b < 3; b++)
    ASSERT_EQ(md().allocDataBlock(b, md().subblocksPerFileBlock, &mine[b]), E_OK);
  fsDiskAddr theirs;
  ASSERT_EQ(md().allocDataBlock(0, md().subblocksPerFileBlock, &theirs), E_OK);
  {
    AVLock av;
    md().inode.h.fileSize = 3 * bpb;
    md().lastDataBlock = 2;
  }
  ASSERT_EQ(pushIndirectUpdate(&md(), 0, mine[0], 0), E_OK);
  ASSERT_EQ(pushIndirectUpdate(&md(), 1, mine[1], 0), E_OK);
  ASSERT_EQ(mnUpdateSomeDataBlockDiskAddrs(&md()), E_OK);   // 0 and 1 sent
  ASSERT_EQ(pushIndirectUpdate(&md(), 2, mine[2], 0), E_OK);   // 2 not yet

  // The metanode's range 0-2: its own address of block 0, nothing else.
  const int R = md().inode.h.maxDataReplicas();
  GetDBDA g;
  g.fileSize = 3 * bpb;
  g.daSize = DISKADDR48_SIZE;
  g.nDiskAddrs = uint32_t(3 * R);
  ByteWriter w(mnBigEndian());
  mnPut(w, g);
  std::vector<char> hdr(INDBLOCK_HEADER_SIZE);
  buildIndBlockHeader(hdr.data(), md().inode.h.generation, 0, FILE_INODE, 1);
  w.bytes(hdr.data(), hdr.size());
  std::vector<DiskAddr48> slots(size_t(3 * R));
  (void)theirs.putIntoArray(slots.data(), 0, R, DISKADDR48_SIZE);
  w.bytes(slots.data(), slots.size() * DISKADDR48_SIZE);
  mn.indReply.assign(w.data(), w.data() + w.len());

  SubIndirectBlock sub{0, 0, 2};
  ASSERT_EQ(mnGetSubIndirectBlock(&md(), sub), E_OK);
  EXPECT_EQ(mn.lastSub.firstDataBlock, 0);
  EXPECT_EQ(mn.lastSub.lastDataBlock, 2);
  EXPECT_TRUE(addrOf(0) == theirs) << "the metanode's address";
  EXPECT_TRUE(addrOf(1).isNULL()) << "a sent address is not put back";
  EXPECT_TRUE(addrOf(2) == mine[2]) << "an unsent address goes over the metanode's";

  // Past the file: an empty block with the unsent address applied.
  mn.indErr = E_RANGE;
  SubIndirectBlock beyond{0, 1, 2};
  ASSERT_EQ(mnGetSubIndirectBlock(&md(), beyond), E_OK);
  EXPECT_TRUE(addrOf(2) == mine[2]);

  // A whole block is not fetched: it is invalidated.
  size_t asked = mn.types.size();
  SubIndirectBlock whole{0, 0, md().dataBlocksPerIndirectBlock - 1};
  ASSERT_EQ(mnGetSubIndirectBlock(&md(), whole), E_OK);
  EXPECT_EQ(mn.types.size(), asked);
  EXPECT_FALSE(md().ind.pseudoIbdP->isValid());
  md().ind.pseudoIbdP->setValid(true);
  dropQueuedAsSynced(md());
}

// A writer that is not the metanode enters an address in a level-1 block
// that the metanode does not have yet (a null entry above it, 238, or its
// tree not reaching so far, 34): the writer starts from a block of null
// slots and queues the address, where a reader only sees a hole.
TEST_F(FileBlocks, AWriteInABlockTheMetanodeLacksStartsFromNullSlotsAndIsQueued)
{
  for (int64_t b = 0; b < INODE_SLOTS + 2; b++)
    writeBlock(b);
  ASSERT_EQ(md().inode.h.indirectionLevel(), 2);
  ASSERT_EQ(md().dataBlocksPerIndirectBlock, IND_SLOTS);
  MetanodeRoles roles(of);
  roles.nonMetanode();
  const struct {
    Errno answer;
    int64_t block;
  } cases[] = {{E_HOLE, IND_SLOTS + 3}, {E_RANGE, 2 * IND_SLOTS + 5}};
  for (const auto& c : cases) {
    ScriptedMetanode mn;
    mn.indErr = c.answer;
    EXPECT_TRUE(addrOf(c.block).isNULL()) << c.answer << ": a reader sees a hole";
    fsDiskAddr da;
    ASSERT_EQ(md().allocDataBlock(c.block, md().subblocksPerFileBlock, &da), E_OK);
    {
      AVLock av;
      md().inode.h.fileSize = (c.block + 1) * md().dataBytesPerFileBlock;
      md().lastDataBlock = c.block;
    }
    ASSERT_EQ(md().updateDataBlockDiskAddr(c.block, nullptr, da, 0, nullptr), E_OK) << c.answer;
    ASSERT_FALSE(mn.subs.empty());
    EXPECT_EQ(mn.subs.back().indBlockIndex, uint64_t(c.block / IND_SLOTS)) << c.answer;
    EXPECT_TRUE(addrOf(c.block) == da) << c.answer;
    EXPECT_TRUE(addrOf(c.block - 1).isNULL()) << c.answer;
    ASSERT_NE(md().indirectUpdateChainP, nullptr);
    const IndUpdateRecord* r = md().indirectUpdateChainP;
    while (r->nextP != nullptr)
      r = r->nextP;
    EXPECT_EQ(r->entries[r->count - 1].dataBlockNum, c.block) << c.answer;
    EXPECT_EQ(r->entries[r->count - 1].status, IU_PENDING) << c.answer;
  }
  EXPECT_EQ(chainEntries(md(), IU_PENDING), 2);
  dropQueuedAsSynced(md());
}

// A writer that is not the metanode keeps the level the file had when it
// took the inode, while the metanode raises the tree as the writer's
// addresses reach it: a block past the inode's addresses still goes to
// the leaf block of its index, fetched from the metanode.
TEST_F(FileBlocks, AWriterBehindTheMetanodesLevelEntersEachBlockInItsOwnLeaf)
{
  writeBlock(0);
  ASSERT_EQ(md().inode.h.indirectionLevel(), 1);
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  mn.indErr = E_RANGE;   // the metanode's file ends before these blocks
  for (int64_t b : {int64_t(IND_SLOTS + 3), int64_t(2 * IND_SLOTS)}) {
    fsDiskAddr da;
    ASSERT_EQ(md().allocDataBlock(b, md().subblocksPerFileBlock, &da), E_OK);
    {
      AVLock av;
      md().inode.h.fileSize = (b + 1) * md().dataBytesPerFileBlock;
      md().lastDataBlock = b;
    }
    ASSERT_EQ(md().updateDataBlockDiskAddr(b, nullptr, da, 0, nullptr), E_OK) << b;
    ASSERT_FALSE(mn.subs.empty()) << b;
    EXPECT_EQ(mn.subs.back().indBlockIndex, uint64_t(b / IND_SLOTS)) << b;
    EXPECT_TRUE(addrOf(b) == da) << b;
    EXPECT_TRUE(addrOf(b + 1).isNULL()) << b;
  }
  EXPECT_EQ(md().inode.h.indirectionLevel(), 1) << "only the metanode raises the level";
  EXPECT_EQ(chainEntries(md(), IU_PENDING), 2);
  dropQueuedAsSynced(md());
}

// A byte range's refresh on a node that is not the metanode: the blocks
// it covers whole are invalidated, only the parts at its two ends are
// fetched, and a node that becomes the metanode part-way stops fetching.
TEST_F(FileBlocks, ARangeRefreshFetchesItsEndsAndInvalidatesTheBlocksItCoversWhole)
{
  for (int64_t b = 0; b < 100; b++)
    writeBlock(b);
  ASSERT_EQ(md().flushFile(FLUSH_WRITE_INDIRECTS | FLUSH_HOLDS_FLAG, 0, FLUSH_TO_END), E_OK);
  const int64_t n = md().dataBlocksPerIndirectBlock, B = md().dataBytesPerFileBlock;
  ASSERT_EQ(n, IND_SLOTS);
  auto cachedValid = [&](uint64_t index) {
    indBlockDesc* d = nullptr;
    if (md().getIndirectDescriptor(1, index, 0, &d, nullptr) != E_OK)
      return false;
    bool v = d->isValid();
    md().releaseIndirectBlock(d);
    return v;
  };
  auto blocks = [&](int64_t first, int64_t last) {
    return ByteRange{uint64_t(first * B), uint64_t((last + 1) * B - 1)};
  };
  ASSERT_TRUE(cachedValid(0) && cachedValid(1));
  MetanodeRoles roles(of);
  roles.nonMetanode();
  ScriptedMetanode mn;
  mn.indServe = true;

  ASSERT_EQ(GetSomeDataBlockDiskAddrs(&md(), blocks(n, 2 * n - 1)), E_OK);
  EXPECT_TRUE(mn.subs.empty()) << "a block covered whole is not fetched";
  EXPECT_FALSE(cachedValid(1)) << "it is invalidated";
  EXPECT_TRUE(cachedValid(0));

  ASSERT_EQ(GetSomeDataBlockDiskAddrs(&md(), blocks(10, n + 14)), E_OK);
  ASSERT_EQ(mn.subs.size(), 1u) << "the second end's block is not valid here: nothing to fetch";
  EXPECT_EQ(mn.subs[0].indBlockIndex, 0u);
  EXPECT_EQ(mn.subs[0].firstDataBlock, 10);
  EXPECT_EQ(mn.subs[0].lastDataBlock, n - 1);
  EXPECT_TRUE(cachedValid(0));
  EXPECT_TRUE(addrOf(10).isNULL()) << "the metanode's answer stands";
  EXPECT_FALSE(addrOf(9).isNULL()) << "outside the range nothing changes";

  // Reading an address of the invalid block fetches it whole.
  mn.subs.clear();
  EXPECT_TRUE(addrOf(n + 1).isNULL());
  ASSERT_EQ(mn.subs.size(), 1u);
  EXPECT_EQ(mn.subs[0].indBlockIndex, 1u);
  EXPECT_EQ(mn.subs[0].firstDataBlock, 0);
  EXPECT_EQ(mn.subs[0].lastDataBlock, n - 1);
  EXPECT_TRUE(cachedValid(1));

  // The node becomes the metanode at its first fetch: the range's second
  // end is left alone.
  mn.subs.clear();
  mn.afterInd = [&] { roles.set(LkObj::xw, myNodeAddr); };
  ASSERT_EQ(GetSomeDataBlockDiskAddrs(&md(), blocks(20, n + 5)), E_OK);
  EXPECT_EQ(mn.subs.size(), 1u);
}
