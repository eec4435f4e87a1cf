// The mount calls and the module's other whole-file-system requests through
// a host of its own: what the module's mount asks of the daemon (answered by
// a test handler of mailbox 14 in the rig's daemon), the daemon's error as
// the mount's result, concurrent mounts of one device, the caller rules of
// the two calls; the bodies and answers of the sync, inode-scan, incremental
// read, snapshot directory and readiness requests.
#include <gtest/gtest.h>

#include <link.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>

#include "kernext/FsRequests.h"
#include "tasking/FsMailbox.h"
#include "tasking/MailboxTestRig.h"
#include "tasking/linux/HostMount.h"

namespace {

using namespace mbrig;

constexpr long kFuseMagic = 0x65735546;

// What the test daemon's mount handler saw, after the rig's own words in
// the segment's spare area.
struct MountWords {
  volatile int requests;
  volatile int hold;         // the handler waits while set
  volatile int holding;
  int answer;                // the handler's result
  int helperPid;
  uint32_t mountId;
  uint32_t mountFlags;
  int textContiguous;        // the options follow the name's zero
  char name[64];
  char options[64];
};
MountWords* mountWords()
{
  static_assert(sizeof(TestWords) + sizeof(MountWords) <= sizeof(seg()->spareBeforeConfig));
  return reinterpret_cast<MountWords*>(reinterpret_cast<char*>(words()) + sizeof(TestWords));
}

void handleMount(KernelMailbox* mbP)
{
  MountWords* w = mountWords();
  MBMountParms* p = mbP->parms<MBMountParms>();
  w->helperPid = p->helperPid;
  w->mountId = p->mountId;
  w->mountFlags = p->mountFlags;
  w->textContiguous = p->optionsP == p->nameP + std::strlen(p->nameP) + 1;
  std::snprintf(w->name, sizeof w->name, "%s", p->nameP);
  std::snprintf(w->options, sizeof w->options, "%s", p->optionsP);
  __atomic_add_fetch(&w->requests, 1, __ATOMIC_SEQ_CST);
  w->holding = 1;
  while (w->hold)
    usleep(1000);
  w->holding = 0;
  p->result = w->answer;
}

// What the test daemon's other handlers saw: the latest request's fields.
struct RequestWords {
  volatile int syncs;
  volatile int syncHold;      // the sync handler waits while set
  uint32_t syncFlags;
  int type;
  StripeGroup* sgP;
  int inode;
  int snapId;
  int64_t scanId, blockNum, limit, pos;
  void* bufP;
  Buffer* freedP;
  int arg, bufLen;
  uint32_t rcFlags;
  uint64_t rcTime;
};
RequestWords* requestWords()
{
  static_assert(sizeof(TestWords) + sizeof(MountWords) + sizeof(RequestWords) + 512 <=
                sizeof(seg()->spareBeforeConfig));
  return reinterpret_cast<RequestWords*>(reinterpret_cast<char*>(mountWords()) +
                                         sizeof(MountWords));
}

void handleSync(KernelMailbox* mbP)
{
  RequestWords* w = requestWords();
  w->syncFlags = mbP->parms<MBSyncFSParms>()->flags;
  while (w->syncHold)
    usleep(1000);
  __atomic_add_fetch(&w->syncs, 1, __ATOMIC_SEQ_CST);
}

constexpr uintptr_t kBlockBuffer = 0x5000;

// One handler for the requests of one file system: it notes the fields and
// answers what each request expects.
void handleFsRequest(KernelMailbox* mbP)
{
  RequestWords* w = requestWords();
  w->type = mbP->msgType;
  switch (mbP->msgType) {
    case MBNoOp: {
      auto* p = mbP->parms<MBNoOpParms>();
      w->sgP = p->sgP;
      w->inode = p->fid.inodeNum;
      p->result = p->fid.inodeNum == 4 ? E_NOT_MOUNTED : 0;
      break;
    }
    case MBGetSnapDirMinSnapId: {
      auto* p = mbP->parms<MBGetSnapDirMinSnapIdParms>();
      w->sgP = p->sgP;
      w->inode = p->dir.inodeNum;
      p->minSnapId = 6;
      p->result = 0;
      break;
    }
    case MBGetInodeBlock: {
      auto* p = mbP->parms<MBGetInodeBlockParms>();
      w->sgP = p->sgP;
      w->snapId = p->snapId;
      w->scanId = p->scanId;
      w->blockNum = p->blockNum;
      p->bufP = reinterpret_cast<Buffer*>(kBlockBuffer);
      p->count = 32;
      p->result = p->blockNum < 0 ? E_INVAL : 0;
      break;
    }
    case MBFreeInodeBlock: {
      auto* p = mbP->parms<MBFreeInodeBlockParms>();
      w->freedP = p->bufP;
      p->result = 0;
      break;
    }
    case MBIReadX: {
      auto* p = mbP->parms<MBIReadXParms>();
      w->sgP = p->sgP;
      w->inode = p->fid.inodeNum;
      w->arg = p->arg;
      w->limit = p->limit;
      w->pos = p->pos;
      w->bufP = p->bufP;
      w->bufLen = p->bufLen;
      p->pos = 20;
      p->len = 48;
      p->result = 0;
      break;
    }
    case MBSyncOneFS: {
      auto* p = mbP->parms<MBSyncOneFSParms>();
      w->sgP = p->sgP;
      w->rcFlags = p->rc.flags;
      w->rcTime = p->rc.resIdTime;
      p->result = 0;
      break;
    }
  }
}

void registerMountHandler()
{
  Mailbox::registerHandler(MBMountBegin, MBKernelWorker, handleMount,
                           int(sizeof(MBMountParms)) + 44, thnUnknown, sendReply);
  Mailbox::registerHandler(MBSyncFS, MBKernelSync, handleSync, int(sizeof(MBSyncFSParms)) + 44,
                           thnUnknown, returnToFreeList);
  for (MailboxMsgType t : {MBNoOp, MBGetSnapDirMinSnapId, MBGetInodeBlock, MBFreeInodeBlock,
                           MBIReadX, MBSyncOneFS})
    Mailbox::registerHandler(t, MBKernelWorker, handleFsRequest, 128, thnUnknown, sendReply);
}

bool isFuseMount(const std::string& dir)
{
  struct statfs sf;
  return statfs(dir.c_str(), &sf) == 0 && sf.f_type == kFuseMagic;
}

// The host's preload.  A host built with the address sanitizer's shared
// runtime refuses to start unless that runtime comes first among its
// libraries: the test's own runtime, found among the loaded objects, goes
// before the preload.
std::string preloadList()
{
  std::string runtime;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libasan.so") == nullptr)
          return 0;
        *static_cast<std::string*>(out) = info->dlpi_name;
        return 1;
      },
      &runtime);
  return runtime.empty() ? KARV_SHARED_ALLOC_PRELOAD : runtime + ":" + KARV_SHARED_ALLOC_PRELOAD;
}

