// Truncating opens on a one-node file system with its log and inode map:
// a file with blocks written through the block cache loses them at an
// open with truncation, and what is on disk after the file system is
// closed and opened again is the empty file.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/Create.h"
#include "fs/names/FSOperation.h"
#include "fs/meta/FileLifeTestEnv.h"
#include "fs/cache/FileOpenClose.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"

// These files have no snapshot to copy into: a copy asked for fails, and
// the truncation that asked must stop without holding anything.
Errno KVLCopyDataOnWrite(OpenFile*, int, int64_t, int64_t) { return E_NOSPC; }

namespace {

constexpr int writeFlags = FSOP_VIA_OPENFILE | FSOP_ALLOC_OK;
constexpr int openRW = KO_READ | KO_WRITE;
constexpr int nBlocks = 3;

// Another thread holding a block's buffer (mode xw) from start() until
// end().
struct BlockHolder {
  std::promise<void> done;
  std::thread thread;
  void start(OpenFile* ofP, int64_t block)
  {
    std::promise<void> held;
    thread = std::thread([this, ofP, block, &held] {
      FSOperation op;
      EXPECT_EQ(op.acquireBuffer(block, LkObj::xw, ofP, FSOP_VIA_OPENFILE), E_OK);
      held.set_value();
      done.get_future().wait();
      op.relAllLocks();
    });
    held.get_future().wait();
  }
  void end()
  {
    done.set_value();
    thread.join();
  }
};

class FileTruncDisk : public FileLifeTestEnv {
 protected:
  void SetUp() override { setUpLife(); }
  void TearDown() override { tearDownLife(); }

  ext_cred_t root{};

  OpenInstance* createOpen(const char* name, FileUID* fidP)
  {
    OpenInstance* oi = nullptr;
    unsigned existed = 0;
    EXPECT_EQ(KVLCreate(sg(), rootUID(), name, openRW, &root, CREATE_USERFILE, 0100644, 022, 0,
                        fidP, nullptr, &oi, 0, 0, &existed),
              E_OK);
    return oi;
  }
  Errno open(FileUID fid, int flags, OpenInstance** oiPP)
  {
    return KVLOpen(sg(), &fid, flags, OpenOrdinary, &root, nullptr, oiPP, 0, 0, 0);
  }
  // Blocks 0 .. n-1 of the open file written whole in the block cache, as
  // a writer fills them: each gets its space on the way.
  void writeBlocks(OpenInstance* oi, int n)
  {
    OpenFile* ofP = oi->ofP;
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(sg()), E_OK);
    ASSERT_EQ(op.getFileLock(ofP, LkObj::xw, olmNone, 0), E_OK);
    int B = ofP->metadata.dataBytesPerFileBlock;
    std::vector<char> data((size_t)B, 'x');
    ASSERT_EQ(ofP->AcquireFlushFlag(0, 0), E_OK);
    for (int b = 0; b < n; b++) {
      ASSERT_EQ(op.acquireBuffer(b, LkObj::lx, ofP, writeFlags), E_OK);
      FilePosition pos{(int64_t)b * B, b, 0};
      EXPECT_EQ(op.bgP->modifyBuffer(&op, data.data(), B, &pos, MB_FULL_BUFFER), E_OK);
      ofP->metadata.setInodeDirtyAndVerify(1);
      op.releaseBuffer(1, LkObj::nl);
    }
    ofP->ReleaseFlushFlag(0);
    op.relAllLocks();
    oi->flags |= OIF_HAS_WRITTEN;
  }
  // The addresses of the file's blocks 0 .. n-1 as its block map gives them.
  std::vector<fsDiskAddr> blockAddrs(FileUID fid, int n)
  {
    std::vector<fsDiskAddr> out((size_t)n);
    OpenInstance* oi = nullptr;
    EXPECT_EQ(open(fid, KO_READ, &oi), E_OK);
    if (oi == nullptr)
      return out;
    FileMetadata& m = oi->ofP->metadata;
    for (int b = 0; b < n; b++)
      EXPECT_EQ(m.retrieveDataBlockDiskAddr(b, nullptr, &out[(size_t)b], nullptr), E_OK) << b;
    EXPECT_EQ(KVLClose(oi, 0), E_OK);
    return out;
  }
  bool wasFreed(const fsDiskAddr& a) const
  {
    return std::any_of(blockFrees.freed.begin(), blockFrees.freed.end(),
                       [&](const fsDiskAddr& f) { return sameAddr(f, a); });
  }
  InodeHeader stored(int ino)
  {
    InodeHeader h{};
    std::vector<uint8_t> rec = inodeRecord(ino);
    if (!rec.empty())
      importInodeHeader(rec.data(), &h);
    return h;
  }
  int freeInodes()
  {
    int n = -1;
    EXPECT_EQ(imP->getTotalNumberOfFreeInodes(&n), E_OK);
    return n;
  }
  // The bytes of a block's first replica as the disks hold them.
  std::vector<unsigned char> onDisk(const fsDiskAddr& a, int bytes)
  {
    std::vector<unsigned char> out;
    const DiskAddr48& d = a.diskAddr[0];
    for (int s = 0; s < bytes / logtest::S; s++) {
      auto it = logtest::fsP->sectors.find({d.getDiskNum(), d.getSector() + (uint32_t)s});
      logtest::Sector none(logtest::S, 0);
      const logtest::Sector& sec = it == logtest::fsP->sectors.end() ? none : it->second;
      out.insert(out.end(), sec.begin(), sec.end());
    }
    return out;
  }
  void remount()
  {
    unmount();
    mount();
  }
  // After a remount: the file is there, empty, and names no block.
  void expectEmptyOnDisk(FileUID fid)
  {
    remount();
    InodeHeader h = stored(fid.inodeNum);
    EXPECT_EQ(h.status(), USERFILE);
    EXPECT_EQ(h.fileSize, 0);
    EXPECT_EQ(h.nFullBlocks, 0);
    EXPECT_EQ(h.lastBlockSubblocks, 0);
    for (const fsDiskAddr& a : blockAddrs(fid, nBlocks))
      EXPECT_TRUE(a.isNULL());
  }
  // A file of nBlocks whole blocks, written and on disk; their addresses.
  std::vector<fsDiskAddr> writtenFile(const char* name, FileUID* fidP)
  {
    OpenInstance* w = createOpen(name, fidP);
    if (w == nullptr)
      return {};
    writeBlocks(w, nBlocks);
    EXPECT_EQ(KVLClose(w, 0), E_OK);
    remount();
    EXPECT_EQ(stored(fidP->inodeNum).fileSize,
              (int64_t)nBlocks * sg()->sgDesc.subblocksPerFullBlock * sg()->sgDesc.subblockSize);
    std::vector<fsDiskAddr> addrs = blockAddrs(*fidP, nBlocks);
    for (const fsDiskAddr& a : addrs)
      EXPECT_TRUE(a.isALLOC());
    return addrs;
  }
};

