// Mount and unmount registration on the file-system manager and the
// requests that reach it, in a daemon of a host of its own: the refusals
// of a registration, the events and logs of an unmount, log groups over
// failure groups, and the checks the request handler makes before it acts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <sys/uio.h>
#include <vector>

#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/PendingVfsMount.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/SGMgrTestSupport.h"
#include "karvd/ConfigSettings.h"
#include "disk/DiskTestEnv.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/meta/Inode.h"
#include "log/LogFile.h"
#include "classes/basic/RandomInteger.h"
#include "classes/vrcomm/VrcFormat.h"
#include "classes/vrcomm/VrcTestPeers.h"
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
bool eventsExporterRunning() { return true; }
void appendExporterEvent(const char* line) { events.emplace_back(line); }
// Log files made and deleted on the mounted file system: each one on the
// disk asked for, unless that disk is set to fail.
static std::vector<int> createdOn;
static std::vector<int> failingDisks;
static int destroyed;
Errno LogFile::create(StripeGroup*, short disk, int, FileUID* fid, DiskAddr48* first, int* nSectors)
{
  for (int d : failingDisks)
    if (d == disk)
      return E_IO;
  createdOn.push_back(disk);
  fid->inodeNum = 100 + int(createdOn.size());
  *first = DiskAddr48(unsigned(disk + 1), 0x8000 + 0x100 * createdOn.size());
  *nSectors = 2000;
  return E_OK;
}
Errno LogFile::destroy(StripeGroup*, FileUID)
{
  destroyed++;
  return E_OK;
}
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
    descWrites = recoveries = destroyed = 0;
    createdOn.clear();
    failingDisks.clear();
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
    std::vector<std::pair<int, int>> items;
    for (int disk : disks)
      items.emplace_back(disk, -1);
    setLogs(items);
  }
  // Log items {disk, group} and the manager's list of them, every log
  // available.
  void setLogs(const std::vector<std::pair<int, int>>& items)
  {
    StripeGroupDesc& d = sg->sgDesc;
    delete[] d.logDataP;
    d.nLogDataItems = int(items.size());
    d.logDataP = new SGLogData[items.size() + 1]();
    for (size_t i = 0; i < items.size(); i++) {
      d.logDataP[i] = {items[i].second, DiskAddr48(unsigned(items[i].first), 0x1000 + i), 0, {}, 20 + int(i), 2048};
      d.maxLogGroupNum = std::max(d.maxLogGroupNum, items[i].second);
      SGLogInfo* rec = m->findLogInfo(items[i].second, int(i), 1);
      if (rec->nReplicas++ == 0)
        rec->da = d.logDataP[i].da;
      rec->state = SGLogInfo::logAvailable;
    }
  }
  // The disks of group g's items.
  std::vector<int> disksOf(int g)
  {
    std::vector<int> out;
    const StripeGroupDesc& d = sg->sgDesc;
    for (int i = 0; i < d.nLogDataItems; i++)
      if (d.logDataP[i].logGroupNum == g)
        out.push_back(int(d.logDataP[i].da.getDiskNum()));
    return out;
  }
  SGLogInfo* record(int g)
  {
    for (SGLogInfo* p = m->logList; p != nullptr; p = p->nextP)
      if (p->logGroupNum == g)
        return p;
    return nullptr;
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
  failingDisks = {0, 1, 2};   // and no log file can be made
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
TEST(SGMgrRequests, StorageNetworkRequestsCheckTheirBodyAndSender)
{
  MountFS a("mev_checks");
  a.sg->uid.word[0] = 0x4D45;
  a.sg->uid.word[1] = 0x56;
  CCWriter idOnly;
  idOnly.uid(a.sg->uid);
  CCWriter unknown;
  unknown.uid(DiskUID());
  struct Case {
    std::string body;
    SGStatus status;
    Errno rc;
  } cases[] = {
      {std::string(4, '\0'), recovered, E_INVAL},
      {unknown.s, recovered, E_NOT_MANAGER},
      {idOnly.s, state_unknown, E_SENDER_FAILED},
  };
  for (const Case& c : cases) {
    a.m->status = c.status;
    PeerMsg msg(sgmMsgIsSGMevActive, Other, c.body);
    msg.hdr.sourceNode = Other;
    EXPECT_EQ(SGHandleMevRPC(&msg.ctx, msg.data()), c.rc) << c.status;
    EXPECT_EQ(msg.ctx.replied, 0);
  }
  a.m->status = recovered;
}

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
      {sgmMsgSGClientCmd, cmdBody, recovered, E_ACCES},   // from a node the configuration does not know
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

TestDisk metaDisk(const char* name, int fg, DiskConfigStatus st = DiskInUse)
{
  return {name, "file", fg, 1, 1, st, 1};
}

// A new group takes its replicas from spares first, one per failure group;
// a node that is not the manager may have log files made for it, on one
// disk when only one can hold logs; the manager's own group is only ever
// formed from spares.
TEST(SGLogGroups, GroupsFromSparesAndNewFiles)
{
  struct Case {
    const char* what;
    std::vector<TestDisk> disks;
    std::initializer_list<int> spares;
    int32_t node;
    Errno rc;
    std::vector<int> groupDisks;   // sorted
    size_t created;
  } cases[] = {
      {"two failure groups, no spares", {metaDisk("a", 1), metaDisk("b", 1), metaDisk("c", 2)}, {}, Other,
       E_OK, {}, 2},
      {"spares are used before files are made", {metaDisk("a", 1), metaDisk("b", 2)}, {1, 2}, Other, E_OK,
       {1, 2}, 0},
      {"one disk for logs", {metaDisk("a", 1), {"b", "file", 2, 1, 0, DiskInUse, 1}}, {}, Other, E_OK,
       {1, 1}, 2},
      {"the manager makes no files for itself", {metaDisk("a", 1), metaDisk("b", 2)}, {1}, Me, 224, {}, 0},
  };
  for (const Case& c : cases) {
    MountFS a("log_new_groups");
    fillTestDesc(a.sg->sgDesc, c.disks);
    a.sg->sgDesc.defaultMetadataReplicas = 2;
    a.addSpares(c.spares);
    a.m->myLogGroupNum = 0;   // the manager's own group is not asked for here
    NodeIncarnation node;
    node.node = c.node;
    int g = -1;
    a.m->mgrMutex.acquire();
    EXPECT_EQ(a.m->getLogGroup(node, &g), c.rc) << c.what;
    a.m->mgrMutex.release();
    EXPECT_EQ(createdOn.size(), c.created) << c.what;
    a.m->myLogGroupNum = -1;
    if (c.rc != E_OK)
      continue;
    std::vector<int> disks = a.disksOf(g);
    std::sort(disks.begin(), disks.end());
    if (!c.groupDisks.empty()) {
      EXPECT_EQ(disks, c.groupDisks) << c.what;
    }
    ASSERT_EQ(disks.size(), 2u) << c.what;
    if (c.disks.size() == 3) {
      EXPECT_EQ(disks[1], 3) << c.what << ": one replica in each failure group";
    }
    ASSERT_NE(a.record(g), nullptr);
    EXPECT_EQ(a.record(g)->nReplicas, 2);
    EXPECT_EQ(a.record(g)->user.node, c.node);
    for (SGLogInfo* p = a.m->logList; p != nullptr; p = p->nextP)
      EXPECT_NE(p->logGroupNum, -2) << "no replica stays tentative";
  }
}

// An available group smaller than desired is dissolved into spares before
// a new group is formed; one of the desired size is given again.
TEST(SGLogGroups, SmallFreeGroupIsDissolved)
{
  MountFS a("log_dissolve_small");
  fillTestDesc(a.sg->sgDesc, {metaDisk("a", 1), metaDisk("b", 2)});
  a.sg->sgDesc.defaultMetadataReplicas = 2;
  a.setLogs({{1, 5}, {2, -1}, {1, 6}, {2, 6}});
  a.m->myLogGroupNum = 0;
  NodeIncarnation node;
  node.node = Other;
  int g = -1;
  a.m->mgrMutex.acquire();
  ASSERT_EQ(a.m->getLogGroup(node, &g), E_OK);
  EXPECT_EQ(g, 6) << "the free group of two replicas";
  NodeIncarnation n3;
  n3.node = 3;
  ASSERT_EQ(a.m->getLogGroup(n3, &g), E_OK);
  a.m->mgrMutex.release();
  EXPECT_EQ(g, 7) << "a new number";
  EXPECT_EQ(a.record(5), nullptr) << "group 5 was dissolved";
  EXPECT_EQ(a.disksOf(7), (std::vector<int>{1, 2}));
  EXPECT_TRUE(createdOn.empty());
  a.m->myLogGroupNum = -1;
}

// A replica move is recorded once; a repeat answers 0, and requests that
// do not match the node's assignment get 22.  Message 5 carries the move.
TEST(SGLogGroups, ReplicaMovesAndTheirRefusals)
{
  MountFS a("log_change");
  fillTestDesc(a.sg->sgDesc, {metaDisk("a", 1), metaDisk("b", 2), metaDisk("c", 3)});
  a.setLogs({{1, 4}, {2, 4}, {3, -1}, {3, -1}});
  a.sg->uid.word[0] = 0x4C43;
  a.sg->uid.word[1] = 0x47;
  NodeIncarnation n2, n3;
  n2.node = Other;
  n3.node = 3;
  SGLogInfo* g4 = a.record(4);
  g4->state = SGLogInfo::logInUse;
  g4->user = n2;
  const StripeGroupDesc& d = a.sg->sgDesc;
  DiskAddr48 old = d.logDataP[1].da, spare = d.logDataP[2].da, other = d.logDataP[3].da;
  SGLogInfo* s = a.m->findLogInfoByInodeDA(spare);
  ASSERT_NE(s, nullptr);
  s->state = SGLogInfo::logInUse;
  s->user = n2;
  struct Case {
    const char* what;
    NodeIncarnation node;
    int group;
    DiskAddr48 oldLog, newLog;
    Errno rc;
  } refused[] = {
      {"another node's group", n3, 4, old, spare, E_INVAL},
      {"no such group", n2, 9, old, spare, E_INVAL},
      {"a spare the node does not hold", n2, 4, old, other, E_INVAL},
      {"an old log outside the group", n2, 4, other, spare, E_INVAL},
  };
  for (const Case& c : refused)
    EXPECT_EQ(a.m->change_log_group(c.node, c.group, c.oldLog, c.newLog), c.rc) << c.what;
  EXPECT_EQ(descWrites, 0);

  CCWriter w;
  w.uid(a.sg->uid);
  w.u32(4);
  DiskAddr96 o96, n96;
  o96 = old;
  n96 = spare;
  w.bytes(&o96, sizeof o96);
  w.bytes(&n96, sizeof n96);
  PeerMsg msg(sgmMsgSGChangeLogGroup, Other, w.s);
  msg.hdr.sourceNode = Other;
  msg.inc = n2;
  ASSERT_EQ(a.m->mounts.add(Other, MountFlagMounted, 1), E_OK);
  ASSERT_EQ(sgmHandleRequest(&msg.ctx, msg.data()), E_OK);
  EXPECT_EQ(msg.ctx.replied, 1);
  EXPECT_EQ(a.disksOf(4), (std::vector<int>{1, 3}));
  EXPECT_EQ(descWrites, 1);
  SGLogInfo* back = a.m->findLogInfoByInodeDA(old);
  ASSERT_NE(back, nullptr) << "the old file is a spare";
  EXPECT_EQ(back->state, SGLogInfo::logAvailable);
  EXPECT_EQ(back->user.node, -1);
  EXPECT_EQ(a.m->findLogInfoByInodeDA(spare), nullptr);
  EXPECT_EQ(a.m->change_log_group(n2, 4, old, spare), E_OK) << "the same move again";
  EXPECT_EQ(descWrites, 1);

  EXPECT_EQ(a.m->change_log_group(n2, 4, spare, DiskAddr48()), E_OK) << "a replica dropped";
  EXPECT_EQ(a.disksOf(4), (std::vector<int>{1}));
  ASSERT_NE(a.m->findLogInfoByInodeDA(spare), nullptr) << "a new spare record";
  EXPECT_EQ(a.record(4)->nReplicas, 2) << "the group's count waits for the next rebuild";
}

// Message 6 dissolves the sender's group into spares; a group of another
// node, or a spare, is refused.  With `all` every bad group goes.
TEST(SGLogGroups, DissolvingGroups)
{
  MountFS a("log_dissolve");
  fillTestDesc(a.sg->sgDesc, {metaDisk("a", 1), metaDisk("b", 2)});
  a.setLogs({{1, 1}, {2, 1}, {1, 2}, {2, 2}, {1, 3}});
  a.sg->uid.word[0] = 0x4C44;
  a.sg->uid.word[1] = 0x47;
  NodeIncarnation n2;
  n2.node = Other;
  a.record(1)->state = SGLogInfo::logInUse;
  a.record(1)->user = n2;
  a.record(2)->state = SGLogInfo::logBad;
  a.record(3)->state = SGLogInfo::logBad;
  ASSERT_EQ(a.m->mounts.add(Other, MountFlagMounted, 1), E_OK);
  struct Case {
    int group;
    Errno rc;
  } cases[] = {{2, E_INVAL}, {-1, E_INVAL}, {1, E_OK}};
  for (const Case& c : cases) {
    CCWriter w;
    w.uid(a.sg->uid);
    w.u32(uint32_t(c.group));
    PeerMsg msg(sgmMsgSGDissolveLogGroup, Other, w.s);
    msg.hdr.sourceNode = Other;
    msg.inc = n2;
    EXPECT_EQ(sgmHandleRequest(&msg.ctx, msg.data()), c.rc) << c.group;
  }
  EXPECT_EQ(a.record(1), nullptr);
  EXPECT_EQ(a.disksOf(-1), (std::vector<int>{1, 2}));
  EXPECT_EQ(a.m->dissolve_log_group(n2, -1, 1), E_OK);
  EXPECT_EQ(a.record(2), nullptr);
  EXPECT_EQ(a.record(3), nullptr);
  EXPECT_EQ(a.disksOf(-1).size(), 5u);
  int spares = 0;
  for (SGLogInfo* p = a.m->logList; p != nullptr; p = p->nextP)
    spares += p->logGroupNum == -1 && p->state == SGLogInfo::logAvailable && p->nReplicas == 1;
  EXPECT_EQ(spares, 5);
}

// Items on deleted disks go, or those of bad logs; the rest are packed,
// groups recounted and spares re-indexed.  Nothing to remove writes
// nothing.
TEST(SGLogGroups, RemovingLogItems)
{
  MountFS a("log_remove");
  fillTestDesc(a.sg->sgDesc, {metaDisk("a", 1), metaDisk("b", 2), metaDisk("c", 3)});
  a.setLogs({{1, 1}, {2, 1}, {2, -1}, {3, -1}, {2, 2}});
  EXPECT_EQ(a.m->remove_logs(0), E_OK);
  EXPECT_EQ(descWrites, 0);
  EXPECT_EQ(a.m->remove_logs(5), E_INVAL);
  SGDiskData* b = a.sg->sgDesc.diskDataPP[1];
  b->status = DiskBeingDeleted;
  b->availability = DiskUnavailable;
  ASSERT_EQ(a.m->remove_logs(0), E_OK);
  EXPECT_EQ(descWrites, 1);
  const StripeGroupDesc& d = a.sg->sgDesc;
  ASSERT_EQ(d.nLogDataItems, 2);
  EXPECT_EQ(a.record(1)->nReplicas, 1);
  EXPECT_EQ(a.record(2), nullptr) << "a group left without replicas";
  SGLogInfo* s = a.m->findLogInfoByInodeDA(d.logDataP[1].da);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->index, 1);
  b->status = DiskInUse;
  b->availability = DiskOK;

  a.record(1)->state = SGLogInfo::logBad;
  ASSERT_EQ(a.m->remove_logs(1), E_OK);
  EXPECT_EQ(d.nLogDataItems, 1);
  EXPECT_EQ(a.record(1), nullptr);
  EXPECT_EQ(a.m->findLogInfoByInodeDA(d.logDataP[0].da)->index, 0);
}

