// The module's lookup, attribute, access, namespace and open operations as
// the layer calls them, over a segment laid out as the daemon leaves it (a
// cached directory with a cached child file, tokens held).  No daemon runs:
// a request that reaches the mailboxes finds the daemon gone, which the
// operations report as 116, so a check's own error shows that it was made
// before any request.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/HashRequestStandIn.h"
#include "kernext/linux/KernelLookupTestEnv.h"
#include "kernext/linux/ModuleTestSetUp.h"
#include "kernext/linux/NamespaceOps.h"
#include "kernext/linux/NodeOps.h"
#include "kernext/linux/OpenOps.h"

extern int hashRequestsSent;

namespace {

using namespace lookupenv;

constexpr int kDaemonGone = 116;
constexpr uint32_t kOwner = 10, kGroup = 20, kOther = 11;

struct FileOps : testing::Test, LookupEnv {
  static void SetUpTestSuite()
  {
    startModuleForTests("fileops-test");
    ASSERT_NE(karvInitState, 0);
  }
  void SetUp() override
  {
    registerTypes();
    ASSERT_TRUE(setUp());
    savedCanMap = CanMapSharedSeg;
    CanMapSharedSeg = 1;
    NeedToUnmapSharedSeg = 0;
    mount.vfsFlags = VFS_MOUNTED;
    ASSERT_EQ(zeltLookup(&mount, dirOs, dirNode, nullptr, "child", &childOs, &child, &ino,
                         nullptr, nullptr, &root.c),
              0);
  }
  void TearDown() override
  {
    cxiPutOSNode(childOs);
    CanMapSharedSeg = savedCanMap;
    EXPECT_TRUE(nothingHeld());
    EXPECT_EQ(tearDown(), 0);
  }
  static Cred cred(uint32_t uid, uint32_t gid, uint32_t group2 = 0)
  {
    Cred c{{uid, gid, uint16_t(group2 ? 1 : 0), 0, {group2}}, {}};
    return c;
  }
  InodeHeader& childInode() { return childOf->metadata.inode.h; }
  int setattr(int cmd, long a1, long a2, long a3, Cred c)
  {
    return zeltSetattr(&mount, child, cmd, a1, a2, a3, &c.c);
  }
  int chown(long uid, long gid, int keep, Cred c) { return setattr(CXI_SETATTR_OWNER, uid, gid, keep, c); }

