// Lookups and attribute reads of the module against a shared segment laid
// out as the daemon leaves it.  The daemon's hash requests are answered by
// the stand-in of KernelLock_test.cpp, which counts them.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernext/KTrace.h"
#include "kernext/linux/HashRequestStandIn.h"
#include "kernext/linux/KernelLookupTestEnv.h"
#include "kernext/linux/ModuleTestSetUp.h"

extern int hashRequestsSent;


namespace {

using namespace lookupenv;

struct KernelLookup : testing::Test, LookupEnv {
  static void SetUpTestSuite()
  {
    startModuleForTests("klookup-test");
    ASSERT_NE(karvInitState, 0);
  }
  void SetUp() override
  {
    registerTypes();
    ASSERT_TRUE(setUp());
  }
  void TearDown() override
  {
    fetchAnswer = nullptr;
    daemonAnswer = nullptr;
    EXPECT_EQ(tearDown(), 0);
  }
  // The daemon's side of a search under the directory's inode lock: the
  // directory keeps no token, so every lock of it comes to the daemon, which
  // records the last mode asked; a block is read.
  void daemonReads()
  {
    dirOf->inodeLk.eff_token_mode = LkObj::nl;
    fetchAnswer = [this](MBHashFetchParms* p) {
      if (p->cP != dirOf) {
        static_cast<BufferDesc*>(p->cP)->dataValid = 1;
        return handOver(p);
      }
      lastHeldMode = (LkObj::LockModeEnum)p->lockMode;
      Errno e = handOver(p);
      dirOf->inodeLk.eff_token_mode = LkObj::nl;
      return e;
    };
  }
  void expectNothingHeld()
  {
    EXPECT_TRUE(nothingHeld()) << "holds " << dirOf->holdCount << " " << childOf->holdCount << " "
                               << bdRaw.get()->holdCount << " locks " << dirOf->inodeLk.lock_state
                               << " " << childOf->inodeLk.lock_state << " "
                               << bdRaw.get()->lk.lock_state << " attached "
                               << cxiAttachedIOBuffers();
  }
  // A lookup of "child" that fails with rc, leaving no node and nothing held.
  void expectLookupFails(Errno rc)
  {
    void* os = nullptr;
    zeltNode_t* n = nullptr;
    EXPECT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, "child", &user.c, &os, &n, nullptr),
              rc);
    EXPECT_EQ(n, nullptr);
    expectNothingHeld();
  }
};

TEST_F(KernelLookup, CachedNameAndAttributesNeedNoDaemon)
{
  int before = hashRequestsSent;
  void* os = nullptr;
  zeltNode_t* n = nullptr;
  unsigned type = 0;
  ASSERT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, "child", &user.c, &os, &n, &type),
            E_OK);
  EXPECT_EQ(type, DIR_S_IFREG);
  EXPECT_EQ(n->fileId.inodeNum, CHILD_INO);
  EXPECT_EQ(n->fileId.gen.value(), CHILD_GEN);   // the full generation
  EXPECT_EQ(n->lookupDetails.parentInode, DIR_INO);
  EXPECT_EQ(n->lookupDetails.dirBlock, 0);
  EXPECT_NE(childOf->cacheObjFlags & cofVfsReference, 0);
  cxiOSNodeInfo info;
  cxiGetOSNodeInfo(os, &info);
  EXPECT_EQ(info.attr.va_mode, 0100640u);
  EXPECT_EQ(info.attr.va_size, 1000);
  cxiGetOSNodeInfo(dirOs, &info);
  EXPECT_EQ(info.dcacheEntries, 1);

  cxiVattr_t va;
  childOf->metadata.inode.h.fileSize = 2000;
  ASSERT_EQ(kKVLGetattr(&kop, &mount, n, 0, 0, &va), E_OK);
  EXPECT_EQ(va.va_size, 2000);
  EXPECT_EQ(va.va_serialno, (uint32_t)CHILD_INO);
  EXPECT_EQ(va.va_mtime[0], 5000u);
  EXPECT_EQ(std::memcmp(va.va_fsid, &mount.fsId, sizeof va.va_fsid), 0);
  EXPECT_EQ(hashRequestsSent, before);
  cxiPutOSNode(os);
  expectNothingHeld();
}

