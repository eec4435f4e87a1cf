// Mount and unmount registration on the file-system manager and the
// requests that reach it, in a daemon of a host of its own: the refusals
// of a registration, the events and logs of an unmount, log groups over
// failure groups, and the checks the request handler makes before it acts.
#include <gtest/gtest.h>

#include "cfgmgr/CmdHandlers.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrInternal.h"
#include "cfgmgr/SGMgrTestSupport.h"
#include "disk/DiskTestEnv.h"
#include "classes/vrcomm/VrcFormat.h"
#include "stripe/SGDescReplica.h"
#include "stripe/SGDescTestSupport.h"
#include "stripe/StripeGroupDesc.h"

// What leaves the manager: descriptor writes, exported events, and the
// replies sent to peers.
static int descWrites;
static std::vector<std::string> events;
static std::string lastReply;
static int recoveries;

Errno sgWriteSGDescAndBcast(StripeGroup*, int)
{
  descWrites++;
  return E_OK;
}
void appendExporterEvent(const char* line) { events.emplace_back(line); }
Errno sgDoLogAndTMRecovery(StripeGroup*)
{
  recoveries++;
  return E_OK;
}
extern "C" Errno __wrap__Z16querySGMgrByNamePKcjPi(const char*, unsigned, int32_t* mgr)
{
  *mgr = Me;
  return E_OK;
}

namespace {

Errno captureReply(int32_t, const struct iovec* iov, int iovcnt, uint32_t, uint32_t)
{
  lastReply.clear();
  for (int i = 1; i < iovcnt; i++)
    lastReply.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return E_OK;
}

struct MountFS : Mgr {
  explicit MountFS(const char* name) : Mgr(name)
  {
    vrcTransport = captureReply;
    myNodeIncarnation.init(Me);
    events.clear();
    descWrites = recoveries = 0;
  }
  ~MountFS()
  {
    for (SGLogInfo* p = m->logList; p != nullptr;) {
      SGLogInfo* n = p->nextP;
      delete p;
      p = n;
    }
    m->logList = nullptr;
    m->mounts.clear();
    m->panickedNodes.clear();
    if (m->didSGMgrBeginUse) {
      m->didSGMgrBeginUse = 0;
      sg->EndUse();
    }
  }
  Errno mount(int32_t node, int flags, int* group = nullptr)
  {
    NodeIncarnation inc;
    inc.node = node;
    int g = -1;
    Errno e = m->sg_mount(-1, inc, flags, &g, nullptr);
    if (group != nullptr)
      *group = g;
    return e;
  }
  Errno unmount(int32_t node, int releaseLog, int panic)
  {
    NodeIncarnation inc;
    inc.node = node;
    return m->sg_unmount(inc, releaseLog, panic);
  }
  // One available spare log per disk given, on that disk.
  void addSpares(std::initializer_list<int> disks)
  {
    StripeGroupDesc& d = sg->sgDesc;
    delete[] d.logDataP;
    d.nLogDataItems = int(disks.size());
    d.logDataP = new SGLogData[disks.size()]();
    int i = 0;
    for (int disk : disks) {
      d.logDataP[i] = {-1, DiskAddr48(disk, 0x1000 + i), 0, {}, 20 + i, 2048};
      SGLogInfo* rec = new SGLogInfo;
      rec->da = d.logDataP[i].da;
      rec->nReplicas = 1;
      rec->state = SGLogInfo::logAvailable;
      rec->nextP = m->logList;
      m->logList = rec;
      i++;
    }
  }
};

constexpr int Mounted = int(MyMountMounted), Restricted = int(MyMountRestricted),
              WantsLog = int(MyMountWantsLog), ReadOnly = int(MyMountReadOnly);

TEST(SGMount, RefusalsOfARegistration)
{
  MountFS a("mount_refusals");
  ASSERT_EQ(a.mount(Other, Mounted), E_OK);
  EXPECT_EQ(a.mount(3, Mounted | Restricted), 207) << "restricted beside a normal mount";
  a.m->mounts.clear();
  ASSERT_EQ(a.m->mounts.add(Other, MountFlagMounted | MountFlagRestricted, 1), E_OK);
  EXPECT_EQ(a.mount(3, Mounted), 207) << "normal beside a restricted mount";
  a.m->mounts.clear();

  for (int n = 10; n < 10 + MAX_NODES_PER_STRIPE_GROUP; n++)
    ASSERT_EQ(a.m->mounts.add(n, MountFlagMounted, 1), E_OK);
  EXPECT_EQ(a.mount(3, Mounted), E_TOO_MANY_NODES);
  EXPECT_EQ(a.mount(Me, Mounted), E_OK) << "the manager itself is always admitted";
  a.m->mounts.clear();

  a.m->quotacheckRunning = 1;
  EXPECT_EQ(a.mount(Other, Mounted), E_BUSY) << "offline quota check";
  a.m->quotacheckOnline = 1;
  EXPECT_EQ(a.mount(Other, Mounted), E_OK) << "an online one does not hold mounts back";
  a.m->quotacheckRunning = a.m->quotacheckOnline = 0;
}

// A read-write mount of a file system whose restore is enabled is refused;
// one marked clean clears the marks and writes the descriptor; a read-only
// mount leaves both alone.
TEST(SGMount, RestoreMarksOfAReadWriteMount)
{
  MountFS a("mount_restore");
  const uint32_t Clean = StripeGroupDesc::ResIdClean, Enabled = StripeGroupDesc::ResIdEnabled;
  struct Case {
    uint32_t flags;
    int mountFlags;
    Errno rc;
    uint32_t after;
    int writes;
  } cases[] = {
      {Clean | Enabled, Mounted, E_ROFS, Clean | Enabled, 0},
      {Clean, Mounted, E_OK, 0, 1},
      {Clean, Mounted | ReadOnly, E_OK, Clean, 0},
      {Clean | Enabled, 0, E_OK, Clean | Enabled, 0},   // an internal open
  };
  for (const Case& c : cases) {
    a.sg->sgDesc.resIdFlags = c.flags;
    descWrites = 0;
    EXPECT_EQ(a.mount(Other, c.mountFlags), c.rc) << c.flags << " " << c.mountFlags;
    EXPECT_EQ(a.sg->sgDesc.resIdFlags, c.after);
    EXPECT_EQ(descWrites, c.writes);
    EXPECT_EQ(a.m->mounts.find(Other) >= 0, c.rc == E_OK);
    a.m->mounts.clear();
  }
  a.sg->sgDesc.resIdFlags = 0;
}

// Every unmount of a registered node is an event, with or without its log;
// an unknown node is no error; a panic keeps the log for recovery.
TEST(SGMount, UnmountEventsAndLogs)
{
  MountFS a("mount_unmount");
  fillTestDesc(a.sg->sgDesc);
  a.sg->sgDesc.defaultMetadataReplicas = 2;
  a.addSpares({1, 2, 1, 2});
  int group = -1;
  ASSERT_EQ(a.mount(Other, Mounted | WantsLog, &group), E_OK);
  ASSERT_GE(group, 0);
  EXPECT_GE(a.m->myLogGroupNum, 0) << "the manager took a group of its own first";
  EXPECT_NE(a.m->myLogGroupNum, group);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "_event_ mount _node_ 2 _fs_ mount_unmount\n");
  EXPECT_EQ(a.m->didSGMgrBeginUse, 1);

