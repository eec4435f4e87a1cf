// Opening a file system for each purpose and closing it again, over the
// file cache's environment (memory disks, an inode file, real cached files).
// The neighbours that opening calls (registration, maps, ACL file, and the
// quota client, whose sync counts the syncs)
// are answered here and counted; this program links them in place of the
// stand-ins.
#include "fs/names/Direct.h"
#include "fs/cache/FsOpen.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "fs/names/AclAccess.h"
#include "fs/names/AclDataFile.h"
#include "fs/names/AclMemFile.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsMount.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/cache/OpenInstance.h"
#include "lockmgr/RecLockRevoke.h"

namespace {

struct Calls {
  int registrations, allocMaps, inodeMaps, syncs, umounts, destroys, inodesFreed;
  Errno registerResult, syncResult;
  int dirtyMapChecks;           // the maps answer not clean this often
  BaseAllocMap* mapP;
} calls;

int inodeMapToken;

}  // namespace

Errno sgMountRegister(StripeGroup*, unsigned, int, unsigned, unsigned, SGMountFreeInfo* infoP, int)
{
  calls.registrations++;
  infoP->haveSummary = 0;
  return calls.registerResult;
}
Errno sgAllocMapCreate(StripeGroup*, LogFile*, LLOpenFile*, BaseAllocMap** mapPP)
{
  calls.allocMaps++;
  *mapPP = calls.mapP;
  return E_OK;
}
Errno sgInodeMapCreate(StripeGroup*, LogFile*, LLOpenFile*, BaseAllocMap*, SGInodeMap** mapPP)
{
  calls.inodeMaps++;
  *mapPP = reinterpret_cast<SGInodeMap*>(&inodeMapToken);
  return E_OK;
}
// The quota client's sync, counted (wrapped: the client's own is in the library).
extern "C" Errno __wrap__Z15quotaSyncClientP11StripeGroup(StripeGroup*)
{
  calls.syncs++;
  return calls.syncResult;
}
// A file's destruction and the freeing of its inode, counted (wrapped: the
// environment has no log to record them in).
extern "C" Errno __wrap__Z11destroyFileP8OpenFile(OpenFile*)
{
  calls.destroys++;
  return E_OK;
}
extern "C" Errno __wrap__Z12deallocInodeP8OpenFileb(OpenFile*, bool)
{
  calls.inodesFreed++;
  return E_OK;
}
bool sgAllocMapsClean(BaseAllocMap*, SGInodeMap*) { return calls.dirtyMapChecks-- <= 0; }
// The test's maps are the environment's: the close flushes and releases
// nothing of them, and the environment deletes its own.
LLOpenFile* sgAllocMapFile(BaseAllocMap*) { return nullptr; }
LLOpenFile* sgInodeMapFile(SGInodeMap*) { return nullptr; }
void sgAllocMapsUseLog(BaseAllocMap*, SGInodeMap*, LogFile*) {}
Errno sgAllocMapFlush(BaseAllocMap*) { return E_OK; }
Errno sgInodeMapFlush(SGInodeMap*) { return E_OK; }
void sgAllocMapsRelinquishAll(BaseAllocMap*, SGInodeMap*) {}
void sgAllocMapDelete(BaseAllocMap*) {}
void sgInodeMapDelete(SGInodeMap*) {}
Errno StripeGroup::SGUmount(int)
{
  calls.umounts++;
  return E_OK;
}
namespace {

struct FsOpenTest : FileCacheTestEnv {
  int sock[2] = {-1, -1};

