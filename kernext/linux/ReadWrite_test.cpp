// The module's read and write of a regular file on objects laid out as in
// the daemon's segment: a cached file whose tokens permit every mode, a
// buffer table whose free entries the look-ups take, and a daemon that
// answers block fetches from a model of the disk (HashRequestStandIn.h) and
// the worker requests (flush, expansion) through the mailbox channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/ErrnoMap.h"
#include "bufmgr/PageAllocator.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileRequestParms.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/GlobalFS.h"
#include "fs/cache/KernelRequestParms.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelState.h"
#include "kernext/MountRecord.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/HashRequestStandIn.h"
#include "kernext/linux/BouncePool_test.h"
#include "kernext/linux/ReadWrite.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/SharedHashTab.h"
#include "platform/host/KernelThread.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"

size_t testSegmentSize();
void testSetHashTable(void* segP, int oclass, SharedHashTab* htP);
void testSetFsGlobals(void* segP, void* globalsP);
void* testBrLockState(void* segP);

namespace {

constexpr int kBlock = 4096, kSub = 512, kBlocks = 40, kInode = 77;
constexpr int kRead = 0x1, kWrite = 0x2;

template <class T>
struct Raw {
  alignas(64) char mem[sizeof(T)] = {};
  T* get() { return reinterpret_cast<T*>(mem); }
};

int offsetIn(const void* obj, const void* member)
{
  return (int)((const char*)member - (const char*)obj);
}

// The calling thread serves a file request of this process (a request to
// the daemon needs a caller), with no thread to signal: a write past the
// largest size would send this process its SIGXFSZ.
void actForThisProcess()
{
  host::KernelThread* kt = host::currentKernelThread();
  kt->callerPid = getpid();
  kt->callerTid = 0;
  kt->fileRequest = true;
}

// Byte ranges of a file of this node alone: every range is covered.
const BRFileOps allCovered = {
    [](BRL*, const ByteRange&, int) -> Errno { return E_OK; },
    [](BRL*, const ByteRange&, const ByteRange&, int) -> Errno { return E_OK; },
    [](BRL*) -> int64_t { return 0; },
    [](BRL*) {},
    [](BRL*) { return false; },
    [](BRL*) { return false; },
    [](BRL*, ByteRange) -> Errno { return E_OK; },
    nullptr,
};

struct Table {
  Raw<SharedHashTab> space;
  BaseCacheObj* buckets[13] = {};
  SharedHashTab* init(int oclass)
  {
    SharedHashTab* htP = space.get();
    htP->obj_class = (uint16_t)oclass;
    htP->htMutex.init(45);
    htP->htCond.init(&htP->htMutex, 13);
    htP->nbuckets = 13;
    htP->buckets = buckets;
    htP->maxFree = kBlocks;
    for (int i = 0; i < nLruLists; i++) {
      htP->lruListHead[i].setClassByte(oclass, i);
      htP->lruListHead[i].lruNextP = htP->lruListHead[i].lruPrevP = &htP->lruListHead[i];
    }
    return htP;
  }
};

// The daemon's worker-request handler thread, on the kernel's mailbox
// channel: each request is recorded and answered by answer (0 otherwise).
struct WorkerDaemon {
  static constexpr int N_BOXES = 12, BOX_BYTES = 2048;
  Raw<MailboxState> stateMem;
  alignas(64) char boxes[N_BOXES][BOX_BYTES] = {};
  std::thread thread;
  bool stopping = false;   // under the queue mutex
  std::mutex recordLock;
  std::vector<std::pair<int, std::vector<char>>> requests;
  std::function<Errno(int type, char* body)> answer;