// The module's shared blocks (the mount's texts) come from the end of the
// segment's spare area, through a preload into the host.
void nameSharedArea()
{
  constexpr size_t kAreaBytes = 512;
  char* spareEnd =
      reinterpret_cast<char*>(seg()->spareBeforeConfig) + sizeof seg()->spareBeforeConfig;
  static_assert(sizeof(TestWords) + sizeof(MountWords) + kAreaBytes <=
                sizeof seg()->spareBeforeConfig);
  std::string area =
      std::to_string(uintptr_t(spareEnd - kAreaBytes)) + "," + std::to_string(kAreaBytes);
  setenv("KARV_TEST_SHARED_AREA", area.c_str(), 1);
  setenv("LD_PRELOAD", preloadList().c_str(), 1);
}

class HostMountTest : public ::testing::Test, protected MailboxRig {
 protected:
  void SetUp() override
  {
    nameSharedArea();
    daemonExtraSetUp = registerMountHandler;
    std::string why;
    started = start(0, &why);
    unsetenv("LD_PRELOAD");
    ASSERT_TRUE(started) << why;
    std::memset(mountWords(), 0, sizeof(MountWords));
    std::memset(requestWords(), 0, sizeof(RequestWords));
    for (const char* d : {"a", "b"}) {
      dirs.push_back(host.folder() + "/" + d);
      mkdir(dirs.back().c_str(), 0755);
    }
  }
  void TearDown() override
  {
    // A rig that did not start may have no segment: only its processes end.
    if (!started) {
      stop();
      return;
    }
    mountWords()->hold = 0;
    requestWords()->syncHold = 0;
    for (const std::string& d : dirs)
      rmdir(d.c_str());
    EXPECT_EQ(stop(), 0);
  }
  template <typename Pred>
  static bool within(Pred p)
  {
    for (int i = 0; i < 5000; i++) {
      if (p())
        return true;
      usleep(1000);
    }
    return false;
  }
  std::vector<std::string> dirs;
  bool started = false;
};

