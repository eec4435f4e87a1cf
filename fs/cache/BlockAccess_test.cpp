// A file's blocks as the daemon's operations reach them, on a file system
// of two "file" disks: the file's own block path (caching a block with its
// block-map address, or 2 without the create flag), the buffer table's
// look-up of a cached block, and direct I/O (alignment, holes, the partial
// count, replicated writes through the block's update logger).  The tests
// run as the daemon of a host of their own; the block map is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/cache/BufferFetch.h"
#include "fs/cache/ByteRangeTokens.h"
#include "fs/cache/BufferTestEnv.h"
#include "fs/names/DirOps.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenInstance.h"
#include "fs/names/FSOperation.h"
#include "fs/meta/FileMetadataCalls.h"
#include "lockmgr/LockState.h"

using namespace buftest;

namespace {

// The kernel's invalidations of a file's node, as the daemon asks for them.
struct Invalidation {
  long sg, ino, gen, snap, flags;
};
std::vector<Invalidation> invalidations;

}  // namespace

extern "C" int __wrap__Z18kxInvalidateOSNodelll(long sgP, long uidP, long flags)
{
  const FileUID* id = reinterpret_cast<const FileUID*>(uidP);
  invalidations.push_back({sgP, id->inodeNum, (long)id->gen.raw, id->snapId, flags});
  return 0;
}

namespace {

struct TestBlockMap {
  std::map<int64_t, fsDiskAddr> addrs;   // absent: a hole
  std::set<int64_t> ditto;               // entries resolved in a newer version
  int lookups = 0;
  int missedUpdates = 0;
  uint32_t nextSector = 4096;            // new space
  int pairCommits = 0;
};
TestBlockMap blockMap;

}  // namespace

Errno retrieveDataBlockDiskAddr(FileMetadata*, int64_t b, unsigned* dittoP, fsDiskAddr* daP)
{
  blockMap.lookups++;
  if (dittoP != nullptr)
    *dittoP = blockMap.ditto.count(b) != 0 && *dittoP == 1 ? 1 : 0;
  auto it = blockMap.addrs.find(b);
  *daP = it == blockMap.addrs.end() ? fsDiskAddr() : it->second;
  return E_OK;
}
Errno allocDataBlock(FileMetadata*, int64_t, int nSubblocks, fsDiskAddr* daP)
{
  *daP = twoCopies(blockMap.nextSector, nSubblocks);
  blockMap.nextSector += SUBBLOCKS;
  return E_OK;
}
Errno intendModifyIndirect(FileMetadata*, int64_t) { return E_OK; }
// The file flush's data step: these tests look at the blocks in the cache,
// so a flush leaves them there, dirty.
Errno flushAllBuffers(OpenFile*, int, int64_t, int64_t) { return E_OK; }
Errno deallocDiskAddr(FileMetadata*, const fsDiskAddr&, int64_t, int) { return E_OK; }
Errno updateDataBlockDiskAddr(FileMetadata*, int64_t b, const fsDiskAddr*, const fsDiskAddr& a, int)
{
  blockMap.addrs[b] = a;
  return E_OK;
}
// The metanode commits a split's two addresses as one change, here or on
// another node.
Errno doubleUpdateDiskAddr(OpenFile*, int64_t b1, const fsDiskAddr&, const fsDiskAddr& new1,
                           int64_t b2, const fsDiskAddr&, const fsDiskAddr& new2, int64_t*)
{
  blockMap.addrs[b1] = new1;
  blockMap.addrs[b2] = new2;
  blockMap.pairCommits++;
  return E_OK;
}
Errno mnSendDoubleUpdate(OpenFile*, int64_t, const fsDiskAddr&, const fsDiskAddr&, int64_t,
                         const fsDiskAddr&, const fsDiskAddr&)
{
  blockMap.pairCommits++;
  return E_OK;
}
Errno logMissingUpdate(FileMetadata*, int, int)
{
  blockMap.missedUpdates++;
  return E_OK;
}

