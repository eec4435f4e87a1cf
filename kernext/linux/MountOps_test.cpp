// The module's mount, statistics, sync and unmount operations in this
// process, on a mount record carried over from an earlier one (which needs no
// daemon request) and with no daemon session (so that every request the
// module tries answers 307 at once); and one FUSE session of the host's
// mount service over them, whose unmount ends it also where another mount
// namespace keeps a copy of the mount.
#include "kernext/linux/MountOps.h"
#include "kernext/linux/MountPointsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sched.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FileSystem.h"
#include "kernext/KernelOperation.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "platform/host/Host.h"
#include "platform/host/MountService.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/HostMount.h"

void set_zelt_operations();
uint64_t testSegmentReset();
void testSegmentSet(bool validMagic, int ready);

namespace {

constexpr long kFuseMagic = 0x65735546;

struct MountFixture : ::testing::Test {
  void SetUp() override
  {
    karv_lock_init();
    kxQuiesceInit();
    SharedSegmentBase = testSegmentReset();
    CanMapSharedSeg = 1;
    NeedToUnmapSharedSeg = 0;
    SegmentHoldCount = 0;
    KARVSessionId = -1;
    DaemonPID = 77;
    std::memset(static_cast<void*>(sgMem), 0, sizeof sgMem);
    sg().nameP = sgName;
    sg().sgDesc.fullBlockSize = 262144;
    sg().sgDesc.subblockSize = 8192;
    sg().sgDesc.subblocksPerFullBlock = 32;
    sg().sgDesc.nFullBlocks = 5000000000LL;   // beyond 32 bits
    sg().sgDesc.maxInodes = 100000;
    earlier = {};
    earlier.vfsFlags = VFS_MOUNTED | VFS_FRESH;
    earlier.sgPtr = &sg();
    earlier.localId = 9;
    earlier.fsId = 0x1122334455667788ull;
    useBefore = host::moduleUseCount();
  }
  void TearDown() override
  {
    while (karv_mount_list)
      finish(karv_mount_list);
    CanMapSharedSeg = 0;
    SharedSegmentBase = 0;
    DaemonPID = -2;
    karv_lock_term();
  }
  // A mount carried over from the earlier record: 0 or the error.
  int mountCarried(const char* dev, zeltVfsData_t** vfsPP, int mountId = -1)
  {
    void* root = reinterpret_cast<void*>(1);
    int64_t ino = 0;
    int rc = zeltMount(nullptr, 4096, dev, dev, "rw", vfsPP, &root, &ino, &earlier, -1, mountId,
                       0, 1);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(ino, -1);
    return rc;
  }
  static void finish(zeltVfsData_t* v)
  {
    v->vfsFlags |= VFS_UNMOUNTING;
    zeltFinishUnmount(v);
  }
  StripeGroup& sg() { return *reinterpret_cast<StripeGroup*>(sgMem); }