// The last node of a file clears the file's kernel reference when it goes,
// also once the daemon's unmount has unbound the mount (the file system's
// close, or the checker's, would panic on a removed file still marked).
TEST_F(KernelLookup, AFilesKernelReferenceGoesWithItsLastNodeBoundOrNot)
{
  // A daemon is there: the release may reach its file table.
  struct DaemonThere {
    int was = CanMapSharedSeg;
    DaemonThere() { CanMapSharedSeg = 1; }
    ~DaemonThere() { CanMapSharedSeg = was; }
  } daemonThere;
  for (bool unbound : {false, true}) {
    void* os = nullptr;
    zeltNode_t* n = nullptr;
    ASSERT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, "child", &user.c, &os, &n, nullptr),
              E_OK);
    ASSERT_NE(childOf->cacheObjFlags & cofVfsReference, 0);
    cxiPutOSNode(os);   // idle, kept cached: the kernel may find it again
    EXPECT_NE(childOf->cacheObjFlags & cofVfsReference, 0) << unbound;
    auto flags = mount.vfsFlags;
    if (unbound) {
      mount.vfsFlags &= ~VFS_MOUNTED;
      mount.sgPtr = nullptr;
    }
    zeltNode_t::unCache(nullptr, &mount);
    EXPECT_EQ(childOf->cacheObjFlags & cofVfsReference, 0) << (unbound ? "unbound" : "bound");
    mount.vfsFlags = flags;
    mount.sgPtr = sg;
    expectNothingHeld();
  }
}

TEST_F(KernelLookup, SearchPermissionIsCheckedFirst)
{
  dirOf->metadata.inode.h.mode = 040700;   // no search for others
  expectLookupFails(E_ACCES);
}

TEST_F(KernelLookup, FileWhoseGenerationChangedIsNotFound)
{
  // The entry names the old file; the cached inode is a new one.
  childOf->metadata.inode.h.generation = GenNum::of(0x20041);   // the entry keeps 16 bits: 0x0040
  void* os = nullptr;
  zeltNode_t* n = nullptr;
  // Without a locked search to fall back on (the stand-in of the file lock
  // has no file), the second pass finds the same entry: 214.
  EXPECT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, nullptr, "child", &user.c, &os, &n, nullptr),
            E_VALIDATE);
  expectNothingHeld();
}

TEST_F(KernelLookup, SnapshotDirectoryNameLeadsToTheLinkDirectory)
{
  static char snapName[] = ".snapshots";
  sg->sgDesc.snaplinkEnabled = 1;
  sg->sgDesc.snaplinkNameP = snapName;
  void* os = nullptr;
  zeltNode_t* n = nullptr;
  unsigned type = 0;
  // A name the block does not hold: the fast search is decided without an
  // OS directory node.
  ASSERT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, nullptr, ".snapshots", &user.c, &os, &n,
                               &type),
            E_OK);
  EXPECT_TRUE(n->isSnaplinkDir());
  EXPECT_EQ(type, S_TYPEDIR);
  cxiOSNodeInfo info;
  cxiGetOSNodeInfo(os, &info);
  EXPECT_EQ(info.extIno, SNAPLINK_EXT_INO);
  cxiVattr_t va;
  ASSERT_EQ(kKVLGetattr(&kop, &mount, n, 0, 0, &va), E_OK);
  EXPECT_EQ(va.va_aclInd, 2);
  cxiPutOSNode(os);
  EXPECT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, nullptr, "absent", &user.c, &os, &n,
                               &type),
            E_NOENT);
  expectNothingHeld();
}