// Spares are made ahead where losing a disk would leave a group without
// one: with one failure group, on another disk of it; a failing disk is
// passed over; enough spares make none.
TEST(SGLogGroups, SparesMadeAhead)
{
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> items;
    std::vector<int> failing;
    size_t created;
  } cases[] = {
      {"one failure group", {{1, 1}}, {}, 1},
      {"a failing disk is passed over", {{1, 1}}, {1}, 1},
      {"a spare on another disk is enough", {{1, 1}, {2, -1}}, {}, 0},
  };
  static bool randomReady = (RandomInteger::classInit(), true);
  ASSERT_TRUE(randomReady);
  for (const Case& c : cases) {
    MountFS a("log_spares_ahead");
    fillTestDesc(a.sg->sgDesc, {metaDisk("a", 7), metaDisk("b", 7), metaDisk("c", 7)});
    a.setLogs(c.items);
    failingDisks = c.failing;
    a.m->mgrMutex.acquire();
    EXPECT_EQ(a.sg->makeSpareLogs(1), E_OK) << c.what;
    a.m->mgrMutex.release();
    ASSERT_EQ(createdOn.size(), c.created) << c.what;
    for (int disk : createdOn) {
      EXPECT_NE(disk, 0) << c.what << ": not beside the group's replica";
      for (int f : c.failing)
        EXPECT_NE(disk, f) << c.what;
    }
    EXPECT_EQ(a.disksOf(-1).size(), c.created + (c.items.size() - 1)) << c.what;
    EXPECT_EQ(a.m->logFileAssignmentInProgress, 0);
  }
}