  void SetUp() override
  {
    auto inodeFileOf = fileInodeFileOf;
    ASSERT_TRUE(setUpFS(100));
    // The inode file on disk is the one that the open opens, and cached
    // files find theirs through the per-mount object.
    createInodeFile(NInodeRecords, &inodeFileP);
    // The root directory, which a mount locks and reads.
    InodeHeader root = liveLevel1Header();
    root.generation = GenNum::of(ROOT_DIR_GEN);
    writeInodeRecord(inodeFileP, ROOT_DIR_INODE, root);
    delete inodeFileP;
    inodeFileP = nullptr;
    fileInodeFileOf = inodeFileOf;
    calls = Calls{};
    calls.mapP = allocMap();
    aclMemFile.reset();
    sg()->sgDesc.origFmtSysFlags = StripeGroupDesc::getSysFlags();
    new (sg()->openCloseLockMem) ThSXLock(mtxOpenCloseSGFS, cvOpenCloseSGFS);
    sg()->isOpen = 1;
    sg()->sgDesc.bytesPerAllocSegment = 4096;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
  }
  void TearDown() override
  {
    if (heldUse)
      sg()->useCount--;
    if (sg()->getFsP() != nullptr) {
      EXPECT_EQ(KVLCloseFSPrepare(sg()), E_OK);
      EXPECT_EQ(KVLCloseFSFinish(sg()), E_OK);
    }
    sg()->openCloseLock().~ThSXLock();
    close(sock[0]);
    close(sock[1]);
    tearDownFS();
  }
  FileSystem* fs() { return sg()->getFsP(); }
  // Operations pin only a formatted file system in use (the open gives it
  // the rest); the test's use goes at the end.
  void markMountable()
  {
    sg()->formatted = 1;
    sg()->useCount++;
    heldUse = true;
  }
  bool heldUse = false;
  std::string messages()
  {
    close(sock[0]);
    sock[0] = -1;
    std::string s;
    char b[512];
    ssize_t n;
    while ((n = read(sock[1], b, sizeof b)) > 0)
      s.append(b, (size_t)n);
    return s;
  }
};

TEST_F(FsOpenTest, EachPurposeBuildsWhatItNeeds)
{
  struct Case {
    OpenFSForWhat why;
    bool registers, maps, acl;
  } cases[] = {
      {OpenForMount, true, true, true},
      {OpenForRestrictedMount, true, false, true},
      // "If needed": the descriptor is here, so only a purpose that wants
      // a log this node has no slot for registers.
      {OpenForDebug, false, false, false},
      {OpenNoLogForOffLineFSCK, false, true, false},
      {OpenForOffLineFSCK, false, true, false},
      {OpenForRecovery, true, true, false},
      {OpenForOffLineFSCKHelper, false, true, false},
  };
  for (const Case& c : cases) {
    calls = Calls{};
    calls.mapP = allocMap();
    SCOPED_TRACE(openFSForWhatName(c.why));
    ASSERT_EQ(KVLOpenFS(sg(), c.why, 0, -1), E_OK);
    ASSERT_NE(fs(), nullptr);
    ASSERT_NE(fs()->inodeFileP, nullptr);
    EXPECT_EQ(calls.registrations, c.registers ? 1 : 0);
    EXPECT_EQ(fs()->blockAllocMapP != nullptr, c.maps);
    EXPECT_EQ(fs()->inodeAllocMapP != nullptr, c.maps);
    EXPECT_EQ(fs()->inodeFileP->baseAllocP != nullptr, c.maps);
    EXPECT_EQ(fs()->aclDataFileP != nullptr, c.acl);
    EXPECT_EQ(fs()->dataBytesPerAclBlock, c.acl ? 4096 : 0);
    EXPECT_EQ(fsReservedFile(fs(), INODENUM_INODE_FILE), fs()->inodeFileP);
    ASSERT_EQ(KVLCloseFSPrepare(sg()), E_OK);
    ASSERT_EQ(KVLCloseFSFinish(sg()), E_OK);
    EXPECT_EQ(fs(), nullptr);
  }
  EXPECT_STREQ(openFSForWhatName(10), "OpenFSForUNKNOWN");
}

TEST_F(FsOpenTest, ASecondOpenBuildsOnlyWhatIsMissing)
{
  ASSERT_EQ(KVLOpenFS(sg(), OpenForRestrictedMount, 0, -1), E_OK);
  LLOpenFile* inodeFile = fs()->inodeFileP;
  AclDataFile* aclFile = fs()->aclDataFileP;
  EXPECT_EQ(fs()->blockAllocMapP, nullptr);
  ASSERT_EQ(KVLOpenFS(sg(), OpenForMount, 0, -1), E_OK);
  EXPECT_EQ(fs()->inodeFileP, inodeFile);
  EXPECT_EQ(fs()->blockAllocMapP, allocMap());
  EXPECT_EQ(fs()->aclDataFileP, aclFile);
  EXPECT_EQ(calls.allocMaps, 1);
}

TEST_F(FsOpenTest, AnUnreadableInodeFileSaysWhyAndGives228)
{
  struct Case {
    Errno readError;
    const char* text;
  } cases[] = {
      {E_BROKEN_OR_DITTO, "Unable to access vital system metadata. File system corrupted."},
      {E_DISK_UNAVAIL, "Unable to access vital system metadata. Too many disks are unavailable."},
  };
  LLDiskIO saved = llDiskIO;
  for (const Case& c : cases) {
    static Errno readError;
    readError = c.readError;
    llDiskIO.readRep = [](StripeGroup*, const RepDiskAddr&, int, Buffer&, int, int, int, long long,
                          BlockValidator, void*) { return readError; };
    calls = Calls{};
    if (&c != cases) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    }
    EXPECT_EQ(KVLOpenFS(sg(), OpenForMount, 0, sock[0]), 228);
    std::string out = messages();
    // The command program formats the texts: they come with their arguments.
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to open"), std::string::npos) << out;
    // The registration is undone; what was built stays for the close.
    EXPECT_EQ(calls.umounts, 1);
    ASSERT_NE(fs(), nullptr);
    EXPECT_EQ(fs()->inodeFileP, nullptr);
    llDiskIO = saved;
    ASSERT_EQ(KVLCloseFSFinish(sg()), E_OK);
    close(sock[1]);
    sock[1] = -1;
  }
  llDiskIO = saved;
}