// The open finds the file's inode lock cold (right after a mount) or warm
// (the file still cached from its writer): either way the blocks go back
// to the block map and the empty file is what the disks hold.
TEST_F(FileTruncDisk, ATruncatingOpenEmptiesAWrittenFileAndFreesItsBlocks)
{
  for (bool cold : {true, false}) {
    SCOPED_TRACE(cold ? "inode lock cold" : "file cached");
    FileUID fid{};
    std::vector<fsDiskAddr> addrs = writtenFile(cold ? "cold" : "warm", &fid);
    if (cold)
      remount();   // else cached, its inode valid, by the read of its addresses
    blockFrees.freed.clear();
    OpenInstance* t = nullptr;
    ASSERT_EQ(open(fid, openRW | KO_TRUNC, &t), E_OK);
    EXPECT_EQ(t->ofP->metadata.inode.h.fileSize, 0);
    EXPECT_EQ(t->ofP->metadata.lastDataBlock, -1);
    ASSERT_EQ(KVLClose(t, 0), E_OK);
    for (const fsDiskAddr& a : addrs)
      EXPECT_TRUE(wasFreed(a));
    EXPECT_EQ(blockFrees.freed.size(), addrs.size());
    expectEmptyOnDisk(fid);
  }
}

// Another instance keeps the file open across the truncation: it stays
// usable and closes as usual, and the file is empty for both.
TEST_F(FileTruncDisk, ATruncatingOpenOfAFileAnotherInstanceHoldsOpen)
{
  FileUID fid{};
  std::vector<fsDiskAddr> addrs = writtenFile("held", &fid);
  OpenInstance* reader = nullptr;
  ASSERT_EQ(open(fid, KO_READ, &reader), E_OK);
  blockFrees.freed.clear();
  OpenInstance* t = nullptr;
  ASSERT_EQ(open(fid, openRW | KO_TRUNC, &t), E_OK);
  ASSERT_EQ(t->ofP, reader->ofP);
  EXPECT_EQ(reader->ofP->metadata.inode.h.fileSize, 0);
  EXPECT_EQ(KVLClose(t, 0), E_OK);
  EXPECT_EQ(KVLClose(reader, 0), E_OK);
  for (const fsDiskAddr& a : addrs)
    EXPECT_TRUE(wasFreed(a));
  expectEmptyOnDisk(fid);
}