// After the checker made new logs the list is rebuilt from the descriptor,
// every log available, and the manager takes its own group.
TEST(SGLogGroups, ListRebuiltAfterTheChecker)
{
  MountFS a("log_redo");
  fillTestDesc(a.sg->sgDesc, {metaDisk("a", 1), metaDisk("b", 2)});
  a.sg->sgDesc.defaultMetadataReplicas = 2;
  a.setLogs({{1, 3}, {2, 3}, {1, -1}});
  a.m->status = recovery_failed;
  a.m->mgrMutex.acquire();
  ASSERT_EQ(a.m->redoLogList(), E_OK);
  a.m->mgrMutex.release();
  EXPECT_EQ(a.m->status, recovered);
  EXPECT_EQ(a.m->myLogGroupNum, 3);
  EXPECT_EQ(a.record(3)->nReplicas, 2);
  EXPECT_EQ(a.record(3)->user.node, Me);
  EXPECT_EQ(a.m->findLogInfoByInodeDA(a.sg->sgDesc.logDataP[2].da)->state, SGLogInfo::logAvailable);
  a.m->myLogGroupNum = -1;
}

// A writing node's mount makes the spares that its group needs; when they
// cannot be made the mount fails with that error and the log goes back.
TEST(SGMount, AWriterMountMakesSparesOrGivesItsLogBack)
{
  MountFS a("mount_spares");
  fillTestDesc(a.sg->sgDesc, {metaDisk("a", 1), metaDisk("b", 2)});
  a.sg->sgDesc.defaultMetadataReplicas = 2;
  a.addSpares({1, 2, 1, 2});
  failingDisks = {0, 1};
  int group = -1;
  EXPECT_EQ(a.mount(Other, Mounted | WantsLog, &group), 224);
  EXPECT_EQ(a.m->mounts.find(Other), -1);
  for (SGLogInfo* p = a.m->logList; p != nullptr; p = p->nextP)
    EXPECT_NE(p->user.node, Other) << "the log was given back";
  failingDisks.clear();
  ASSERT_EQ(a.mount(Other, Mounted | WantsLog, &group), E_OK);
  EXPECT_EQ(createdOn.size(), 4u) << "two spares in each failure group";
  EXPECT_EQ(a.disksOf(-1).size(), 4u);
  EXPECT_EQ(a.disksOf(group).size(), 2u);
  a.m->myLogGroupNum = -1;
}