  MailboxState* st() { return stateMem.get(); }
  void start(char* segP)
  {
    MailboxState* s = st();
    s->active = 1;
    s->nMailboxes[MBKernelWorker] = N_BOXES;
    s->freeListMutex[MBKernelWorker].init(45);
    s->freeListCond[MBKernelWorker].init(&s->freeListMutex[MBKernelWorker], 13);
    s->queueMutex[MBKernelWorker].init(45);
    for (auto& b : boxes) {
      Mailbox* mbP = reinterpret_cast<Mailbox*>(b);
      mbP->allocType = MBKernelWorker;
      mbP->mbReplyCond.init(&s->queueMutex[MBKernelWorker], 13);
      s->freeList[MBKernelWorker].append(mbP);
    }
    s->waitElement[0].cond.init(&s->queueMutex[MBKernelWorker], 13);
    s->waitingElementP[MBKernelWorker] = &s->waitElement[0];
    *reinterpret_cast<MailboxState**>(segP + SHSEG_MAILBOX_STATE_OFFSET) = s;
    thread = std::thread([this] { serve(); });
  }
  void serve()
  {
    actForThisProcess();
    MailboxState* s = st();
    StaticThMutex& qm = s->queueMutex[MBKernelWorker];
    MBWaitElement& we = s->waitElement[0];
    ASSERT_EQ(qm.kAcquire(), E_OK);
    for (;;) {
      Mailbox* mbP = s->kernelQueue[MBKernelWorker].takeHead();
      if (mbP == nullptr) {
        if (stopping)
          break;
        we.waiting = 1;
        we.cond.kWait(0, "test daemon");
        continue;
      }
      reply(s, mbP);
    }
    qm.release();
  }
  void reply(MailboxState* s, Mailbox* mbP)
  {
    {
      std::lock_guard<std::mutex> g(recordLock);
      requests.push_back({mbP->msgType, std::vector<char>(mbP->body(), mbP->body() + 256)});
    }
    Errno rc = answer ? answer(mbP->msgType, mbP->body()) : E_OK;
    // Every worker body of these tests ends with its result.
    if (mbP->msgType == MBFSyncFile)
      mbP->parms<MBFSyncFileParms>()->result = rc;
    else if (mbP->msgType == MBExpandLastBlock)
      mbP->parms<MBExpandLastBlockParms>()->result = rc;
    else if (mbP->msgType == MBCopyDataOnWrite)
      mbP->parms<MBCopyDataOnWriteParms>()->result = rc;
    unlinkInProgress(s, mbP);
    if (clearReplyPending(mbP))
      cxiWakeWord(&mbP->replyPending);
  }
  void stop(char* segP)
  {
    if (!thread.joinable())
      return;
    MailboxState* s = st();
    ASSERT_EQ(s->queueMutex[MBKernelWorker].kAcquire(), E_OK);
    stopping = true;
    s->waitElement[0].waiting = 0;
    s->waitElement[0].cond.broadcast(0);
    s->queueMutex[MBKernelWorker].release();
    thread.join();
    *reinterpret_cast<MailboxState**>(segP + SHSEG_MAILBOX_STATE_OFFSET) = nullptr;
  }
  int count(int type)
  {
    std::lock_guard<std::mutex> g(recordLock);
    return (int)std::count_if(requests.begin(), requests.end(),
                              [type](const auto& r) { return r.first == type; });
  }
};

// One open of the file: its instance and the module's record.
struct OpenRec {
  Raw<OpenInstance> oi;
  KARVVInfo v{};
};

struct ReadWrite : testing::Test {
  static void SetUpTestSuite() { startModuleOnce(); }
  void SetUp() override
  {
    // The module's waits enabled, its wait states fresh.
    ASSERT_EQ(kxThreadInitOrTerm(2), 0);
    ASSERT_EQ(kxThreadInitOrTerm(0), 0);
    actForThisProcess();
    sent.clear();
    daemonAnswer = nullptr;
    fetchAnswer = [this](MBHashFetchParms* p) { return daemonFetch(p); };
    seg.assign(std::max(testSegmentSize(), (size_t)4096), 0);
    SharedSegmentBase = (uint64_t)seg.data();
    testSetFsGlobals(seg.data(), g.get());
    g.get()->prefetchListMutex.init(45);
    fileTab = files.init(ocFile);
    bufTab = bufs.init(ocData);
    testSetHashTable(seg.data(), ocFile, fileTab);
    testSetHashTable(seg.data(), ocData, bufTab);
    makeBrGlobal();
    savedState[0] = CanMapSharedSeg;
    savedState[1] = NeedToUnmapSharedSeg;
    savedState[2] = DaemonPID;
    savedState[3] = KARVSessionId;
    CanMapSharedSeg = 1;
    NeedToUnmapSharedSeg = 0;
    DaemonPID = getpid();
    KARVSessionId = 1;
    PagePoolP = reinterpret_cast<PageAllocator*>(&poolStandIn);
    StripeGroup* s = sg();
    s->mountId = s->localId = 3;
    s->sgDesc.subblockSize = kSub;
    s->sgDesc.subblocksPerFullBlock = kBlock / kSub;
    s->sgDesc.xAttrFileInode = s->sgDesc.userQFInode = s->sgDesc.groupQFInode = -1;
    mount.vfsFlags = VFS_MOUNTED;
    mount.localId = 3;
    mount.sgPtr = s;
    makeFile();
    makeBlocks();
    moduleVfsStats = VfsStatRecord{};
    moduleVfsStats.enabled = 1;
    user.uid = 10;
    user.gid = 20;
  }
  void TearDown() override
  {
    daemon.stop(seg.data());
    host::currentKernelThread()->callerPid = -1;
    host::currentKernelThread()->fileRequest = false;
    brKernelFileOps = nullptr;
    PagePoolP = nullptr;
    SharedSegmentBase = 0;
    CanMapSharedSeg = savedState[0];
    NeedToUnmapSharedSeg = savedState[1];
    DaemonPID = savedState[2];
    KARVSessionId = savedState[3];
    fetchAnswer = nullptr;
  }

  // The segment's byte-range lock slots beyond the file's own, as the
  // daemon lays them out.
  void makeBrGlobal()
  {
    BRLockGlobal* gl = static_cast<BRLockGlobal*>(testBrLockState(seg.data()));
    gl->mutex.BaseMutexClass::init(144);
    gl->cond.BaseCondvarClass::init(&gl->mutex, 88);
    gl->slotsP = reinterpret_cast<BRLock*>(brSlots);
    gl->freeListP = nullptr;
    for (int i = kBrSlots - 1; i >= 0; i--) {
      BRLock* bP = &gl->slotsP[i];
      *bP = BRLock{gl->freeListP, nullptr, {0, 0}, 0, 1, BRLock::nl};
      gl->freeListP = bP;
    }
  }
  StripeGroup* sg() { return sgRec.get(); }
  OpenFile* of() { return file.get(); }
  static FileUID fid() { return FileUID{kInode, GenNum(GenNum::any), 0}; }

