// The module's file and block locking on objects laid out as in the
// daemon's segment (a file table, a buffer table, the file-system state),
// run on host threads acting as kernel threads.  The daemon's fetches come
// from the stand-in of HashRequestStandIn.h, which hands the lock over as
// the daemon's fetch does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/ByteOrder.h"
#include "fs/names/Direct.h"
#include "fs/cache/FileCache.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenFileReq.h"
#include "kernext/DirBuffer.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/linux/HashRequestStandIn.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/StorageSubpool.h"
#include "stripe/StripeGroup.h"

// The segment's layout, from a file that sees its record.
size_t testSegmentSize();
void testSetHashTable(void* segP, int oclass, SharedHashTab* htP);
void testSetFsGlobals(void* segP, void* globalsP);

namespace {

constexpr int kBlockBytes = 4096;
constexpr uint32_t kGen = 0x00051234;   // a long generation, big-endian in the file

// Raw storage for a record the daemon constructs in its segment.
template <class T>
struct Raw {
  alignas(64) char mem[sizeof(T)] = {};
  T* get() { return reinterpret_cast<T*>(mem); }
};

int offsetIn(const void* obj, const void* member) { return (int)((const char*)member - (const char*)obj); }


struct Table {
  Raw<SharedHashTab> space;
  BaseCacheObj* buckets[7] = {};
  SharedHashTab* init(int oclass)
  {
    SharedHashTab* htP = space.get();
    htP->obj_class = (uint16_t)oclass;
    htP->htMutex.init(45);
    htP->htCond.init(&htP->htMutex, 13);
    htP->nbuckets = 7;
    htP->buckets = buckets;
    htP->maxFree = 4;
    for (int i = 0; i < nLruLists; i++) {
      htP->lruListHead[i].setClassByte(oclass, i);
      htP->lruListHead[i].lruNextP = htP->lruListHead[i].lruPrevP = &htP->lruListHead[i];
    }
    return htP;
  }
};

struct KernelFileLock : testing::Test {
  static void SetUpTestSuite() { startModuleOnce(); }
  void SetUp() override
  {
    ASSERT_EQ(kxThreadInitOrTerm(2), 0);
    ASSERT_EQ(kxThreadInitOrTerm(0), 0);
    sent.clear();
    daemonAnswer = nullptr;
    // The daemon's inode fetch also copies the inode to the newest snapshot.
    fetchAnswer = [this](MBHashFetchParms* p) {
      if (p->cP == of())
        of()->metadata.inodeCopiedSnapId = sg()->sgDesc.maxSGSnapId;
      return handOver(p);
    };
    seg.assign(testSegmentSize(), 0);
    SharedSegmentBase = (uint64_t)seg.data();
    testSetFsGlobals(seg.data(), g.get());
    fileTab = files.init(ocFile);
    bufTab = bufs.init(ocData);
    testSetHashTable(seg.data(), ocFile, fileTab);
    testSetHashTable(seg.data(), ocData, bufTab);
    sg()->localId = sg()->mountId = 3;   // the local id keys its blocks
    kop.sgP = sg();
    kop.context = 1;
    std::memset(file.mem, 0, sizeof file.mem);
    OpenFile* of = makeFile();
    clearObjTab();
    initObjTab(ocFile, otDMAPI, offsetIn(of, &of->dmapiLk), 0);
    initObjTab(ocFile, otInode, offsetIn(of, &of->inodeLk), 0);
    BufferDesc* bd = makeBlock();
    initObjTab(ocData, otData, offsetIn(bd, &bd->lk), 0);
    PagePoolP = reinterpret_cast<PageAllocator*>(&poolStandIn);
    savedDaemon = DaemonPID;
    DaemonPID = getpid();   // the shared counters count while a daemon is registered
  }
  void TearDown() override
  {
    DaemonPID = savedDaemon;
    PagePoolP = nullptr;
    SharedSegmentBase = 0;
  }

  StripeGroup* sg() { return sgRec.get(); }
  OpenFile* of() { return file.get(); }
  BufferDesc* bd() { return block.get(); }
  // The file on the table's free list: the first look-up takes it.
  OpenFile* makeFile()
  {
    OpenFile* o = of();
    new (o) CacheObj(47);
    new (&o->dmapiLk) LkObj(o, otDMAPI);
    new (&o->inodeLk) LkObj(o, otInode);
    o->setClassByte(ocFile, lruNoList);
    o->metadata.ofP = o;
    o->metadata.ind.list.initEmpty();
    o->metadata.inode.h.generation = GenNum::of(kGen);
    o->metadata.inode.h.setStatus(USERFILE);
    o->metadata.dataBytesPerFileBlock = kBlockBytes;
    o->metadata.log2DataBytesPerFileBlock = 12;
    fileTab->pushFree(o);
    return o;
  }
  BufferDesc* makeBlock()
  {
    BufferDesc* b = bd();
    new (b) CacheObj(48);
    new (&b->lk) LkObj(b, otData);
    b->setClassByte(ocData, lruNoList);
    b->ofP = of();
    bufTab->pushFree(b);
    return b;
  }
  // The file cached with a valid inode and a token that permits every mode.
  void cacheFile()
  {
    CacheObj* cP = nullptr;
    ASSERT_EQ(fileTab->lookupAndHold(&cP, openFileKey(sg(), fid()), sg(), 0), E_OK);
    ASSERT_EQ(cP, of());
    for (LkObj* lk : {&of()->inodeLk, &of()->dmapiLk}) {
      lk->status = LkObj::valid;
      lk->eff_token_mode = LkObj::xw;
    }
    of()->cached = 1;
    of()->mutex.release();
  }
  // Block 2 cached: data valid over the whole block, initialised up to
  // initLen, an address of eight subblocks.
  void cacheBlock(int initLen)
  {
    CacheObj* cP = nullptr;
    ASSERT_EQ(bufTab->lookupAndHold(&cP, blockKey(), sg(), 0), E_OK);
    ASSERT_EQ(cP, bd());
    bd()->lk.status = LkObj::valid;
    bd()->lk.eff_token_mode = LkObj::xw;
    bd()->cached = 1;
    bd()->dataValid = 1;
    bd()->dataBufP = dataBuf.get();
    dataBuf.get()->iob.dataAddr = data;
    dataBuf.get()->iob.dataLen = kBlockBytes;
    bd()->validBufferLength = kBlockBytes;
    bd()->initializedDataLength = initLen;
    bd()->assigned.nValidDiskAddrs = 1;
    bd()->assigned.setNSubblocks(8);
    bd()->mutex.release();
  }
  static FileUID fid(uint32_t gen = kGen, int snap = 0)
  {
    FileUID u;
    u.inodeNum = 77;
    u.gen = gen == GenNum::any ? GenNum(GenNum::any) : GenNum::of(gen);
    u.snapId = snap;
    return u;
  }
  LocalFileId localId() const { return LocalFileId{(uint32_t)3, 77}; }
  ObjKey blockKey() const { return ObjKey{{3, 77, 0, 2}}; }
  BufferReq request(int type, int64_t offsetInBlock, int n)
  {
    BufferReq r{};
    r.reqType = type;
    r.dataBlockNum = 2;
    r.fileOffset = 2 * kBlockBytes + offsetInBlock;
    r.nBytes = n;
    return r;
  }
  Errno lockBlock(BufferReq r, LkObj::LockModeEnum m, unsigned* fromCache, int flags = 0,
                  int nSubblocks = 8)
  {
    BufferDesc* got = nullptr;
    cxiIOBufferAttachment_t attach{};
    Errno e = lockBuffer(&kop, localId(), m, flags, &r, nSubblocks, &got, &attach, fromCache);
    EXPECT_EQ(got, e == E_OK ? bd() : nullptr);
    if (e == E_OK && bd()->dataValid) {
      EXPECT_EQ(attach.iobP, &bd()->dataBufP->iob);
    }
    return e;
  }
  int fetches() const
  {
    int n = 0;
    for (const Sent& s : sent)
      n += s.type == mbHashFetch;
    return n;
  }
  int releases() const
  {
    int n = 0;
    for (const Sent& s : sent)
      n += s.type == mbHashRelease;
    return n;
  }