TEST_F(HostMountTest, TheDaemonIsAskedWithTheMountsTextsAndItsErrorIsTheResult)
{
  struct Case {
    const char* options;
    uint32_t flags;
  } cases[] = {{"rw,noatime", 0}, {"ro", 1}, {"", 0}};
  MountWords* w = mountWords();
  w->answer = E_NODEV;
  uint32_t lastId = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(hostMount("fs1", dirs[0].c_str(), c.options), ENODEV) << c.options;
    EXPECT_STREQ(w->name, "fs1");
    EXPECT_STREQ(w->options, c.options);
    EXPECT_EQ(w->textContiguous, 1);
    EXPECT_EQ(w->mountFlags, c.flags);
    EXPECT_EQ(w->helperPid, getpid());   // the caller of the mount
    EXPECT_GE(w->mountId, 100u);
    EXPECT_NE(w->mountId, lastId);
    lastId = w->mountId;
    EXPECT_FALSE(isFuseMount(dirs[0]));
  }
  EXPECT_EQ(w->requests, 3);
  // The refused mounts left nothing behind: the same device mounts again.
  w->answer = E_NOENT;
  EXPECT_EQ(hostMount("fs1", dirs[1].c_str(), ""), ENOENT);
}

TEST_F(HostMountTest, ASecondMountOfADeviceStillMountingIsRefused)
{
  MountWords* w = mountWords();
  w->answer = E_NODEV;
  w->hold = 1;
  std::atomic<int> first{-1};
  std::thread t([&] { first = hostMount("fs1", dirs[0].c_str(), ""); });
  ASSERT_TRUE(within([&] { return w->holding == 1; }));
  EXPECT_EQ(hostMount("fs1", dirs[1].c_str(), ""), EBUSY);    // the device
  EXPECT_EQ(hostMount("fs2", dirs[0].c_str(), ""), EBUSY);    // the mount point
  EXPECT_EQ(w->requests, 1);
  w->hold = 0;
  t.join();
  EXPECT_EQ(first, ENODEV);
}

TEST_F(HostMountTest, OnlyTheSuperUserMountsAndBadArgumentsGetErrors)
{
  EXPECT_EQ(inChild([&] { return hostMount("fs1", dirs[0].c_str(), ""); }, true), EPERM);
  EXPECT_EQ(inChild([&] { return hostUnmount(dirs[0].c_str(), 1); }, true), EPERM);
  EXPECT_EQ(mountWords()->requests, 0);
  EXPECT_EQ(hostMount("fs1", (host.folder() + "/none").c_str(), ""), ENOENT);
  EXPECT_EQ(hostMount("", dirs[0].c_str(), ""), EINVAL);
  EXPECT_EQ(hostUnmount(dirs[0].c_str(), 0), EINVAL);   // nothing mounted there
  std::string longName(5000, 'x');
  EXPECT_EQ(hostMount(longName.c_str(), dirs[0].c_str(), ""), ENAMETOOLONG);
  EXPECT_EQ(mountWords()->requests, 0);
}