  // The file cached with a valid inode and tokens that permit every mode.
  void makeFile()
  {
    OpenFile* o = of();
    new (o) CacheObj(47);
    new (&o->dmapiLk) LkObj(o, otDMAPI);
    new (&o->inodeLk) LkObj(o, otInode);
    o->setClassByte(ocFile, lruNoList);
    clearObjTab();
    initObjTab(ocFile, otDMAPI, offsetIn(o, &o->dmapiLk), 0);
    initObjTab(ocFile, otInode, offsetIn(o, &o->inodeLk), 0);
    FileMetadata& md = o->metadata;
    md.ofP = o;
    md.ind.list.initEmpty();
    md.inode.h.setStatus(USERFILE);
    md.inode.h.lastBlockSubblocks = kBlock / kSub;
    md.dataBytesPerFileBlock = kBlock;
    md.log2DataBytesPerFileBlock = 12;
    md.subblocksPerFileBlock = kBlock / kSub;
    md.lastDataBlock = -1;
    o->fsP = fs.get();
    new (&o->brl) BRL(o, &allCovered);
    o->brl.multiNode = false;
    brKernelFileOps = &allCovered;
    fileTab->pushFree(o);
    CacheObj* cP = nullptr;
    ASSERT_EQ(fileTab->lookupAndHold(&cP, openFileKey(sg(), fid()), sg(), 0), E_OK);
    ASSERT_EQ(cP, o);
    for (LkObj* lk : {&o->inodeLk, &o->dmapiLk}) {
      lk->status = LkObj::valid;
      lk->eff_token_mode = LockModes::xw;
    }
    o->cached = 1;
    o->mutex.release();
  }
  void makeBlocks()
  {
    BufferDesc* any = nullptr;
    for (int i = 0; i < kBlocks; i++) {
      BufferDesc* b = bd(i);
      new (b) CacheObj(48);
      new (&b->lk) LkObj(b, otData);
      b->setClassByte(ocData, lruNoList);
      b->ofP = of();
      bufTab->pushFree(b);
      any = b;
    }
    initObjTab(ocData, otData, offsetIn(any, &any->lk), 0);
  }
  BufferDesc* bd(int i) { return blocks[i].get(); }
  int indexOf(const CacheObj* cP)
  {
    for (int i = 0; i < kBlocks; i++)
      if (cP == bd(i))
        return i;
    return -1;
  }
  // The file's content and size as the disk has it.
  void setDisk(const std::vector<char>& bytes)
  {
    disk = bytes;
    setSize((int64_t)bytes.size());
  }
  void setSize(int64_t size)
  {
    of()->metadata.inode.h.fileSize = size;
    of()->metadata.lastDataBlock = size > 0 ? (size - 1) / kBlock : -1;
  }
  // The daemon's fetch of a block: read from the disk model into its own
  // buffer, an address of a full block, the lock handed over.
  Errno daemonFetch(MBHashFetchParms* p)
  {
    int i = indexOf(p->cP);
    if (p->obj_type != otData || i < 0)
      return handOver(p);
    BufferDesc* b = bd(i);
    std::unique_lock<std::mutex> g(daemonLock);
    if (b->lk.status == LkObj::valid) {
      // Another writer's fetch made the block valid meanwhile: the mode is
      // granted as to a local locker, after the holders it conflicts with.
      g.unlock();
      if (b->mutex.kAcquire() != E_OK)
        return E_DAEMON_DEATH;
      Errno e = b->lk.lock_vfs_m(b, p->lockMode, 0);
      if (e == E_OK)
        b->holdCount++;
      b->mutex.release();
      return e;
    }
    if (!b->dataValid) {
      int64_t block = ((int64_t)b->key.w[2] << 32) | b->key.w[3];
      int64_t start = block * kBlock;
      int64_t have = std::clamp<int64_t>((int64_t)disk.size() - start, 0, kBlock);
      std::memset(data[i], 0, kBlock);
      if (have > 0)
        std::memcpy(data[i], disk.data() + start, (size_t)have);
      bufRec[i].get()->iob.dataAddr = data[i];
      bufRec[i].get()->iob.dataLen = kBlock;
      b->dataBufP = bufRec[i].get();
      b->validBufferLength = kBlock;
      b->initializedDataLength = (int32_t)have;
      b->dataValid = 1;
      b->cached = 1;
      // On the file's buffer list, where the instance's give-backs look.
      b->nextBgOnOpenFileP = static_cast<BufferDesc*>(of()->firstBufP);
      if (b->nextBgOnOpenFileP != nullptr)
        b->nextBgOnOpenFileP->prevBgOnOpenFileP = b;
      of()->firstBufP = b;
      of()->nBufs++;
      b->assigned.nValidDiskAddrs = 1;
      b->assigned.setNSubblocks(kBlock / kSub);
      fetchedBlocks.push_back(block);
    }
    return handOver(p);
  }
  int fetches() const
  {
    return (int)std::count_if(sent.begin(), sent.end(),
                              [](const Sent& s) { return s.type == mbHashFetch; });
  }

  OpenRec* newOpen(uint8_t flags = 0)
  {
    opens.push_back(std::make_unique<OpenRec>());
    OpenRec* r = opens.back().get();
    OpenInstance* oi = r->oi.get();
    // As the daemon's open makes it.
    oi->mutex.BaseMutexClass::init(45);
    oi->idleCond.BaseCondvarClass::init(&oi->mutex, 13);
    oi->fetchFlowCond.BaseCondvarClass::init(&g.get()->prefetchListMutex, 13);
    oi->ofP = of();
    oi->hold = OI_IDLE;
    oi->pre.init();
    oi->flags = flags;
    // As the module's open of a writer leaves it: counted as a writer and
    // holding access-modify.
    oi->smbAccess = 2;
    oi->smbShareCounts[1] = 1;
    VinfoInit(&r->v);
    r->v.oiP = oi;
    r->v.viInUse = 1;
    r->v.openMountIndex = 0;
    r->v.openMountVersion = mount.mountVersions[0];
    oi->vinfoP = &r->v;
    return r;
  }
  // 0 or the classic error; *outP gets the bytes read.
  int read(OpenRec* o, int64_t off, int len, std::vector<char>* outP)
  {
    outP->assign((size_t)std::max(len, 0), '\0');
    cxiIovec_t iov{outP->data(), outP->size()};
    cxiUio_t uio{&iov, 1, off, len, UIO_SYSSPACE};
    int rc = zeltRead(&mount, nullptr, kRead, &uio, &o->v, nullptr, nullptr, credP(), 0);
    outP->resize(outP->size() - (size_t)std::max(uio.uio_resid, 0));
    return rc;
  }
  int write(OpenRec* o, int64_t off, const std::vector<char>& bytes, int oflags = kWrite)
  {
    std::vector<char> copy = bytes;
    cxiIovec_t iov{copy.data(), copy.size()};
    cxiUio_t uio{&iov, 1, off, (int32_t)copy.size(), UIO_SYSSPACE};
    return zeltWrite(&mount, nullptr, oflags, &uio, &o->v, nullptr, nullptr, credP(), 0);
  }
  ext_cred_t* credP() { return reinterpret_cast<ext_cred_t*>(&user); }
  static std::vector<char> pattern(size_t n, int seed)
  {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++)
      v[i] = (char)('a' + (i * 7 + (size_t)seed) % 26);
    return v;
  }
  int64_t fileSize() { return of()->metadata.inode.h.fileSize; }
  bool fastFlag(OpenRec* o) { return o->oi.get()->flags & OIF_NO_FAST_RDWR; }