namespace {

class BlockAccess : public testing::Test, public BufferTestEnv {
 protected:
  static void SetUpTestSuite()
  {
    setUpFS();
    // Mounted as the fetch's use of the stripe group asks (the per-mount
    // object stays for the program's life).
    ASSERT_NE(FileSystem::newFileSystem(sg), nullptr);
    sg->formatted = sg->isOpen = 1;
  }
  static void TearDownTestSuite() { tearDownFS(); }
  void SetUp() override
  {
    blockMap = TestBlockMap();
    setUpFile();
    // As a cached file of one node gets them (the environment's file is
    // not entered through the file cache).
    of->brl.granul = BLOCK;
    of->brl.multiNode = false;
  }
  void TearDown() override
  {
    for (auto& [d, lm] : locked)
      d->lk.unlock_pelor(d, lm);
    tearDownFile();
    if (bufAlloc != nullptr)
      shFree(bufAlloc, 0);
  }
  // Through the file's own path; the descriptor stays locked for the test.
  Errno acquire(int64_t b, int flags, BufferDesc** bdPP, int want = LkObj::lx)
  {
    int mode = want;
    Errno e = of->acquireBuffer(b, bdPP, &mode, flags);
    if (e == E_OK) {
      EXPECT_NE(mode, LkObj::nl);
      locked.push_back({*bdPP, mode});
      descs.push_back(*bdPP);
    } else {
      EXPECT_EQ(mode, LkObj::nl);
      EXPECT_EQ(*bdPP, nullptr);
    }
    return e;
  }
  void unlockAll()
  {
    for (auto& [d, lm] : locked)
      d->lk.unlock_pelor(d, lm);
    locked.clear();
  }
  // A kernel fetch request of the kind for block b, served on this thread
  // as the lock layer does; the descriptor stays locked in mode for the
  // test when the fetch succeeds.
  Errno fetch(int kind, int64_t b, int mode, int64_t fileOffset = 0, int nBytes = 0,
              OpenInstance* oiP = nullptr)
  {
    CacheObj* c = nullptr;
    EXPECT_EQ(g->BufferHTP->lookupAndHold(&c, bufferKey(of, b), sg, LO_CREAT), E_OK);
    c->mutex.release();   // the hold stays, as for the kernel
    BufferReq req{kind, oiP, of, b, fileOffset, nBytes, 0};
    Errno e = g->BufferHTP->opsP->fetch(g->BufferHTP, c, otData, mode, 0, &req, sizeof req);
    auto* d = static_cast<BufferDesc*>(c);
    if (d->isCached() && std::find(descs.begin(), descs.end(), d) == descs.end())
      descs.push_back(d);
    if (e == E_OK && mode != LkObj::nl)
      locked.push_back({d, mode});
    c->mutex.acquire();
    c->cacheObjReleM();
    return e;
  }
  // The test file as a directory of one full block on both disks (at
  // sector 3072), of maximum hash level 3; its layout is the test's.
  void directoryFile()
  {
    sg->sgDesc.metadataAtomicSectorSize = SECTOR;
    sg->sgDesc.dirAlignmentShift = 4;
    layout.init(&sg->sgDesc, SUBBLOCKS);
    FileMetadata& md = of->metadata;
    md.dirLayoutP = &layout;
    md.inode.h.mode = S_TYPEDIR | 0755;
    md.inode.h.dirHashLevel = 3;
    md.inode.h.lastBlockSubblocks = 0;
    setFile(BLOCK);
    of->inodeLk.status = LkObj::valid;
    std::string blk(BLOCK, '\0');
    Direct fresh;
    ASSERT_EQ(fresh.dinitContig(&layout, sg, of->fileUID(), 0, blk.data(), BLOCK, 0), E_OK);
    fresh.dmkdir(BLOCK, FileUID{2, GenNum::of(1), 0});
    for (const std::string& f : files) {
      int fd = open(f.c_str(), O_WRONLY);
      ASSERT_EQ(pwrite(fd, blk.data(), BLOCK, off_t(3072) * SECTOR), BLOCK);
      close(fd);
    }
    blockMap.addrs[0] = twoCopies(3072);
  }
  static inline DirLayout layout;
  // The file of the direct I/O tests: block 0 whole, block 1 a hole,
  // block 2 a 4-subblock fragment with one copy, block 3 whole.
  void directIOFile()
  {
    blockMap.addrs[0] = twoCopies(1024);
    fsDiskAddr frag;
    frag.nValidDiskAddrs = 1;
    frag.diskAddr[0] = DiskAddr48(1, 1536);
    frag.setNSubblocks(4);
    blockMap.addrs[2] = frag;
    blockMap.addrs[3] = twoCopies(2048);
    // The host moves the data: the caller's memory lies in the segment,
    // aligned for the disks' unbuffered I/O.
    bufAlloc = static_cast<char*>(shAlloc(BUF_BYTES + ALIGN, 3, 0, nullptr, "direct I/O buffer"));
    ASSERT_NE(bufAlloc, nullptr);
    buf = bufAlloc + (ALIGN - (uintptr_t)bufAlloc % ALIGN) % ALIGN;
    std::memset(buf, 'u', BUF_BYTES);
  }
  static constexpr int BUF_BYTES = 4 * BLOCK, ALIGN = 4096;
  Errno io(unsigned isRead, int64_t off, unsigned len, unsigned* doneP)
  {
    return of->doDirectio(isRead, off, len, buf, nullptr, doneP);
  }
  std::vector<std::pair<BufferDesc*, int>> locked;
  char* bufAlloc = nullptr;
  char* buf = nullptr;
};

TEST_F(BlockAccess, AnUncachedBlockIsCachedWithItsAddressOnlyWithTheCreateFlag)
{
  blockMap.addrs[2] = twoCopies(512);
  int cachedBefore = g->nBufferDescsCached;
  BufferDesc* d = nullptr;
  EXPECT_EQ(acquire(2, 0, &d), E_NOENT);
  EXPECT_EQ(g->nBufferDescsCached, cachedBefore);
  EXPECT_EQ(of->nBufs, 0);

  ASSERT_EQ(acquire(2, OF_ACQ_CREATE, &d), E_OK);
  EXPECT_TRUE(d->isCached());
  EXPECT_EQ(d->ofP, of);
  EXPECT_EQ(d->bufferdataBlockNum, 2);
  EXPECT_TRUE(d->addrValid);
  EXPECT_TRUE(sameAddr(d->synched, twoCopies(512)));
  EXPECT_EQ(of->firstBufP, d);
  EXPECT_EQ(of->nBufs, 1);
  EXPECT_EQ(g->nBufferDescsCached, cachedBefore + 1);
  EXPECT_TRUE(d->lk.holdsM(LkObj::lx));

  // Once addressed, the block map is not asked again, and the buffer
  // table finds the same descriptor.
  unlockAll();
  int lookups = blockMap.lookups;
  BufferDesc* again = nullptr;
  ASSERT_EQ(acquire(2, 0, &again, LkObj::ro), E_OK);
  EXPECT_EQ(again, d);
  EXPECT_EQ(blockMap.lookups, lookups);
  unlockAll();
  BufferDesc* viaTable = nullptr;
  int got = LkObj::nl;
  ASSERT_EQ(bufferLookupAndLock(of, 2, LkObj::ro, 0, &viaTable, &got), E_OK);
  EXPECT_EQ(viaTable, d);
  EXPECT_NE(got, LkObj::nl);   // lx while the data is not valid
  locked.push_back({viaTable, got});
  EXPECT_EQ(bufferLookupAndLock(of, 3, LkObj::ro, 0, &viaTable, &got), E_NOENT);
  EXPECT_EQ(viaTable, nullptr);
}

// A snapshot's block shared with the newer version is cached under that
// version's address; once that version's block has moved, the next access
// takes the new place, where the bytes now are.
TEST_F(BlockAccess, ABlockReachedThroughADittoEntryFollowsTheNewerVersionsMove)
{
  blockMap.addrs[2] = twoCopies(512);
  blockMap.ditto.insert(2);
  BufferDesc* d = nullptr;
  ASSERT_EQ(acquire(2, OF_ACQ_CREATE, &d), E_OK);
  EXPECT_TRUE(sameAddr(d->synched, twoCopies(512)));
  unlockAll();
  blockMap.addrs[2] = twoCopies(768);
  BufferDesc* again = nullptr;
  ASSERT_EQ(acquire(2, 0, &again, LkObj::ro), E_OK);
  EXPECT_EQ(again, d);
  EXPECT_TRUE(sameAddr(d->synched, twoCopies(768)));
  EXPECT_TRUE(sameAddr(d->assigned, twoCopies(768)));
}

TEST_F(BlockAccess, AnOperationGetsBlocksThroughTheFileOrTheTable)
{
  blockMap.addrs[1] = twoCopies(256);
  FSOperation op;
  EXPECT_EQ(op.acquireBuffer(1, LkObj::lx, of, 0), E_NOENT);   // not cached
  EXPECT_EQ(op.nBuffs, 0);
  ASSERT_EQ(op.acquireBuffer(1, LkObj::lx, of, FSOP_VIA_OPENFILE | FSOP_ALLOC_OK), E_OK);
  BufferDesc* d = op.bgP;
  descs.push_back(d);
  EXPECT_EQ(d->bufferdataBlockNum, 1);
  op.releaseBuffer(0, LkObj::nl);
  ASSERT_EQ(op.acquireBuffer(1, LkObj::ro, of, 0), E_OK);
  EXPECT_EQ(op.bgP, d);
  op.relAllLocks();
}

TEST_F(BlockAccess, AReadRaisesTheOperationsBufferLockToXw)
{
  blockMap.addrs[1] = twoCopies(256);
  FSOperation op;
  // A first small read makes the block's lock object valid.
  ASSERT_EQ(op.acquireBuffer(1, LkObj::lx, of, FSOP_VIA_OPENFILE | FSOP_ALLOC_OK), E_OK);
  BufferDesc* d = op.bgP;
  descs.push_back(d);
  ASSERT_EQ(d->makeBufferValid(&op, 0, 100, 0), E_OK);
  d->lk.status = LkObj::valid;
  op.relAllLocks();
  // Then the whole block replaces the small buffer under xw.
  ASSERT_EQ(op.acquireBuffer(1, LkObj::ww, of, FSOP_VIA_OPENFILE), E_OK);
  EXPECT_EQ(op.bufLock, LkObj::ww);
  ASSERT_EQ(d->makeBufferValid(&op, 0, -1, 0), E_OK);
  EXPECT_EQ(op.bufLock, LkObj::xw);
  EXPECT_TRUE(d->lk.holdsM(LkObj::xw));
  EXPECT_EQ(d->validBufferLength, BLOCK);
  op.relAllLocks();
  EXPECT_FALSE(d->lk.holdsM(LkObj::xw));
}

TEST_F(BlockAccess, FetchesServeEachKindAndADirectoryHoleIs238)
{
  blockMap.addrs[0] = twoCopies(1024);
  // A directory or attribute block without an address is a hole; a link
  // block at the same place is still read (as zeros).
  for (int kind : {brDirRead, brXattrBlock}) {
    EXPECT_EQ(fetch(kind, 1, LkObj::ro), E_HOLE) << kind;
    BufferDesc* d = nullptr;
    ASSERT_EQ(acquire(1, 0, &d, LkObj::ro), E_OK);   // cached, not left locked
    EXPECT_EQ(d->lk.status, LkObj::valid);
    EXPECT_FALSE(d->dataValid);
    unlockAll();
  }
  EXPECT_EQ(fetch(brSymlinkRead, 1, LkObj::ro), E_OK);
  BufferDesc* link = locked.back().first;
  EXPECT_TRUE(link->dataValid);
  EXPECT_TRUE(allBytes(link->data(), BLOCK, 0));
  unlockAll();

  // An allocated directory block is read whole from disk and stays locked
  // in the requested mode.
  ASSERT_EQ(fetch(brDirRead, 0, LkObj::ro), E_OK);
  BufferDesc* dir = locked.back().first;
  EXPECT_TRUE(dir->lk.holdsM(LkObj::ro));
  EXPECT_EQ(dir->validBufferLength, BLOCK);
  EXPECT_EQ(dir->data()[BLOCK - 1], diskByte(1024 + SUBBLOCKS - 1));
  unlockAll();

  // A random read reads its bytes; a random write makes its bytes ready
  // for the kernel's copy, taking and giving back the flush flag on the way.
  blockMap.addrs[2] = twoCopies(1536);
  ASSERT_EQ(fetch(brRandomRead, 2, LkObj::ro, 2 * BLOCK + 3 * SECTOR, 10), E_OK);
  BufferDesc* r = locked.back().first;
  EXPECT_TRUE(r->dataValid);
  EXPECT_EQ(r->data()[3 * SECTOR - (r->blockOffset + r->bufferOffset)], diskByte(1536 + 3));
  unlockAll();
  ASSERT_EQ(fetch(brRandomWrite, 2, LkObj::wo, 2 * BLOCK + 100, 10), E_OK);
  EXPECT_TRUE(locked.back().first->dataValid);
  EXPECT_FALSE(of->inodeFlushFlag);
  unlockAll();

  // The file system has no ACL file.
  EXPECT_EQ(fetch(brAclBlock, 5, LkObj::ro), E_IO);
}

// A directory of one full block on both disks, searched and changed by the
// directory operations through the operation's real block access.
TEST_F(BlockAccess, ADirectoryIsSearchedAndChangedThroughItsCachedBlocks)
{
  directoryFile();
  FileMetadata& md = of->metadata;
  FSOperation op;
  op.fsOfP = of;
  op.lockmode = LkObj::wf;   // as the lock table leaves a directory
  DirOperation ops(&op);
  const char* name = "entry-1";
  uint32_t f = foldName(name);
  DirLockMode needed = LockModes::nl;
  int64_t b = -1;
  FileUID fid;
  ASSERT_EQ(ops.accessHashBucket(f, &b, &needed), E_OK);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(ops.lookupDirEntry(name, f, b, &fid, &needed, nullptr), E_NOENT);
  DirUpdateDesc dud;
  ASSERT_EQ(ops.prepInsertDir(name, f, b, &dud, &needed, 0), E_OK);
  uint32_t word;
  putBE32(reinterpret_cast<unsigned char*>(&word), 42u | 1u << dirent::typeShift);
  dud.entryWord = word;
  dud.entryGen = GenNum::of(7);
  ASSERT_EQ(ops.applyInsertDir(&dud, nullptr, 0), E_OK);
  BufferDesc* d = op.bgP;
  descs.push_back(d);
  EXPECT_TRUE(d->isDirty());
  op.relAllBuffers(0);

  ASSERT_EQ(ops.lookupDirEntry(name, f, 0, &fid, &needed, nullptr), E_OK);
  EXPECT_EQ(fid.inodeNum, 42);
  op.relAllBuffers(0);

  // A second name prepared with the buffer lock dropped (its range kept),
  // then locked again as a caller does after its other locks.
  const char* second = "entry-2";
  DirUpdateDesc dud2;
  ASSERT_EQ(ops.prepInsertDir(second, foldName(second), 0, &dud2, &needed, 1), E_OK);
  EXPECT_EQ(dud2.bdP, d);
  EXPECT_EQ(op.bufLock, LkObj::nl);
  EXPECT_FALSE(d->lk.holdsM(LkObj::lx));
  EXPECT_EQ(op.nBuffs, 1);
  ASSERT_EQ(dud2.lockBufDesc(&op), E_OK);
  EXPECT_EQ(op.bgP, d);
  EXPECT_TRUE(d->lk.holdsM(LkObj::lx));
  dud2.entryWord = word;
  dud2.entryGen = GenNum::of(8);
  ASSERT_EQ(ops.applyInsertDir(&dud2, nullptr, 0), E_OK);

  // The checker's repair deletes the first name without a record.
  Direct view;
  ASSERT_EQ(view.dinitContig(&layout, sg, of->fileUID(), 0, d->data(), BLOCK, 1), E_OK);
  EXPECT_EQ(view.deleteDirEntry(d, name), E_OK);
  EXPECT_EQ(view.deleteDirEntry(d, name), E_NOENT);
  op.relAllBuffers(0);
  EXPECT_EQ(ops.lookupDirEntry(name, f, 0, &fid, &needed, nullptr), E_NOENT);
  ASSERT_EQ(ops.lookupDirEntry(second, foldName(second), 0, &fid, &needed, nullptr), E_OK);
  EXPECT_EQ(fid.gen, GenNum::of(8));
  op.relAllBuffers(0);
  // A block beyond the directory is a hole to the operations.
  Direct none;
  EXPECT_EQ(ops.accessDir(1, 0, &none), E_HOLE);
  EXPECT_EQ(op.nBuffs, 0);
  BufferDesc* hole = nullptr;
  ASSERT_EQ(acquire(1, 0, &hole), E_OK);   // cached for the test's end
  op.lockmode = LkObj::nl;
  op.fsOfP = nullptr;
  md.dirLayoutP = nullptr;   // the cached file's own layout is freed with it
}

// Names fill block 0 until it splits: the new block 1 and block 0 get new
// space, are written there and committed together; every name is found in
// the bucket its hash gives.
TEST_F(BlockAccess, AFullDirectoryBlockSplitsIntoANewBlockCommittedWithIt)
{
  directoryFile();
  FSOperation op;
  op.fsOfP = of;
  op.lockmode = LkObj::xw;   // strong enough to split without asking
  DirOperation ops(&op);
  std::vector<std::string> names;
  uint32_t word;
  putBE32(reinterpret_cast<unsigned char*>(&word), 50u | 1u << dirent::typeShift);
  for (int i = 0; of->metadata.lastDataBlock < 1 && i < 2000; i++) {
    names.push_back("file-with-a-longer-name-" + std::to_string(i));
    const char* n = names.back().c_str();
    uint32_t f = foldName(n);
    Errno e = E_RANGE_RELOCK;
    for (int attempt = 0; attempt < 2 && e == E_RANGE_RELOCK; attempt++) {
      DirLockMode needed = LockModes::nl;
      int64_t b = -1;
      DirUpdateDesc dud;
      e = ops.accessHashBucket(f, &b, &needed);
      if (e == E_OK)
        e = ops.prepInsertDir(n, f, b, &dud, &needed, 0);
      if (e == E_OK) {
        dud.entryWord = word;
        dud.entryGen = GenNum::of(1);
        e = ops.applyInsertDir(&dud, nullptr, 0);
      }
      if (e == E_RANGE_RELOCK) {
        ASSERT_EQ(op.lockRange(BRLock::xw), E_OK);   // the new block's range too
      }
    }
    ASSERT_EQ(e, E_OK) << n;
    op.relAllBuffers(1);
  }
  ASSERT_EQ(of->metadata.lastDataBlock, 1);
  EXPECT_EQ(of->metadata.inode.h.fileSize, 2 * BLOCK);
  EXPECT_EQ(blockMap.pairCommits, 1);
  // Both blocks moved to new space, written there before the commit.
  for (int64_t b : {0, 1}) {
    ASSERT_TRUE(blockMap.addrs.count(b)) << b;
    EXPECT_GE(blockMap.addrs[b].diskAddr[0].getSector(), 4096u) << b;
  }
  uint32_t at1 = blockMap.addrs[1].diskAddr[0].getSector();
  std::string onDisk1 = onDisk(1, at1, BLOCK), onDisk2 = onDisk(2, at1, BLOCK);
  EXPECT_EQ(onDisk1, onDisk2);
  Direct split;
  ASSERT_EQ(split.dinitContig(&layout, sg, of->fileUID(), 1, onDisk1.data(), BLOCK, 1), E_OK);
  EXPECT_EQ(split.getHashTreeLevel(), 1);
  for (const std::string& n : names) {
    DirLockMode needed = LockModes::nl;
    int64_t b = -1;
    FileUID fid;
    uint32_t f = foldName(n.c_str());
    ASSERT_EQ(ops.accessHashBucket(f, &b, &needed), E_OK);
    EXPECT_EQ(b, hashExternal(f) & 1) << n;
    EXPECT_EQ(ops.lookupDirEntry(n.c_str(), f, b, &fid, &needed, nullptr), E_OK) << n;
    op.relAllBuffers(1);
  }
  for (int64_t b : {0, 1}) {
    BufferDesc* d = nullptr;
    ASSERT_EQ(acquire(b, 0, &d), E_OK);
    EXPECT_FALSE(d->addrDirty) << b;
  }
  op.relAllBuffers(0);
  op.lockmode = LkObj::nl;
  op.fsOfP = nullptr;
  of->metadata.dirLayoutP = nullptr;
}

TEST_F(BlockAccess, AnInstancesFetchSpendsItsBudgetAndAnActiveInstanceOwnsTheBlock)
{
  blockMap.addrs[4] = twoCopies(768);
  OpenInstance* oi = new OpenInstance;
  ASSERT_NE(oi, nullptr);
  oi->ofP = of;
  of->fsP = sg->getFsP();   // the file system's budget pays for the fetch
  ASSERT_EQ(fetch(brFileRead, 4, LkObj::ro, 4 * BLOCK + SECTOR, 10, oi), E_OK);
  BufferDesc* d = locked.back().first;
  EXPECT_TRUE(d->dataValid);
  EXPECT_EQ(d->ownerInstP, nullptr);   // an inactive instance owns nothing
  EXPECT_EQ(oi->nBuffersClaimedByFetchThreads, 0);
  unlockAll();

  // An active instance's fetched block is its prefetched buffer.
  oi->active = 1;
  ASSERT_EQ(fetch(brFileWrite, 4, LkObj::xw, 4 * BLOCK, 100, oi), E_OK);
  EXPECT_EQ(locked.back().first, d);
  EXPECT_EQ(d->ownerInstP, oi);
  EXPECT_TRUE(d->isPrefetch());
  EXPECT_EQ(oi->nPrefetchedBuffers, 1);
  EXPECT_EQ(oi->nBuffersClaimedByFetchThreads, 0);
  EXPECT_FALSE(of->inodeFlushFlag);
  unlockAll();
  g->prefetchListMutex.acquire();
  d->breakInstanceOwnershipM(0);
  g->prefetchListMutex.release();
  EXPECT_EQ(oi->nPrefetchedBuffers, 0);
  EXPECT_EQ(sg->getFsP()->totalBuffersInUse, 0);
  of->fsP = nullptr;
  delete oi;
}

TEST_F(BlockAccess, MisalignedDirectIOIsRefusedBeforeAnyTransfer)
{
  directIOFile();
  struct Case {
    int64_t off;
    unsigned len;
  } cases[] = {{0, 100}, {0, SECTOR + 1}, {100, SECTOR}, {SECTOR + 1, SECTOR}, {-SECTOR, SECTOR}};
  for (const Case& c : cases) {
    unsigned done = 7;
    EXPECT_EQ(io(1, c.off, c.len, &done), E_INVAL) << c.off << " " << c.len;
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(allBytes(buf, BUF_BYTES, 'u'));
  }
  unsigned done = 7;
  EXPECT_EQ(io(1, 0, 0, &done), E_OK);
  EXPECT_EQ(done, 0u);
}

TEST_F(BlockAccess, ADirectReadStopsAtAHoleOrAFragmentsEndWithThePartialCount)
{
  directIOFile();
  unsigned done = 0;
  // From sector 2 of block 0 into the hole at block 1.
  EXPECT_EQ(io(1, 2 * SECTOR, 2 * BLOCK, &done), E_HOLE);
  EXPECT_EQ(done, unsigned(BLOCK - 2 * SECTOR));
  EXPECT_EQ(buf[0], diskByte(1024 + 2));
  EXPECT_EQ(buf[SECTOR], diskByte(1024 + 3));
  EXPECT_EQ(buf[done], 'u');

  // Block 2 holds 4 subblocks: the read ends there, successfully.
  EXPECT_EQ(io(1, 2 * BLOCK + SECTOR, BLOCK, &done), E_OK);
  EXPECT_EQ(done, unsigned(3 * SECTOR));
  EXPECT_EQ(buf[2 * SECTOR], diskByte(1536 + 3));
  EXPECT_EQ(io(1, 2 * BLOCK + 5 * SECTOR, SECTOR, &done), E_OK);
  EXPECT_EQ(done, 0u);
}

TEST_F(BlockAccess, ADirectWriteReachesEveryCopyOfItsBlocks)
{
  directIOFile();
  std::string data(2 * SECTOR, 'w');
  unsigned done = 0;
  // The end of block 2 (one copy, straight to disk); then all of block 3
  // (two copies, through the block's descriptor).
  std::memcpy(buf, data.data(), data.size());
  EXPECT_EQ(io(0, 2 * BLOCK + 2 * SECTOR, 2 * SECTOR, &done), E_OK);
  EXPECT_EQ(done, unsigned(2 * SECTOR));
  EXPECT_EQ(onDisk(1, 1536 + 2, 2 * SECTOR), data);
  std::string whole(BLOCK, 'x');
  std::memcpy(buf, whole.data(), BLOCK);
  EXPECT_EQ(io(0, 3 * BLOCK, BLOCK, &done), E_OK);
  EXPECT_EQ(done, unsigned(BLOCK));
  EXPECT_EQ(onDisk(1, 2048, BLOCK), whole);
  EXPECT_EQ(onDisk(2, 2048, BLOCK), whole);
  EXPECT_EQ(blockMap.missedUpdates, 0);
  // The replicated write cached the block's descriptor; the test ends it.
  BufferDesc* d = nullptr;
  ASSERT_EQ(acquire(3, 0, &d), E_OK);
}


TEST_F(BlockAccess, AppendingPastAFragmentExpandsTheLastBlockZeroingFromTheFileSize)
{
  directIOFile();
  FileMetadata& md = of->metadata;
  of->inodeLk.status = LkObj::valid;
  of->inodeLk.lock_state |= lsXwLock;   // the writer's inode lock
  FSOperation op;
  setFile(0);
  EXPECT_EQ(op.expandLastBlock(of, -1, 0), E_OK) << "no data block: nothing to do";

  const int dataBytes = 3 * SECTOR;     // the fragment holds 4 subblocks, the data 3
  std::string fragment(dataBytes, 'd');
  fragment.append(SECTOR, 'x');         // past the file size: not data
  int fd = open(files[0].c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, fragment.data(), fragment.size(), off_t(1536) * SECTOR),
            (ssize_t)fragment.size());
  close(fd);
  setFile(2 * BLOCK + dataBytes);
  md.inode.h.lastBlockSubblocks = 4;
  md.fragmentSubblocks = 4;
  ASSERT_EQ(op.expandLastBlock(of, 2, 0), E_OK);
  of->inodeLk.lock_state &= ~lsXwLock;