TEST_F(KernelLookup, ReplicationFactorsComeFromTheCachedInode)
{
  InodeHeader& h = childOf->metadata.inode.h;
  h.bytes32to39[inode_off::currentDataReplicas - 32] = 2;
  h.bytes32to39[inode_off::maxDataReplicas - 32] = 3;
  h.bytes32to39[inode_off::currentMetadataReplicas - 32] = 1;
  h.bytes32to39[inode_off::maxMetadataReplicas - 32] = 2;
  h.flagsBlockSize = 0x10 | 0x01;   // exposed, metadata update missed
  int d, md, m, mm, f;
  FileUID fid = uidOf(CHILD_INO, CHILD_GEN);
  ASSERT_EQ(kKVLGetVRfattr(&kop, fid, GET_REPL_FACTORS, &d, &md, &m, &mm, &f), E_OK);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(md, 3);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(mm, 2);
  EXPECT_EQ(f, VRF_EXPOSED | VRF_META_MISS);
  EXPECT_EQ(kKVLGetVRfattr(&kop, fid, 21, &d, &md, &m, &mm, &f), E_INVAL);
  // A file not cached is the daemon's to read: the stand-in has none to give.
  int before = hashRequestsSent;
  EXPECT_EQ(kKVLGetVRfattr(&kop, uidOf(99, 1), GET_REPL_FACTORS, &d, &md, &m, &mm, &f), E_NOMEM);
  EXPECT_EQ(hashRequestsSent, before + 1);
  expectNothingHeld();
}

TEST_F(KernelLookup, NodeLearnsTheFullGenerationAndDeviceFromTheCachedInode)
{
  childOf->metadata.inode.h.mode = 020600;
  putBE32(childOf->metadata.inode.ptrArea, (4u << 16) | 64u);
  cxiVattr_t va = {};
  va.va_mode = 020600;
  void* os;
  zeltNode_t* n;
  // A node made from a directory entry knows 16 bits of the generation.
  FileUID shortGen{CHILD_INO, GenNum::of(CHILD_GEN & 0xFFFF), 0};
  ASSERT_EQ(zeltNode_t::findOrCreateLinux(&kop, &mount, shortGen, childOf, &va, &os, &n), E_OK);
  n->fileId.gen = shortGen.gen;
  ASSERT_EQ(n->dmGetFullGeneration(&kop), E_OK);
  EXPECT_EQ(n->fileId.gen.value(), CHILD_GEN);
  cxiOSNodeInfo info;
  cxiGetOSNodeInfo(os, &info);
  EXPECT_EQ(info.rdev, (4u << 8) | 64u);
  // Known in full: the cached inode is not read again, even when it is free.
  childOf->metadata.inode.h.setStatus(0);
  EXPECT_EQ(n->getFullGeneration(&kop, &mount, 0), E_OK);
  n->fileId.gen = shortGen.gen;
  EXPECT_EQ(n->dmGetFullGeneration(&kop), E_NOENT);
  EXPECT_EQ(n->nType, 0);
  cxiPutOSNode(os);
  expectNothingHeld();
}