TEST_F(FsOpenTest, AFailedRegistrationBuildsNothing)
{
  calls.registerResult = E_TOO_MANY_NODES;
  EXPECT_EQ(KVLOpenFS(sg(), OpenForMount, 0, sock[0]), E_TOO_MANY_NODES);
  EXPECT_EQ(fs(), nullptr);
  EXPECT_EQ(calls.umounts, 0);
  std::string out = messages();
  EXPECT_NE(out.find("No more than %d nodes can mount a file system."), std::string::npos) << out;
}

TEST_F(FsOpenTest, TheCloseWaitsForOrdinaryFilesAndKeepsTheAclFileToTheEnd)
{
  ASSERT_EQ(KVLOpenFS(sg(), OpenForMount, 0, -1), E_OK);
  FileSystem* f = fs();
  ASSERT_NE(cacheFile(7), nullptr);
  ASSERT_NE(cacheFile(INODENUM_ACLDATA_FILE), nullptr);
  EXPECT_EQ(KVLCloseFSFinish(sg()), E_BUSY);
  EXPECT_EQ(fs(), f);
  // The first half closes the ordinary file and keeps the ACL file.
  ASSERT_EQ(KVLCloseFSPrepare(sg()), E_OK);
  EXPECT_EQ(findFile(7), nullptr);
  EXPECT_NE(findFile(INODENUM_ACLDATA_FILE), nullptr);
  EXPECT_EQ(calls.syncs, 1);
  EXPECT_EQ(KVLCloseFSFinish(sg()), E_OK);
  EXPECT_EQ(findFile(INODENUM_ACLDATA_FILE), nullptr);
  EXPECT_EQ(fs(), nullptr);
}

TEST_F(FsOpenTest, AnOpenFileIsClosedWithItsInstances)
{
  ASSERT_EQ(KVLOpenFS(sg(), OpenForMount, 0, -1), E_OK);
  // A live file: the close of its instance reads its inode.
  writeInodeRecord(fs()->inodeFileP, 9, liveLevel1Header());
  OpenFile* of = cacheFile(9);
  ASSERT_NE(of, nullptr);
  OpenInstance* oi = nullptr;
  ASSERT_EQ(OpenInstance::attachInstance(of, &oi), E_OK);
  ASSERT_EQ(KVLCloseFSPrepare(sg()), E_OK);
  EXPECT_EQ(findFile(9), nullptr);
  EXPECT_EQ(KVLCloseFSFinish(sg()), E_OK);
}