  EXPECT_EQ(md.inode.h.fileSize, 2 * BLOCK + dataBytes) << "the size stays";
  BufferDesc* d = nullptr;
  ASSERT_EQ(acquire(2, 0, &d, LkObj::ro), E_OK);
  EXPECT_EQ(d->assigned.getNSubblocks(), SUBBLOCKS) << "a full block now";
  EXPECT_TRUE(d->isDirty());
  EXPECT_EQ(d->initializedDataLength, dataBytes);
  const char* data = d->data();
  EXPECT_EQ(std::count(data, data + dataBytes, 'd'), dataBytes) << "the data is kept";
  // A reader of the whole block finds zeros from the file size to its end.
  ASSERT_EQ(d->makeBufferValid(nullptr, 0, BLOCK, 0), E_OK);
  EXPECT_EQ(std::string(d->data(), BLOCK),
            std::string(dataBytes, 'd') + std::string(BLOCK - dataBytes, '\0'))
      << "zeroed from the file size to the block's end";
}


// A byte-range token given back: the file's give-ups to nl are counted, a
// directory's node is invalidated in the kernel for ro and nl alike, and a
// file no longer cached gives its range back at once.
TEST_F(BlockAccess, AGivenBackRangeInvalidatesADirectorysKernelNode)
{
  directoryFile();
  const ByteRange all{0, ByteRange::infinity};
  struct Case {
    const char* what;
    int wanted;
    bool cached;
    size_t invalidated;
    int toNl;
  };
  const Case cases[] = {
      {"a directory kept ro", BRLock::ro, true, 1, 0},
      {"a directory given up", BRLock::xw, true, 1, 1},
      {"an uncached file", BRLock::xw, false, 0, 1},
  };
  for (const Case& c : cases) {
    invalidations.clear();
    int before = of->nRelinquishToNl;
    of->cached = c.cached ? 1 : 0;
    EXPECT_EQ(relinquishBRT(of, all, c.wanted, nullptr, 0, nullptr), E_OK) << c.what;
    of->cached = 1;
    ASSERT_EQ(invalidations.size(), c.invalidated) << c.what;
    if (c.invalidated > 0) {
      EXPECT_EQ(invalidations[0].sg, (long)of->sgP) << c.what;
      EXPECT_EQ(invalidations[0].ino, (long)of->metadata.inodeNum()) << c.what;
      EXPECT_EQ(invalidations[0].flags, 0x20000) << c.what;
    }
    EXPECT_EQ(of->nRelinquishToNl - before, c.toNl) << c.what;
  }
  invalidations.clear();
  of->metadata.inode.h.mode = S_TYPEREG | 0644;
  EXPECT_EQ(relinquishBRT(of, all, BRLock::xw, nullptr, 0, nullptr), E_OK);
  EXPECT_TRUE(invalidations.empty()) << "a regular file has no directory node";
  of->metadata.dirLayoutP = nullptr;   // the test's layout
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