  std::vector<char> seg;
  Raw<GlobalFS> g;
  Raw<StripeGroup> sgRec;
  Raw<OpenFile> file;
  Raw<BufferDesc> block;
  Raw<Buffer> dataBuf;
  char data[kBlockBytes];
  Table files, bufs;
  SharedHashTab* fileTab = nullptr;
  SharedHashTab* bufTab = nullptr;
  KernelOperation kop;
  int poolStandIn = 0;
  int savedDaemon = 0;   // the buffer is on no queue, so the pool is not used
};

TEST_F(KernelFileLock, AnInvalidInodeIsFetchedWithTheLockHandedOverAndTheLastUnlockReleases)
{
  OpenFile* o = nullptr;
  WhatLocked wl;
  ASSERT_EQ(lockFile(&kop, olmNone, fid(), LkObj::LockModeEnum(LkObj::ro), &o, &wl, 0), E_OK);
  EXPECT_EQ(o, of());
  ASSERT_EQ(fetches(), 1);
  EXPECT_EQ(sent[0].cP, of());
  EXPECT_EQ(sent[0].lockMode, LkObj::ro);
  EXPECT_EQ(sent[0].argLen, (int)sizeof(OpenFileReq));
  EXPECT_EQ(g.get()->kernelInodeFetches, 1);
  EXPECT_EQ(wl.held, 1);
  EXPECT_EQ(wl.inodeLockMode, LkObj::ro);
  EXPECT_EQ(wl.dmLockMode, LkObj::nl);
  EXPECT_FALSE(of()->mutex.isLockedBySelf());
  EXPECT_EQ(of()->holdCount, 2);   // the look-up's and the lock's

  // Now valid and permitted: a second lock is local.
  OpenFile* o2 = nullptr;
  WhatLocked wl2;
  ASSERT_EQ(lockFile(&kop, olmNone, fid(), LkObj::LockModeEnum(LkObj::ro), &o2, &wl2, 0), E_OK);
  EXPECT_EQ(fetches(), 1);
  EXPECT_EQ(g.get()->kernelInodeLockHits, 1);
  unlockFile(o2, wl2);
  unlockFile(o, wl);
  EXPECT_EQ(of()->inodeLk.lock_state, 0u);
  ASSERT_EQ(releases(), 1);   // the last hold goes back to the daemon
  EXPECT_EQ(sent.back().cP, of());
}

TEST_F(KernelFileLock, GenerationSnapshotAndDeletedChecksLeaveNothingHeld)
{
  cacheFile();
  struct Case {
    const char* what;
    uint32_t gen;
    int snap;
    int maxSnap;
    int mode;
    Errno e;
    int fetches;
  } cases[] = {
      {"short generation, same low half", 0x1234, 0, 0, LkObj::ro, E_OK, 0},
      {"short generation, other low half", 0x1235, 0, 0, LkObj::ro, E_NOENT, 0},
      {"long generation, other high half", 0x00061234, 0, 0, LkObj::ro, E_NOENT, 0},
      {"any generation", GenNum::any, 0, 0, LkObj::ro, E_OK, 0},
      {"not yet copied to the newest snapshot", kGen, 0, 2, LkObj::xw, E_OK, 1},
      {"copied to it", kGen, 0, 0, LkObj::xw, E_OK, 0},
  };
  for (const Case& c : cases) {
    sent.clear();
    sg()->sgDesc.maxSGSnapId = c.maxSnap;
    OpenFile* o = nullptr;
    WhatLocked wl;
    EXPECT_EQ(lockFile(&kop, olmNone, fid(c.gen, c.snap), LkObj::LockModeEnum(c.mode), &o, &wl, 0), c.e)
        << c.what;
    EXPECT_EQ(fetches(), c.fetches) << c.what;
    if (c.e == E_OK) {
      EXPECT_EQ(wl.inodeLockMode, c.mode) << c.what;
      unlockFile(o, wl);
    } else {
      EXPECT_TRUE(wl.isClean()) << c.what;
    }
    EXPECT_EQ(of()->inodeLk.lock_state, 0u) << c.what;
    EXPECT_EQ(of()->holdCount, 1) << c.what;
  }

  // A fetched inode that turns out deleted.
  sent.clear();
  sg()->sgDesc.maxSGSnapId = 0;
  of()->inodeLk.status = LkObj::invalid;
  fetchAnswer = [this](MBHashFetchParms* p) {
    of()->metadata.inode.h.setStatus(INODE_DELETED);
    return handOver(p);
  };
  OpenFile* o = nullptr;
  WhatLocked wl;
  EXPECT_EQ(lockFile(&kop, olmNone, fid(), LkObj::LockModeEnum(LkObj::ro), &o, &wl, 0), E_NOENT);
  EXPECT_TRUE(wl.isClean());
  EXPECT_EQ(of()->inodeLk.lock_state, 0u);
  EXPECT_EQ(of()->holdCount, 1);
}

TEST_F(KernelFileLock, ASnapshotFileRefusesAChangingMode)
{
  // The snapshot's own entry of the same inode.
  CacheObj* cP = nullptr;
  ASSERT_EQ(fileTab->lookupAndHold(&cP, openFileKey(sg(), fid(kGen, 5)), sg(), 0), E_OK);
  of()->inodeLk.status = LkObj::valid;
  of()->mutex.release();
  OpenFile* o = nullptr;
  WhatLocked wl;
  EXPECT_EQ(lockFile(&kop, olmNone, fid(kGen, 5), LkObj::LockModeEnum(LkObj::wf), &o, &wl, 0),
            E_SNAPSHOT_FILE);
  EXPECT_TRUE(wl.isClean());
  EXPECT_EQ(of()->holdCount, 1);
  EXPECT_EQ(lockFile(&kop, olmNone, fid(kGen, 5), LkObj::LockModeEnum(LkObj::ro), &o, &wl, 0), E_OK);
  unlockFile(o, wl);
}

TEST_F(KernelFileLock, TheDmapiLockComesFirstWhenTheFileSystemHasDmapi)
{
  cacheFile();
  struct Case {
    int dmapiEnabled;
    int context;
    OperationLockMode olm;
    int dmMode;
  } cases[] = {
      {1, 8, olmWrite, LkObj::xw}, {1, 8, olmRead, LkObj::wf}, {1, 1, olmRead, LkObj::ro},
      {1, 2, olmWrite, LkObj::nl}, {0, 8, olmWrite, LkObj::nl},
  };
  for (const Case& c : cases) {
    sg()->dmapiEnabled = c.dmapiEnabled;
    kop.context = c.context;
    OpenFile* o = nullptr;
    WhatLocked wl;
    ASSERT_EQ(lockFile(&kop, c.olm, fid(), LkObj::LockModeEnum(LkObj::rf), &o, &wl, 0), E_OK);
    EXPECT_EQ(wl.dmLockMode, c.dmMode) << c.context << " " << c.olm;
    EXPECT_EQ(lsModeHeld(of()->dmapiLk.lock_state, c.dmMode), c.dmMode != LkObj::nl);
    unlockFile(o, wl);
    EXPECT_EQ(of()->dmapiLk.lock_state, 0u);
  }
  CompactOpenFile c{};
  c.dmapi.token = (uint16_t)(LkObj::rf << 8);
  c.inode.token = (uint16_t)(LkObj::ro << 8);
  sg()->dmapiEnabled = 1;
  kop.context = 1;
  EXPECT_TRUE(c.tokensPermit(&kop, olmWrite, LkObj::ro));
  EXPECT_FALSE(c.tokensPermit(&kop, olmWrite, LkObj::wf));
  kop.context = 8;
  EXPECT_FALSE(c.tokensPermit(&kop, olmWrite, LkObj::ro));   // wants the DMAPI token in xw
}

TEST_F(KernelFileLock, LockFile2TakesTheStrongerModeOnlyWhenItIsFree)
{
  cacheFile();
  OpenFile* o = nullptr;
  WhatLocked wl;
  auto xw = LkObj::LockModeEnum(LkObj::xw), ro = LkObj::LockModeEnum(LkObj::ro);
  ASSERT_EQ(lockFile2(&kop, olmNone, fid(), xw, ro, &o, &wl, 0), E_OK);
  EXPECT_EQ(wl.inodeLockMode, LkObj::xw);
  unlockFile(o, wl);

  // Another reader: xw would wait, so the reader's mode is taken.
  OpenFile* other = nullptr;
  WhatLocked otherWl;
  ASSERT_EQ(lockFile(&kop, olmNone, fid(), ro, &other, &otherWl, 0), E_OK);
  wl = WhatLocked();
  ASSERT_EQ(lockFile2(&kop, olmNone, fid(), xw, ro, &o, &wl, 0), E_OK);
  EXPECT_EQ(wl.inodeLockMode, LkObj::ro);
  unlockFile(o, wl);

  // A record that holds the file already, its mutex taken.
  WhatLocked held;
  held.held = 1;
  ASSERT_EQ(of()->mutex.kAcquire(), E_OK);
  of()->holdCount++;
  o = of();
  ASSERT_EQ(lockFile2(&kop, olmNone, fid(), ro, ro, &o, &held, 0), E_OK);
  EXPECT_EQ(held.inodeLockMode, LkObj::ro);
  unlockFile(o, held);
  unlockFile(other, otherWl);
  EXPECT_EQ(of()->inodeLk.lock_state, 0u);
  EXPECT_EQ(of()->holdCount, 1);
}

TEST_F(KernelFileLock, The257thReaderWouldWaitAndLeavesNothingHeld)
{
  cacheFile();
  std::vector<std::pair<OpenFile*, WhatLocked>> readers(256);
  for (auto& r : readers)
    ASSERT_EQ(lockFile(&kop, olmNone, fid(), LkObj::LockModeEnum(LkObj::ro), &r.first, &r.second, 0),
              E_OK);
  OpenFile* o = nullptr;
  WhatLocked wl;
  EXPECT_EQ(lockFile(&kop, olmNone, fid(), LkObj::LockModeEnum(LkObj::ro), &o, &wl, LO_NONBLOCK),
            E_WOULDBLOCK);
  EXPECT_TRUE(wl.isClean());
  EXPECT_EQ(of()->holdCount, 1 + 2 * 256);
  std::atomic<bool> got{false};
  std::thread t([&] {
    OpenFile* o3 = nullptr;
    WhatLocked wl3;
    EXPECT_EQ(lockFile(&kop, olmNone, fid(), LkObj::LockModeEnum(LkObj::ro), &o3, &wl3, 0), E_OK);
    got = true;
    unlockFile(o3, wl3);
  });
  unlockFile(readers.back().first, readers.back().second);
  t.join();
  EXPECT_TRUE(got.load());
  readers.pop_back();
  for (auto& r : readers)
    unlockFile(r.first, r.second);
  EXPECT_EQ(of()->inodeLk.lock_state, 0u);
  EXPECT_EQ(of()->holdCount, 1);
}

TEST_F(KernelFileLock, ABlockServesFromTheCacheZeroFillsAWriteGapAndFetchesTheRest)
{
  cacheFile();
  struct Case {
    const char* what;
    int type;
    int offset, n;
    int nSubblocks;
    unsigned fromCache;
    int initAfter;
  } cases[] = {
      {"read inside the initialised part", brFileRead, 0, 1000, 8, 1, 1000},
      {"read beyond the initialised part", brFileRead, 900, 200, 8, 0, 1000},
      {"write beyond it: the gap is zeroed", brFileWrite, 1500, 100, 8, 1, 1500},
      {"write needing more subblocks", brFileWrite, 100, 100, 16, 0, 1000},
  };
  for (const Case& c : cases) {
    sent.clear();
    std::memset(data, 0x5A, sizeof data);
    bd()->initializedDataLength = 1000;
    if (bd()->holdCount == 0)
      cacheBlock(1000);
    int held = bd()->holdCount;
    unsigned fromCache = 7;
    fetchAnswer = c.fromCache ? handOver : [](MBHashFetchParms* p) {
      ((BufferDesc*)p->cP)->assigned.setNSubblocks(16);
      return handOver(p);
    };
    ASSERT_EQ(lockBlock(request(c.type, c.offset, c.n), LkObj::LockModeEnum(LkObj::wf), &fromCache,
                        0, c.nSubblocks),
              E_OK)
        << c.what;
    EXPECT_EQ(fromCache, c.fromCache) << c.what;
    EXPECT_EQ(fetches(), c.fromCache ? 0 : 1) << c.what;
    EXPECT_EQ(bd()->initializedDataLength, c.initAfter) << c.what;
    EXPECT_EQ(data[999], 0x5A) << c.what;
    EXPECT_EQ(data[1000], c.initAfter > 1000 ? 0 : 0x5A) << c.what;
    EXPECT_EQ(data[1499], c.initAfter > 1000 ? 0 : 0x5A) << c.what;
    EXPECT_EQ(data[1500], 0x5A) << c.what;
    EXPECT_EQ(bd()->holdCount, held + 1) << c.what;   // only the lock's hold stays
    bd()->lk.unlock_vfs(bd(), LkObj::wf);
    EXPECT_EQ(bd()->lk.lock_state, 0u) << c.what;
    bd()->assigned.setNSubblocks(8);
  }
}

TEST_F(KernelFileLock, BlocksThatCannotBeServedLeaveNothingHeld)
{
  cacheFile();
  cacheBlock(1000);
  unsigned fromCache = 7;
  // A directory block with neither data nor address is a hole.
  bd()->dataValid = 0;
  bd()->assigned.nValidDiskAddrs = 0;
  EXPECT_EQ(lockBlock(request(brDirRead, 0, 512), LkObj::LockModeEnum(LkObj::ro), &fromCache),
            E_HOLE);
  EXPECT_EQ(fromCache, 1u);
  EXPECT_EQ(fetches(), 0);
  // Without fetching; and a fetch that still leaves the block unusable.
  EXPECT_EQ(lockBlock(request(brFileRead, 0, 512), LkObj::LockModeEnum(LkObj::ro), &fromCache,
                      LO_NOFETCH),
            E_NEEDS_FETCH);
  EXPECT_EQ(fromCache, 0u);
  EXPECT_EQ(lockBlock(request(brFileRead, 0, 512), LkObj::LockModeEnum(LkObj::ro), &fromCache),
            E_FETCHED_UNUSABLE);
  EXPECT_EQ(fetches(), 1);
  EXPECT_EQ(bd()->lk.lock_state, 0u);
  EXPECT_EQ(bd()->holdCount, 1);
  // Lock only: the block comes without data.
  ASSERT_EQ(lockBlock(request(brFileRead, 0, 512), LkObj::LockModeEnum(LkObj::ro), &fromCache,
                      LO_LOCKONLY),
            E_OK);
  EXPECT_EQ(fromCache, 1u);
  bd()->lk.unlock_vfs(bd(), LkObj::ro);
  EXPECT_EQ(bd()->holdCount, 1);
}

}  // namespace