long fsRequest(long what, long arg)
{
  return testCall(13, what, arg);
}

TEST_F(HostMountTest, AtMostThreeSyncsAreOutstandingAndAFourthIsDropped)
{
  RequestWords* w = requestWords();
  w->syncHold = 1;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(fsRequest(0, 1), 0) << i;   // queued, not waited for
  EXPECT_EQ(fsRequest(0, 1), E_WOULDBLOCK);
  w->syncHold = 0;
  ASSERT_TRUE(within([&] { return w->syncs == 3; }));
  EXPECT_EQ(w->syncFlags, 1u);
  // The handlers gave their mailboxes back.
  ASSERT_TRUE(within([&] { return fsRequest(0, 0) == 0; }));
  ASSERT_TRUE(within([&] { return w->syncs == 4; }));
  EXPECT_EQ(w->syncFlags, 0u);
}

TEST_F(HostMountTest, FileSystemRequestsCarryTheirFieldsAndBringTheAnswersBack)
{
  RequestWords* w = requestWords();
  StripeGroup* sg = reinterpret_cast<StripeGroup*>(TEST_FS_SG);
  EXPECT_EQ(fsRequest(1, 5), 0);
  EXPECT_EQ(w->type, MBNoOp);
  EXPECT_EQ(w->sgP, sg);
  EXPECT_EQ(w->inode, 5);
  EXPECT_EQ(fsRequest(1, 4), E_NOT_MOUNTED);

  EXPECT_EQ(fsRequest(2, 9), 1006);
  EXPECT_EQ(w->type, MBGetSnapDirMinSnapId);
  EXPECT_EQ(w->inode, 9);
  w->type = 0;
  EXPECT_EQ(fsRequest(2, 3), 1000);   // a root directory: no request
  EXPECT_EQ(w->type, 0);

  EXPECT_EQ(fsRequest(3, 11), 1032);
  EXPECT_EQ(w->snapId, 1);
  EXPECT_EQ(w->scanId, 7);
  EXPECT_EQ(w->blockNum, 11);
  EXPECT_EQ(w->freedP, reinterpret_cast<Buffer*>(kBlockBuffer));
  EXPECT_EQ(fsRequest(3, -1), E_INVAL);

  EXPECT_EQ(fsRequest(4, 8), 20 * 1000 + 48);
  EXPECT_EQ(w->type, MBIReadX);
  EXPECT_EQ(w->inode, 8);
  EXPECT_EQ(w->arg, 5);
  EXPECT_EQ(w->limit, 99);
  EXPECT_EQ(w->pos, 10);
  EXPECT_EQ(w->bufP, reinterpret_cast<void*>(0x2000));
  EXPECT_EQ(w->bufLen, 64);

  EXPECT_EQ(fsRequest(5, RCONTROL_SYNC_AFTER | 1), 0);
  EXPECT_EQ(w->type, MBSyncOneFS);
  EXPECT_EQ(w->sgP, sg);
  EXPECT_EQ(w->rcFlags, RCONTROL_SYNC_AFTER | 1);
  EXPECT_EQ(w->rcTime, 77u);
}

// The daemon-death code reaches the caller as the stale-handle error.
TEST(HostMountNoDaemon, AMountWithoutADaemonGivesTheDaemonDeathCode)
{
  TestHost h;
  ASSERT_TRUE(h.start());
  std::string dir = h.folder() + "/m";
  mkdir(dir.c_str(), 0755);
  EXPECT_EQ(hostMount("fs1", dir.c_str(), ""), ESTALE);
  EXPECT_FALSE(isFuseMount(dir));
  rmdir(dir.c_str());
}

}  // namespace