  int savedCanMap = 0;
  void* childOs = nullptr;
  zeltNode_t* child = nullptr;
  int64_t ino = -1;
  Cred root = cred(0, 0), owner = cred(kOwner, kGroup), other = cred(kOther, 99);
};

// ---- lookup and attributes ---------------------------------------------------

TEST_F(FileOps, LookupChecksTheNameLengthAndFindsTheChildAndTheDirectoryItself)
{
  EXPECT_EQ(ino, CHILD_INO);
  EXPECT_EQ(child->fileId.inodeNum, CHILD_INO);

  void* os = reinterpret_cast<void*>(1);
  zeltNode_t* n = reinterpret_cast<zeltNode_t*>(1);
  int64_t i = 0;
  std::string longest(255, 'n'), tooLong(256, 'n');
  EXPECT_EQ(zeltLookup(&mount, dirOs, dirNode, nullptr, tooLong.c_str(), &os, &n, &i, nullptr,
                       nullptr, &root.c),
            E_NAMETOOLONG);
  EXPECT_EQ(os, nullptr);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(i, -1);
  // 255 bytes are searched for: not there.
  EXPECT_EQ(zeltLookup(&mount, dirOs, dirNode, nullptr, longest.c_str(), &os, &n, &i, nullptr,
                       nullptr, &root.c),
            E_NOENT);

  cxiOSNodeInfo before, after;
  cxiGetOSNodeInfo(dirOs, &before);
  ASSERT_EQ(zeltLookup(&mount, dirOs, dirNode, nullptr, ".", &os, &n, &i, nullptr, nullptr,
                       &other.c),
            0);
  EXPECT_EQ(os, dirOs);
  EXPECT_EQ(n, dirNode);
  EXPECT_EQ(i, DIR_INO);
  cxiGetOSNodeInfo(dirOs, &after);
  EXPECT_EQ(after.refs, before.refs + 1);
  cxiPutOSNode(os);

  dirOf->metadata.inode.h.mode = 040700;   // no search for others
  EXPECT_EQ(zeltLookup(&mount, dirOs, dirNode, nullptr, ".", &os, &n, &i, nullptr, nullptr,
                       &other.c),
            E_ACCES);
  EXPECT_EQ(i, -1);
}

TEST_F(FileOps, GetattrReadsTheCachedInodeEveryTime)
{
  cxiVattr_t va{};
  ASSERT_EQ(zeltGetattr(&mount, child, &va, 0), 0);
  EXPECT_EQ(va.va_mode, 0100640u);
  EXPECT_EQ(va.va_size, 1000);
  childInode().fileSize = 3000;
  ASSERT_EQ(zeltGetattr(&mount, child, &va, 0), 0);
  EXPECT_EQ(va.va_size, 3000);
  mount.vfsFlags = 0;   // no longer served
  EXPECT_EQ(zeltGetattr(&mount, child, &va, 0), kDaemonGone);
}

// ---- access ------------------------------------------------------------------

TEST_F(FileOps, AccessFollowsTheModeBitsAndRefusesBadWordsAndReadOnlyWrites)
{
  struct Case {
    const char* what;
    Cred c;
    unsigned wanted;
    int rc;
  } cases[] = {
      {"owner reads and writes", owner, CXI_ACCESS_READ | CXI_ACCESS_WRITE, 0},
      {"owner may not execute", owner, CXI_ACCESS_SEARCH, E_ACCES},
      {"group reads", cred(30, kGroup), CXI_ACCESS_READ, 0},
      {"a supplementary group reads", cred(30, 31, kGroup), CXI_ACCESS_READ, 0},
      {"group may not write", cred(30, kGroup), CXI_ACCESS_WRITE, E_ACCES},
      {"others may not read", other, CXI_ACCESS_READ, E_ACCES},
      {"the super-user writes", root, CXI_ACCESS_WRITE, 0},
      {"the passed-on bits reach the check", root, 0x30, 0},
      {"which decides on them", owner, 0x30, E_ACCES},
      {"a bit above 0x3F", root, 0x40, E_INVAL},
  };
  for (Case& c : cases)
    EXPECT_EQ(zeltAccess(&mount, child, c.wanted, 0, &c.c.c), c.rc) << c.what;

  mount.vfsFlags |= VFS_READONLY;
  EXPECT_EQ(zeltAccess(&mount, child, CXI_ACCESS_WRITE, 0, &root.c), E_ROFS);
  EXPECT_EQ(zeltAccess(&mount, child, CXI_ACCESS_READ, 0, &owner.c), 0);
}

TEST_F(FileOps, TheSnapshotLinkDirectoryIsReadOnlyWithoutALock)
{
  zeltNode_t link{};
  link.fileId = FileUID{CHILD_INO, GenNum(SNAPLINK_GEN), SNAPID_SNAPLINK};
  mount.vfsFlags = 0;   // nothing is begun: even an unusable mount answers
  EXPECT_EQ(zeltAccess(&mount, &link, CXI_ACCESS_WRITE, 0, &root.c), E_ROFS);
  EXPECT_EQ(zeltAccess(&mount, &link, CXI_ACCESS_READ | CXI_ACCESS_SEARCH, 0, &other.c), 0);
}

// ---- attribute changes -------------------------------------------------------

TEST_F(FileOps, ModeChangesKeepTheRulesForOwnersAndOthers)
{
  uint32_t ctimeBefore = childInode().ctime.sec;
  EXPECT_EQ(setattr(CXI_SETATTR_MODE, 0777, 0, 0, other), E_PERM);
  EXPECT_EQ(childInode().mode, 0100640u);

  // The owner's sticky bit goes on a regular file; set-id bits stay while
  // the owner is in the file's group.
  ASSERT_EQ(setattr(CXI_SETATTR_MODE, 07755, 0, 0, owner), 0);
  EXPECT_EQ(childInode().mode & 0xFFFF, 0106755u);
  EXPECT_NE(childInode().mode & MODE_CHANGED, 0u);
  EXPECT_GE(childInode().ctime.sec, ctimeBefore);
  cxiOSNodeInfo info;
  cxiGetOSNodeInfo(childOs, &info);
  EXPECT_EQ(info.attr.va_mode & 07777, 06755u);

  // Outside the group, the set-group-id bit goes too.
  childInode().gid = 77;
  ASSERT_EQ(setattr(CXI_SETATTR_MODE, 06755, 0, 0, owner), 0);
  EXPECT_EQ(childInode().mode & 07777, 04755u);
  // The super-user keeps every bit.
  ASSERT_EQ(setattr(CXI_SETATTR_MODE, 07755, 0, 0, root), 0);
  EXPECT_EQ(childInode().mode & 07777, 07755u);
}

TEST_F(FileOps, OwnerChangesCheckTheCallerBeforeAnythingChanges)
{
  childInode().mode = 0106755;
  childInode().ctime = {100, 0};
  // A caller who is not the owner changes nothing, not even the set-id bits.
  EXPECT_EQ(chown(-1, -1, CXI_CHOWN_KEEP_OWNER | CXI_CHOWN_KEEP_GROUP, other), E_PERM);
  EXPECT_EQ(chown(kOwner, kGroup, 0, other), E_PERM);
  EXPECT_EQ(childInode().mode, 0106755u);
  EXPECT_EQ(childInode().ctime.sec, 100u);

  struct Case {
    const char* what;
    long uid, gid;
    Cred c;
    int rc;
  } refused[] = {
      {"the owner gives the file away", 12, kGroup, owner, E_PERM},
      {"the owner picks a group it is not in", kOwner, 55, owner, E_PERM},
  };
  for (Case& c : refused)
    EXPECT_EQ(chown(c.uid, c.gid, 0, c.c), c.rc) << c.what;
  EXPECT_EQ(childInode().uid, kOwner);
  EXPECT_EQ(childInode().gid, kGroup);

  // Chown to the same owner and group clears the set-id bits and touches
  // the change time.
  ASSERT_EQ(chown(kOwner, kGroup, 0, owner), 0);
  EXPECT_EQ(childInode().mode & 07777, 0755u);
  EXPECT_GT(childInode().ctime.sec, 100u);

  // A group of the owner's supplementary groups.
  Cred member = cred(kOwner, kGroup, 56);
  ASSERT_EQ(chown(-1, 56, CXI_CHOWN_KEEP_OWNER, member), 0);
  EXPECT_EQ(childInode().gid, 56u);
  childInode().mode = 0106755;
  ASSERT_EQ(chown(12, 57, 0, root), 0);
  EXPECT_EQ(childInode().uid, 12u);
  EXPECT_EQ(childInode().gid, 57u);
  EXPECT_EQ(childInode().mode & 07777, 06755u);   // the super-user's change keeps them
  cxiOSNodeInfo info;
  cxiGetOSNodeInfo(childOs, &info);
  EXPECT_EQ(info.attr.va_uid, 12u);
}

TEST_F(FileOps, StoredTimesAreForTheSuperUserAndGivenTimesForTheOwner)
{
  cxiTimeStruc_t a{1000, 1}, m{2000, 2}, c{3000, 3};
  auto stored = [&](Cred cr) {
    return setattr(CXI_SETATTR_TIMES_STORE, long(&a), long(&m), long(&c), cr);
  };
  // Someone else may not set explicit times by any command.
  EXPECT_EQ(stored(other), E_PERM);
  EXPECT_EQ(setattr(CXI_SETATTR_TIMES_GIVEN, long(&a), long(&m), 0, other), E_PERM);
  EXPECT_EQ(childInode().mtime.sec, 5000u);

  // The owner's stored times are given times: the change time is now.
  ASSERT_EQ(stored(owner), 0);
  EXPECT_EQ(childInode().atime.sec, 1000u);
  EXPECT_EQ(childInode().mtime.sec, 2000u);
  EXPECT_NE(childInode().ctime.sec, 3000u);

  ASSERT_EQ(stored(root), 0);
  EXPECT_EQ(childInode().ctime.sec, 3000u);
  EXPECT_EQ(childInode().ctime.nsec, 3u);

  // Now: the owner, the super-user or a writer.
  EXPECT_EQ(setattr(CXI_SETATTR_TIMES_NOW, 0, 0, 0, other), E_ACCES);
  EXPECT_EQ(setattr(CXI_SETATTR_TIMES_NOW, 0, 0, 0, owner), 0);
  EXPECT_GT(childInode().mtime.sec, 2000u);
}

TEST_F(FileOps, SetattrRefusesSnapshotsUnknownCommandsAndReadOnlyMounts)
{
  zeltNode_t snap{};
  snap.fileId = FileUID{CHILD_INO, GenNum(CHILD_GEN), 3};
  EXPECT_EQ(zeltSetattr(&mount, &snap, CXI_SETATTR_MODE, 0644, 0, 0, &root.c), E_PERM);
  EXPECT_EQ(setattr(3, 0, 0, 0, root), E_INVAL);
  mount.vfsFlags |= VFS_READONLY;
  EXPECT_EQ(setattr(CXI_SETATTR_MODE, 0644, 0, 0, root), E_ROFS);
}

// ---- namespace changes -------------------------------------------------------

TEST_F(FileOps, EveryNamespaceChangeChecksItsNamesBeforeAnyRequest)
{
  std::string longest(255, 'n'), tooLong(256, 'n'), target1023(1023, 't'), target1024(1024, 't');
  const char* L = tooLong.c_str();
  const char* ok = longest.c_str();
  void* os;
  zeltNode_t* n;
  int64_t i;
  Cred c = root;
  struct Case {
    const char* what;
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"mkdir, long", [&] { return zeltMkdir(&mount, dirNode, &os, &n, &i, dirOs, L, 0755, 022, &c.c); }, E_NAMETOOLONG},
      {"mkdir, 255", [&] { return zeltMkdir(&mount, dirNode, &os, &n, &i, dirOs, ok, 0755, 022, &c.c); }, kDaemonGone},
      {"mkdir .", [&] { return zeltMkdir(&mount, dirNode, &os, &n, &i, dirOs, ".", 0755, 0, &c.c); }, E_EXIST},
      {"mkdir ..", [&] { return zeltMkdir(&mount, dirNode, &os, &n, &i, dirOs, "..", 0755, 0, &c.c); }, E_EXIST},
      {"symlink, long name", [&] { return zeltSymlink(&mount, dirNode, &os, &n, &i, dirOs, L, "t", &c.c); }, E_NAMETOOLONG},
      {"symlink, long target", [&] { return zeltSymlink(&mount, dirNode, &os, &n, &i, dirOs, "s", target1024.c_str(), &c.c); }, E_NAMETOOLONG},
      {"symlink, 1023 target", [&] { return zeltSymlink(&mount, dirNode, &os, &n, &i, dirOs, "s", target1023.c_str(), &c.c); }, kDaemonGone},
      {"create, long", [&] { i = -1; return zeltCreate(&mount, dirNode, &os, &n, &i, 0, 0x42, dirOs, L, 0644, 0, nullptr, &c.c); }, E_NAMETOOLONG},
      {"create .", [&] { i = -1; return zeltCreate(&mount, dirNode, &os, &n, &i, 0, 0x42, dirOs, ".", 0644, 0, nullptr, &c.c); }, E_EXIST},
      {"create in a file", [&] { i = -1; return zeltCreate(&mount, child, &os, &n, &i, 0, 0x42, childOs, "x", 0644, 0, nullptr, &c.c); }, E_NOTDIR},
      {"mknod, long", [&] { return zeltMknod(&mount, dirNode, &os, &n, &i, dirOs, L, 010644, 0, 0, &c.c); }, E_NAMETOOLONG},
      {"link, long", [&] { return zeltLink(&mount, child, dirNode, dirOs, L, &c.c); }, E_NAMETOOLONG},
      {"remove, long", [&] { return zeltRemove(&mount, child, dirNode, L, &c.c); }, E_NAMETOOLONG},
      {"rmdir, long", [&] { return zeltRmdir(&mount, child, dirNode, L, &c.c); }, E_NAMETOOLONG},
      {"rmdir .", [&] { return zeltRmdir(&mount, child, dirNode, ".", &c.c); }, E_INVAL},
      {"rmdir ..", [&] { return zeltRmdir(&mount, child, dirNode, "..", &c.c); }, E_EXIST},
      {"rename, long source", [&] { return zeltRename(&mount, child, dirNode, L, nullptr, dirNode, "b", &c.c); }, E_NAMETOOLONG},
      {"rename, long target", [&] { return zeltRename(&mount, child, dirNode, "child", nullptr, dirNode, L, &c.c); }, E_NAMETOOLONG},
      {"rename, 255 target", [&] { return zeltRename(&mount, child, dirNode, "child", nullptr, dirNode, ok, &c.c); }, kDaemonGone},
      {"rename .", [&] { return zeltRename(&mount, child, dirNode, ".", nullptr, dirNode, "b", &c.c); }, E_INVAL},
      {"rename onto itself", [&] { return zeltRename(&mount, child, dirNode, "child", child, dirNode, "child", &c.c); }, 0},
  };
  for (Case& k : cases) {
    i = 7;
    os = reinterpret_cast<void*>(1);
    EXPECT_EQ(k.call(), k.rc) << k.what;
  }
}