namespace {

// A compacted file is guarded by its table's mutex: a hold counted on it
// goes back with the release, and a release without one changes nothing.
TEST_F(KernelFileLock, ACompactedFilesReleaseGivesItsHoldBack)
{
  CompactOpenFile c{};
  c.initBase();
  c.setClassByte(ocFile, 0);
  c.cacheObjFlags = cofCompacted;
  CacheObj* cP = reinterpret_cast<CacheObj*>(&c);
  for (bool hold : {true, false}) {
    ASSERT_EQ(fileTab->htMutex.kAcquire(), E_OK);
    if (hold) {
      cP->cacheObjHoldM();
      EXPECT_EQ(c.holdCount, 1);
    }
    cP->cacheObjReleM();
    EXPECT_EQ(c.holdCount, 0) << hold;
    EXPECT_FALSE(fileTab->htMutex.isLockedBySelf());
  }
  EXPECT_TRUE(sent.empty());
}

}  // namespace

namespace {

// An upgrade that another holder blocks gives the lock up, takes it again
// in the wanted mode and says so with 11.
TEST_F(KernelFileLock, AnUpgradeThatMustRelockSaysSo)
{
  cacheFile();
  auto ro = LkObj::LockModeEnum(LkObj::ro), wf = LkObj::LockModeEnum(LkObj::wf),
       xw = LkObj::LockModeEnum(LkObj::xw);
  OpenFile* o = nullptr;
  WhatLocked wl;
  ASSERT_EQ(lockFile(&kop, olmNone, fid(), ro, &o, &wl, 0), E_OK);
  LkObj::LockModeEnum held = ro;
  EXPECT_EQ(upgradeFileLock(&kop, o, fid(), &held, wf, 0), E_OK);   // in place
  EXPECT_EQ(held, LkObj::wf);

  // A second reader makes xw impossible in place.
  OpenFile* o2 = nullptr;
  WhatLocked wl2;
  ASSERT_EQ(o->inodeLk.downgrade_lock_vfs(o, wf, ro), E_OK);
  held = ro;
  ASSERT_EQ(lockFile(&kop, olmNone, fid(), ro, &o2, &wl2, 0), E_OK);
  // It leaves once the upgrade sleeps for xw, after its try in place.
  std::thread other([&] {
    for (bool waiting = false; !waiting; usleep(1000)) {
      EXPECT_EQ(o2->mutex.kAcquire(), E_OK);
      waiting = o2->inodeLk.hasWaiters();
      o2->mutex.release();
    }
    unlockFile(o2, wl2);
  });
  EXPECT_EQ(upgradeFileLock(&kop, o, fid(), &held, xw, 0), E_AGAIN);
  other.join();
  EXPECT_EQ(held, LkObj::xw);
  EXPECT_TRUE(lsModeHeld(o->inodeLk.lock_state, LkObj::xw));
  wl.inodeLockMode = (uint8_t)held;
  unlockFile(o, wl);
  EXPECT_EQ(of()->inodeLk.lock_state, 0u);
  EXPECT_EQ(of()->holdCount, 1);
}

TEST(DirBuffer, PagesOfABlockAndTheAddressOfAByte)
{
  alignas(4096) static char block[65536];
  cxiDiscontiguousDirectoryBuffer_t ddb{};
  MapContiguousBuffer(block, sizeof block, &ddb);
  EXPECT_EQ(ddb.mappedLen, 65536);
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(ddb.pageAddrs[i], block + i * 4096);
    EXPECT_EQ(ddb.pageHandles[i], 0u);
  }
  EXPECT_EQ(ddb.pageAddrs[16], nullptr);
  EXPECT_EQ(OffsetToPtr(&ddb, 5000), block + 5000);