// An empty file truncated at open frees nothing and stays the same file.
TEST_F(FileTruncDisk, ATruncatingOpenOfAnEmptyFileChangesNothingOnDisk)
{
  FileUID fid{};
  OpenInstance* w = createOpen("empty", &fid);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(KVLClose(w, 0), E_OK);
  remount();
  const uint32_t gen = stored(fid.inodeNum).generation.raw;
  blockFrees.freed.clear();
  OpenInstance* t = nullptr;
  FileUID any{fid.inodeNum, GenNum(GenNum::any), 0};
  ASSERT_EQ(KVLOpen(sg(), &any, openRW | KO_TRUNC, OpenOrdinary, &root, nullptr, &t, 0, 0, 0),
            E_OK);
  EXPECT_EQ(any.gen.raw, gen);
  ASSERT_EQ(KVLClose(t, 0), E_OK);
  EXPECT_TRUE(blockFrees.freed.empty());
  expectEmptyOnDisk(fid);
  EXPECT_EQ(stored(fid.inodeNum).generation.raw, gen);
}

// A file whose data the newest snapshot does not have yet: the truncation
// gives up its locks for the copy, its byte-range lock among them, so a
// failed copy (the copy's answer here) leaves the file free to truncate.
TEST_F(FileTruncDisk, ATruncationThatStopsForTheSnapshotCopyHoldsNoRange)
{
  FileUID fid{};
  std::vector<fsDiskAddr> addrs = writtenFile("snap", &fid);
  OpenInstance* reader = nullptr;
  ASSERT_EQ(open(fid, KO_READ, &reader), E_OK);
  OpenFile* ofP = reader->ofP;
  ASSERT_EQ(ofP->metadata.inode.h.dataCopiedSnapId, 0u);
  sg()->sgDesc.maxSGSnapId = 1;
  blockFrees.freed.clear();
  OpenInstance* t = nullptr;
  EXPECT_NE(open(fid, openRW | KO_TRUNC, &t), E_OK);
  sg()->sgDesc.maxSGSnapId = 0;
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(ofP->brl.ll.heldListHeadPP[BRLock::xw], nullptr);
  EXPECT_EQ(ofP->metadata.inode.h.fileSize, (int64_t)nBlocks * ofP->metadata.dataBytesPerFileBlock);
  EXPECT_TRUE(blockFrees.freed.empty());
  ASSERT_EQ(open(fid, openRW | KO_TRUNC, &t), E_OK);
  ASSERT_EQ(KVLClose(t, 0), E_OK);
  ASSERT_EQ(KVLClose(reader, 0), E_OK);
  EXPECT_EQ(blockFrees.freed.size(), addrs.size());
  expectEmptyOnDisk(fid);
}

// Blocks written in the cache and not yet on disk, truncated at open: none
// of them reaches the disk, and the space they took goes back.
TEST_F(FileTruncDisk, ATruncatingOpenDropsBlocksStillDirtyInTheCache)
{
  FileUID fid{};
  OpenInstance* w = createOpen("dirty", &fid);
  ASSERT_NE(w, nullptr);
  writeBlocks(w, nBlocks);
  ASSERT_EQ(KVLClose(w, 0), E_OK);
  blockFrees.freed.clear();
  OpenInstance* t = nullptr;
  ASSERT_EQ(open(fid, openRW | KO_TRUNC, &t), E_OK);
  EXPECT_EQ(t->ofP->metadata.inode.h.fileSize, 0);
  EXPECT_EQ(t->ofP->metadata.dirtyDataBufs, 0u);
  ASSERT_EQ(KVLClose(t, 0), E_OK);
  EXPECT_EQ(blockFrees.freed.size(), (size_t)nBlocks);
  expectEmptyOnDisk(fid);
}