// An unlinked file whose last user went without destroying it (the
// kernel's node let go by a plain release) is destroyed by the close, not
// refused by its last-chance removal, which would panic the file system.
TEST_F(FsOpenTest, AnUnlinkedFileLeftWithNoUserIsDestroyedByTheClose)
{
  ASSERT_EQ(KVLOpenFS(sg(), OpenForMount, 0, -1), E_OK);
  InodeHeader h = liveLevel1Header();
  h.nlink = 0;
  writeInodeRecord(fs()->inodeFileP, 9, h);
  OpenFile* of = cacheFile(9);
  ASSERT_NE(of, nullptr);
  of->destroyOnLastClose = 1;
  ASSERT_EQ(KVLCloseFSPrepare(sg()), E_OK);
  EXPECT_FALSE(sg()->isPanicked());
  EXPECT_EQ(calls.destroys, 1);
  EXPECT_EQ(calls.inodesFreed, 1);
  EXPECT_EQ(findFile(9), nullptr);
  EXPECT_EQ(KVLCloseFSFinish(sg()), E_OK);
}

TEST_F(FsOpenTest, TheCheckersCloseRetriesWhileBusyAndStopsWhenPrepareFails)
{
  ASSERT_EQ(KVLOpenFS(sg(), OpenForOffLineFSCK, 0, -1), E_OK);
  calls.syncResult = E_IO;
  EXPECT_EQ(KVLCloseFSForFsck(sg()), E_IO);
  EXPECT_EQ(calls.syncs, 1);
  EXPECT_NE(fs(), nullptr);
  calls.syncResult = E_OK;
  calls.syncs = 0;
  calls.dirtyMapChecks = 2;
  EXPECT_EQ(KVLCloseFSForFsck(sg()), E_OK);
  EXPECT_EQ(calls.syncs, 3);
  EXPECT_EQ(fs(), nullptr);
}

TEST_F(FsOpenTest, TheOwnerRealmOfAnAcl)
{
  ASSERT_EQ(KVLOpenFS(sg(), OpenForMount, 0, -1), E_OK);
  ext_id_t realm{};
  for (int i = 0; i < 16; i++)
    realm.b[i] = (uint8_t)(i + 1);
  uint8_t v2[ACL_V2_HEADER];
  buildRealmAcl(0100644, false, realm, v2);
  std::vector<uint8_t> damaged(v2, v2 + ACL_V2_HEADER);
  damaged[acl_off::mode] ^= 2;   // another ACL, whose stored bytes are then damaged
  std::vector<uint8_t> v1(v2, v2 + ACL_V1_HEADER);
  v1[acl_off::aclLength] = ACL_V1_HEADER;
  v1[acl_off::version] = 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    bool hasRealm;
    Errno rc;
  } cases[] = {
      {"version 2", std::vector<uint8_t>(v2, v2 + ACL_V2_HEADER), true, E_OK},
      {"version 1", v1, false, E_OK},
      {"damaged", damaged, false, E_VALIDATE},
  };
  for (const Case& c : cases) {
    uint32_t index = 0;
    ASSERT_EQ(aclDataFileStore(sg(), c.image.data(), (int)c.image.size(), &index), E_OK) << c.what;
    if (c.rc == E_VALIDATE)
      aclMemFile.blocks[0][16 * index + 20] ^= 1;   // the bytes no longer match the hash
    ext_id_t got{};
    Errno e = -1;
    ext_id_t* r = fs()->getObjectRealm(index, &got, &e);
    EXPECT_EQ(r != nullptr, c.hasRealm) << c.what;
    EXPECT_EQ(e, c.rc) << c.what;
    if (c.hasRealm) {
      EXPECT_TRUE(got == realm) << c.what;
    }
  }
}