  // Two pages that lie apart.
  alignas(4096) static char pages[3][4096];
  cxiDiscontiguousDirectoryBuffer_t apart{};
  apart.mappedLen = 8192;
  apart.pageAddrs[0] = pages[2];
  apart.pageAddrs[1] = pages[0];
  EXPECT_EQ(OffsetToPtr(&apart, 4095), pages[2] + 4095);
  EXPECT_EQ(OffsetToPtr(&apart, 4096), pages[0]);
}

// A directory block in a page-pool buffer: mapped through the layer, its
// header checked when asked; a bad one is refused and left unmapped.
TEST(DirBuffer, ADirectoryBlockIsMappedAndABadHeaderRefused)
{
  alignas(4096) static char block[4096];
  DirLayout layout{512, 4096, 1, 16, -16, 4, 0, 9, (1 << 21) - 1};
  FileUID dir{3, GenNum(GenNum::any), 0};
  Direct fmt;
  ASSERT_EQ(fmt.dinitContig(&layout, nullptr, dir, 0, block, sizeof block, 0), E_OK);
  fmt.init(0, sizeof block);
  Buffer buf{};
  buf.iob.dataAddr = block;
  buf.iob.dataLen = sizeof block;
  cxiIOBufferAttachment_t attach{};
  struct Case {
    const char* what;
    bool badMagic, attached;
    unsigned check;
    Errno e;
  } cases[] = {
      {"a good block, checked", false, true, 1, E_OK},
      {"a bad magic, checked", true, true, 1, E_VALIDATE},
      {"a bad magic, not checked", true, true, 0, E_OK},
      {"a buffer not attached", false, false, 1, E_INVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    block[0] ^= c.badMagic ? 0x5A : 0;
    if (c.attached)
      cxiAttachIOBuffer(&buf.iob, &attach);
    Direct d;
    EXPECT_EQ(d.dinitDiscontig(&layout, nullptr, dir, 0, &buf.iob, &attach, c.check), c.e);
    bool mapped = c.e == E_OK;
    EXPECT_EQ(d.hdrP, mapped ? reinterpret_cast<unsigned char*>(block) : nullptr);
    if (mapped) {
      EXPECT_EQ(d.mappedLen, 4096);
      EXPECT_EQ(d.inodeNum, 3);
    }
    if (c.attached)
      cxiDetachIOBuffer(&buf.iob, &attach);
    block[0] ^= c.badMagic ? 0x5A : 0;
  }
}

}  // namespace