// A remote manager with no spare log answers the null address; it is
// asked once more, and then the answer is none.
int spareAsks;
Errno noSpareManager(int32_t node, const struct iovec* iov, int n, uint32_t, uint32_t)
{
  VrcMsgHeader h = VrcMsgHeader::decode(static_cast<const uint8_t*>(iov[0].iov_base), false);
  if (h.msg_type >= VRC_HANDLER_ERROR || h.service != 2 || h.msg_type != sgmMsgSGGetSpareLogFile)
    return captureReply(node, iov, n, 0, 0);
  spareAsks++;
  DiskAddr96 none;
  none = DiskAddr48();
  vrcTestFileReply(h, node, VRC_REPLY, &none, uint32_t(sizeof none));
  return E_OK;
}

TEST(SGMgrRequests, NoSpareFromARemoteManagerAfterTwoTries)
{
  static bool tables = vrcInitTables() == 0;
  ASSERT_TRUE(tables);
  MountFS a("req_no_spare");
  a.m->sgMgr = Other;
  vrcTransport = noSpareManager;
  spareAsks = 0;
  DiskAddr48 spare(1, 1);
  EXPECT_EQ(a.sg->SGGetSpareLogFile(1, 0, 0, DiskAddr48(2, 0x40), &spare), E_OK);
  EXPECT_EQ(spareAsks, 2);
  EXPECT_EQ(spare, DiskAddr48());
  EXPECT_EQ(a.m->myLogInodeDA, DiskAddr48());
  vrcTransport = captureReply;
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}