TEST_F(FileOps, AFailedCreateLeavesNoNodeAndNoInodeNumber)
{
  void* os = reinterpret_cast<void*>(1);
  zeltNode_t* n = reinterpret_cast<zeltNode_t*>(1);
  KARVVInfo* vi = reinterpret_cast<KARVVInfo*>(1);
  int64_t i = 50;
  EXPECT_EQ(zeltCreate(&mount, dirNode, &os, &n, &i, 0, 0x42, dirOs, "new", 0644, 022, &vi,
                       &root.c),
            kDaemonGone);
  EXPECT_EQ(os, nullptr);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(vi, nullptr);
  EXPECT_EQ(i, -1);
  i = 50;
  EXPECT_EQ(zeltMknod(&mount, dirNode, &os, &n, &i, dirOs, "fifo", 010644, 0, 0, &root.c),
            kDaemonGone);
  EXPECT_EQ(i, -1);
}

TEST_F(FileOps, ChangesNeedAWritableUsableMount)
{
  void* os;
  zeltNode_t* n;
  int64_t i;
  for (int flags : {VFS_MOUNTED | VFS_READONLY, 0}) {
    mount.vfsFlags = flags;
    int rc = flags ? E_ROFS : kDaemonGone;
    EXPECT_EQ(zeltMkdir(&mount, dirNode, &os, &n, &i, dirOs, "d", 0755, 0, &root.c), rc);
    EXPECT_EQ(zeltRemove(&mount, child, dirNode, "child", &root.c), rc);
    EXPECT_EQ(zeltRename(&mount, child, dirNode, "child", child, dirNode, "child", &root.c), rc);
  }
}