TEST_F(KernelLookup, SettingTimesFollowsItsPermissionRules)
{
  struct Case {
    const char* what;
    long cmd;
    int snap;
    uint32_t uid;
    std::vector<uint32_t> groups;
    bool giveAtime, giveMtime, giveCtime;
    Errno rc;
    bool atimeSet, mtimeSet, ctimeMoved;
  } cases[] = {
      {"a snapshot's file", ST_CMD_GIVEN, 4, 10, {}, true, false, false, E_PERM, false, false, false},
      {"explicit times by the owner", ST_CMD_GIVEN, 0, 10, {}, true, true, false, E_OK, true, true, true},
      {"explicit times by another", ST_CMD_GIVEN, 0, 11, {20}, true, false, false, E_PERM, false,
       false, false},
      {"explicit times by root", ST_CMD_GIVEN, 0, 0, {}, false, true, false, E_OK, false, true, true},
      {"now by one without write", ST_CMD_NOW, 0, 11, {}, false, false, false, E_ACCES, false, false,
       false},
      {"now by a group member with write", ST_CMD_NOW, 0, 11, {20}, false, false, false, E_OK, false,
       false, true},
      {"unchecked given times", V_STIME, 0, 11, {}, true, false, true, E_OK, true, false, false},
  };
  childOf->metadata.inode.h.mode = 0100660;
  for (const Case& c : cases) {
    InodeHeader& h = childOf->metadata.inode.h;
    h.atime = {1, 0};
    h.mtime = {2, 0};
    h.ctime = {3, 0};
    Cred cr{{c.uid, 99, (uint16_t)c.groups.size(), 0, {0}}, {}};
    for (size_t i = 0; i < c.groups.size(); i++)
      cr.c.groups[i] = c.groups[i];
    cxiTimeStruc_t a{100, 0}, m{200, 0}, ct{300, 0};
    FileUID fid{CHILD_INO, GenNum::of(CHILD_GEN), c.snap};
    EXPECT_EQ(kKVLSettime(&kop, &mount, fid, c.cmd, c.giveAtime ? &a : nullptr,
                          c.giveMtime ? &m : nullptr, c.giveCtime ? &ct : nullptr, &cr.c, nullptr),
              c.rc)
        << c.what;
    EXPECT_EQ(h.atime.sec == 100, c.atimeSet) << c.what;
    EXPECT_EQ(h.mtime.sec == 200, c.mtimeSet) << c.what;
    EXPECT_EQ(h.ctime.sec != 3 && h.ctime.sec != 300, c.ctimeMoved) << c.what;
    if (c.cmd == V_STIME) {
      EXPECT_EQ(h.ctime.sec, 300u) << c.what;
    }
    expectNothingHeld();
  }
}

TEST_F(KernelLookup, LockedSearchFindsTheNameAndRemembersItsLevel)
{
  // A block the fast search may not read: the search under the directory's
  // inode lock reads it through the buffer pool.
  bdRaw.get()->dataValid = 0;
  daemonReads();
  dirNode->dirHashLevel = 3;
  void* os = nullptr;
  zeltNode_t* n = nullptr;
  unsigned type = 0;
  ASSERT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, "child", &user.c, &os, &n, &type),
            E_OK);
  EXPECT_EQ(lastHeldMode, LockModes::ro);   // a full last block
  EXPECT_EQ(n->fileId.inodeNum, CHILD_INO);
  EXPECT_EQ(type, DIR_S_IFREG);
  EXPECT_EQ(dirNode->dirHashLevel, 0);      // where the block was found
  EXPECT_EQ(n->lookupDetails.dirBlock, 0);
  cxiPutOSNode(os);
  expectNothingHeld();
}

int badHeaderReports()
{
  auto h = host::recentTraceHooks();
  return int(std::count(h.begin(), h.end(), HOOK_DIR_BAD_HEADER));
}

// The search without the block's lock can read a buffer that the pool is
// refilling (its block stolen meanwhile): a header that does not check
// there is no verdict and no damage to report, and the search under the
// directory's lock, which finds the block whole again, answers.  A block
// that stays damaged is reported by that search.
TEST_F(KernelLookup, BlockThatDoesNotCheckWithoutItsLockIsSearchedUnderIt)
{
  signed char traced = TraceFlagsP[TRACE_FS];
  TraceFlagsP[TRACE_FS] = 2;
  host::clearRecentTraceHooks();
  alignas(64) static char refilling[BLK];
  std::memset(refilling, 0, sizeof refilling);
  Buffer* buf = bufRaw.get();
  buf->iob.dataAddr = refilling;
  daemonReads();
  auto reads = fetchAnswer;
  fetchAnswer = [&](MBHashFetchParms* p) {
    buf->iob.dataAddr = blockData;
    return reads(p);
  };
  void* os = nullptr;
  zeltNode_t* n = nullptr;
  ASSERT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, "child", &user.c, &os, &n, nullptr),
            E_OK);
  EXPECT_EQ(n->fileId.inodeNum, CHILD_INO);
  cxiPutOSNode(os);
  expectNothingHeld();
  EXPECT_EQ(badHeaderReports(), 0);

  fetchAnswer = reads;
  buf->iob.dataAddr = refilling;
  expectLookupFails(E_VALIDATE);
  EXPECT_EQ(badHeaderReports(), 1);
  buf->iob.dataAddr = blockData;
  TraceFlagsP[TRACE_FS] = traced;
}