// An open that is not a mount registers only for what it lacks: the
// descriptor, a log slot when it wants a log, or the manager's record in a
// cluster.
TEST(SGMount, AnOpenRegistersOnlyWhenItLacksSomething)
{
  MountFS a("mount_needed");
  struct Case {
    const char* what;
    int fmtVersion, slot, multi, mgr;
    unsigned wantLog;
    bool needed;
  } cases[] = {
      {"all there", 1, 0, 1, Me, 1, false},
      {"no log wanted, no slot", 1, -1, 1, Me, 0, false},
      {"no descriptor", 0, 0, 1, Me, 1, true},
      {"a log wanted, no slot", 1, -1, 1, Me, 1, true},
      {"manager unknown in a cluster", 1, 0, 1, SGMGR_UNKNOWN, 0, true},
      {"manager unknown on a single node", 1, 0, 0, SGMGR_UNKNOWN, 0, false},
  };
  int oldMulti = multiNode;
  int oldVersion = a.sg->sgDesc.curFmtVersion;
  for (const Case& c : cases) {
    a.sg->sgDesc.curFmtVersion = c.fmtVersion;
    a.m->myLogGroupNum = c.slot;
    a.m->sgMgr = c.mgr;
    multiNode = c.multi;
    EXPECT_EQ(sgMountNeeded(a.sg, c.wantLog), c.needed) << c.what;
    EXPECT_EQ(sgMyLogSlot(a.sg), c.slot) << c.what;
  }
  multiNode = oldMulti;
  a.sg->sgDesc.curFmtVersion = oldVersion;
  a.m->myLogGroupNum = -1;
  a.m->sgMgr = Me;
}