  auto userOf = [&](int g) {
    for (SGLogInfo* p = a.m->logList; p != nullptr; p = p->nextP)
      if (p->logGroupNum == g)
        return std::make_pair(p->user.node, p->state);
    return std::make_pair(-9, -9);
  };
  EXPECT_EQ(a.unmount(Other, 0, 0), E_OK);
  EXPECT_EQ(a.m->mounts.entries[a.m->mounts.find(Other)].flags & MountFlagMounted, 0);
  EXPECT_EQ(userOf(group), std::make_pair(Other, int(SGLogInfo::logInUse))) << "the log stays assigned";
  EXPECT_EQ(a.unmount(Other, 1, 0), E_OK);
  EXPECT_EQ(a.m->mounts.find(Other), -1);
  EXPECT_EQ(userOf(group), std::make_pair(-1, int(SGLogInfo::logAvailable)));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "_event_ unmount _node_ 2 _fs_ mount_unmount\n");
  EXPECT_EQ(events[2], events[1]) << "an unmount that releases its log is an event too";
  EXPECT_EQ(a.m->didSGMgrBeginUse, 0);
  EXPECT_EQ(a.unmount(7, 1, 0), E_OK) << "a node that is not registered";
  EXPECT_EQ(events.size(), 3u);

  ASSERT_EQ(a.mount(Other, Mounted | WantsLog, &group), E_OK);
  EXPECT_EQ(a.unmount(Other, 1, 1), E_OK);
  EXPECT_EQ(userOf(group).second, int(SGLogInfo::logUnknown)) << "a panicked node's log is recovered";
  EXPECT_EQ(recoveries, 1);
  EXPECT_GE(a.m->panickedNodes.find(Other), 0);
  ASSERT_EQ(a.mount(Other, Mounted), E_OK);
  EXPECT_EQ(a.m->panickedNodes.find(Other), -1) << "a new mount ends the panicked state";
  a.m->myLogGroupNum = -1;
}