  std::vector<char> seg;
  Raw<GlobalFS> g;
  Raw<StripeGroup> sgRec;
  Raw<OpenFile> file;
  Raw<FileSystem> fs;
  static constexpr int kBrSlots = 64;
  alignas(BRLock) char brSlots[kBrSlots * sizeof(BRLock)] = {};
  Raw<BufferDesc> blocks[kBlocks];
  Raw<Buffer> bufRec[kBlocks];
  alignas(64) char data[kBlocks][kBlock];
  Table files, bufs;
  SharedHashTab* fileTab = nullptr;
  SharedHashTab* bufTab = nullptr;
  zeltVfsData_t mount{};
  std::vector<char> disk;
  std::vector<int64_t> fetchedBlocks;
  std::mutex daemonLock;   // the fetches of several writers at once
  std::vector<std::unique_ptr<OpenRec>> opens;
  WorkerDaemon daemon;
  struct {
    uint32_t uid, gid;
    uint16_t nGroups = 0, flags = 0;
    uint32_t groups[1] = {};
  } user;
  int poolStandIn = 0;
  int savedState[4] = {};
};

TEST_F(ReadWrite, ACachedReReadTakesTheFastPathWithoutTheDaemon)
{
  setDisk(pattern(3 * kBlock, 1));
  const RwCounters before = rwCountersTotal();
  OpenRec* a = newOpen();
  std::vector<char> got;
  ASSERT_EQ(read(a, 100, 200, &got), 0);
  EXPECT_EQ(got, std::vector<char>(disk.begin() + 100, disk.begin() + 300));
  EXPECT_EQ(fetches(), 1);
  EXPECT_EQ(fetchedBlocks, std::vector<int64_t>{0});
  EXPECT_TRUE(fastFlag(a));   // a missed read leaves the fast path for good

  // The same open reads the cached block on the general path; a new open
  // takes the fast path: no request of any kind.
  sent.clear();
  ASSERT_EQ(read(a, 0, 50, &got), 0);
  OpenRec* b = newOpen();
  ASSERT_EQ(read(b, 1000, 3000, &got), 0);
  EXPECT_EQ(got, std::vector<char>(disk.begin() + 1000, disk.begin() + 4000));
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(fastFlag(b));
  EXPECT_EQ(moduleVfsStats.e[vsFastRead].calls, 1u);

  // Across into block 1, not cached: the first block served from the
  // cache, the second fetched, and the open leaves the fast path.
  ASSERT_EQ(read(b, 4000, 200, &got), 0);
  EXPECT_EQ(got, std::vector<char>(disk.begin() + 4000, disk.begin() + 4200));
  EXPECT_EQ(fetchedBlocks, (std::vector<int64_t>{0, 1}));
  EXPECT_TRUE(fastFlag(b));
  EXPECT_EQ(moduleVfsStats.e[vsFastRead].calls, 2u);
  // Bytes from the cache and from fetches, on both paths; the missed fast
  // read counts its call as the general path that served it does.
  const RwCounters after = rwCountersTotal();
  EXPECT_EQ(after.readCalls - before.readCalls, 5u);
  EXPECT_EQ(after.bytesReadFetched - before.bytesReadFetched, 200u + 104u);
  EXPECT_EQ(after.bytesReadCached - before.bytesReadCached, 50u + 3000u + 96u);
}

TEST_F(ReadWrite, TheGeneralPathsLockTheOpensOwnFileAndGiveItsHoldBack)
{
  setDisk(pattern(3 * kBlock, 2));
  OpenRec* a = newOpen(OIF_NO_FAST_RDWR);
  // A look-up of the file would now miss and ask the daemon, which has no
  // entry to give: the open's own file must serve.
  fileTab->buckets[of()->key.bucketOf(fileTab->nbuckets)] = nullptr;
  const int holds = of()->holdCount;
  sent.clear();
  std::vector<char> got;
  ASSERT_EQ(read(a, 10, 100, &got), 0);
  EXPECT_EQ(got, std::vector<char>(disk.begin() + 10, disk.begin() + 110));
  ASSERT_EQ(write(a, kBlock + 8, pattern(300, 3)), 0);
  ASSERT_EQ(read(a, kBlock + 8, 300, &got), 0);
  EXPECT_EQ(got, pattern(300, 3));
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(),
                           [](const Sent& s) { return s.type == mbHashLookup; }));
  EXPECT_EQ(of()->holdCount, holds);

  // An inode lock the daemon fails to grant leaves the hold as it was.
  // (Not EIO: the module logs the first EIO of each kind once per process,
  // and another test here looks for that line.)
  of()->inodeLk.eff_token_mode = LockModes::nl;
  fetchAnswer = [this](MBHashFetchParms* p) {
    return p->obj_type == otInode ? Errno(E_NOMEM) : daemonFetch(p);
  };
  EXPECT_EQ(write(a, 16, pattern(20, 4)), E_NOMEM);
  EXPECT_EQ(read(a, 16, 20, &got), E_NOMEM);
  EXPECT_EQ(of()->holdCount, holds);
}