// The mount command's pending mount, with the helper's end of the command
// connection in the test's hands: the go-ahead, the kernel's request
// finding and ending it, the helper going away, no kernel request in time,
// and a bad process id.
struct PendingMount {
  MountFS fs{"pending_mount"};
  int ends[2] = {-1, -1};
  Errno result = -1;
  std::thread command;
  PendingMount()
  {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  }
  ~PendingMount()
  {
    if (command.joinable())
      command.join();
    close(ends[0]);
    if (ends[1] >= 0)
      close(ends[1]);
    PendingVfsMount::maxChecks = 60;
  }
  void start(const char* pid)
  {
    command = std::thread([this, pid] {
      char w0[] = "mount", w1[] = "pending_mount";
      char* argv[] = {w0, w1, const_cast<char*>(pid), nullptr};
      result = runVRMount(ends[0], 3, argv);
    });
  }
  // The go-ahead record the helper reads: type 13 with the connection.
  bool goAhead()
  {
    unsigned char h[CMD_HEADER_SIZE];
    if (recv(ends[1], h, sizeof h, MSG_WAITALL) != (ssize_t)sizeof h)
      return false;
    CmdHeader hd = decodeCmdHeader(h);
    return hd.type == cmdCallbackValue && hd.value == ends[0];
  }
  Errno finish()
  {
    command.join();
    return result;
  }
};