// vrdelfs refuses a file system that another node mounts, as the manager's
// list says, or that this node uses beyond the command's own hold; the
// disks are not touched (none of the test's disks exists, so a deletion
// that went on would fail to open them).
TEST(SGMount, DeleteRefusesAFileSystemInUseAnywhere)
{
  MountFS a("delete_in_use");
  fillTestDesc(a.sg->sgDesc);
  char prog[] = "vrdelfs", dev[] = "delete_in_use";
  char* argv[] = {prog, dev, nullptr};
  // The list entry alone, without the use that the manager takes for it.
  ASSERT_EQ(a.m->mounts.add(Other, MountFlagMounted, 1), E_OK);
  EXPECT_EQ(runVRDeleteFS(-1, a.sg, 2, argv), E_BUSY) << "mounted on another node";
  a.m->mounts.clear();
  a.sg->BeginUse();
  EXPECT_EQ(runVRDeleteFS(-1, a.sg, 2, argv), E_BUSY) << "a second use here";
  a.sg->EndUse();
  EXPECT_NE(runVRDeleteFS(-1, a.sg, 2, argv), E_BUSY) << "in use nowhere: the disks are opened";
}

// This node's unmount on the manager: the client side forgets its log
// and flags, and the registration goes, its log given back.
TEST(SGMount, OwnUnmountOnTheManager)
{
  MountFS a("mount_own");
  fillTestDesc(a.sg->sgDesc);
  a.sg->sgDesc.defaultMetadataReplicas = 2;
  a.addSpares({1, 2});
  int group = -1;
  ASSERT_EQ(a.mount(Me, Mounted | WantsLog, &group), E_OK);
  a.m->myLogGroupNum = group;
  a.m->myMountFlags = MyMountWantsLog | MyMountMounted;
  EXPECT_EQ(a.sg->SGUmount(1), E_OK);
  EXPECT_EQ(a.m->myLogGroupNum, -1);
  EXPECT_EQ(a.m->myMountFlags, 0u);
  EXPECT_EQ(a.m->mounts.find(Me), -1);
  EXPECT_EQ(a.m->logList->user.node, -1) << "the log is free again";
}

// With two failure groups and a metadata replication of 2, each group has
// one replica in each failure group; with no spares left a group cannot be
// formed (224), and a replica move finds no spare.
TEST(SGLogGroups, OneReplicaPerFailureGroup)
{
  MountFS a("log_groups");
  fillTestDesc(a.sg->sgDesc);
  a.sg->sgDesc.defaultMetadataReplicas = 2;
  a.addSpares({1, 1, 2, 2});
  a.m->myLogGroupNum = 0;   // the manager's own group is not asked for here
  NodeIncarnation n2, n3, n4;
  n2.node = Other;
  n3.node = 3;
  n4.node = 4;
  int g2 = -1, g3 = -1, g4 = -1;
  a.m->mgrMutex.acquire();   // log assignment runs under the manager mutex
  ASSERT_EQ(a.m->getLogGroup(n2, &g2), E_OK);
  ASSERT_EQ(a.m->getLogGroup(n3, &g3), E_OK);
  EXPECT_NE(g2, g3);
  const StripeGroupDesc& d = a.sg->sgDesc;
  for (int g : {g2, g3}) {
    std::vector<int> fgs;
    for (int i = 0; i < d.nLogDataItems; i++)
      if (d.logDataP[i].logGroupNum == g)
        fgs.push_back(d.diskDataPP[d.logDataP[i].da.getDiskNum() - 1]->failureGroupId);
    ASSERT_EQ(fgs.size(), 2u) << g;
    EXPECT_NE(fgs[0], fgs[1]) << g;
  }
  EXPECT_EQ(a.m->getLogGroup(n2, &g4), E_OK);
  EXPECT_EQ(g4, g2) << "a node's group is given again";
  EXPECT_EQ(a.m->getLogGroup(n4, &g4), 224);
  DiskAddr48 spare(1, 1);
  ASSERT_EQ(a.m->mounts.add(Other, MountFlagMounted, 1), E_OK);
  EXPECT_EQ(a.m->get_spare_log_file(n2, g2, 8, DiskAddr48(), &spare), E_OK);
  EXPECT_EQ(spare, DiskAddr48()) << "none free";
  a.m->mgrMutex.release();
  a.m->myLogGroupNum = -1;
}