// ---- open and close ----------------------------------------------------------

TEST_F(FileOps, SnapshotFilesOpenOnlyForReading)
{
  zeltNode_t snap{};
  snap.nType = cxiVREG;
  snap.fileId = FileUID{CHILD_INO, GenNum(CHILD_GEN), 3};
  KARVVInfo* vi = reinterpret_cast<KARVVInfo*>(1);
  struct Case {
    const char* what;
    int flags;
    int rc;
  } cases[] = {
      {"read", OF_READ, kDaemonGone},   // passes on to the open itself
      {"write", OF_WRITE, E_PERM},
      {"read and write", OF_READ | OF_WRITE, E_PERM},
      {"read with truncation", OF_READ | OF_TRUNC, E_PERM},
      {"neither", 0, E_PERM},
  };
  for (Case& c : cases) {
    EXPECT_EQ(zeltOpen(&mount, &snap, c.flags, 0, &vi, &root.c), c.rc) << c.what;
    EXPECT_EQ(vi, nullptr) << c.what;
  }
  EXPECT_EQ(snap.openCount, 0);
}

TEST_F(FileOps, OpenRefusesWritingDirectoriesAndReadOnlyMountsAndOpensTheLinkDirectory)
{
  KARVVInfo* vi = nullptr;
  EXPECT_EQ(zeltOpen(&mount, dirNode, OF_WRITE, 0, &vi, &root.c), E_ISDIR);
  EXPECT_EQ(zeltOpen(&mount, dirNode, OF_READ | OF_TRUNC, 0, &vi, &root.c), E_ISDIR);
  mount.vfsFlags |= VFS_READONLY;
  EXPECT_EQ(zeltOpen(&mount, child, OF_WRITE, 0, &vi, &root.c), E_ROFS);

  zeltNode_t link{};
  link.nType = cxiVDIR;
  link.fileId = FileUID{CHILD_INO, GenNum(SNAPLINK_GEN), SNAPID_SNAPLINK};
  ASSERT_EQ(zeltOpen(&mount, &link, OF_READ, 0, &vi, &root.c), 0);
  EXPECT_EQ(vi, nullptr);
  EXPECT_EQ(link.openCount, 0);   // counted only for opens with a record
  EXPECT_EQ(zeltClose(&mount, &link, OF_READ, nullptr, 1), 0);
}