TEST_F(ReadWrite, ReadsAtAndAcrossTheEndOfTheFile)
{
  setDisk(pattern(5000, 2));
  struct Case {
    int64_t off;
    int len;
    int rc;
    size_t bytes;
  } cases[] = {
      {5000, 10, 0, 0},    // exactly at the end
      {9000, 10, 0, 0},    // beyond it
      {4990, 100, 0, 10},  // to the end only
      {0, 0, 0, 0},        // nothing asked
      {-1, 10, 22, 0},
      {4096, 904, 0, 904}, // the last block whole
  };
  for (bool fast : {true, false}) {
    for (const Case& c : cases) {
      OpenRec* o = newOpen(fast ? 0 : OIF_NO_FAST_RDWR);
      std::vector<char> warm;
      ASSERT_EQ(read(newOpen(), 0, 5000, &warm), 0);   // both blocks cached
      std::vector<char> got;
      EXPECT_EQ(read(o, c.off, c.len, &got), c.rc) << c.off << " fast " << fast;
      ASSERT_EQ(got.size(), c.bytes) << c.off << " fast " << fast;
      if (c.bytes > 0) {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), disk.begin() + c.off));
      }
    }
  }
}

TEST_F(ReadWrite, AWriteAcrossBlocksIsReadBackAndGrowsTheFile)
{
  OpenRec* w = newOpen();
  std::vector<char> bytes = pattern(10000, 3);
  ASSERT_EQ(write(w, 3000, bytes), 0);   // blocks 0-3 of an empty file
  EXPECT_EQ(fileSize(), 13000);
  EXPECT_EQ(of()->metadata.lastDataBlock, 3);
  EXPECT_EQ(of()->metadata.dirtyDataBufs, 4u);
  EXPECT_TRUE(w->oi.get()->flags & OIF_HAS_WRITTEN);
  std::vector<char> got;
  ASSERT_EQ(read(newOpen(), 0, 13000, &got), 0);
  ASSERT_EQ(got.size(), 13000u);
  EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + 3000), std::vector<char>(3000, '\0'));
  EXPECT_EQ(std::vector<char>(got.begin() + 3000, got.end()), bytes);

  // An overwrite of two cached blocks in the middle takes the fast path:
  // no request at all, and no change of size.
  sent.clear();
  OpenRec* f = newOpen();
  std::vector<char> two = pattern(2 * kBlock - 100, 4);
  ASSERT_EQ(write(f, 4096 + 50, two), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(fileSize(), 13000);
  ASSERT_EQ(read(newOpen(), 4096 + 50, (int)two.size(), &got), 0);
  EXPECT_EQ(got, two);
}

TEST_F(ReadWrite, AnAppendWritesAtTheFileSizeWhateverTheOffset)
{
  setDisk(pattern(5000, 5));
  std::vector<char> warm;
  ASSERT_EQ(read(newOpen(), 0, 5000, &warm), 0);
  for (uint8_t flags : {uint8_t(0), OIF_NO_FAST_RDWR}) {
    int64_t before = fileSize();
    ASSERT_EQ(write(newOpen(flags), 0, {'x', 'y', 'z'}, kWrite | RW_O_APPEND), 0);
    EXPECT_EQ(fileSize(), before + 3);
    std::vector<char> got;
    ASSERT_EQ(read(newOpen(), before, 3, &got), 0);
    EXPECT_EQ(got, (std::vector<char>{'x', 'y', 'z'}));
    ASSERT_EQ(read(newOpen(), 0, 3, &got), 0);
    EXPECT_EQ(got, std::vector<char>(disk.begin(), disk.begin() + 3));   // untouched
  }
}

TEST_F(ReadWrite, AppendsOfTwoWritersLoseNoRecord)
{
  constexpr int kRecords = 150, kLen = 24;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; t++) {
    OpenRec* o = newOpen();
    writers.emplace_back([this, o, t, &failures] {
      actForThisProcess();
      for (int i = 0; i < kRecords; i++) {
        char rec[kLen + 1];
        snprintf(rec, sizeof rec, "writer %d record %06d\n", t, i);
        if (write(o, 0, std::vector<char>(rec, rec + kLen), kWrite | RW_O_APPEND) != 0)
          failures++;
      }
    });
  }
  for (std::thread& t : writers)
    t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(fileSize(), 2 * kRecords * kLen);
  std::vector<char> got;
  ASSERT_EQ(read(newOpen(), 0, (int)fileSize(), &got), 0);
  std::vector<std::string> seen;
  for (size_t i = 0; i + kLen <= got.size(); i += kLen)
    seen.emplace_back(got.begin() + (long)i, got.begin() + (long)i + kLen);
  std::sort(seen.begin(), seen.end());
  for (int t = 0; t < 2; t++)
    for (int i = 0; i < kRecords; i++) {
      char rec[kLen + 1];
      snprintf(rec, sizeof rec, "writer %d record %06d\n", t, i);
      EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), std::string(rec, kLen)))
          << "lost: " << rec;
    }
}