// Before the manager is initialised only mounts and commands are served; a
// command runs only for a node that mounts the file system; the mount list
// holds every node, the manager too.
TEST(SGMgrRequests, ChecksBeforeTheyAct)
{
  MountFS a("req_checks");
  a.sg->uid.word[0] = 0x5251;
  a.sg->uid.word[1] = 0x43;
  CCWriter idOnly;
  idOnly.uid(a.sg->uid);
  CCWriter unmount;
  unmount.uid(a.sg->uid);
  unmount.u32(1);
  CCWriter unknown;
  unknown.uid(DiskUID());
  InitMessage cmd{};
  std::strcpy(cmd.name, "req_checks");
  unsigned char cmdBuf[INIT_MSG_FIXED + INIT_MSG_NAME_MAX];
  std::string cmdBody(reinterpret_cast<char*>(cmdBuf), size_t(encodeInitMessage(cmd, cmdBuf)));
  struct Case {
    int type;
    std::string body;
    SGStatus status;
    Errno rc;
  } cases[] = {
      {sgmMsgSGUmount, unknown.s, recovered, E_NOT_MANAGER},
      {sgmMsgSGUmount, unmount.s, state_unknown, E_SENDER_FAILED},
      {sgmMsgSGGarbageCollectAcl, idOnly.s, state_unknown, E_SENDER_FAILED},
      {sgmMsgSGClientCmd, cmdBody, recovered, E_ACCES},   // from a node that does not mount
      {sgmMsgSGUmount, std::string(4, '\0'), recovered, E_INVAL},
  };
  for (const Case& c : cases) {
    a.m->status = c.status;
    PeerMsg msg(c.type, Other, c.body);
    msg.hdr.sourceNode = Other;
    EXPECT_EQ(sgmHandleRequest(&msg.ctx, msg.data()), c.rc) << c.type << " " << c.status;
    EXPECT_EQ(msg.ctx.replied, 0);
  }
  a.m->status = recovered;
  ASSERT_EQ(a.m->mounts.add(Me, MountFlagMounted, 1), E_OK);
  ASSERT_EQ(a.m->mounts.add(Other, MountFlagMounted, 1), E_OK);
  PeerMsg list(sgmMsgSGQueryMountList, Other, idOnly.s);
  list.hdr.sourceNode = Other;
  ASSERT_EQ(sgmHandleRequest(&list.ctx, list.data()), E_OK);
  ASSERT_EQ(lastReply.size(), 12u);
  CCReader r(lastReply.data(), uint32_t(lastReply.size()), false);
  EXPECT_EQ(r.u32(), 2u);
  EXPECT_EQ(r.i32(), Me);
  EXPECT_EQ(r.i32(), Other);
}

// A remote mount gets its reply from inside the registration: the log
// group, no check destinations, the lock mask, the free-space figures, the
// export flag and the descriptor, whole.
TEST(SGMgrRequests, MountReplyIsWhole)
{
  MountFS a("req_mount");
  fillTestDesc(a.sg->sgDesc);
  CCWriter w;
  w.u32(uint32_t(Mounted));
  w.name("req_mount");
  PeerMsg msg(sgmMsgSGMount, Other, w.s);
  msg.hdr.sourceNode = Other;
  ASSERT_EQ(sgmHandleRequest(&msg.ctx, msg.data()), E_OK);
  EXPECT_EQ(msg.ctx.replied, 1);
  int descLen = a.sg->sgDesc.calcSize();
  ASSERT_EQ(lastReply.size(), size_t(4 + 4 + 4 + 24 + 4 + descLen));
  CCReader r(lastReply.data(), uint32_t(lastReply.size()), false);
  EXPECT_EQ(r.i32(), -1) << "no log asked for";
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u32(), uint32_t(a.sg->getLlLockMask()));
  StripeGroupDesc back;
  EXPECT_EQ(back.readFromBuf(const_cast<char*>(lastReply.data()) + 40, descLen, -1, nullptr), E_OK);
  EXPECT_EQ(back.nDiskDataItems, a.sg->sgDesc.nDiskDataItems);
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