TEST_F(FileOps, ACloseAfterARemountOnlyDiscardsTheRecord)
{
  KARVVInfo vi{};
  vi.viInUse = 1;
  vi.openMountIndex = 0;
  vi.openMountVersion = mount.mountVersions[0];
  incrAllMountVersions(&mount);   // unmounted and mounted again since
  child->openCount = 1;
  EXPECT_EQ(zeltClose(&mount, child, OF_READ, &vi, 1), 0);
  EXPECT_EQ(vi.viInUse, 0);
  EXPECT_EQ(child->openCount, 0);

  // A mount no longer served: the record is discarded all the same.
  vi.viInUse = 1;
  vi.openMountVersion = mount.mountVersions[0];
  mount.vfsFlags = 0;
  child->openCount = 1;
  EXPECT_EQ(zeltClose(&mount, child, OF_READ, &vi, 1), kDaemonGone);
  EXPECT_EQ(vi.viInUse, 0);
  EXPECT_EQ(child->openCount, 0);
}

// A record that a snapshot's deletion took from its instance is freed by
// its close, which asks nothing more of the daemon.
TEST_F(FileOps, ACloseOfARecordTheDaemonTookBackFreesIt)
{
  auto* vi = static_cast<KARVVInfo*>(cxiMallocPinned(sizeof(KARVVInfo)));
  ASSERT_NE(vi, nullptr);
  VinfoInit(vi);
  vi->viInUse = 1;
  vi->openMountIndex = 0;
  vi->openMountVersion = mount.mountVersions[0];
  vi->disconnected = 1;
  vi->oiP = VINFO_DISCONNECTED_OI;
  child->openCount = 1;
  EXPECT_EQ(zeltClose(&mount, child, OF_READ, vi, 1), 0);
  EXPECT_EQ(child->openCount, 0);
}

}  // namespace