TEST_F(ReadWrite, SynchronousWritersThroughOneOpenShareTheirFlushes)
{
  constexpr int kWriters = 8, kRounds = 20, kLen = 100;
  std::atomic<int> inFlush{0}, maxInFlush{0};
  daemon.answer = [&](int type, char*) {
    if (type == MBFSyncFile) {
      int now = ++inFlush;
      maxInFlush = std::max(maxInFlush.load(), now);
      std::this_thread::yield();
      --inFlush;
    }
    return E_OK;
  };
  daemon.start(seg.data());
  OpenRec* o = newOpen();
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; t++)
    writers.emplace_back([&, t] {
      actForThisProcess();
      for (int r = 0; r < kRounds; r++) {
        if (write(o, (int64_t)(r * kWriters + t) * kLen, pattern(kLen, t), kWrite | RW_O_SYNC))
          failures++;
      }
    });
  for (std::thread& t : writers)
    t.join();
  ASSERT_EQ(failures.load(), 0);
  int flushes = daemon.count(MBFSyncFile);
  uint32_t avoided = moduleVfsStats.e[vsAvoidedFsyncs].calls;
  EXPECT_EQ(moduleVfsStats.e[vsSyncWrites].calls, (uint32_t)flushes);
  // Every write was flushed by its own flush or by one of its group.
  EXPECT_EQ(flushes + (int)avoided, kWriters * kRounds);
  EXPECT_GE(flushes, 1);
  EXPECT_EQ(maxInFlush.load(), 1);   // the record is held across a flush
  uint32_t buckets = 0;
  for (int b = 0; b < 8; b++)
    buckets += moduleVfsStats.e[vsCoalesceFsync1 + b].calls;
  EXPECT_EQ(buckets, (uint32_t)flushes);
  EXPECT_EQ(o->v.nActiveSyncWriters, 0);
  EXPECT_EQ(o->v.nWaitingSyncWriters, 0);
  EXPECT_EQ(o->v.pendingSyncRange.start, SYNC_RANGE_EMPTY);
  EXPECT_EQ(o->v.pendingSyncFlags, SYNC_FLAGS_NO_OSYNC);
  EXPECT_EQ(fileSize(), (int64_t)kWriters * kRounds * kLen);
}

TEST_F(ReadWrite, EightSynchronousWritersArrivingTogetherShareOneFlush)
{
  daemon.start(seg.data());
  OpenRec* o = newOpen();
  // The record is held while all eight join the group; then each writes
  // in turn and waits for the last one's flush.
  vinfoLock(&o->v);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++)
    writers.emplace_back([&, t] {
      actForThisProcess();
      if (write(o, t * 100, pattern(100, t), kWrite | RW_O_SYNC) != 0)
        failures++;
    });
  for (int i = 0; i < 10000 && __atomic_load_n(&o->v.nActiveSyncWriters, __ATOMIC_ACQUIRE) < 8;
       i++)
    usleep(1000);
  EXPECT_EQ(o->v.nActiveSyncWriters, 8);
  vinfoUnlock(&o->v);
  for (std::thread& t : writers)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(daemon.count(MBFSyncFile), 1);
  EXPECT_EQ(moduleVfsStats.e[vsAvoidedFsyncs].calls, 7u);
  EXPECT_EQ(moduleVfsStats.e[vsCoalesceFsync1 + 7].calls, 1u);   // "coalesce fsync >= 8"
  const MBFSyncFileParms* p =
      reinterpret_cast<const MBFSyncFileParms*>(daemon.requests.back().second.data());
  EXPECT_EQ(p->range.start, 0u);   // the union of the eight writes
  EXPECT_EQ(p->range.end, 799u);
}

TEST_F(ReadWrite, AFlushFailureReachesTheWriterAndItsGroup)
{
  daemon.answer = [](int type, char*) { return type == MBFSyncFile ? E_NOSPC : E_OK; };
  daemon.start(seg.data());
  OpenRec* o = newOpen();
  EXPECT_EQ(write(o, 0, pattern(100, 1), kWrite | RW_O_SYNC), E_NOSPC);
  const auto& body = daemon.requests.back().second;
  const MBFSyncFileParms* p = reinterpret_cast<const MBFSyncFileParms*>(body.data());
  EXPECT_EQ(p->inodeNum, kInode);
  EXPECT_EQ(p->flags, 0);   // O_SYNC: data and inode
  EXPECT_EQ(p->range.start, 0u);
  EXPECT_EQ(p->range.end, 99u);
  EXPECT_EQ(o->v.nActiveSyncWriters, 0);
}

// The host transfers through the open alone: a failure answered as EIO is
// logged by the open's file, also when the daemon's code was EIO itself.
TEST_F(ReadWrite, AnEioOfATransferWithoutItsNodeIsLoggedByTheOpensFile)
{
  daemon.answer = [](int type, char*) { return type == MBFSyncFile ? E_IO : E_OK; };
  daemon.start(seg.data());
  OpenRec* o = newOpen();
  testing::internal::CaptureStderr();
  EXPECT_EQ(write(o, 0, pattern(100, 1), kWrite | RW_O_SYNC), E_IO);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("karv: write of inode 77 failed with internal code 5, answered as EIO"),
            std::string::npos) << out;
}

TEST_F(ReadWrite, AWritePastAPartialLastBlockHasTheDaemonExpandItFirst)
{
  setDisk(pattern(1000, 6));
  of()->metadata.inode.h.lastBlockSubblocks = 2;   // 1000 bytes in two subblocks
  daemon.answer = [this](int type, char*) {
    if (type == MBExpandLastBlock)
      of()->metadata.inode.h.lastBlockSubblocks = kBlock / kSub;
    return E_OK;
  };
  daemon.start(seg.data());
  // Within the fragment's subblocks no expansion is needed.
  ASSERT_EQ(write(newOpen(), 900, pattern(100, 7)), 0);
  EXPECT_EQ(daemon.count(MBExpandLastBlock), 0);
  ASSERT_EQ(write(newOpen(), 1000, pattern(2000, 8)), 0);
  ASSERT_EQ(daemon.count(MBExpandLastBlock), 1);
  const MBExpandLastBlockParms* p =
      reinterpret_cast<const MBExpandLastBlockParms*>(daemon.requests.back().second.data());
  EXPECT_EQ(p->newSize, 3000);
  EXPECT_EQ(fileSize(), 3000);
}