// A truncation upwards gives the file its new size and no blocks.
TEST_F(FileTruncDisk, ATruncationUpwardsGrowsTheFileWithoutBlocks)
{
  FileUID fid{};
  OpenInstance* w = createOpen("grown", &fid);
  ASSERT_NE(w, nullptr);
  OpenFile* ofP = w->ofP;
  const int64_t size = 5LL * ofP->metadata.dataBytesPerFileBlock + 7;
  {
    FSOperation op;
    ASSERT_EQ(op.getFileLock(ofP, LkObj::xw, olmNone, 0), E_OK);
    EXPECT_EQ(op.truncFile(ofP, KO_WRITE, size, 0, 1, 0), E_OK);
    op.relAllLocks();
  }
  EXPECT_EQ(ofP->metadata.inode.h.fileSize, size);
  ASSERT_EQ(KVLClose(w, 0), E_OK);
  remount();
  InodeHeader h = stored(fid.inodeNum);
  EXPECT_EQ(h.fileSize, size);
  EXPECT_EQ(h.nFullBlocks, 0);
  EXPECT_TRUE(blockFrees.freed.empty());
}

// A truncation inside a block leaves zeros on disk past the new end,
// whether the block was cached (dirty from its writer) or only on disk;
// else the old bytes come back when the file grows again.
TEST_F(FileTruncDisk, ATruncationInsideABlockLeavesZerosOnDiskPastTheNewEnd)
{
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "block cached" : "block only on disk");
    FileUID fid{};
    OpenInstance* t = nullptr;
    if (cached) {
      t = createOpen("cutCached", &fid);
      ASSERT_NE(t, nullptr);
      writeBlocks(t, nBlocks);
    } else {
      writtenFile("cutOnDisk", &fid);
      ASSERT_EQ(open(fid, openRW, &t), E_OK);
    }
    OpenFile* ofP = t->ofP;
    const int B = ofP->metadata.dataBytesPerFileBlock, cut = 100;
    {
      FSOperation op;
      ASSERT_EQ(op.getFileLock(ofP, LkObj::xw, olmNone, 0), E_OK);
      EXPECT_EQ(op.truncFile(ofP, KO_WRITE, B + cut, 0, 1, 0), E_OK);
      op.relAllLocks();
    }
    ASSERT_EQ(KVLClose(t, 0), E_OK);
    remount();
    EXPECT_EQ(stored(fid.inodeNum).fileSize, B + cut);
    std::vector<fsDiskAddr> addrs = blockAddrs(fid, 2);
    ASSERT_TRUE(addrs[1].isALLOC());
    std::vector<unsigned char> data = onDisk(addrs[1], B);
    EXPECT_EQ(std::count(data.begin(), data.begin() + cut, 'x'), cut);
    EXPECT_EQ(std::count(data.begin() + cut, data.end(), 0), B - cut);
  }
}

// A close gives back surplus space taking the blocks' locks without
// waiting: a block another thread holds keeps its surplus for a later
// flush, and the close succeeds (a truncation's own close answered 41).
TEST_F(FileTruncDisk, ACloseMeetingABusyBlockSucceeds)
{
  FileUID fid{};
  OpenInstance* w = createOpen("busy", &fid);
  ASSERT_NE(w, nullptr);
  writeBlocks(w, logtest::DIRECT + 1);   // past the inode's addresses
  OpenFile* ofP = w->ofP;
  ASSERT_GE(ofP->metadata.inode.h.indirectionLevel(), 1);
  BlockHolder holder;
  holder.start(ofP, 0);
  EXPECT_EQ(KVLClose(w, 0), E_OK);
  holder.end();
}

