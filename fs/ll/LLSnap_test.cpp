// Snapshot inode files: the copy of an active inode-file block into the
// latest snapshot, the move of a deleted snapshot's blocks to the older one,
// reads that fall through to newer versions, the requests to the manager,
// and the snapshots' inode files opened and destroyed through the items.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "classes/basic/Checksum.h"
#include "classes/basic/CondvarNames.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/ll/LLTestEnv.h"
#include "fs/cache/FileSystem.h"
#include "fs/ll/LLTestFs.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

namespace {

// Runs once at the next replicated read, before the read.
std::function<void()> beforeNextRead;

Errno readRepWithHook(StripeGroup* sgP, const RepDiskAddr& rda, int n, Buffer& buf, int pri,
                      int off, int file, long long block, BlockValidator v, void* arg)
{
  if (beforeNextRead) {
    std::function<void()> f = std::move(beforeNextRead);
    beforeNextRead = nullptr;
    f();
  }
  return LLTestEnv::readRep(sgP, rda, n, buf, pri, off, file, block, v, arg);
}

constexpr int kIPB = 4;                // inodes per block
constexpr int kBlock = 512 * kIPB;
constexpr uint32_t kDevNumber = 0x00080011;

// The metadata service of the manager as the tests play it: each request
// is recorded and answered with the next scripted error (0 once they run out).
struct FakeMgrService {
  struct Request {
    int type;
    uint8_t bytes[32];
  };
  std::vector<Request> got;
  std::vector<Errno> script;
};
FakeMgrService* mgrSvcP = nullptr;

Errno fakeMgrHandler(RpcContext* ctx, void* data)
{
  FakeMgrService::Request r{(int)ctx->msgP->msg_type, {}};
  std::memcpy(r.bytes, data, std::min<uint32_t>(32, ctx->msgP->msg_len));
  mgrSvcP->got.push_back(r);
  Errno e = E_OK;
  if (mgrSvcP->got.size() <= mgrSvcP->script.size())
    e = mgrSvcP->script[mgrSvcP->got.size() - 1];
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

Errno ackHandler(RpcContext* ctx, void*)
{
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

class SnapFiles : public LLTestEnv {
 public:
  static void SetUpTestSuite()
  {
    static bool rpcUp = false;
    if (rpcUp)
      return;
    static VrcMsgDesc table[7];
    // The pointer updates that a copy sends to the mounting nodes and to
    // this one are acknowledged and dropped: the tests read the files.
    table[0] = {ackHandler, "llMsgIndBlockUpdate", 0};
    table[5] = {fakeMgrHandler, "llMsgCopyInodeBlock", 0};
    table[6] = {fakeMgrHandler, "llMsgCheckInodeAddr", 0};
    vrcSettings.clusterType = 0;
    ASSERT_EQ(vrcInitialize(), 0);
    ASSERT_EQ(vrcRegisterService(5, 1, 7, table), 0);
    rpcUp = true;
  }
  void SetUp() override
  {
    ASSERT_TRUE(setUpLL());
    StripeGroupDesc& d = sg()->sgDesc;
    d.inodesPerBlock = kIPB;
    d.snapDataP = StripeGroupDesc::allocSnapData(4);
    d.maxSGSnapItems = 4;
    sg()->openSnapFileCond.init(&sg()->sgMutex, cvOpenSnapFileCond);
    sg()->isMgr = 1;
    llTestFs.attach(sg());
    llTestFs.fsP->blockAllocMapP = allocMap();
    llTestFs.mgrNode = -1;
    mgrSvcP = &svc;
    makeActive(4);
  }
  void TearDown() override
  {
    StripeGroupDesc& d = sg()->sgDesc;
    // Until the pointer updates are sent (which syncs the file) a file
    // that took a block is written here before it is closed.
    for (int i = 0; i < d.nSGSnapItems; i++)
      closeFile(d.snapDataP[i].snapInode0FileP);
    delete activeP;
    llTestFs.detach(sg());
    llTestFs.fsP->inodeFileP = nullptr;
    llTestFs.fsP->blockAllocMapP = nullptr;
    mgrSvcP = nullptr;
    tearDownLL();
  }

  static void closeFile(LLOpenFile* f)
  {
    if (f != nullptr) {
      EXPECT_EQ(f->sync(), E_OK);
    }
    delete f;
  }
  static void plainInode(uint8_t* p)
  {
    std::memset(p, 0, 512);
    Inode ino(p);
    ino.setStatus(USERFILE);
    ino.setNlink(1);
    ino.setMode(0100644);
    ino.setChecksum(NoChecksum);
  }
  // The active inode file: block 0 holds the file's own inode, block 1 a
  // directory with a tree of blocks (4), a block device (5), an unlinked
  // file (6) and a file whose data lies in its inode (7).
  void makeActive(int nBlocks)
  {
    Errno e;
    activeP = new LLOpenFile(sg(), nullptr, &e);
    ASSERT_EQ(activeP->create(0, 0, allocMap(), kIPB, 1, 1, 1, -1), E_OK);
    Buffer* b = newBuffer(kBlock, btLLData, 0, nullptr, 0);
    uint8_t* p = reinterpret_cast<uint8_t*>(b->getDataAddr());
    for (int blk = 0; blk < nBlocks; blk++) {
      for (int i = 0; i < kIPB; i++)
        plainInode(p + 512 * i);
      if (blk == 1) {
        Inode dir(p), dev(p + 512), gone(p + 1024), small(p + 1536);
        dir.setMode(040755);
        dir.setIndirectionLevel(2);
        std::memset(dir.diskAddrs(), 0x11, 60);
        dev.setMode(060600);
        dev.setIndirectionLevel(1);
        putBE32(dev.diskAddrs(), kDevNumber);
        gone.setNlink(0);
        gone.setIndirectionLevel(INDIRECTION_INODE);
        std::memset(small.diskAddrs(), 0x22, 60);
      }
      RepDiskAddr da;
      ASSERT_EQ(activeP->append(b, &da), E_OK);
      if (blk == 0) {
        sg()->sgDesc.inode0Addr = da;
        activeP->llInode0DA = da;
      }
    }
    delete b;
    ASSERT_EQ(activeP->sync(), E_OK);
    ASSERT_EQ(activeP->open(0, 0, 512, *RepDiskAddr::nullRepDA), E_OK);
    ASSERT_EQ(activeP->useAllocator(allocMap()), E_OK);
    llTestFs.fsP->inodeFileP = activeP;
  }
  // The inode file of a snapshot taken when the active one had
  // nBlocks blocks, as its item.
  void addSnapshot(int id, SGSnapStatus status, int nBlocks)
  {
    Errno e;
    LLOpenFile* f = new LLOpenFile(sg(), nullptr, &e);
    ASSERT_EQ(f->create(0, id, allocMap(), kIPB, 1, 1, 1, -1), E_OK);
    // Block 0 holds the file's own inode; the others start as holes.
    Buffer* b = newBuffer(kBlock, btLLData, 0, nullptr, 0);
    for (int i = 0; i < kIPB; i++)
      plainInode(reinterpret_cast<uint8_t*>(b->getDataAddr()) + 512 * i);
    ASSERT_EQ(f->append(b, nullptr), E_OK);
    delete b;
    f->inode().setFileSize((int64_t)nBlocks * kBlock);
    ASSERT_EQ(f->sync(), E_OK);
    StripeGroupDesc& d = sg()->sgDesc;
    SGSnapData& s = d.snapDataP[d.nSGSnapItems++];
    s.snapId = id;
    s.snapStatus = status;
    s.snapInodeDA = f->llInode0DA;
    s.snapMountId = id;
    d.maxSGSnapId = std::max(d.maxSGSnapId, id);
    delete f;
  }
  LLOpenFile* snap(int id) { return sg()->getSnapshotFileP(id); }
  void setStatus(int id, SGSnapStatus status)
  {
    StripeGroupDesc& d = sg()->sgDesc;
    for (int i = 0; i < d.nSGSnapItems; i++)
      if (d.snapDataP[i].snapId == id)
        d.snapDataP[i].snapStatus = status;
  }
  // Block b of a file as it lies on disk; empty when it has no address.
  std::vector<uint8_t> onDisk(LLOpenFile* f, long long b)
  {
    RepDiskAddr da;
    if (f->getBlockAddr(b, &da, gbaWait) != E_OK)
      return {};
    std::vector<uint8_t> out(kBlock);
    disks.readCopy(da.extract(0), kBlock / 512, reinterpret_cast<char*>(out.data()));
    return out;
  }
  RepDiskAddr addrOf(LLOpenFile* f, long long b)
  {
    RepDiskAddr da;
    f->getBlockAddr(b, &da, gbaWait);
    return da;
  }
  // Changes inode i of the active file system on disk.
  void changeActive(int i, void (*change)(Inode&))
  {
    Buffer* b = newBuffer(kBlock, btLLData, 0, nullptr, 0);
    ASSERT_EQ(activeP->readBlock(i / kIPB, b, 0, nullptr, nullptr), E_OK);
    Inode ino(reinterpret_cast<uint8_t*>(b->getDataAddr()) + 512 * (i % kIPB));
    change(ino);
    ASSERT_EQ(activeP->writeBlock(i / kIPB, b), E_OK);
    delete b;
  }
  static bool allDitto(Inode& ino, int slots)
  {
    for (int s = 0; s < slots; s++)
      if (std::memcmp(ino.diskAddrs() + 6 * s, DiskAddr48::dittoDiskAddrP, 6) != 0)
        return false;
    return true;
  }

  LLOpenFile* activeP = nullptr;
  FakeMgrService svc;
};

}  // namespace

TEST_F(SnapFiles, CopiedBlockHasDittoPointersDeviceNumbersAndDeletedUnlinkedFiles)
{
  addSnapshot(1, SnapValid, 4);
  ASSERT_EQ(snap(1)->wasBlockCopied(1), E_HOLE);   // only the active file system holds it
  ASSERT_EQ(activeP->copyBlockToSnapshot(5), E_OK);
  std::vector<uint8_t> copy = onDisk(snap(1), 1);
  ASSERT_EQ(copy.size(), (size_t)kBlock);
  EXPECT_FALSE(addrOf(snap(1), 1) == addrOf(activeP, 1));
  EXPECT_EQ(snap(1)->wasBlockCopied(1), E_OK);

  Inode dir(copy.data()), dev(copy.data() + 512), gone(copy.data() + 1024),
      small(copy.data() + 1536);
  int slots = sg()->sgDesc.diskAddrsPerInode;
  EXPECT_TRUE(allDitto(dir, slots));
  EXPECT_EQ(dir.checksum(), NoChecksum);
  EXPECT_EQ(getBE32(dev.diskAddrs()), kDevNumber);
  EXPECT_FALSE(allDitto(dev, slots));
  EXPECT_EQ(gone.status(), INODE_DELETED);
  EXPECT_EQ(small.status(), USERFILE);
  EXPECT_EQ(small.diskAddrs()[0], 0x22);

  // A second request for the same block reads and allocates nothing.
  int allocs = map.allocs, writes = disks.writes;
  EXPECT_EQ(activeP->copyBlockToSnapshot(6), E_OK);
  EXPECT_EQ(map.allocs, allocs);
  EXPECT_EQ(disks.writes, writes);
  EXPECT_EQ(snap(1)->inodeBlockCopyPending, -1);
}

TEST_F(SnapFiles, CopiesThatCopyNothing)
{
  struct Case {
    const char* what;
    void (*prepare)(SnapFiles*);
    long long inode;
    Errno expected;
  } cases[] = {
      {"no snapshot", [](SnapFiles*) {}, 5, E_OK},
      {"checker's recovery running",
       [](SnapFiles* t) {
         t->addSnapshot(1, SnapValid, 4);
         t->sg()->fsckRecoveryRunning = 1;
       },
       5, E_OK},
      // The inode did not exist when the snapshot was taken.
      {"past the snapshot's end", [](SnapFiles* t) { t->addSnapshot(1, SnapValid, 1); }, 9, E_OK},
      {"only a snapshot being added", [](SnapFiles* t) { t->addSnapshot(1, SnapBeingAdded, 4); },
       5, E_OK},
      {"snapshot without inode file",
       [](SnapFiles* t) {
         t->addSnapshot(1, SnapValid, 4);
         t->sg()->sgDesc.snapDataP[0].snapInodeDA = RepDiskAddr();
       },
       5, E_SNAPFILE_UNAVAIL},
  };
  for (const Case& c : cases) {
    StripeGroupDesc& d = sg()->sgDesc;
    for (int i = 0; i < d.nSGSnapItems; i++) {
      closeFile(d.snapDataP[i].snapInode0FileP);
      d.snapDataP[i] = SGSnapData{};
    }
    d.nSGSnapItems = 0;
    sg()->fsckRecoveryRunning = 0;
    c.prepare(this);
    int allocs = map.allocs;
    EXPECT_EQ(activeP->copyBlockToSnapshot(c.inode), c.expected) << c.what;
    EXPECT_EQ(map.allocs, allocs) << c.what;
  }
  sg()->isMgr = 0;
  EXPECT_EQ(activeP->copyInodeBlock(5), E_NOT_MANAGER);
}

// A new block that does not become the snapshot's goes back to the
// allocator: when its write fails, and when another copy got there first.
TEST_F(SnapFiles, ANewBlockTheSnapshotDoesNotTakeIsGivenBack)
{
  addSnapshot(1, SnapValid, 4);
  LLOpenFile* s1 = snap(1);
  llDiskIO.readRep = readRepWithHook;
  RepDiskAddr other;
  other.append(DiskAddr48(2, 8000));
  struct Case {
    const char* what;
    std::function<void()> duringRead;
    Errno expected;
    bool snapshotHasOther;
  } cases[] = {
      {"write fails",
       [] {
         llDiskIO.writeRep = [](StripeGroup*, const RepDiskAddr&, int, Buffer&, int, int, int,
                                long long) { return Errno(E_NO_USABLE_REPLICA); };
       },
       E_NO_USABLE_REPLICA, false},
      {"another copy won",
       [&] {
         LLMsgIndBlockUpdate msg{};
         msg.indLevel = -1;
         ASSERT_EQ(s1->putBlockAddr(1, other, &msg), E_OK);
       },
       E_OK, true},
  };
  for (const Case& c : cases) {
    beforeNextRead = c.duringRead;
    size_t freed = map.freed.size();
    int allocs = map.allocs;
    EXPECT_EQ(activeP->copyBlockToSnapshot(4), c.expected) << c.what;
    llDiskIO.writeRep = writeRep;
    EXPECT_EQ(map.allocs, allocs + 1) << c.what;
    ASSERT_EQ(map.freed.size(), freed + 1) << c.what;
    RepDiskAddr now;
    Errno e = s1->getBlockAddr(1, &now, gbaWait);
    EXPECT_EQ(e, c.snapshotHasOther ? Errno(E_OK) : Errno(E_HOLE)) << c.what;
    if (c.snapshotHasOther) {
      EXPECT_TRUE(now == other) << c.what;
      EXPECT_FALSE(map.freed.back().extract(0) == other.extract(0)) << c.what;
    }
    EXPECT_EQ(s1->inodeBlockCopyPending, -1);
  }
}

TEST_F(SnapFiles, UnchangedSnapshotInodesAreReadFromTheNewerVersion)
{
  addSnapshot(1, SnapValid, 4);
  addSnapshot(2, SnapValid, 4);
  Buffer* b = newBuffer(kBlock, btLLData, 0, nullptr, 0);
  Inode dir(reinterpret_cast<uint8_t*>(b->getDataAddr()));
  int slots = sg()->sgDesc.diskAddrsPerInode;
  const int options = LLREAD_LOCK | LLREAD_INODE_VALIDATE | LLREAD_FROM_NEWER;

  // No snapshot holds block 1: it comes from the active file system, made
  // fit for a snapshot.
  ASSERT_EQ(snap(1)->readBlock(1, b, options, nullptr, nullptr), E_OK);
  EXPECT_TRUE(allDitto(dir, slots));
  EXPECT_EQ(snap(1)->readBlock(4, b, options, nullptr, nullptr), E_HOLE);   // past its end
  EXPECT_EQ(snap(1)->readBlock(1, b, LLREAD_LOCK, nullptr, nullptr), E_HOLE);

  // The newer snapshot's copy is what the older one sees once the active
  // inode changed.
  ASSERT_EQ(activeP->copyBlockToSnapshot(4), E_OK);
  changeActive(4, [](Inode& i) { i.setMode(040700); });
  ASSERT_EQ(snap(1)->readBlock(1, b, options, nullptr, nullptr), E_OK);
  EXPECT_EQ(dir.mode(), 040755u);
  ASSERT_EQ(activeP->readBlock(1, b, options, nullptr, nullptr), E_OK);
  EXPECT_EQ(dir.mode(), 040700u);

  // An inode record: the newer version's, with a null cached address.
  LLCachedRecAddr rec;
  ASSERT_EQ(snap(1)->readInodeRecord(9, b, 0, 1, &rec), E_OK);
  EXPECT_EQ(rec.llfP, snap(1));
  EXPECT_TRUE(rec.getDiskAddr().isNULL());
  rec.setToNULL();

  // Changed after snapshot 2 was taken, yet missing in it: an error.
  changeActive(10, [](Inode& i) { i.setFileModifiedSnapId(3); });
  EXPECT_EQ(snap(2)->readInodeRecord(10, b, 0, 1, nullptr), E_VALIDATE);
  delete b;
}

// A block that the snapshot gets while the newer version is read is the one
// the reader is given.
TEST_F(SnapFiles, ABlockAddedDuringTheReadOfTheNewerVersionWins)
{
  addSnapshot(1, SnapValid, 4);
  LLOpenFile* s1 = snap(1);
  Buffer* b = newBuffer(kBlock, btLLData, 0, nullptr, 0);
  for (int i = 0; i < kIPB; i++)
    plainInode(reinterpret_cast<uint8_t*>(b->getDataAddr()) + 512 * i);
  Inode(reinterpret_cast<uint8_t*>(b->getDataAddr())).setMode(0100400);
  RepDiskAddr own;
  own.append(DiskAddr48(3, 7000));
  ASSERT_EQ(writeRep(sg(), own, kBlock / 512, *b, 0, 0, 0, 1), E_OK);
  llDiskIO.readRep = readRepWithHook;
  beforeNextRead = [&] {
    LLMsgIndBlockUpdate msg{};
    msg.indLevel = -1;
    ASSERT_EQ(s1->putBlockAddr(1, own, &msg), E_OK);
  };
  std::memset(b->getDataAddr(), 0, kBlock);
  ASSERT_EQ(s1->readBlock(1, b, LLREAD_LOCK | LLREAD_FROM_NEWER, nullptr, nullptr), E_OK);
  EXPECT_FALSE(beforeNextRead);
  EXPECT_EQ(Inode(reinterpret_cast<uint8_t*>(b->getDataAddr())).mode(), 0100400u);
  delete b;
}

TEST_F(SnapFiles, DeletedSnapshotsHandTheirBlocksToTheOlderOne)
{
  // Snapshot 1 gets its own block 2; snapshot 2 then gets blocks 1 and 2.
  addSnapshot(1, SnapValid, 4);
  ASSERT_EQ(activeP->copyBlockToSnapshot(8), E_OK);
  changeActive(8, [](Inode& i) { i.setMode(0100600); });
  addSnapshot(2, SnapValid, 4);
  ASSERT_EQ(activeP->copyBlockToSnapshot(4), E_OK);
  ASSERT_EQ(activeP->copyBlockToSnapshot(8), E_OK);
  RepDiskAddr own1 = addrOf(snap(1), 2), own2 = addrOf(snap(2), 2), moved = addrOf(snap(2), 1);
  ASSERT_TRUE(own1.isALLOC() && own2.isALLOC() && moved.isALLOC());
  setStatus(2, SnapBeingEmptied);
  size_t freed = map.freed.size();

  ASSERT_EQ(snap(2)->moveBlockToSnapshot(5, snap(1)), E_OK);
  EXPECT_TRUE(addrOf(snap(1), 1) == moved);
  EXPECT_EQ(snap(2)->getBlockAddr(1, &moved, gbaWait), E_HOLE);
  // The older snapshot keeps a block of its own.
  EXPECT_EQ(snap(2)->moveBlockToSnapshot(8, snap(1)), E_OK);
  EXPECT_TRUE(addrOf(snap(1), 2) == own1);
  EXPECT_TRUE(addrOf(snap(2), 2) == own2);
  // A move that stopped after the older snapshot took the block is finished.
  RepDiskAddr three;
  three.append(DiskAddr48(1, 9000));
  LLMsgIndBlockUpdate msg{};
  msg.indLevel = -1;
  ASSERT_EQ(snap(2)->putBlockAddr(3, three, &msg), E_OK);
  ASSERT_EQ(snap(1)->putBlockAddr(3, three, &msg), E_OK);
  EXPECT_EQ(snap(2)->moveBlockToSnapshot(12, snap(1)), E_OK);
  EXPECT_EQ(snap(2)->getBlockAddr(3, &moved, gbaWait), E_HOLE);
  EXPECT_TRUE(addrOf(snap(1), 3) == three);
  // A block the deleted snapshot lacks moves nothing.
  EXPECT_EQ(snap(2)->moveBlockToSnapshot(14, snap(1)), E_OK);
  EXPECT_EQ(snap(1)->getBlockAddr(3, &moved, gbaWait), E_OK);
  EXPECT_EQ(snap(2)->moveBlockToSnapshot(17, snap(1)), E_OK);   // past its end
  EXPECT_EQ(snap(1)->getBlockAddr(4, &moved, gbaWait), E_HOLE);
  EXPECT_EQ(map.freed.size(), freed);   // moved blocks are not given back

  // A copy request on the snapshot being deleted becomes a move.
  setStatus(2, SnapValid);
  ASSERT_EQ(activeP->copyBlockToSnapshot(13), E_OK);
  RepDiskAddr fresh = addrOf(snap(2), 3);
  setStatus(2, SnapBeingEmptied);
  ASSERT_EQ(snap(2)->getBlockAddr(3, &moved, gbaWait), E_OK);
  ASSERT_EQ(snap(1)->putBlockAddr(3, *RepDiskAddr::nullRepDA, &msg), E_OK);
  EXPECT_EQ(snap(2)->copyInodeBlock(13), E_OK);
  EXPECT_TRUE(addrOf(snap(1), 3) == fresh);
}

TEST_F(SnapFiles, OtherNodesAskTheManagerThroughTheMetadataService)
{
  addSnapshot(1, SnapValid, 4);
  sg()->isMgr = 0;
  sg()->uid.word[0] = 0xABCD;
  llTestFs.mgrNode = myNodeAddr;

  // The manager changes once (231): the request goes to the new one.
  svc.script = {E_NOT_MANAGER, E_OK};
  int allocs = map.allocs;
  ASSERT_EQ(activeP->copyBlockToSnapshot(9), E_OK);
  EXPECT_EQ(map.allocs, allocs);   // the manager copies, not this node
  ASSERT_EQ(svc.got.size(), 2u);
  const uint8_t* req = svc.got[1].bytes;
  EXPECT_EQ(svc.got[1].type, 5);
  EXPECT_EQ(std::memcmp(req, &sg()->uid, 8), 0);
  int32_t snapId;
  int64_t fileInode, inode;
  std::memcpy(&snapId, req + 8, 4);
  std::memcpy(&fileInode, req + 16, 8);
  std::memcpy(&inode, req + 24, 8);
  EXPECT_EQ(snapId, 0);
  EXPECT_EQ(fileInode, 0);
  EXPECT_EQ(inode, 9);

  // The check goes as type 6; the manager's error comes back unchanged.
  svc.got.clear();
  svc.script = {E_HOLE};
  EXPECT_EQ(snap(1)->checkInodeAddrAtSGMgr(13), E_HOLE);
  ASSERT_EQ(svc.got.size(), 1u);
  EXPECT_EQ(svc.got[0].type, 6);
  std::memcpy(&snapId, svc.got[0].bytes + 8, 4);
  EXPECT_EQ(snapId, 1);

  // Without a manager, or with nodes that all say they are not it, the
  // request gives up instead of retrying for ever.
  svc.got.clear();
  svc.script = std::vector<Errno>(100, E_NOT_MANAGER);
  EXPECT_EQ(activeP->copyBlockToSnapshot(9), E_NOT_MANAGER);
  EXPECT_LT(svc.got.size(), 100u);
  llTestFs.mgrNode = -1;
  EXPECT_EQ(activeP->copyBlockToSnapshot(9), E_NO_MGR);
}

TEST_F(SnapFiles, InodeFilesOfSnapshotsAreOpenedOnceAndDestroyedWithTheirBlocks)
{
  addSnapshot(1, SnapValid, 4);
  addSnapshot(2, SnapValid, 4);
  EXPECT_EQ(sg()->getSnapshotFileP(0), activeP);
  EXPECT_EQ(sg()->getSnapshotFileP(3), nullptr);
  // Threads that want the same unopened file get one object.
  std::vector<LLOpenFile*> got(4, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] { got[i] = sg()->getSnapshotFileP(2); });
  for (std::thread& t : threads)
    t.join();
  ASSERT_NE(got[0], nullptr);
  for (LLOpenFile* f : got)
    EXPECT_EQ(f, got[0]);
  EXPECT_EQ(sg()->sgDesc.snapDataP[1].snapInode0FileP, got[0]);
  EXPECT_EQ(sg()->sgDesc.snapDataP[1].snapInode0FileOpen, 1);
  EXPECT_EQ(got[0]->snapId, 2);
  // openSnapshotFiles opens the others.
  ASSERT_EQ(sg()->openSnapshotFiles(), E_OK);
  EXPECT_NE(sg()->sgDesc.snapDataP[0].snapInode0FileP, nullptr);

  ASSERT_EQ(activeP->copyBlockToSnapshot(4), E_OK);
  RepDiskAddr copied = addrOf(snap(2), 1);
  ASSERT_EQ(sg()->deleteSnapshotFile(2), E_OK);
  EXPECT_EQ(sg()->sgDesc.snapDataP[1].snapInode0FileP, nullptr);
  EXPECT_EQ(sg()->sgDesc.snapDataP[1].snapInode0FileOpen, 0);
  bool freed = false;
  for (const fsDiskAddr& f : map.freed)
    freed = freed || f.extract(0) == copied.extract(0);
  EXPECT_TRUE(freed);
  EXPECT_EQ(sg()->deleteSnapshotFile(7), E_NOENT);
}