TEST_F(FsOpenTest, TheBufferingModeIsStoredAndTheTargetComputedAgain)
{
  ASSERT_EQ(KVLOpenFS(sg(), OpenForMount, 0, -1), E_OK);
  markMountable();
  // A live file: the close of its instance reads its inode.
  writeInodeRecord(fs()->inodeFileP, 9, liveLevel1Header());
  OpenFile* of = cacheFile(9);
  ASSERT_NE(of, nullptr);
  OpenInstance* oi = nullptr;
  ASSERT_EQ(OpenInstance::attachInstance(of, &oi), E_OK);
  struct Case {
    int mode;
    Errno rc;
    int stored;
  } cases[] = {{-1, E_OK, -1}, {8, E_OK, 8}, {-5, E_INVAL, 8}};
  for (const Case& c : cases) {
    int version = oi->targetMaxVersionNumber;
    EXPECT_EQ(KVLSetBuffg(oi, c.mode), c.rc) << c.mode;
    EXPECT_EQ(oi->userSetBuffering, c.stored) << c.mode;
    EXPECT_EQ(oi->targetMaxVersionNumber, c.rc == E_OK ? version - 1 : version) << c.mode;
  }
}

TEST_F(FsOpenTest, AReplicationChangeIsRefusedBeforeItReachesTheFile)
{
  ASSERT_EQ(KVLOpenFS(sg(), OpenForMount, 0, -1), E_OK);
  markMountable();
  writeInodeRecord(fs()->inodeFileP, 9, liveLevel1Header());   // root's, mode 644
  OpenFile* of = cacheFile(9);
  ASSERT_NE(of, nullptr);
  OpenInstance* oi = nullptr;
  ASSERT_EQ(OpenInstance::attachInstance(of, &oi), E_OK);
  ext_cred_t root = {0, 0, 0, 0, {0}}, other = {101, 10, 0, 0, {0}};
  struct Case {
    const char* what;
    int command, sharedState;
    ext_cred_t* cred;
    Errno want;
    int reason;
  } cases[] = {
      {"another command", 31, 0, &root, E_INVAL, 0},
      {"shared-storage file", SET_REPL_FACTORS, 2, &root, E_SHARED_STORAGE_FILE, 0},
      {"no write access", SET_REPL_FACTORS, 0, &other, E_ACCES, 0},
      // The file has data: its maximum factors stay (reason 5).
      {"the change", SET_REPL_FACTORS, 0, &root, E_INVAL, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vrfattrReasonCodeInfo reasons;
    std::memset(&reasons, 0xFF, sizeof reasons);
    of->mevState.state = c.sharedState;
    EXPECT_EQ(KVLSetVRfattr(oi, c.command, 1, 2, 1, 2, c.cred, &reasons), c.want);
    EXPECT_EQ(reasons.words[0], c.reason);
    EXPECT_EQ(reasons.words[1], 0);
    EXPECT_EQ(reasons.words[2], 0);
    EXPECT_FALSE(of->inodeLk.holdsM(LkObj::xw));
  }
  of->mevState.state = 0;
}

}  // namespace