namespace {

// The file as a metanode holds it after its compacted entry was expanded:
// the inode lock in xw, the inode still invalid, and the compact header
// with the inode's own address in the last slot.
struct KernelGetInode : KernelFileLock {
  void SetUp() override
  {
    KernelFileLock::SetUp();
    cacheFile();
    OpenFile* o = of();
    new (&o->flushFlagCond) ThCond(&o->mutex, 51);
    g.get()->mutex.init(52);
    o->fsP = fs.get();
    fs.get()->inodeFileP = inodeFile.get();
    LLOpenFile* f = inodeFile.get();
    new (&f->rangeLockMutex) ThMutex(49);
    new (&f->rangeLockCond) ThCond(&f->rangeLockMutex, 50);
    f->sgDescP = &sg()->sgDesc;
    f->inodeP = inodeFileRecord;
    Inode(inodeFileRecord).setReplicas(1, 2);
    StripeGroupDesc& d = sg()->sgDesc;
    d.subblockSize = 1024;
    d.subblocksPerFullBlock = 16;
    d.diskAddrsPerInode = 20;
    d.diskAddrsPerIndBlock = 100;
    d.inodeSize = 512;
    d.sectorSize = 512;
    o->metadata.restrictedAllocationDisk = -1;
    o->mnodeLk.eff_token_mode = LkObj::xw;   // this node is the metanode
    o->mnodeLk.status = LkObj::valid;
    o->mnodeLk.mnode_addr = myNodeAddr;
    o->inodeLk.status = LkObj::invalid;
    o->inodeLk.lock_state = ls_update_table[LkObj::xw];
    o->inodeLk.writer = LkObj::myWriterId();
  }
  // A 5000-byte file of 16-subblock blocks, one link, complete header.
  void compactHeader()
  {
    FileMetadata& md = of()->metadata;
    InodeHeader& h = md.inode.h;
    h.setStatus(USERFILE);
    h.setIndirectionLevel(0);
    h.flagsBlockSize = (uint8_t)(4 << 5 | IF_EXPOSED);
    h.mode = S_TYPEREG | 0644;
    h.nlink = 1;
    h.fileSize = 5000;
    setReplicas(1, 2, 1, 2);
    md.inode.hdrComplete = KEPT_SLOTS;
    std::memset(md.inode.ptrArea + 3 * DISKADDR48_SIZE, 0x21, DISKADDR48_SIZE);
    of()->inodeLk.status = LkObj::invalid;
    of()->cacheObjFlags = cofCompactOnRelease;
  }
  void setReplicas(int curMeta, int maxMeta, int curData, int maxData)
  {
    uint8_t* b = of()->metadata.inode.h.bytes32to39;
    b[1] = (uint8_t)curMeta;
    b[3] = (uint8_t)maxMeta;
    b[5] = (uint8_t)curData;
    b[7] = (uint8_t)maxData;
  }
  Errno getInode(int flags)
  {
    EXPECT_EQ(of()->mutex.kAcquire(), E_OK);
    Errno e = of()->metadata.kGetInode(of()->metadata.inode.h.generation, flags);
    EXPECT_FALSE(of()->inodeFlushFlag);   // given back
    of()->mutex.release();
    return e;
  }