TEST_F(KernelLookup, MissingNameGetsANegativeEntryFromTheLockedSearch)
{
  // A directory whose last block is a fragment is searched under rf.
  dirOf->metadata.fragmentSubblocks = 2;
  daemonReads();
  void* os = nullptr;
  zeltNode_t* n = nullptr;
  EXPECT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, "absent", &user.c, &os, &n, nullptr),
            E_NOENT);
  EXPECT_EQ(lastHeldMode, LockModes::rf);
  cxiOSNodeInfo info;
  cxiGetOSNodeInfo(dirOs, &info);
  EXPECT_EQ(info.negEntries, 1);
  expectNothingHeld();
}

// Another node removed the directory while this node still caches it: its
// link count is 0 and its blocks are freed, so block 0 is missing.  A name
// looked up in it is not there (20, as for a directory whose object went,
// which the host shows as 2), not a damaged directory (214).
TEST_F(KernelLookup, NameInADirectoryRemovedElsewhereIsNotFound)
{
  dirOf->metadata.inode.h.nlink = 0;
  dirOf->metadata.inode.h.fileSize = 0;
  dirOf->metadata.lastDataBlock = -1;
  bdRaw.get()->dataValid = 0;
  daemonReads();
  expectLookupFails(E_NOTDIR);
}

TEST_F(KernelLookup, NameOfABlockNotYetSplitIsFoundInTheLowerLevel)
{
  // A two-block directory whose block 1 is not made yet: a name that hashes
  // to block 1 lies in block 0, whose own level is 0.
  dirOf->metadata.lastDataBlock = 1;
  dirOf->metadata.inode.h.fileSize = 2 * BLK;
  dirOf->metadata.inode.h.dirHashLevel = 1;
  std::string name;
  for (int i = 0; name.empty(); i++) {
    std::string n = "odd" + std::to_string(i);
    if (hashExternal(foldName(n.c_str())) & 1)
      name = n;
  }
  ASSERT_TRUE(addEntry(name.c_str(), uidOf(CHILD_INO, CHILD_GEN)));
  bdRaw.get()->dataValid = 0;   // to the locked search
  daemonReads();
  // Block 1 is a hole: the daemon enters a descriptor without data or address.
  Raw<BufferDesc> holeRaw;
  std::memset(holeRaw.mem, 0, sizeof holeRaw.mem);
  BufferDesc* hole = holeRaw.get();
  new (static_cast<CacheObj*>(hole)) CacheObj(47);
  new (&hole->lk) LkObj(hole, otData);
  hole->lk.status = LkObj::valid;
  hole->lk.eff_token_mode = LkObj::xw;
  hole->ofP = dirOf;
  hole->sgP = sg;
  daemonAnswer = hole;
  void* os = nullptr;
  zeltNode_t* n = nullptr;
  ASSERT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, name.c_str(), &user.c, &os, &n,
                               nullptr),
            E_OK);
  EXPECT_EQ(n->fileId.inodeNum, CHILD_INO);
  EXPECT_EQ(dirNode->dirHashLevel, 0);
  cxiPutOSNode(os);
  expectNothingHeld();
}