// ---- the local open and close ------------------------------------------------

// The daemon's file-system globals with one free open instance and its
// per-open record, as the daemon leaves them after an earlier close.
struct LocalOpen : FileOps {
  void SetUp() override
  {
    FileOps::SetUp();
    std::memset(globalsRaw.mem, 0, sizeof globalsRaw.mem);
    std::memset(instRaw.mem, 0, sizeof instRaw.mem);
    GlobalFS* g = globalsRaw.get();
    g->cacheLimit = 100;
    SharedSegmentBase->fsGlobalsP = g;
    oi = instRaw.get();
    VinfoInit(&vinfo);
    vinfo.oiP = oi;
    oi->vinfoP = &vinfo;
    g->freeInstP = oi;
    hashesBefore = hashRequestsSent;
  }
  void TearDown() override
  {
    SharedSegmentBase->fsGlobalsP = nullptr;
    FileOps::TearDown();
  }
  GlobalFS* globals() { return globalsRaw.get(); }

  Raw<GlobalFS> globalsRaw;
  Raw<OpenInstance> instRaw;
  OpenInstance* oi = nullptr;
  KARVVInfo vinfo{};
  int hashesBefore = 0;
};

TEST_F(LocalOpen, ACachedFileOpensAndClosesWithoutTheDaemon)
{
  KARVVInfo* vi = nullptr;
  ASSERT_EQ(zeltOpen(&mount, child, OF_READ, IF_SKIP_UIOMOVE, &vi, &other.c), 0);
  EXPECT_EQ(vi, &vinfo);
  EXPECT_EQ(vi->viInUse, 1);
  EXPECT_EQ(vi->openMountVersion, mount.mountVersions[0]);
  EXPECT_EQ(oi->ofP, childOf);
  EXPECT_EQ(oi->openDone, 1);
  EXPECT_EQ(oi->openFlags, OF_READ);
  EXPECT_NE(oi->flags & OIF_SKIP_UIOMOVE, 0);
  EXPECT_EQ(childOf->firstoiP, oi);
  EXPECT_EQ(childOf->openInstCount, 1);
  EXPECT_EQ(globals()->openFiles, 1);
  EXPECT_EQ(globals()->freeInstP, nullptr);
  EXPECT_EQ(child->openCount, 1);
  EXPECT_TRUE(nothingHeld());

  ASSERT_EQ(zeltClose(&mount, child, OF_READ, vi, 1), 0);
  EXPECT_EQ(vinfo.viInUse, 0);
  EXPECT_EQ(globals()->freeInstP, oi);
  EXPECT_EQ(childOf->firstoiP, nullptr);
  EXPECT_EQ(childOf->openInstCount, 0);
  EXPECT_EQ(globals()->openFiles, 0);
  EXPECT_EQ(child->openCount, 0);
  EXPECT_EQ(hashRequestsSent, hashesBefore);
}