  Raw<FileSystem> fs;
  Raw<LLOpenFile> inodeFile;
  uint8_t inodeFileRecord[512] = {};
};

TEST_F(KernelGetInode, ACompleteCompactHeaderMakesTheInodeValid)
{
  compactHeader();
  ASSERT_EQ(getInode(0x2 | 0x10), E_OK);
  FileMetadata& md = of()->metadata;
  EXPECT_EQ(of()->inodeLk.status, LkObj::valid);
  EXPECT_EQ(md.inode.hdrComplete, KEPT_NOTHING);
  EXPECT_EQ(md.dataBytesPerFileBlock, 16384);
  EXPECT_EQ(md.log2DataBytesPerFileBlock, 14);
  EXPECT_EQ(md.lastDataBlock, 0);
  EXPECT_EQ(md.dataPtrsPerInode, 10);
  EXPECT_EQ(md.indPtrsPerIndirectBlock, 50);
  EXPECT_EQ(md.assignedInodeFlags, MIF_EXPOSED);
  EXPECT_EQ(md.synchedFileSize, 5000);
  EXPECT_EQ(of()->cacheObjFlags & cofCompactOnRelease, 0);
  // The inode's address is the kept one, recorded with the inode file.
  EXPECT_EQ(md.inodeDAm.llfP, inodeFile.get());
  EXPECT_EQ(md.inodeDAm.recordNum, 77);
  EXPECT_EQ(md.inodeDAm.recDA.nValidDiskAddrs, 1);
  EXPECT_EQ(std::memcmp(&md.inodeDAm.recDA.diskAddr[0], md.inode.ptrArea + 3 * DISKADDR48_SIZE,
                        DISKADDR48_SIZE),
            0);
  md.inodeDAm.detach();
  // Valid already: a hit, nothing derived again.
  md.dataBytesPerFileBlock = 1;
  EXPECT_EQ(getInode(0), E_OK);
  EXPECT_EQ(md.dataBytesPerFileBlock, 1);
  EXPECT_EQ(g.get()->kernelInodeLockHits, 1);
}

TEST_F(KernelGetInode, BadReplicaCountsAndPointerCountsAreRefused)
{
  struct Case {
    int curMeta, maxMeta, curData, maxData, slotsPerInode;
    Errno e;
  } cases[] = {
      {1, 2, 3, 3, 20, E_VALIDATE},   // three data copies
      {1, 2, 2, 3, 20, E_OK},         // a maximum of three with two now
      {0, 2, 1, 2, 20, E_VALIDATE},
      {2, 1, 1, 2, 20, E_VALIDATE},   // current above the maximum
      {1, 2, 1, 3, 2, E_VALIDATE},    // two slots for three copies: no pointer
  };
  for (const Case& c : cases) {
    compactHeader();
    setReplicas(c.curMeta, c.maxMeta, c.curData, c.maxData);
    sg()->sgDesc.diskAddrsPerInode = c.slotsPerInode;
    EXPECT_EQ(getInode(0), c.e) << c.curData << "/" << c.maxData;
    EXPECT_EQ(of()->inodeLk.status, c.e == E_OK ? LkObj::valid : LkObj::invalid);
    of()->metadata.inodeDAm.detach();
  }
}

TEST_F(KernelGetInode, WhatOnlyTheDaemonCanDoGoesToIt)
{
  struct Case {
    const char* what;
    std::function<void(KernelGetInode*)> change;
    int flags;
    Errno e;
  } cases[] = {
      {"header already full", [](KernelGetInode* t) { t->of()->metadata.inode.hdrComplete = KEPT_NOTHING; }, 0,
       E_NEEDS_FETCH},
      {"not the metanode", [](KernelGetInode* t) { t->of()->mnodeLk.eff_token_mode = LkObj::ro; }, 0,
       E_NEEDS_FETCH},
      {"a directory of small blocks",
       [](KernelGetInode* t) {
         t->of()->metadata.inode.h.mode = S_TYPEDIR | 0755;
         t->of()->metadata.inode.h.flagsBlockSize = 3 << 5;   // 8 of the full block's 16
       },
       0, E_NEEDS_FETCH},
      {"deleted, accepted", [](KernelGetInode* t) { t->of()->metadata.inode.h.setStatus(INODE_DELETED); },
       0x4, E_OK},
      {"deleted", [](KernelGetInode* t) { t->of()->metadata.inode.h.setStatus(INODE_DELETED); }, 0,
       E_NOENT},
      {"no links", [](KernelGetInode* t) { t->of()->metadata.inode.h.nlink = 0; }, 0, E_NOENT},
  };
  for (const Case& c : cases) {
    compactHeader();
    of()->mnodeLk.eff_token_mode = LkObj::xw;
    c.change(this);
    EXPECT_EQ(getInode(c.flags), c.e) << c.what;
    if (c.e == E_NEEDS_FETCH) {
      EXPECT_EQ(of()->inodeLk.status, LkObj::invalid) << c.what;
    }
    of()->metadata.inodeDAm.detach();
  }
}

}  // namespace

namespace {

// On a metanode's file with a complete compact header and a deleted inode,
// the open instances decide.
TEST_F(KernelGetInode, ADeletedInodeIsUsableOnlyWithOpenInstances)
{
  for (int open : {1, 0}) {
    compactHeader();
    of()->metadata.inode.h.setStatus(INODE_DELETED);
    of()->openInstCount = open;
    ASSERT_EQ(of()->mutex.kAcquire(), E_OK);
    EXPECT_EQ(of()->tryInitOpenFile(sg(), LkObj::xw), open ? E_OK : E_NOENT) << open;
    of()->mutex.release();
    of()->metadata.inodeDAm.detach();
  }
}

}  // namespace

namespace {

// A compacted entry that a look-up with LO_COMPACTOK finds cannot be
// locked: the daemon has to expand it first.
TEST_F(KernelFileLock, ACompactedEntryIsNotLockedButLeftToTheDaemon)
{
  CompactOpenFile c{};
  c.initBase();
  c.key = openFileKey(sg(), fid());
  c.setClassByte(ocFile, lruNoList);
  c.cacheObjFlags = cofCompacted;
  ASSERT_EQ(fileTab->htMutex.kAcquire(), E_OK);
  fileTab->buckets[c.key.bucketOf(fileTab->nbuckets)] = &c;
  fileTab->appendLRU(&c, 3);
  fileTab->htMutex.release();
  OpenFile* o = nullptr;
  WhatLocked wl;
  EXPECT_EQ(lockFile(&kop, olmNone, fid(), LkObj::LockModeEnum(LkObj::ro), &o, &wl, LO_COMPACTOK),
            E_NEEDS_FETCH);
  EXPECT_TRUE(wl.isClean());
  EXPECT_EQ(c.holdCount, 0);
  EXPECT_FALSE(fileTab->htMutex.isLockedBySelf());
  EXPECT_TRUE(sent.empty());
}

}  // namespace