// Every address a close commits logs the file's size, so a close commits
// the blocks whose data waits for new space lowest first, and none above
// a block another thread holds: a failure after the log went out never
// leaves the size over blocks without an address.  With a last block to
// shrink (the file ends inside it) and without.
TEST_F(FileTruncDisk, ACloseCommitsNewBlocksLowestFirstAndNoneAboveABusyOne)
{
  for (bool shrink : {true, false}) {
    for (bool busy : {false, true}) {
      SCOPED_TRACE(std::string(shrink ? "last block shrunk" : "last block whole") +
                   (busy ? ", block 0 busy" : ""));
      FileUID fid{};
      OpenInstance* w = createOpen(busy ? "order.busy" : "order", &fid);
      ASSERT_NE(w, nullptr);
      writeBlocks(w, nBlocks);
      OpenFile* ofP = w->ofP;
      const int B = ofP->metadata.dataBytesPerFileBlock;
      const int lastLen = shrink ? 100 : B;
      FSOperation op;
      ASSERT_EQ(op.getFileLock(ofP, LkObj::xw, olmNone, 0), E_OK);
      if (shrink) {
        ASSERT_EQ(op.truncFile(ofP, KO_WRITE, (nBlocks - 1) * B + lastLen, 0, 1, 0), E_OK);
      }
      // Written again into new space, as a writer's blocks wait for
      // write-behind.
      std::vector<char> data((size_t)B, 'y');
      ASSERT_EQ(ofP->AcquireFlushFlag(0, 0), E_OK);
      for (int b = 0; b < nBlocks; b++) {
        ASSERT_EQ(op.acquireBuffer(b, LkObj::lx, ofP, writeFlags), E_OK);
        int len = b == nBlocks - 1 ? lastLen : B;
        FilePosition pos{(int64_t)b * B, b, 0};
        EXPECT_EQ(op.bgP->modifyBuffer(&op, data.data(), len, &pos, len == B ? MB_FULL_BUFFER : 0),
                  E_OK);
        EXPECT_EQ(op.bgP->getNewDataBlock(0), E_OK);
        op.releaseBuffer(1, LkObj::nl);
      }
      ofP->ReleaseFlushFlag(0);
      op.relAllLocks();
      BlockHolder holder;
      if (busy)
        holder.start(ofP, 0);
      EXPECT_EQ(KVLClose(w, 0), E_OK);
      for (auto* d = static_cast<BufferDesc*>(ofP->firstBufP); d != nullptr;
           d = d->nextBgOnOpenFileP)
        EXPECT_EQ(d->addrDirty != 0, busy) << "block " << d->bufferdataBlockNum;
      if (busy)
        holder.end();
    }
  }
}

// A descriptor read from disk or sent by its manager may carry default
// replica counts no inode can be read back with (0 above all, which would
// give the file no block tree): the create is refused and takes nothing.
TEST_F(FileTruncDisk, ACreateWithUnusableDefaultReplicaCountsIsRefused)
{
  StripeGroupDesc& d = sg()->sgDesc;
  struct Case {
    const char* what;
    int data, maxData, meta, maxMeta;
  } cases[] = {
      {"no data copies", 0, 0, 1, 1},
      {"no metadata copies", 1, 1, 0, 0},
      {"more copies than the maximum", 2, 1, 1, 1},
      {"a maximum beyond the address group", 1, MAX_DISKADDR_REPLICAS + 1, 1, 1},
  };
  const int free = freeInodes();
  for (const Case& c : cases) {
    d.defaultDataReplicas = c.data;
    d.defaultMaxDataReplicas = c.maxData;
    d.defaultMetadataReplicas = c.meta;
    d.defaultMaxMetadataReplicas = c.maxMeta;
    FileUID fid{};
    OpenInstance* oi = nullptr;
    unsigned existed = 0;
    EXPECT_EQ(KVLCreate(sg(), rootUID(), "f", openRW, &root, CREATE_USERFILE, 0100644, 022, 0,
                        &fid, nullptr, &oi, 0, 0, &existed),
              E_INVAL)
        << c.what;
    EXPECT_EQ(oi, nullptr) << c.what;
    EXPECT_EQ(freeInodes(), free) << c.what;
  }
  d.defaultDataReplicas = d.defaultMaxDataReplicas = 1;
  d.defaultMetadataReplicas = d.defaultMaxMetadataReplicas = 1;
  // No name was left behind: an exclusive create of it succeeds.
  FileUID fid{};
  OpenInstance* oi = nullptr;
  unsigned existed = 0;
  ASSERT_EQ(KVLCreate(sg(), rootUID(), "f", openRW | KO_EXCL, &root, CREATE_USERFILE, 0100644,
                      022, 0, &fid, nullptr, &oi, 0, 0, &existed),
            E_OK);
  EXPECT_EQ(freeInodes(), free - 1);
  EXPECT_EQ(KVLClose(oi, 0), E_OK);
}

}  // namespace