// The local mount over the open: the site's options come from the test,
// and the kernel's record-lock calls of a forced unmount are recorded.
namespace {
const char* siteOptions = "rw,disks=d1";
struct RecLockCalls {
  long refused = 0;   // the file whose locks cannot be blocked
  std::vector<long> blocked, unblocked, reset;
} recLocks;
}  // namespace
extern "C" int __wrap__Z14kxRLlockRevokel(long file)
{
  if (file == recLocks.refused)
    return E_BUSY;
  recLocks.blocked.push_back(file);
  return 0;
}
extern "C" int __wrap__Z16kxRLunLockRevokel(long file)
{
  recLocks.unblocked.push_back(file);
  return 0;
}
// A reset begins by asking for the file's kernel lock list: none here.
void* noLockList(CacheObj* fileP)
{
  recLocks.reset.push_back(long(fileP));
  return nullptr;
}
Errno getEFOptions(const char*, char* options, int, char* mountPoint)
{
  std::snprintf(options, 2048, "%s", siteOptions);
  if (mountPoint != nullptr)
    std::snprintf(mountPoint, 2048, "/mnt/test");
  return E_OK;
}
namespace {

// The environment's file system has no mount condition of its own; the
// kernel's request that mounts holds a use of it meanwhile.
struct FsMountTest : FsOpenTest {
  void SetUp() override
  {
    FsOpenTest::SetUp();
    sg()->quotaClientInitCond.init(&sg()->mountMutex, cvWaitOnQuotaClientInitialization);
    sg()->useCount = 1;
  }
  void TearDown() override
  {
    sg()->useCount = 0;
    FsOpenTest::TearDown();
  }
};

TEST_F(FsMountTest, AMountIsMadeOnceAndUnmountedAgain)
{
  int uses = sg()->getUseCount();
  char none[] = "";
  ASSERT_EQ(KVLMountFS(sg(), 101, 0, 0, none, -1, sock[0]), E_OK);
  EXPECT_TRUE(sg()->isMounted());
  EXPECT_EQ(sg()->mountId, 101);
  EXPECT_EQ(sg()->mountedReadOnly, 0);
  EXPECT_EQ(sg()->getUseCount(), uses + 1) << "the mount holds a use";
  EXPECT_EQ(sg()->mountInProgress, 0);
  EXPECT_EQ(KVLMountFS(sg(), 102, 0, 0, none, -1, sock[0]), E_BUSY) << "mounted once per node";
  EXPECT_EQ(sg()->mountId, 101);

  calls.syncResult = E_IO;
  EXPECT_EQ(KVLUnmountFS(sg(), 0), E_IO) << "an unforced unmount whose sync fails";
  EXPECT_TRUE(sg()->isMounted());
  EXPECT_EQ(KVLUnmountFS(sg(), 1), E_OK) << "forced";
  EXPECT_FALSE(sg()->isMounted());
  EXPECT_EQ(sg()->mountId, 0);
  EXPECT_EQ(sg()->getUseCount(), uses);
  EXPECT_EQ(calls.umounts, 1) << "the manager is told";
  calls.syncResult = E_OK;
}

TEST_F(FsMountTest, RestrictedByTheKernelsOptions)
{
  char rs[] = "rs";
  ASSERT_EQ(KVLMountFS(sg(), 103, 0, 0, rs, -1, sock[0]), E_OK);
  EXPECT_EQ(sg()->mountedReadOnly, 1);
  EXPECT_EQ(sg()->noAtime, 1);
  EXPECT_EQ(fs()->blockAllocMapP, nullptr) << "a restricted open builds no maps";
  EXPECT_EQ(KVLUnmountFS(sg(), 0), E_OK);
}

TEST_F(FsMountTest, AFailedMountLeavesNoMountId)
{
  calls.registerResult = E_TOO_MANY_NODES;
  char none[] = "";
  EXPECT_EQ(KVLMountFS(sg(), 104, 0, 0, none, -1, sock[0]), E_TOO_MANY_NODES);
  EXPECT_FALSE(sg()->isMounted());
  EXPECT_EQ(sg()->mountId, 0);
  EXPECT_EQ(sg()->mountInProgress, 0);
}

// A forced unmount clears the kernel's record locks of the cached files: a
// file whose locks it could block has them reset and unblocked; one whose
// blocking failed has nothing to undo; both lose their mark.
TEST_F(FsMountTest, AForcedUnmountClearsTheKernelsRecordLocks)
{
  char none[] = "";
  ASSERT_EQ(KVLMountFS(sg(), 105, 0, 0, none, -1, sock[0]), E_OK);
  OpenFile* blocked = cacheFile(9);
  OpenFile* refused = cacheFile(10);
  ASSERT_NE(blocked, nullptr);
  ASSERT_NE(refused, nullptr);
  blocked->advLkObjP = blocked;
  refused->advLkObjP = refused;
  recLocks = RecLockCalls{};
  recLocks.refused = long(refused);
  auto lockListOf = recLockRevokeOps.lockListOf;
  recLockRevokeOps.lockListOf = noLockList;
  EXPECT_EQ(KVLUnmountFS(sg(), 1), E_OK);
  recLockRevokeOps.lockListOf = lockListOf;
  std::vector<long> one = {long(blocked)};
  EXPECT_EQ(recLocks.blocked, one);
  EXPECT_EQ(recLocks.reset, one);
  EXPECT_EQ(recLocks.unblocked, one);
  EXPECT_EQ(blocked->advLkObjP, nullptr);
  EXPECT_EQ(refused->advLkObjP, nullptr);
  recLocks = RecLockCalls{};
}

}  // namespace