namespace {

// A metanode's file with a block tree of one level, whose compacted entry
// kept its top-level pointers: the IndBlock table with a free descriptor,
// a page pool whose buffer headers and data come from a storage pool, and
// the subpool of kept pointer chunks.
struct KernelBlockTree : KernelGetInode {
  static constexpr int kSlots = 20;   // pointer slots of an inode
  void SetUp() override
  {
    KernelGetInode::SetUp();
    indTab = inds.init(ocIndBlock);
    testSetHashTable(seg.data(), ocIndBlock, indTab);
    indBlockDesc* d = desc.get();
    new (d) CacheObj(47);
    new (&d->lk) LkObj(d, otIndBlock);
    d->setClassByte(ocIndBlock, lruNoList);
    d->indLockMode = LkObj::nl;
    indTab->pushFree(d);
    initObjTab(ocIndBlock, otIndBlock, offsetIn(d, &d->lk), 0);

    alloc.initContigPool(poolMem.data(), long(poolMem.size()), 0);
    pool.initPool(2, &alloc, 4096);
    pool.errorInjectorP = reinterpret_cast<TriggerPoint*>(uintptr_t(8));   // the daemon's, unread
    PageAllocator* pa = pageAlloc.get();
    pa->mutex.init(53);
    pa->bufferSubpool.spInit((int)(sizeof(Buffer) + 7) / 8 * 8, "Buffer descriptors", &pool,
                             muFsBufferDesc);
    PagePoolP = pa;
    chunks.spInit(DISK_ADDR_CHUNK_SIZE, "DiskAddrBuff", &pool, muDiskAddrBuff);
    g.get()->diskAddrBuffPoolP = &chunks;

    sg()->sgDesc.diskAddrsPerInode = kSlots;
    sg()->sgDesc.diskAddrSize = DISKADDR48_SIZE;
    FileMetadata& md = of()->metadata;
    md.ind.list.initEmpty();
    md.ind.mutexP = &of()->mutex;
    md.ind.sgP = sg();
    md.ind.fileP = of();
    md.ind.inodeNum = 77;
    md.ind.hashKey1 = 3;
  }
  // The compact header of a file of one indirection level: three of its
  // pointers beside the inode's own address in the slots.
  void treeHeader()
  {
    compactHeader();
    of()->metadata.inode.h.setIndirectionLevel(1);
    of()->metadata.inode.h.fileSize = 200000;
    for (int i = 0; i < KEPT_SLOT_COUNT - 1; i++)
      std::memset(of()->metadata.inode.ptrArea + i * DISKADDR48_SIZE, 0x31 + i, DISKADDR48_SIZE);
  }
  // Kept chunks instead: chunk 0 starts with the inode's own address, then
  // pointer i is the byte 0x40 + i.
  void chunkHeader(int nChunks)
  {
    treeHeader();
    CachedInodeHeader& h = of()->metadata.inode;
    ASSERT_EQ(chunks.spAllocM(nChunks, (void**)h.chunkP), E_OK);
    for (int c = 0; c < nChunks; c++)
      for (int i = 0; i < KEPT_CHUNK_ADDRS; i++) {
        int ptr = c * KEPT_CHUNK_ADDRS + i - 1;
        std::memset(h.chunkP[c] + i * DISKADDR48_SIZE, ptr < 0 ? 0x21 : 0x40 + ptr, DISKADDR48_SIZE);
      }
    h.hdrComplete = KEPT_CHUNKS;
  }
  const uint8_t* slot(indBlockDesc* d, int i)
  {
    return reinterpret_cast<const uint8_t*>(d->data()) + INDBLOCK_HEADER_SIZE + i * DISKADDR48_SIZE;
  }
  bool slotIs(indBlockDesc* d, int i, uint8_t byte)
  {
    for (int k = 0; k < DISKADDR48_SIZE; k++)
      if (slot(d, i)[k] != byte)
        return false;
    return true;
  }
  // The pseudo block was built, left unlocked and linked to the file alone.
  void expectPseudoBlock(indBlockDesc* d)
  {
    FileMetadata& md = of()->metadata;
    ASSERT_EQ(md.ind.pseudoIbdP, d);
    EXPECT_TRUE(d->cached);
    EXPECT_TRUE(d->isValid());
    EXPECT_EQ(d->indLockMode, LkObj::nl);
    EXPECT_EQ(d->lk.lock_state, 0u);
    EXPECT_EQ(d->holdCount, 1);   // the file's list's
    EXPECT_EQ(md.ind.list.nextP, &d->links);
    EXPECT_EQ(d->links.nextP, &md.ind.list);
    EXPECT_EQ(d->key, (ObjKey{{3, 77, 1u << 24, 0}}));
    const auto* b = reinterpret_cast<const uint8_t*>(d->data());
    EXPECT_EQ(getBE32(b), 0x112DF307u);
    EXPECT_EQ(std::memcmp(b + 4, &md.inode.h.generation.raw, 4), 0);
    EXPECT_EQ(getBE64(b + 8), 0u);
    EXPECT_EQ(getBE32(b + 16), 77u);
    EXPECT_EQ(getBE32(b + 20), 0x42u);
    EXPECT_EQ(b[27], 0);   // level 1
    EXPECT_EQ(d->bufferP->getType(), btIndBlock);
    EXPECT_EQ(d->bufferP->getDataLen(), 164);   // 44 + 20 x 6
    EXPECT_EQ(g.get()->kernelPseudoIndBlocks, 1);
    EXPECT_EQ(g.get()->kernelLinkedIndBlocks, 1);
  }

  void checkChunks(int nChunks, int filled);