TEST(PendingVfsMount, TheKernelsRequestEndsIt)
{
  PendingMount p;
  p.start("4242");
  ASSERT_TRUE(p.goAhead());
  EXPECT_EQ(PendingVfsMount::getMsgSock(p.fs.sg, 4343), -1) << "another helper's request";
  EXPECT_FALSE(PendingVfsMount::killed(p.fs.sg, 4242));
  EXPECT_EQ(PendingVfsMount::getMsgSock(p.fs.sg, 4242), p.ends[0]);
  PendingVfsMount::done(p.fs.sg, 4242, E_OK);
  EXPECT_EQ(p.finish(), E_OK);
  EXPECT_EQ(PendingVfsMount::getMsgSock(p.fs.sg, 4242), -1) << "a request after the end finds nothing";
  EXPECT_TRUE(PendingVfsMount::killed(p.fs.sg, 4242));
  EXPECT_EQ(p.fs.sg->pendingVfsMountP, nullptr);
}

TEST(PendingVfsMount, TheWatcherEndsIt)
{
  {
    PendingMount p;
    p.start("4242");
    ASSERT_TRUE(p.goAhead());
    close(p.ends[1]);
    p.ends[1] = -1;
    EXPECT_EQ(p.finish(), CMD_E_NODAEMON) << "the helper went away";
  }
  {
    PendingMount p;
    PendingVfsMount::maxChecks = 1;
    p.start("4242");
    ASSERT_TRUE(p.goAhead());
    EXPECT_EQ(p.finish(), 32) << "no kernel request in time";
  }
}

TEST(PendingVfsMount, TheCommandsArguments)
{
  MountFS fs("pending_args");
  for (const char* pid : {"12x", "", "-5", "abc", "0"}) {
    char w0[] = "mount", w1[] = "pending_args";
    char* argv[] = {w0, w1, const_cast<char*>(pid), nullptr};
    EXPECT_EQ(runVRMount(-1, 3, argv), E_INVAL) << "'" << pid << "'";
    EXPECT_EQ(runVRMount(-1, 2, argv), E_INVAL) << "no pid";
  }
  EXPECT_EQ(fs.sg->pendingVfsMountP, nullptr);
}
