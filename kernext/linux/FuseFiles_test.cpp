// The host's FUSE requests on names, attributes and opens over a real FUSE
// session, served by the module in this process from a segment laid out as
// the daemon leaves it (a cached root directory with a cached child file
// and one free open instance).  No daemon runs: a request the module sends
// finds it gone.  Steps of an ordinary user run in a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cerrno>
#include <functional>
#include <string>

#include "fs/cache/GlobalFS.h"
#include "fs/cache/OpenInstance.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/HashRequestStandIn.h"
#include "kernext/linux/KernelLookupTestEnv.h"
#include "kernext/linux/ModuleTestSetUp.h"
#include "kernext/linux/MountPointsTestSupport.h"
#include "tasking/linux/HostMount.h"

void set_zelt_operations();
extern int hashRequestsSent;

namespace {

using namespace lookupenv;

constexpr uid_t kOwner = 10, kOther = 11;
constexpr gid_t kGroup = 20;

struct FuseFiles;
FuseFiles* current;

struct FuseFiles : testing::Test, LookupEnv {
  static void SetUpTestSuite()
  {
    startModuleForTests("fusefiles-test");
    ASSERT_NE(karvInitState, 0);
  }
  // The mount slot serves the environment's mount with its directory as the
  // root; the unmount and uncache slots leave the record and its nodes,
  // which are the fixture's.
  static int mountSlot(void*, int, const char*, const char*, const char*, zeltVfsData_t** vfsPP,
                       void** rootPP, int64_t* rootInoP, zeltVfsData_t*, int, int, int, int)
  {
    *vfsPP = &current->mount;
    *rootPP = current->dirNode;
    *rootInoP = DIR_INO;
    return 0;
  }
  static int unmountSlot(zeltVfsData_t*, int) { return 0; }
  static void finishSlot(zeltVfsData_t*) {}