// Another node split block 0 into block 1 while this node holds the
// directory in ro: block 0 already says level 1, but block 1 is still a hole
// here, so the levels go round.  The search takes rf, which brings this
// node's view up to date (the daemon then hands block 1 over), and finds the
// name there instead of calling the directory inconsistent.
TEST_F(KernelLookup, LevelsThatKeepMovingUnderRoAreSearchedAgainUnderRf)
{
  dirOf->metadata.lastDataBlock = 1;
  dirOf->metadata.inode.h.fileSize = 2 * BLK;
  dirOf->metadata.inode.h.dirHashLevel = 1;
  Direct b0;
  ASSERT_EQ(b0.dinitContig(&layout, nullptr, uidOf(DIR_INO, DIR_GEN), 0, blockData, BLK, 0), E_OK);
  b0.setHashTreeLevel(1);
  std::string name;
  for (int i = 0; name.empty(); i++) {
    std::string n = "odd" + std::to_string(i);
    if (hashExternal(foldName(n.c_str())) & 1)
      name = n;
  }
  alignas(64) static char block1[BLK];
  std::memset(block1, 0, sizeof block1);
  Direct b1;
  ASSERT_EQ(b1.dinitContig(&layout, nullptr, uidOf(DIR_INO, DIR_GEN), 1, block1, BLK, 0), E_OK);
  b1.init(0, BLK);
  b1.setHashTreeLevel(1);
  int off;
  short rest;
  int len = DEGeneric::entryLength((int)name.size(), b1.alignment());
  ASSERT_NE(b1.allocEntry(len, &off, &rest, Direct::allocFirstFit, 0), 0);
  DEGeneric::init(&b1, off, name.c_str(), uidOf(CHILD_INO, CHILD_GEN), DIR_S_IFREG, 1);
  b1.insert(b1.hashInternal(foldName(name.c_str())), off);

  bdRaw.get()->dataValid = 0;   // to the locked search
  Raw<BufferDesc> holeRaw;
  Raw<Buffer> holeBufRaw;
  cacheBlock(holeRaw, holeBufRaw, dirOf, DIR_INO, 1, nullptr);
  daemonReads();
  auto reads = fetchAnswer;
  fetchAnswer = [&](MBHashFetchParms* p) {
    if (p->cP == dirOf && p->lockMode == LockModes::rf) {
      BufferDesc* bd = holeRaw.get();
      Buffer* b = holeBufRaw.get();
      b->iob.dataLen = BLK;
      b->iob.dataAddr = block1;
      bd->dataBufP = b;
      bd->validBufferLength = bd->initializedDataLength = BLK;
      bd->assigned.nValidDiskAddrs = 1;
      bd->dataValid = 1;
    }
    return reads(p);
  };
  void* os = nullptr;
  zeltNode_t* n = nullptr;
  ASSERT_EQ(zeltNode_t::lookup(&kop, &mount, dirNode, dirOs, name.c_str(), &user.c, &os, &n,
                               nullptr),
            E_OK);
  EXPECT_EQ(lastHeldMode, LockModes::rf);
  EXPECT_EQ(n->fileId.inodeNum, CHILD_INO);
  EXPECT_EQ(n->lookupDetails.dirBlock, 1);
  cxiPutOSNode(os);
  expectNothingHeld();
}

TEST_F(KernelLookup, MetadataBlockLocksItsBytesOnceAndReleasesThem)
{
  // A directory smaller than one block locks only its bytes.
  dirOf->metadata.inode.h.fileSize = 1000;
  LocalFileId lfid = makeLocalFileId(sg->cacheKeyNumber(), 0, DIR_INO);
  MetaFileBlock b;
  b.release();   // holding nothing: nothing to do
  BufferDesc* bd = nullptr;
  EXPECT_EQ(b.xaccess(&kop, dirOf, lfid, -1, brDirRead, &bd), E_BLOCK_OUTSIDE);
  EXPECT_EQ(b.xaccess(&kop, dirOf, lfid, 1, brDirRead, &bd), E_BLOCK_OUTSIDE);
  ASSERT_EQ(b.xaccess(&kop, dirOf, lfid, 0, brDirRead, &bd), E_OK);
  EXPECT_EQ(bd, bdRaw.get());
  EXPECT_EQ(b.brStart, 0);
  EXPECT_EQ(b.brEnd, 999);
  uint64_t lockState = bd->lk.lock_state;
  EXPECT_NE(lockState, 0u);
  // The same block again: the locks are taken once.
  ASSERT_EQ(b.xaccess(&kop, dirOf, lfid, 0, brDirRead, &bd), E_OK);
  EXPECT_EQ(bd->lk.lock_state, lockState);
  EXPECT_EQ(cxiAttachedIOBuffers(), attachedBefore + 1);
  ASSERT_NE(dirOf->brl.ll.heldListHeadPP[BRLock::ro], nullptr);
  EXPECT_EQ(dirOf->brl.ll.heldListHeadPP[BRLock::ro]->nextP, nullptr);
  b.release();
  expectNothingHeld();
  b.release();
  expectNothingHeld();
}