// A cached block, and what the two block locks of the fast paths make of
// a request on it.
TEST_F(ReadWrite, TheFastPathsBlockLocksServeOnlyWhatTheCacheHolds)
{
  struct Case {
    const char* what;
    bool write;
    int off, len;
    int initLen;          // the block's initialised bytes
    int subblocks;        // of its disk address
    int maxSnap;          // the file system's latest snapshot
    int oflags;
    Errno rc;
    int fetches;
    bool leavesFastPath;
    bool onDisk = false;  // the block's data already written to disk
  } cases[] = {
      {"read within the initialised bytes", false, 0, 1000, 1000, 8, 0, 0, E_OK, 0, false},
      {"read one byte past them", false, 0, 1001, 1000, 8, 0, 0, E_NEEDS_FETCH, 0, true},
      {"write within the address", true, 0, 512, 4096, 1, 0, 0, E_OK, 0, false},
      {"write needing more subblocks", true, 0, 513, 4096, 1, 0, 0, E_OK, 1, false},
      {"the same over data on disk", true, 0, 513, 4096, 1, 0, 0, E_OK, 1, true, true},
      {"write past the initialised bytes", true, 3000, 100, 1000, 8, 0, 0, E_OK, 0, false},
      {"overwrite under a newer snapshot", true, 0, 100, 4096, 8, 1, 0, E_COPY_TO_SNAPSHOT, 0,
       false},
      {"append under a newer snapshot", true, 0, 100, 4096, 8, 1, RW_O_APPEND, E_OK, 0, false},
  };
  std::vector<char> warm;
  setDisk(pattern(12 * kBlock, 9));
  int64_t block = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    block++;   // a block of its own, cached by a read
    ASSERT_EQ(read(newOpen(), block * kBlock, 10, &warm), 0);
    ASSERT_EQ(fetchedBlocks.back(), block);
    BufferDesc* b = nullptr;
    for (int i = 0; i < kBlocks && b == nullptr; i++)
      if (bd(i)->dataValid && bd(i)->key.w[3] == (uint32_t)block)
        b = bd(i);
    ASSERT_NE(b, nullptr);
    b->initializedDataLength = c.initLen;
    b->assigned.setNSubblocks(c.subblocks);
    b->synched.nValidDiskAddrs = c.onDisk ? 1 : 0;
    sg()->sgDesc.maxSGSnapId = c.maxSnap;
    std::memset(data[indexOf(b)] + c.initLen, 'q', (size_t)(kBlock - c.initLen));
    sent.clear();
    OpenRec* o = newOpen();
    KernelOperation kop;
    ASSERT_EQ(kop.kBegin(&mount, KOP_MUST_BE_MOUNTED, 1, 1), E_OK);
    BufferReq req{c.write ? brFileWrite : brFileRead, o->oi.get(), nullptr, block,
                  block * kBlock + c.off, c.len, 0};
    BufferDesc* got = nullptr;
    cxiIOBufferAttachment_t attach{};
    LocalFileId key = blockKeyOf(&mount, of());
    int nSub = (c.off + c.len + kSub - 1) / kSub;
    Errno e = c.write ? lockBufferForWrite(&kop, of(), key, c.oflags, &req, c.off, nSub, credP(),
                                           &got, &attach)
                      : lockBufferForRead(&kop, of(), key, LO_NOFETCH, &req, c.off, &got, &attach);
    EXPECT_EQ(e, c.rc);
    EXPECT_EQ(fetches(), c.fetches);
    EXPECT_EQ(fastFlag(o), c.leavesFastPath);
    if (e == E_OK) {
      EXPECT_EQ(got, b);
      if (c.write && c.off > c.initLen) {
        // The gap before the write reads as zeros from now on.
        EXPECT_EQ(b->initializedDataLength, c.off);
        EXPECT_EQ(std::count(data[indexOf(b)] + c.initLen, data[indexOf(b)] + c.off, '\0'),
                  c.off - c.initLen);
      }
      releaseBlock(got, &attach, c.write ? LockModes::xw : LockModes::ro);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(b->lk.lock_state, 0u);
    sg()->sgDesc.maxSGSnapId = 0;
  }
}

TEST_F(ReadWrite, AnAppendWhoseFileGrewSinceItsEventAsksForTheEventAgain)
{
  setDisk(pattern(100, 1));
  OpenRec* o = newOpen();
  KernelOperation kop;
  ASSERT_EQ(kop.kBegin(&mount, KOP_MUST_BE_MOUNTED, 1, 1), E_OK);
  OpenFile* f = nullptr;
  WhatLocked wl;
  ASSERT_EQ(lockFile(&kop, olmWrite, fid(), LockModes::wa, &f, &wl, RW_TAG_APPEND), E_OK);
  vinfoLock(&o->v);
  int got = 1;
  for (int64_t seen : {50, 100}) {
    std::vector<char> bytes = pattern(10, 2);
    cxiIovec_t iov{bytes.data(), bytes.size()};
    cxiUio_t uio{&iov, 1, 0, 10, UIO_SYSSPACE};
    int syncNeeded = 0;
    ByteRange written{};
    Errno e = kKVLWrite(&kop, &mount, nullptr, &o->v, 0, &uio, kWrite | RW_O_APPEND, fid(), f,
                        credP(), &wl, 1, seen, &syncNeeded, &written, &got);
    if (seen == 50) {
      EXPECT_EQ(e, E_DM_FILE_SIZE_CHANGED);
      EXPECT_EQ(uio.uio_resid, 10);   // nothing copied
      EXPECT_EQ(fileSize(), 100);
      EXPECT_EQ(got, 1);
    } else {
      EXPECT_EQ(e, E_OK);
      EXPECT_EQ(fileSize(), 110);
      EXPECT_EQ(written.start, 100u);
      EXPECT_EQ(written.end, 109u);
    }
  }
  if (got)   // a small random write gives the record up early
    vinfoUnlock(&o->v);
  unlockFile(f, wl);
}