  Table inds;
  SharedHashTab* indTab = nullptr;
  Raw<indBlockDesc> desc;
  std::vector<char> poolMem = std::vector<char>(2 * 131072 + 4096);
  ContigStoragePoolAllocator alloc{};
  StoragePool pool;
  Raw<PageAllocator> pageAlloc;
  StorageSubpool chunks;
};

// A compacted file with a block tree becomes valid on its metanode without
// the daemon: the kernel builds its pseudo block from the kept pointers.
TEST_F(KernelBlockTree, AFileWithABlockTreeIsMadeValidWithItsPseudoBlock)
{
  treeHeader();
  ASSERT_EQ(getInode(0x2 | 0x10), E_OK);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(of()->inodeLk.status, LkObj::valid);
  EXPECT_EQ(of()->metadata.inode.hdrComplete, KEPT_NOTHING);
  EXPECT_EQ(of()->metadata.lastDataBlock, 12);   // 200000 bytes of 16 KB blocks
  indBlockDesc* d = desc.get();
  expectPseudoBlock(d);
  // The pointers beside the inode's own address, then empty slots.
  for (int i = 0; i < kSlots; i++)
    EXPECT_TRUE(slotIs(d, i, i < 3 ? 0x31 + i : 0xFF)) << i;
  EXPECT_EQ(g.get()->kernelHdrCompleteUsed[KEPT_SLOTS], 1);
  of()->metadata.inodeDAm.detach();
}

// Kept chunks: chunk 0 after the inode's own address, then the next chunks,
// up to the inode's slots or the last chunk; the chunks go back.
void KernelBlockTree::checkChunks(int nChunks, int filled)
{
  chunkHeader(nChunks);
  ASSERT_EQ(chunks.inUse, nChunks);
  ASSERT_EQ(getInode(0x2 | 0x10), E_OK);
  indBlockDesc* d = desc.get();
  expectPseudoBlock(d);
  for (int i = 0; i < kSlots; i++)
    EXPECT_TRUE(slotIs(d, i, i < filled ? 0x40 + i : 0xFF)) << i;
  EXPECT_EQ(chunks.inUse, 0);
  EXPECT_EQ(of()->metadata.inode.chunkP[0], nullptr);
  EXPECT_EQ(of()->metadata.inode.hdrComplete, KEPT_NOTHING);
  EXPECT_EQ(g.get()->kernelHdrCompleteUsed[KEPT_CHUNKS], 1);
  of()->metadata.inodeDAm.detach();
}

TEST_F(KernelBlockTree, OneKeptChunkFillsElevenSlots) { checkChunks(1, 11); }

TEST_F(KernelBlockTree, KeptChunksStopAtTheInodesSlots) { checkChunks(2, kSlots); }

// No buffer for the pseudo block: 12, the descriptor dropped whole and its
// last hold back to the daemon, the inode still invalid; a later try works.
TEST_F(KernelBlockTree, NoBufferForThePseudoBlockLeavesNothingBehind)
{
  treeHeader();
  pageAlloc.get()->bufferSubpool.limit = 0;
  EXPECT_EQ(getInode(0x2 | 0x10), E_NOMEM);
  FileMetadata& md = of()->metadata;
  indBlockDesc* d = desc.get();
  EXPECT_EQ(of()->inodeLk.status, LkObj::invalid);
  EXPECT_EQ(md.inode.hdrComplete, KEPT_SLOTS);
  EXPECT_EQ(md.ind.pseudoIbdP, nullptr);
  EXPECT_TRUE(md.ind.list.isEmpty());
  EXPECT_FALSE(d->cached);
  EXPECT_EQ(d->lk.lock_state, 0u);
  EXPECT_EQ(releases(), 1);
  EXPECT_EQ(g.get()->kernelPseudoIndBlocks, 0);
  EXPECT_EQ(g.get()->kernelLinkedIndBlocks, 0);
  md.inodeDAm.detach();

  pageAlloc.get()->bufferSubpool.limit = SubpoolNoLimit;
  d->holdCount = 0;   // the daemon took the last hold
  EXPECT_EQ(getInode(0x2 | 0x10), E_OK);
  expectPseudoBlock(d);
  md.inodeDAm.detach();
}

// A descriptor found, linked on LO_CREAT, found again, and dropped: its
// buffer header and data go back, its file's list is empty again.
TEST_F(KernelBlockTree, ADescriptorIsLinkedOnlyWhenAskedAndDroppedWhole)
{
  FileMetadata& md = of()->metadata;
  indBlockDesc* d = nullptr;
  unsigned created = 7;
  EXPECT_EQ(md.kGetIndirectDescriptor(2, 5, 0, &d, &created), E_NOENT);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(created, 0u);
  EXPECT_EQ(desc.get()->lk.lock_state, 0u);
  EXPECT_EQ(releases(), 1);   // its only hold went back
  desc.get()->holdCount = 0;

  ASSERT_EQ(md.kGetIndirectDescriptor(2, 5, LO_CREAT, &d, &created), E_OK);
  ASSERT_EQ(d, desc.get());
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(d->indLockMode, LkObj::lx);
  EXPECT_EQ(d->key, (ObjKey{{3, 77, 2u << 24, 5}}));
  EXPECT_EQ(md.ind.changeCount, 1);
  d->indLockMode = LkObj::nl;
  d->lk.unlock_vfs(d, LkObj::lx);
  indBlockDesc* again = nullptr;
  ASSERT_EQ(md.kGetIndirectDescriptor(2, 5, 0, &again, &created), E_OK);
  EXPECT_EQ(again, d);
  EXPECT_EQ(created, 0u);

  d->bufferP = newUMALLOCBuffer(300, btData);
  ASSERT_NE(d->bufferP, nullptr);
  EXPECT_EQ(pageAlloc.get()->bufferSubpool.inUse, 1);
  EXPECT_EQ(pageAlloc.get()->numDataBuffers, 1);
  md.kDeleteIndirectBlock(d);
  EXPECT_TRUE(md.ind.list.isEmpty());
  EXPECT_EQ(md.ind.changeCount, 2);
  EXPECT_FALSE(d->cached);
  EXPECT_EQ(d->bufferP, nullptr);
  EXPECT_EQ(d->indLockMode, LkObj::nl);
  EXPECT_EQ(pageAlloc.get()->bufferSubpool.inUse, 0);
  EXPECT_EQ(pageAlloc.get()->numDataBuffers, 0);
  EXPECT_EQ(g.get()->kernelLinkedIndBlocks, 0);
}

// An entry that is not cached yet: the kernel enters it into the cache and
// its file system's list and makes it valid, all without the daemon; and
// the file's cached block is then read without the daemon too.
TEST_F(KernelBlockTree, AnUncachedFileIsOpenedAndReadWithoutTheDaemon)
{
  new (&of()->brl) BRL(of(), nullptr);
  FileSystem* f = fs.get();
  new (&f->mutex) ThMutex(54);
  f->sgP = sg();
  sg()->fsP = f;
  of()->sgP = sg();
  treeHeader();
  of()->cached = 0;
  int holds = of()->holdCount;
  int cachedBefore = g.get()->cachedFiles;
  ASSERT_EQ(of()->mutex.kAcquire(), E_OK);
  ASSERT_EQ(of()->tryInitOpenFile(sg(), LkObj::xw), E_OK);
  of()->mutex.release();
  EXPECT_TRUE(of()->cached);
  EXPECT_EQ(of()->holdCount, holds + 1);
  EXPECT_EQ(f->openFileHeadP, of());
  EXPECT_EQ(f->openFileTailP, of());
  EXPECT_EQ(g.get()->cachedFiles, cachedBefore + 1);
  EXPECT_EQ(of()->inodeLk.status, LkObj::valid);
  expectPseudoBlock(desc.get());
  EXPECT_TRUE(slotIs(desc.get(), 0, 0x31));
  cacheBlock(kBlockBytes);
  BufferReq r = request(brFileRead, 0, 100);
  r.fileOffset = 2 * of()->metadata.dataBytesPerFileBlock;
  unsigned fromCache = 0;
  EXPECT_EQ(lockBlock(r, LkObj::LockModeEnum(LkObj::ro), &fromCache), E_OK);
  EXPECT_TRUE(fromCache);
  EXPECT_TRUE(sent.empty());
  of()->metadata.inodeDAm.detach();
}

// Over the file cache's limit only the daemon can make room: the entry
// stays out of the cache and its file system's list.
TEST_F(KernelBlockTree, AFullFileCacheLeavesTheNewEntryToTheDaemon)
{
  new (&of()->brl) BRL(of(), nullptr);
  new (&fs.get()->mutex) ThMutex(54);
  fs.get()->sgP = sg();
  sg()->fsP = fs.get();
  treeHeader();
  of()->cached = 0;
  int holds = of()->holdCount;
  g.get()->cachedFiles = 1 << 20;
  ASSERT_EQ(of()->mutex.kAcquire(), E_OK);
  EXPECT_EQ(of()->tryInitOpenFile(sg(), LkObj::xw), E_NEEDS_FETCH);
  of()->mutex.release();
  EXPECT_FALSE(of()->cached);
  EXPECT_EQ(of()->holdCount, holds);
  EXPECT_EQ(fs.get()->openFileHeadP, nullptr);
  EXPECT_EQ(g.get()->cachedFiles, 1 << 20);
  EXPECT_EQ(desc.get()->cached, 0);
}

}  // namespace