// A directory's attributes with approximate times: a node that holds the
// directory's token in wf (it inserts there itself) reads them under ro,
// which that token grants here, instead of asking for rf, which would take
// wf from every other inserter; a node without wf, or exact times, asks.
TEST_F(KernelLookup, ADirectoryThisNodeInsertsIntoIsStatedWithoutTakingWfFromOthers)
{
  struct Case {
    int approximate;
    int held;
    int asked;   // the mode the daemon is asked for, nl when none
  } cases[] = {
      {1, LockModes::wf, LockModes::nl},
      {1, LockModes::ro, LockModes::rf},
      {0, LockModes::wf, LockModes::rs},
  };
  dirOf->metadata.inode.h.mtime = {(uint32_t)time(nullptr), 0};   // recent: no refresh
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approximate * 100 + c.held);
    sg->mtimeApproximate = c.approximate;
    dirOf->inodeLk.eff_token_mode = (uint8_t)c.held;
    lastHeldMode = LockModes::nl;
    fetchAnswer = [&](MBHashFetchParms* p) {
      lastHeldMode = (LkObj::LockModeEnum)p->lockMode;
      Errno e = handOver(p);
      dirOf->inodeLk.eff_token_mode = (uint8_t)c.held;
      return e;
    };
    cxiVattr_t va;
    ASSERT_EQ(kKVLGetattr(&kop, &mount, dirNode, 0, 0, &va), E_OK);
    EXPECT_EQ(lastHeldMode, c.asked);
    EXPECT_EQ(va.va_mode, 040755u);
    EXPECT_EQ(va.va_mtime[0], dirOf->metadata.inode.h.mtime.sec);
    expectNothingHeld();
  }
  sg->mtimeApproximate = 0;
}

TEST_F(KernelLookup, AttributeUpdatesCopyOnlyTheSelectedFields)
{
  cxiVattr_t va = {};
  va.va_mode = 0100640;
  void* os;
  zeltNode_t* n;
  ASSERT_EQ(zeltNode_t::findOrCreateLinux(&kop, &mount, uidOf(CHILD_INO, CHILD_GEN), childOf,
                                          &va, &os, &n),
            E_OK);
  InodeHeader& h = childOf->metadata.inode.h;
  h.atime = {11, 0};
  h.mtime = {12, 0};
  h.uid = 77;
  h.fileSize = 4242;
  h.nlink = 0;
  cxiOSNodeInfo info;
  // The access time alone: every other bit is ignored.
  zeltNode_t::updateOSNode(childOf, SU_ATIME | SU_OWNER | SU_SIZE);
  cxiGetOSNodeInfo(os, &info);
  EXPECT_EQ(info.attr.va_atime[0], 11u);
  EXPECT_EQ(info.attr.va_mtime[0], 0u);
  EXPECT_EQ(info.attr.va_uid, 0u);
  EXPECT_EQ(info.attr.va_size, 0);
  zeltNode_t::updateOSNode(childOf, SU_OWNER | SU_SIZE);
  cxiGetOSNodeInfo(os, &info);
  EXPECT_EQ(info.attr.va_uid, 77u);
  EXPECT_EQ(info.attr.va_size, 4242);
  EXPECT_EQ(info.attr.va_mtime[0], 0u);
  EXPECT_EQ(n->nodeBits & NB_DESTROYED, 0u);
  // A link count of 0 marks the node.
  zeltNode_t::updateOSNode(childOf, SU_NLINK);
  EXPECT_NE(n->nodeBits & NB_DESTROYED, 0u);
  cxiPutOSNode(os);
  expectNothingHeld();
}

}  // namespace