  alignas(StripeGroup) char sgMem[sizeof(StripeGroup)] = {};
  char sgName[64] = "/dev/fs1";
  zeltVfsData_t earlier;
  int useBefore = 0;
};

TEST_F(MountFixture, ACarriedMountTakesTheEarlierIdentityWithoutADaemonRequest)
{
  zeltVfsData_t* v = nullptr;
  ASSERT_EQ(mountCarried("/dev/fs1", &v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->vfsFlags, VFS_MOUNTED | VFS_CARRIED);
  EXPECT_EQ(v->localId, 9);
  EXPECT_EQ(v->fsId, earlier.fsId);
  EXPECT_EQ(v->sgPtr, &sg());
  EXPECT_EQ(v->clampFlags, VFS_KEPT_FLAG);
  EXPECT_EQ(v->pagesPerOperation, 256 + 8);   // 1 MB blocks and 32 KB, in 4 KB pages
  EXPECT_STREQ(v->options, "rw");
  EXPECT_EQ(karv_mount_list, v);
  EXPECT_EQ(SegmentHoldCount, 0);
  EXPECT_EQ(host::moduleUseCount(), useBefore + 1);
  // Both unmount phases, without the daemon.
  EXPECT_EQ(zeltUnmount(v, 0), 0);
  EXPECT_EQ(v->vfsFlags & (VFS_UNMOUNTING | VFS_FORCED), VFS_UNMOUNTING);
  zeltFinishUnmount(v);
  EXPECT_EQ(karv_mount_list, nullptr);
  EXPECT_EQ(host::moduleUseCount(), useBefore);
  cxiIncModuleCounter(1);
  zeltFinishUnmount(nullptr);   // no record: the use count only
  EXPECT_EQ(host::moduleUseCount(), useBefore);
}

TEST_F(MountFixture, ARecordMountedOrStillMountingKeepsItsDeviceBusy)
{
  struct Case {
    int flags;
    int expected;
  } cases[] = {
      {VFS_MOUNTED | VFS_FRESH, E_BUSY},
      {VFS_MOUNTING, E_BUSY},   // two concurrent mounts must not both go on
      {VFS_MOUNTED | VFS_CARRIED, 0},
      {VFS_MOUNTED | VFS_UNMOUNTING, 0},
      {VFS_MOUNTED | VFS_FORCED, 0},
  };
  char dev[] = "/dev/fs1";
  for (const Case& c : cases) {
    zeltVfsData_t other{};
    other.vfsFlags = c.flags;
    other.devName = dev;
    karv_mount_list = &other;
    zeltVfsData_t* v = nullptr;
    EXPECT_EQ(mountCarried(dev, &v), c.expected) << c.flags;
    EXPECT_EQ(other.vfsFlags, c.flags);
    EXPECT_EQ(v != nullptr, c.expected == 0);
    if (v) {
      EXPECT_EQ(karv_mount_list, v);
      karv_mount_list = &other;
      other.next = nullptr;
      karv_mount_list = v;
      v->next = nullptr;
      finish(v);
    }
    karv_mount_list = nullptr;
    EXPECT_EQ(host::moduleUseCount(), useBefore);
  }
}

TEST_F(MountFixture, AGivenMountIdIsUsedAndLaterIdsStayDistinct)
{
  MountIdCounter = 150;
  zeltVfsData_t *a = nullptr, *b = nullptr, *c = nullptr;
  char other[] = "/dev/fs2";
  ASSERT_EQ(mountCarried("/dev/fs1", &a, 120), 0);
  EXPECT_EQ(a->mountId, 120);
  EXPECT_EQ(MountIdCounter, 150);
  ASSERT_EQ(mountCarried(other, &b, 200), 0);
  EXPECT_EQ(b->mountId, 200);
  ASSERT_EQ(mountCarried("/dev/fs3", &c), 0);
  EXPECT_EQ(c->mountId, 201);
}

TEST_F(MountFixture, AFreshMountWithoutTheDaemonFailsAndKeepsNothing)
{
  for (int failAt : {0, 1, 2, 3}) {
    cxiFailMallocPinnedAfter(failAt);
    zeltVfsData_t* v = reinterpret_cast<zeltVfsData_t*>(1);
    void* root = reinterpret_cast<void*>(1);
    int64_t ino = 0;
    int rc = zeltMount(nullptr, 4096, "fs1", "/dev/fs1", "", &v, &root, &ino, nullptr, 42, -1, 0,
                       0);
    // No pinned memory gives 12; the daemon's absence (307) reaches Linux as 116.
    EXPECT_EQ(rc, failAt ? E_NOMEM : E_NOT_MOUNTED) << failAt;
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(ino, -1);
    EXPECT_EQ(karv_mount_list, nullptr);
    EXPECT_EQ(host::moduleUseCount(), useBefore);
  }
  cxiFailMallocPinnedAfter(0);
}

TEST_F(MountFixture, StatisticsComeFromTheDescriptorInSixtyFourBits)
{
  zeltVfsData_t* v = nullptr;
  std::string dev = "/dev/" + std::string(40, 'd');
  std::snprintf(sgName, sizeof sgName, "/dev/%s", std::string(40, 'p').append("END").c_str());
  ASSERT_EQ(mountCarried(dev.c_str(), &v), 0);
  cxiStatfs_t st;
  ASSERT_EQ(zeltStatfs(v, &st), 0);
  EXPECT_EQ(st.blockSize, 262144u);
  EXPECT_EQ(st.totalBlocks, 5000000000ull);
  EXPECT_EQ(st.totalInodes, 100000u);
  EXPECT_EQ(st.freeBlocks, 0u);   // no allocation manager here
  EXPECT_EQ(st.fragmentSize, 8192u);
  EXPECT_EQ(st.fsId[0], 0x55667788u);
  EXPECT_EQ(st.fsId[1], 9u);
  EXPECT_EQ(st.nameMax, 255u);
  EXPECT_EQ(std::string(st.fsName, 32), dev.substr(0, 32));   // no terminator
  EXPECT_STREQ(st.packName, (std::string(28, 'p') + "END").c_str());
  EXPECT_EQ(SegmentHoldCount, 0);
  v->vfsFlags |= VFS_UNMOUNTING;
  EXPECT_EQ(zeltStatfs(v, &st), E_NOT_MOUNTED);
}

TEST(StatfsCounts, FreeFiguresAreLimitedToTheTotals)
{
  alignas(StripeGroupDesc) char descMem[sizeof(StripeGroupDesc)] = {};
  StripeGroupDesc& desc = *reinterpret_cast<StripeGroupDesc*>(descMem);
  desc.nFullBlocks = 1000;
  desc.subblocksPerFullBlock = 32;
  desc.maxInodes = 500;
  desc.nInodes = 300;
  struct Case {
    StatfsAllocView view;
    uint64_t freeBlocks, freeInodes;
  } cases[] = {
      {{false, 32 * 10, true, 50}, 0, 0},           // no server: nothing known
      {{true, 32 * 10 + 31, false, 50}, 10, 0},     // no inode map: no free inodes
      {{true, 32 * 5000, true, 50}, 1000, 250},     // above the totals
      {{true, -64, true, -400}, 0, 0},              // below zero
      {{true, 32 * 1000, true, 400}, 1000, 500},
  };
  for (const Case& c : cases) {
    cxiStatfs_t st{};
    statfsCounts(desc, c.view, &st);
    EXPECT_EQ(st.freeBlocks, c.freeBlocks) << c.view.freeSubblocks;
    EXPECT_EQ(st.availBlocks, c.freeBlocks);
    EXPECT_EQ(st.freeInodes, c.freeInodes) << c.view.freeInodes;
    EXPECT_EQ(st.totalBlocks, 1000u);
  }
}

// The free figures are the allocation manager's record in the shared
// segment with this node's unreported activity; each call asks the daemon's
// next report for fresh figures.
TEST_F(MountFixture, TheFreeFiguresAreTheAllocationManagersWithItsLocalActivity)
{
  alignas(FileSystem) char fsMem[sizeof(FileSystem)] = {};
  alignas(AllocMgrServer) char svMem[sizeof(AllocMgrServer)] = {};
  FileSystem& fs = *reinterpret_cast<FileSystem*>(fsMem);
  AllocMgrServer& sv = *reinterpret_cast<AllocMgrServer*>(svMem);
  sv.total_free_data_space = 32 * 1000;
  sv.local_subblocks_activity = -64;
  sv.total_free_inodes = 500;
  sv.local_inode_activity = -3;
  sg().sgDesc.nInodes = 90000;
  zeltVfsData_t* v = nullptr;
  ASSERT_EQ(mountCarried("/dev/fs1", &v), 0);
  struct Case {
    FileSystem* fsP;
    AllocMgrServer* serverP;
    SGInodeMap* inodeMapP;
    uint64_t freeBlocks, freeInodes;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, 0},   // the file system is not open here
      {&fs, nullptr, nullptr, 0, 0},       // no allocation manager yet
      {&fs, &sv, nullptr, 998, 0},         // no inode map: no free inodes
      {&fs, &sv, reinterpret_cast<SGInodeMap*>(svMem), 998, 10000 + 497},
  };
  for (const Case& c : cases) {
    sg().fsP = c.fsP;
    fs.allocMgrP = c.serverP;
    fs.inodeAllocMapP = c.inodeMapP;
    sg().statfsRequest = 0;
    cxiStatfs_t st;
    ASSERT_EQ(zeltStatfs(v, &st), 0);
    EXPECT_EQ(st.freeBlocks, c.freeBlocks);
    EXPECT_EQ(st.availBlocks, c.freeBlocks);
    EXPECT_EQ(st.freeInodes, c.freeInodes);
    EXPECT_EQ(sg().statfsRequest, 1);
  }
  sg().fsP = nullptr;
}

TEST_F(MountFixture, EachSyncPassAsksTheDaemonOnceFromItsFirstMount)
{
  zeltVfsData_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(mountCarried("/dev/fs1", &a), 0);
  ASSERT_EQ(mountCarried("/dev/fs2", &b), 0);
  // With no daemon session a request that is tried answers 307 at once.
  EXPECT_EQ(zeltSyncfs(a), E_DAEMON_DEATH);   // the first sync after a mount syncs
  EXPECT_EQ(zeltSyncfs(b), 0);                // the same pass: no second request
  EXPECT_EQ(zeltSyncfs(a), E_DAEMON_DEATH);   // a new pass
  EXPECT_EQ(a->syncVisited + b->syncVisited, 1);
  EXPECT_EQ(zeltSyncfs(b), 0);
  a->vfsFlags |= VFS_UNMOUNTING;
  EXPECT_EQ(zeltSyncfs(a), E_NOT_MOUNTED);
}

TEST_F(MountFixture, UnmountOfAFreshMountHeedsDataManagementRights)
{
  zeltVfsData_t* v = nullptr;
  ASSERT_EQ(mountCarried("/dev/fs1", &v), 0);
  v->vfsFlags = VFS_MOUNTED | VFS_FRESH;   // as the daemon's mount leaves it
  sg().dmapiEnabled = 1;
  sg().nDmapiAccessRights = 1;
  EXPECT_EQ(zeltUnmount(v, 0), E_BUSY);
  EXPECT_EQ(v->vfsFlags, VFS_MOUNTED | VFS_FRESH);   // still usable
  // Forced, the daemon is asked; its absence counts as done.
  EXPECT_EQ(zeltUnmount(v, 1), 0);
  EXPECT_EQ(v->vfsFlags, VFS_FRESH | VFS_UNMOUNTING | VFS_FORCED);
  EXPECT_EQ(sg().vfsUsers, 0);
  EXPECT_EQ(SegmentHoldCount, 0);
}

// The layer's callbacks look their mount up on its threads while other
// mounts come and go, their records freed: the walk never stands on a
// record being unlinked (a fault the sanitized build reports).
TEST_F(MountFixture, TheLayersCallbacksWalkTheMountsWhileOthersComeAndGo)
{
  zeltVfsData_t* kept[3] = {};
  for (zeltVfsData_t*& v : kept)
    ASSERT_EQ(mountCarried("/dev/fs1", &v), 0);
  std::atomic<bool> done{false};
  std::thread walker([&] {
    int unknownOSMount = 0;
    cxiNode_t node{};
    while (!done.load())
      EXPECT_EQ(zeltInodeRead(&unknownOSMount, &node, 3, nullptr), E_NOENT);
  });
  for (int i = 0; i < 20000; i++) {
    zeltVfsData_t* v = nullptr;
    ASSERT_EQ(mountCarried("/dev/fs2", &v), 0);
    finish(v);
  }
  done = true;
  walker.join();
  EXPECT_EQ(karv_mount_list, kept[2]);
}

TEST_F(MountFixture, ReadyOnlyWithAValidSegmentWhoseDaemonIsReady)
{
  EXPECT_EQ(zeltReady(), 0);
  testSegmentSet(true, 0);
  EXPECT_EQ(zeltReady(), 1);
  testSegmentSet(false, 1);
  EXPECT_EQ(zeltReady(), 1);
  testSegmentSet(true, 1);
  CanMapSharedSeg = 0;
  EXPECT_EQ(zeltReady(), 1);
}

// The host's mount slot, with the earlier record of the running test: the
// daemon's part of a fresh mount is not needed to serve the session.
MountFixture* current;
int carriedMountSlot(void* osVfsP, int pageSize, const char* fsName, const char* devName,
                     const char* options, zeltVfsData_t** vfsPP, void** rootPP, int64_t* rootInoP,
                     zeltVfsData_t*, int helperPid, int mountId, int readOnly, int flag)
{
  return zeltMount(osVfsP, pageSize, fsName, devName, options, vfsPP, rootPP, rootInoP,
                   &current->earlier, helperPid, mountId, readOnly, flag);
}

struct SessionFixture : MountFixture {
  void SetUp() override
  {
    MountFixture::SetUp();
    set_zelt_operations();
    zelt_ops[1] = reinterpret_cast<cxiOpFunc>(carriedMountSlot);
    current = this;
  }
  int mount(const std::string& dir, const char* dev = "/dev/fs1")
  {
    return hostCall(HOST_MOUNT_CODE, long(dev), long(dir.c_str()), long("rw"));
  }
  static bool within(const std::function<bool()>& p)
  {
    for (int i = 0; i < 5000; i++) {
      if (p())
        return true;
      usleep(1000);
    }
    return false;
  }
};

TEST_F(SessionFixture, AFuseSessionServesTheMountsStatisticsUntilItsUnmount)
{
  MountPoints points(1);
  const std::string& dir = points.dirs[0];
  ASSERT_EQ(hostCall(HOST_MOUNT_CODE, long("/dev/fs1"), long(dir.c_str()), long("rw")), 0);
  EXPECT_EQ(host::mountCount(), 1);
  // The same point and the same device are both taken.
  EXPECT_EQ(hostCall(HOST_MOUNT_CODE, long("/dev/fs1"), long(dir.c_str()), long("")), EBUSY);
  struct statvfs sv;
  ASSERT_EQ(statvfs(dir.c_str(), &sv), 0) << strerror(errno);
  EXPECT_EQ(sv.f_bsize, 262144u);
  EXPECT_EQ(sv.f_frsize, 262144u);
  EXPECT_EQ(sv.f_blocks, 5000000000ull);
  EXPECT_EQ(sv.f_files, 100000u);
  EXPECT_EQ(sv.f_namemax, 255u);
  struct statfs sf;
  ASSERT_EQ(statfs(dir.c_str(), &sf), 0);
  EXPECT_EQ(sf.f_type, kFuseMagic);

  EXPECT_EQ(hostCall(HOST_UNMOUNT_CODE, long(dir.c_str()), 0, 0), 0);
  EXPECT_EQ(host::mountCount(), 0);
  ASSERT_EQ(statfs(dir.c_str(), &sf), 0);
  EXPECT_NE(sf.f_type, kFuseMagic);
  EXPECT_EQ(karv_mount_list, nullptr);   // both phases ran
  EXPECT_EQ(host::moduleUseCount(), useBefore);
  EXPECT_EQ(hostCall(HOST_UNMOUNT_CODE, long(dir.c_str()), 0, 0), EINVAL);
}

// The file system's end takes longer than the host would wait for a user
// that still holds the mount (as on a busy machine): the unmount returns
// only once it is over.
cxiOpFunc finishUnmountSlot;
void slowFinishUnmount(void* vfsP)
{
  std::this_thread::sleep_for(std::chrono::seconds(7));
  reinterpret_cast<zeltVfsVoidFunc>(finishUnmountSlot)(vfsP);
}

TEST_F(SessionFixture, AnUnmountReturnsOnlyOnceTheFileSystemsEndIsOver)
{
  MountPoints points(1);
  ASSERT_EQ(mount(points.dirs[0]), 0);
  finishUnmountSlot = zelt_ops[ZELT_FINISH_UNMOUNT];
  zelt_ops[ZELT_FINISH_UNMOUNT] = reinterpret_cast<cxiOpFunc>(slowFinishUnmount);
  EXPECT_EQ(hostCall(HOST_UNMOUNT_CODE, long(points.dirs[0].c_str()), 0, 0), 0);
  EXPECT_EQ(host::mountCount(), 0);
  EXPECT_EQ(karv_mount_list, nullptr);
  EXPECT_EQ(host::moduleUseCount(), useBefore);
}

// A mount namespace made while the file system is mounted keeps a copy of
// the mount, which would keep the kernel's connection: the unmount ends the
// session all the same, and the copy answers that it is not connected.
TEST_F(SessionFixture, AnUnmountEndsTheSessionThatACopyInAnotherNamespaceKeeps)
{
  MountPoints points(1);
  const char* dir = points.dirs[0].c_str();
  ASSERT_EQ(mount(points.dirs[0]), 0);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    // Private, so that the unmount here does not reach the copy.
    char c = 0;
    if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(10);
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
      _exit(11);
    struct statfs sf;
    _exit(statfs(dir, &sf) == -1 && errno == ENOTCONN ? 0 : 12);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(hostCall(HOST_UNMOUNT_CODE, long(dir), 0, 0), 0);
  EXPECT_EQ(host::mountCount(), 0);
  EXPECT_EQ(karv_mount_list, nullptr);
  EXPECT_EQ(host::moduleUseCount(), useBefore);
  ASSERT_EQ(write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], go[0], go[1]})
    close(fd);
}

TEST_F(SessionFixture, AMountPointTakenAwayFromOutsideEndsBothPhases)
{
  MountPoints points(1);
  ASSERT_EQ(mount(points.dirs[0]), 0);
  ASSERT_EQ(umount2(points.dirs[0].c_str(), 0), 0);
  EXPECT_TRUE(within([] { return host::mountCount() == 0; }));
  EXPECT_EQ(karv_mount_list, nullptr);
  EXPECT_EQ(host::moduleUseCount(), useBefore);
}

TEST_F(SessionFixture, TheHostsEndUnmountsEverySession)
{
  MountPoints points(2);
  ASSERT_EQ(mount(points.dirs[0]), 0);
  ASSERT_EQ(mount(points.dirs[1], "/dev/fs2"), 0);
  host::unmountAll();
  EXPECT_EQ(host::mountCount(), 0);
  for (const std::string& d : points.dirs) {
    struct statfs sf;
    ASSERT_EQ(statfs(d.c_str(), &sf), 0);
    EXPECT_NE(sf.f_type, kFuseMagic);
  }
  EXPECT_EQ(karv_mount_list, nullptr);
  EXPECT_EQ(host::moduleUseCount(), useBefore);
}

}  // namespace