// A reading open of a file with blocks cached, clean ones too (a file read
// again after its writer's sync), reads on the fast path; one with nothing
// cached starts on the general path, which fetches.
TEST_F(LocalOpen, AReadingOpenTakesTheFastPathWhenTheFileHasBlocksCached)
{
  for (int cached : {0, 3}) {
    childOf->nBufs = cached;
    childOf->metadata.dirtyDataBufs = 0;
    KARVVInfo* vi = nullptr;
    ASSERT_EQ(zeltOpen(&mount, child, OF_READ, 0, &vi, &other.c), 0);
    EXPECT_EQ((oi->flags & OIF_NO_FAST_RDWR) != 0, cached == 0) << cached << " blocks cached";
    ASSERT_EQ(zeltClose(&mount, child, OF_READ, vi, 1), 0);
  }
  childOf->nBufs = 0;
}

// A read's access time (or a write's modification time) is only noted in
// the cache; the local close marks the inode dirty so that the next sync
// or revoke writes it, or ships it to the metanode.
TEST_F(LocalOpen, ALocalCloseMarksTheInodeDirtyWhenItsTimesChanged)
{
  struct Case { const char* what; uint32_t atime, mtime, dirtyAfter; } cases[] = {
      {"nothing changed", 0, 0, 0},
      {"access time", 1, 0, 1},
      {"modification time", 0, 1, 1},
  };
  for (const Case& c : cases) {
    childOf->metadata.inodeDirtyCount = 0;
    KARVVInfo* vi = nullptr;
    ASSERT_EQ(zeltOpen(&mount, child, OF_READ, 0, &vi, &other.c), 0) << c.what;
    childOf->metadata.atimeDirty = c.atime;
    childOf->metadata.mtimeDirty = c.mtime;
    ASSERT_EQ(zeltClose(&mount, child, OF_READ, vi, 1), 0) << c.what;
    EXPECT_EQ(childOf->metadata.inodeDirtyCount, c.dirtyAfter) << c.what;
    EXPECT_EQ(hashRequestsSent, hashesBefore) << c.what;
  }
  childOf->metadata.inodeDirtyCount = 0;
  childOf->metadata.atimeDirty = childOf->metadata.mtimeDirty = 0;
}