TEST_F(ReadWrite, AFailedDirectTransferGoesThroughTheCacheAndAWriteIsFlushed)
{
  daemon.start(seg.data());
  setDisk(pattern(3 * kBlock, 3));
  of()->dioCount = of()->openInstCount = 1;   // the only open is direct
  OpenRec* o = newOpen(OIF_OPEND_DIRECT);
  std::vector<char> got;
  ASSERT_EQ(read(o, 10, 5000, &got), 0);
  EXPECT_EQ(got, std::vector<char>(disk.begin() + 10, disk.begin() + 5010));
  EXPECT_EQ(daemon.count(MBFSyncFile), 0);
  std::vector<char> bytes = pattern(300, 4);
  ASSERT_EQ(write(o, 1000, bytes), 0);
  // The write fell back to the cache: the caller flushes what it wrote.
  ASSERT_EQ(daemon.count(MBFSyncFile), 1);
  const MBFSyncFileParms* p =
      reinterpret_cast<const MBFSyncFileParms*>(daemon.requests.back().second.data());
  EXPECT_EQ(p->flags, SYNC_FLAGS_NO_OSYNC);
  EXPECT_EQ(p->range.start, 1000u);
  EXPECT_EQ(p->range.end, 1299u);
  ASSERT_EQ(read(newOpen(), 1000, 300, &got), 0);
  EXPECT_EQ(got, bytes);
}

// A direct write lands in place, inside the allocated part of the last
// block, and grows the file: its data is on disk before the size is.  Until
// that size reaches the inode on disk the block counts as this node's own
// data written, so that a record merged meanwhile (this node taking over a
// failed metanode's role) keeps the size over it instead of the smaller one
// on disk.
TEST_F(ReadWrite, ADirectWriteThatGrowsTheFileInItsBlockCountsAsOwnDataWritten)
{
  daemon.answer = [](int type, char* body) {
    if (type == MBDio) {
      auto* p = reinterpret_cast<MBDioXmemParms*>(body);
      p->done = p->length;
      p->result = E_OK;
    }
    return Errno(E_OK);
  };
  static TestBouncePool bounces;
  bounces.install();
  sg()->sgDesc.fullBlockSize = kBlock;
  sg()->sgDesc.sectorSize = 512;
  of()->metadata.dataBlocksPerIndirectBlock = of()->metadata.dataPtrsPerInode = 16;
  daemon.start(seg.data());
  setDisk(pattern(1024, 3));
  of()->metadata.ownWrittenBlock = -1;
  of()->dioCount = of()->openInstCount = 1;
  OpenRec* o = newOpen(OIF_OPEND_DIRECT);
  ASSERT_EQ(write(o, 1024, pattern(1024, 4)), 0);
  ASSERT_EQ(daemon.count(MBDio), 1) << "the write went direct";
  EXPECT_EQ(daemon.count(MBFSyncFile), 0);
  EXPECT_EQ(fileSize(), 2048);
  EXPECT_EQ(of()->metadata.ownWrittenBlock, 0);
}

TEST_F(ReadWrite, ARecordOfAnEarlierMountIsRefusedBeforeAnyTransfer)
{
  setDisk(pattern(100, 1));
  OpenRec* o = newOpen();
  o->v.openMountVersion = mount.mountVersions[0] + 1;   // the mount came back since
  std::vector<char> got;
  EXPECT_EQ(read(o, 0, 10, &got), PelorToOruErrno(E_NOT_MOUNTED));
  EXPECT_EQ(write(o, 0, pattern(10, 2)), PelorToOruErrno(E_NOT_MOUNTED));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(fileSize(), 100);
}

TEST_F(ReadWrite, WritesAtTheMaximumFileSizeStopThere)
{
  int64_t max = cxiGetMaxFileSize();
  OpenRec* o = newOpen(OIF_NO_FAST_RDWR);
  EXPECT_EQ(write(o, max, pattern(10, 1)), E_FBIG);
  EXPECT_EQ(write(newOpen(), max, pattern(10, 1)), E_FBIG);
}

TEST_F(ReadWrite, RandomReadsAndWritesMatchAModel)
{
  std::vector<char> model;
  std::mt19937 rng(69);
  const int64_t limit = (kBlocks - 4) * (int64_t)kBlock;
  std::vector<OpenRec*> os{newOpen(), newOpen(), newOpen(OIF_NO_FAST_RDWR)};
  for (int op = 0; op < 4000; op++) {
    OpenRec* o = os[rng() % os.size()];
    if (op % 100 == 0)
      o = newOpen();   // fresh opens keep taking the fast path
    int64_t off = (int64_t)(rng() % (uint32_t)limit);
    int len = 1 + (int)(rng() % (uint32_t)(rng() % 4 == 0 ? 3 * kBlock : 300));
    if (off + len > limit)
      len = (int)(limit - off);
    if (rng() % 2 == 0) {
      std::vector<char> bytes = pattern((size_t)len, op);
      ASSERT_EQ(write(o, off, bytes), 0) << "op " << op;
      if ((int64_t)model.size() < off + len)
        model.resize((size_t)(off + len), '\0');
      std::copy(bytes.begin(), bytes.end(), model.begin() + off);
      ASSERT_EQ(fileSize(), (int64_t)model.size()) << "op " << op;
    } else {
      std::vector<char> got;
      ASSERT_EQ(read(o, off, len, &got), 0) << "op " << op;
      size_t expect = off >= (int64_t)model.size()
                          ? 0
                          : std::min<size_t>((size_t)len, model.size() - (size_t)off);
      ASSERT_EQ(got.size(), expect) << "op " << op;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + off)) << "op " << op;
    }
  }
}

}  // namespace