  void SetUp() override
  {
    registerTypes();
    ASSERT_TRUE(setUp());
    current = this;
    savedCanMap = CanMapSharedSeg;
    CanMapSharedSeg = 1;
    NeedToUnmapSharedSeg = 0;
    mount.vfsFlags = VFS_MOUNTED;
    std::memset(globalsRaw.mem, 0, sizeof globalsRaw.mem);
    std::memset(instRaw.mem, 0, sizeof instRaw.mem);
    globalsRaw.get()->cacheLimit = 100;
    SharedSegmentBase->fsGlobalsP = globalsRaw.get();
    VinfoInit(&vinfo);
    vinfo.oiP = instRaw.get();
    instRaw.get()->vinfoP = &vinfo;
    globalsRaw.get()->freeInstP = instRaw.get();

    set_zelt_operations();
    zelt_ops[ZELT_MOUNT] = reinterpret_cast<cxiOpFunc>(mountSlot);
    zelt_ops[ZELT_UNMOUNT] = reinterpret_cast<cxiOpFunc>(unmountSlot);
    zelt_ops[ZELT_FINISH_UNMOUNT] = reinterpret_cast<cxiOpFunc>(finishSlot);
    zelt_ops[ZELT_UNCACHE] = reinterpret_cast<cxiOpFunc>(finishSlot);
    points = new MountPoints(1);
    dir = points->dirs[0];
    ASSERT_EQ(hostCall(HOST_MOUNT_CODE, long("/dev/fs1"), long(dir.c_str()), long("rw")), 0);
  }
  void TearDown() override
  {
    EXPECT_EQ(hostCall(HOST_UNMOUNT_CODE, long(dir.c_str()), 0, 0), 0);
    // A busy point is detached and its session ends once the kernel lets
    // go of it, which may take longer than the unmount waits.
    EXPECT_TRUE(within([] { return host::mountCount() == 0; }, 60000));
    delete points;   // the point goes whatever happened, and the table with it
    set_zelt_operations();
    SharedSegmentBase->fsGlobalsP = nullptr;
    CanMapSharedSeg = savedCanMap;
    // Every reference the session's lookups took came back.
    EXPECT_TRUE(nothingHeld());
    EXPECT_EQ(tearDown(), 0);
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  // The errno of step run by a process of uid and gid (0 for success).
  static int as(uid_t uid, gid_t gid, const std::function<int()>& step)
  {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        _exit(125);
      _exit(step() == 0 ? 0 : errno);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 126;
  }
  static bool within(const std::function<bool()>& p, int ms = 5000)
  {
    for (int i = 0; i < ms; i++) {
      if (p())
        return true;
      usleep(1000);
    }
    return false;
  }
  InodeHeader& childInode() { return childOf->metadata.inode.h; }

  int savedCanMap = 0;
  Raw<GlobalFS> globalsRaw;
  Raw<OpenInstance> instRaw;
  KARVVInfo vinfo{};
  MountPoints* points = nullptr;
  std::string dir;
};

TEST_F(FuseFiles, NamesAndAttributesComeFromTheCachedInodes)
{
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_ino, ino_t(DIR_INO));
  ASSERT_EQ(stat(path("child").c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_ino, ino_t(CHILD_INO));
  EXPECT_EQ(st.st_mtim.tv_sec, 5000);
  // The kernel keeps the attributes until the module invalidates the node,
  // as a token lost to another node's change does.
  childInode().fileSize = 4096;
  ASSERT_EQ(zeltNode_t::invalidateOSNodeByUID(sg, uidOf(CHILD_INO, CHILD_GEN), INV_VALID1), E_OK);
  ASSERT_EQ(stat(path("child").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(stat(path("none").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FuseFiles, ANameTheKernelKeepsIsLookedUpAgainWhenItsDirectoryIsNoLongerSearchableByAll)
{
  struct stat st;
  const std::string f = path("child");
  EXPECT_EQ(as(kOther, 99, [&] { return stat(f.c_str(), &st); }), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0) << strerror(errno);
  EXPECT_EQ(as(kOther, 99, [&] { return stat(f.c_str(), &st); }), EACCES);
  // The same when another node's change takes the search right away: the
  // names under the directory go soon, long before their timeout.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(as(kOther, 99, [&] { return stat(f.c_str(), &st); }), 0);
  dirOf->metadata.inode.h.mode = 040750;
  ASSERT_EQ(zeltNode_t::invalidateOSNodeByUID(sg, uidOf(DIR_INO, DIR_GEN), INV_VALID0), E_OK);
  EXPECT_TRUE(within([&] { return as(kOther, 99, [&] { return stat(f.c_str(), &st); }) == EACCES; },
                     2000));
}

TEST_F(FuseFiles, ModeOwnerAndTimeChangesFollowTheRulesForOwnersAndOthers)
{
  const std::string f = path("child");
  EXPECT_EQ(as(kOther, 99, [&] { return chmod(f.c_str(), 0666); }), EPERM);
  // Someone else's chown to the present owner and group leaves the set-id
  // bits alone.
  ASSERT_EQ(chmod(f.c_str(), 06640), 0);
  EXPECT_EQ(as(kOther, 99, [&] { return chown(f.c_str(), kOwner, kGroup); }), EPERM);
  EXPECT_EQ(childInode().mode & 07777, 06640u);
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  struct timespec given[2] = {{1000, 0}, {2000, 0}};
  EXPECT_EQ(as(kOther, 99, [&] { return utimensat(AT_FDCWD, f.c_str(), given, 0); }), EPERM);
  EXPECT_EQ(childInode().mtime.sec, 5000u);

  EXPECT_EQ(as(kOwner, kGroup, [&] { return chmod(f.c_str(), 01640); }), 0);
  EXPECT_EQ(childInode().mode & 07777, 0640u);   // no sticky bit on a file
  EXPECT_EQ(as(kOwner, kGroup, [&] { return chown(f.c_str(), kOther, -1); }), EPERM);
  EXPECT_EQ(as(kOwner, kGroup, [&] { return utimensat(AT_FDCWD, f.c_str(), given, 0); }), 0);
  EXPECT_EQ(childInode().atime.sec, 1000u);
  EXPECT_EQ(childInode().mtime.sec, 2000u);
  EXPECT_NE(childInode().ctime.sec, 0u);

  // Root changes the owner; the change shows at once.
  ASSERT_EQ(chown(f.c_str(), kOther, 30), 0);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_gid, 30u);
  // Touching needs write permission, which the group's 0640 lacks for others.
  EXPECT_EQ(as(kOwner, 99, [&] { return utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }), EACCES);
  EXPECT_EQ(as(kOther, 99, [&] { return utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }), 0);
}

// The kernel asks for a file's capability attribute on every chown and
// write: a file without attributes is answered from its cached inode; one
// with attributes needs the daemon, and with none there the read fails at
// once.
TEST_F(FuseFiles, AttributeReadsOfACachedFileWithoutAttributesNeedNoDaemon)
{
  const std::string f = path("child");
  char v[16];
  EXPECT_EQ(getxattr(f.c_str(), "security.capability", v, sizeof v), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(as(kOwner, kGroup, [&] { return getxattr(f.c_str(), "user.k", v, sizeof v) < 0 ? -1 : 0; }),
            ENODATA);
  EXPECT_EQ(listxattr(f.c_str(), v, sizeof v), 0);
  int saved = sg->sgDesc.xAttrFileInode;
  sg->sgDesc.xAttrFileInode = 5;
  childInode().bytes32to39[2] |= 0x02;   // the file has an attribute block
  EXPECT_EQ(getxattr(f.c_str(), "user.k", v, sizeof v), -1);
  EXPECT_NE(errno, ENODATA);
  childInode().bytes32to39[2] &= uint8_t(~0x02);
  sg->sgDesc.xAttrFileInode = saved;
}

TEST_F(FuseFiles, AccessAndOpensAreTheModulesAndACachedFileOpensWithoutTheDaemon)
{
  const std::string f = path("child");
  EXPECT_EQ(as(kOther, 99, [&] { return access(f.c_str(), R_OK); }), EACCES);
  EXPECT_EQ(as(kOther, 99, [&] { return open(f.c_str(), O_RDONLY) < 0 ? -1 : 0; }), EACCES);
  EXPECT_EQ(as(kOwner, 99, [&] { return access(f.c_str(), R_OK | W_OK); }), 0);
  EXPECT_EQ(as(kOwner, 99, [&] { return access(f.c_str(), X_OK); }), EACCES);

  int before = hashRequestsSent;
  int fd = open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(childOf->openInstCount, 1);
  EXPECT_EQ(vinfo.viInUse, 1);
  close(fd);
  EXPECT_TRUE(within([&] { return globalsRaw.get()->freeInstP == instRaw.get(); }));
  EXPECT_EQ(childOf->openInstCount, 0);
  EXPECT_EQ(hashRequestsSent, before);

  // A truncating open is the daemon's, which is not there.
  EXPECT_EQ(open(f.c_str(), O_WRONLY | O_TRUNC), -1);
  EXPECT_EQ(globalsRaw.get()->freeInstP, instRaw.get());
}

TEST_F(FuseFiles, AnOpenWhoseReleaseNeverCameIsClosedAtTheSessionsEnd)
{
  // The kernel drops the releases it has not sent when an unmount ends the
  // connection, and an aborted connection sends none: the open stays in
  // the module until the session's end closes it.
  int fd = open(path("child").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(childOf->openInstCount, 1);
  host::abortOwnConnections();
  EXPECT_TRUE(within([] { return host::mountCount() == 0; }, 60000));
  EXPECT_EQ(childOf->openInstCount, 0);
  EXPECT_EQ(vinfo.viInUse, 0);
  EXPECT_EQ(globalsRaw.get()->freeInstP, instRaw.get());
  close(fd);
  // Mounted again for the fixture's own unmount.
  ASSERT_EQ(hostCall(HOST_MOUNT_CODE, long("/dev/fs1"), long(dir.c_str()), long("rw")), 0);
}

TEST_F(FuseFiles, NamespaceChangesAskTheModuleAfterThePermissionOfTheDirectory)
{
  // Others may not write the 0755 root; root may, and the change goes to
  // the daemon, which is gone.
  EXPECT_EQ(as(kOther, 99, [&] { return mkdir(path("d").c_str(), 0755); }), EACCES);
  EXPECT_EQ(as(kOther, 99, [&] { return unlink(path("child").c_str()); }), EACCES);
  EXPECT_EQ(mkdir(path("d").c_str(), 0755), -1);
  EXPECT_NE(errno, EACCES);
  EXPECT_EQ(rename(path("child").c_str(), path("other").c_str()), -1);
  EXPECT_NE(errno, EACCES);
  struct stat st;
  EXPECT_EQ(stat(path("child").c_str(), &st), 0);
}

TEST_F(FuseFiles, TheHostSyncsEachServedMountPeriodically)
{
  // Linux's sync(2) does not reach the module; the host's own flush does.
  EXPECT_EQ(mount.syncVisited, 0);
  host::setSyncInterval(std::chrono::milliseconds(10));
  EXPECT_TRUE(within([&] { return mount.syncVisited != 0; }));
  host::setSyncInterval(std::chrono::seconds(30));
}

}  // namespace