TEST_F(LocalOpen, TruncatingOpensAndCachesWithoutAFreeInstanceGoToTheDaemon)
{
  KARVVInfo* vi = nullptr;
  EXPECT_EQ(zeltOpen(&mount, child, OF_WRITE | OF_TRUNC, 0, &vi, &root.c), kDaemonGone);
  EXPECT_EQ(globals()->freeInstP, oi);
  globals()->freeInstP = nullptr;
  EXPECT_EQ(zeltOpen(&mount, child, OF_READ, 0, &vi, &root.c), kDaemonGone);
  EXPECT_EQ(childOf->openInstCount, 0);
  EXPECT_EQ(globals()->openFiles, 0);
  EXPECT_EQ(vi, nullptr);
  EXPECT_EQ(child->openCount, 0);
}

// The last close of a file to destroy, or of one with record locks (which
// the daemon resets and lets go of), goes to the daemon.
TEST_F(LocalOpen, TheLastCloseOfAFileToDestroyOrWithRecordLocksGoesToTheDaemon)
{
  int lockList = 0;
  struct Case { const char* what; uint8_t destroy; void* recLocks; } cases[] = {
      {"to destroy", 1, nullptr},
      {"with record locks", 0, &lockList},
  };
  for (const Case& c : cases) {
    KARVVInfo* vi = nullptr;
    ASSERT_EQ(zeltOpen(&mount, child, OF_READ | OF_WRITE, 0, &vi, &owner.c), 0) << c.what;
    childOf->destroyOnLastClose = c.destroy;
    childOf->advLkObjP = c.recLocks;
    EXPECT_EQ(zeltClose(&mount, child, OF_READ | OF_WRITE, vi, 1), kDaemonGone) << c.what;
    EXPECT_EQ(vinfo.viInUse, 0) << c.what;
    EXPECT_EQ(child->openCount, 0) << c.what;
    EXPECT_EQ(childOf->firstoiP, oi) << c.what;   // still the daemon's to take back
    EXPECT_TRUE(nothingHeld()) << c.what;
    oi->detachToFreeList(childOf);
    childOf->destroyOnLastClose = 0;
    childOf->advLkObjP = nullptr;
  }
}

// A file destroyed since its node was looked up (another process removed
// it and closed it last) keeps its generation and this node's inode lock:
// no open of it takes an instance here, the daemon's open answers for it.
TEST_F(LocalOpen, AFileDestroyedSinceItsLookupOpensOnlyThroughTheDaemon)
{
  int wasStatus = childInode().status();
  childInode().setStatus(INODE_DELETED);
  for (int flags : {OF_READ, OF_READ | OF_WRITE}) {
    KARVVInfo* vi = nullptr;
    EXPECT_EQ(zeltOpen(&mount, child, flags, 0, &vi, &owner.c), kDaemonGone) << flags;
    EXPECT_EQ(vi, nullptr) << flags;
    EXPECT_EQ(globals()->freeInstP, oi) << flags;
    EXPECT_EQ(childOf->firstoiP, nullptr) << flags;
    EXPECT_EQ(childOf->openInstCount, 0) << flags;
    EXPECT_EQ(child->openCount, 0) << flags;
    EXPECT_TRUE(nothingHeld()) << flags;
  }
  childInode().setStatus(wasStatus);
}
