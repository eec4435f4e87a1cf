// The daemon group's protocol within one process: this daemon is node 0 of
// a four-node cluster whose other nodes are scripted peers behind the RPC
// layer's transport; group changes and join requests from peers are
// delivered as the receive workers would deliver them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/CCTestSegment.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrHooks.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/PendMsgTab.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/VrcTestPeers.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "quintal/Quintal.h"
#include "tasking/SharedSeg.h"

namespace {

struct Sent {
  int32_t node;
  int type;
  GroupChange gc;
  std::vector<int32_t> list;
};
std::vector<Sent> sent;
std::map<int32_t, int> refuseGroupChange;   // error answers still to give per node
std::function<void(const Sent&)> onSend;
std::string lastReply;
int lastReplyType;

Errno transport(int32_t node, const struct iovec* iov, int n, uint32_t, uint32_t)
{
  VrcMsgHeader h = VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false);
  std::string p = vrcTestPayload(iov, n);
  if (h.msg_type >= VRC_HANDLER_ERROR) {   // this node's answer to a delivered request
    lastReplyType = h.msg_type;
    lastReply = p;
    return 0;
  }
  Sent s{node, h.msg_type, {}, {}};
  if (h.service == 1 && h.msg_type == ccMsgGroupChange)
    decodeGroupChange(p.data(), (uint32_t)p.size(), false, &s.gc, &s.list);
  sent.push_back(s);
  if (onSend)
    onSend(s);
  if (h.service == 1 && h.msg_type == ccMsgGroupChange && refuseGroupChange[node] > 0) {
    refuseGroupChange[node]--;
    vrcTestFileReply(h, node, VRC_HANDLER_ERROR, std::string("\x10\0\0\0", 4));
    return 0;
  }
  vrcTestFileReply(h, node, VRC_REPLY, "");
  return 0;
}

void deliver(int32_t from, int type, const std::string& payload)
{
  lastReplyType = -1;
  lastReply.clear();
  vrcTestDeliver(1, from, type, 78, payload);
}

std::string change(GroupId gid, uint32_t type, uint32_t phase, std::vector<int32_t> same,
                   std::vector<int32_t> changed)
{
  GroupChange gc;
  gc.gid = gid;
  gc.type = type;
  gc.phase = phase;
  gc.nSame = (uint32_t)same.size();
  gc.nChange = (uint32_t)changed.size();
  std::vector<int32_t> all = same;
  all.insert(all.end(), changed.begin(), changed.end());
  CCWriter w;
  encodeGroupChange(w, gc, all.empty() ? nullptr : all.data());
  return w.s;
}

bool waitFor(const std::function<bool()>& cond)
{
  for (int i = 0; i < 1000; i++) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

IpAddr ip(int last) { return IpAddr{{10, 9, 1, (uint8_t)last}}; }
const GroupId gidA{1000, 0x0a090102}, gidB{2000, 0x0a090103};

class Group : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    ccPrivateSegment();
    vrcSettings.clusterType = clusterType = 1;
    useQuintal = 0;
    ASSERT_EQ(vrcInitTables(), 0);
    // The leave phases run the manager's recovery, as in the daemon.
    sgMgrRegisterNodeFailureHooks();
  }

  void SetUp() override
  {
    vrcTransport = transport;
    // No ready thread: the daemon counts as ready already.
    SharedSegmentBase->ready = 1;
    makeTable({IPF_QUORUM, IPF_QUORUM, IPF_QUORUM, 0}, {});
  }
  void TearDown() override
  {
    // Recovery phase 2 runs on a thread of its own; it must be done.
    EXPECT_TRUE(waitFor([] { return handlePhase2State != 1; }));
    EXPECT_TRUE(waitFor([this] {
      return !cc->gpdThread1Running && !cc->gpdThread2Running && !cc->bchThreadRunning;
    }));
    onSend = nullptr;
    refuseGroupChange.clear();
    ClusterConfiguration::term();
    Add_nodelist = NodeSet{};
  }
  void makeTable(std::vector<uint16_t> flags, std::vector<int> newNodes)
  {
    if (theClusterCfg)
      ClusterConfiguration::term();
    llc_nodelist.clear();
    llc_quorumFlagCount = 0;
    Add_nodelist = NodeSet{};
    for (size_t i = 0; i < flags.size(); i++) {
      llc_nodelist.add(ip((int)i + 1), (int16_t)i, flags[i]);
      llc_quorumFlagCount += (flags[i] & IPF_QUORUM) != 0;
    }
    for (int n : newNodes)
      Add_nodelist.add(n);
    useCoreQuorum = -1;
    llc_my_addr = ip(1);
    myNodeAddr = 0;
    myNodeIncarnation.node = 0;
    ConfigDirP = "/nonexistent";
    sent.clear();
    ASSERT_EQ(ClusterConfiguration::init(), 0);
    cc = theClusterCfg;
    for (int i = 1; i < (int)flags.size(); i++) {
      cc->info(i)->status = NodeInfo::up;
      vrcNodeRecovered(i);
    }
  }
  // The nodes of v as a node array (one array per test is enough).
  const NodeArray& nodes(std::vector<int> v)
  {
    arr.clear();
    for (int n : v)
      arr.add(n, 0, 1);
    return arr;
  }
  NodeArray arr;
  int count(int type, int32_t node, uint32_t gtype, uint32_t phase)
  {
    int k = 0;
    for (const Sent& s : sent)
      k += s.type == type && s.node == node && s.gc.type == gtype && s.gc.phase == phase;
    return k;
  }
  // This node joins the group {1, 2} that node 1 leads.
  void joinAsMember()
  {
    deliver(1, ccMsgGroupChange, change(gidA, groupJoinProtocol, 0, {1, 2}, {0}));
    ASSERT_EQ(lastReplyType, VRC_REPLY);
    deliver(1, ccMsgGroupChange, change(gidA, groupJoinProtocol, 1, {}, {}));
    ASSERT_EQ(lastReplyType, VRC_REPLY);
    ASSERT_EQ(cc->info(0)->gpnStatus, NodeInfo::gpsJoined);
  }
  Errno refusal() const
  {
    if (lastReplyType != VRC_HANDLER_ERROR || lastReply.size() < 4)
      return -1;
    int32_t e;
    memcpy(&e, lastReply.data(), 4);
    return e;
  }

  ClusterConfiguration* cc = nullptr;
};

TEST_F(Group, QuorumCountsTheOldQuorumNodesOnly)
{
  const uint16_t Q = IPF_QUORUM;
  struct Case {
    std::vector<uint16_t> flags;
    std::vector<int> newNodes, listed;
    int override;
    bool quorum;
  };
  const Case cases[] = {
      {{Q, Q, Q, Q}, {}, {0, 1}, 0, false},          // core 4 needs 3
      {{Q, Q, Q, Q}, {}, {0, 1, 3}, 0, true},
      {{Q, Q, Q, Q, Q}, {}, {0, 1, 2}, 0, true},     // core 5 needs 3 too
      {{Q, Q, Q, Q, Q}, {}, {0, 1, 5}, 0, false},    // 5 has no entry
      {{Q, Q, Q, 0}, {}, {0, 3}, 0, false},          // 3 is no quorum node
      {{Q, Q, Q, Q}, {3}, {0, 3}, 0, false},         // new nodes never count
      {{Q, Q, Q, Q}, {3}, {0, 1}, 0, true},          // and are not in the core count
      {{Q, Q, Q, Q}, {}, {0, 1}, 2, true},           // the override decides
      {{Q, Q, Q, Q}, {}, {0, 1, 2}, 4, false},
  };
  for (const Case& c : cases) {
    makeTable(c.flags, c.newNodes);
    EXPECT_EQ(cc->isQuorum(nodes(c.listed), c.override) != 0, c.quorum)
        << c.flags.size() << " nodes, " << c.listed.size() << " listed, override " << c.override;
  }
}

TEST_F(Group, CoreQuorumStateFollowsTheGroup)
{
  gs_state st;
  int up = -1;
  cc->getCoreQuorumState(&st, &up, 0, 1);
  EXPECT_EQ(st.state, 0);
  EXPECT_EQ(st.quorum, 2);   // three quorum nodes
  EXPECT_EQ(up, 0);
  cc->getCoreQuorumState(&st, nullptr, 5, 1);
  EXPECT_EQ(st.quorum, 5);
  cc->gpdStatus = ClusterConfiguration::gpdIdle;
  cc->info(1)->gpnStatus = NodeInfo::gpsJoined;
  cc->info(3)->gpnStatus = NodeInfo::gpsJoined;   // not a quorum node
  cc->getCoreQuorumState(&st, &up, 0, 1);
  EXPECT_EQ(st.state, 1);
  EXPECT_EQ(up, 1);
  EXPECT_TRUE(cc->haveGSQuorum());
}

TEST_F(Group, JoinRequestAnswers)
{
  auto ask = [&](int32_t from, GroupId gid, uint32_t version, uint32_t lowest) {
    CCWriter w;
    encodeJoinRequest(w, JoinRequest{gid, version, lowest});
    deliver(from, ccMsgJoinRequest, w.s);
    JoinReply r;
    EXPECT_EQ(lastReplyType, VRC_REPLY);
    EXPECT_EQ(decodeJoinReply(lastReply.data(), (uint32_t)lastReply.size(), false, &r), 0);
    return r;
  };
  EXPECT_EQ(ask(40, {}, 700, 700).code, 215);
  EXPECT_EQ(ask(3, {}, 700, 700).code, 668);
  cc->gpdStatus = ClusterConfiguration::gpdIdle;
  cc->groupId = gidA;
  cc->info(0)->gpnStatus = NodeInfo::gpsJoined;
  EXPECT_EQ(ask(3, gidB, 700, 700).code, 248);   // another group
  EXPECT_EQ(ask(3, gidA, 700, 700).code, 248);   // not one of its members
  cc->info(3)->gpnStatus = NodeInfo::gpsJoined;
  EXPECT_EQ(ask(3, gidA, 700, 700).code, 0);
  cc->info(3)->gpnStatus = NodeInfo::gpsNone;
  cc->ccMgr = 2;
  JoinReply r = ask(3, {}, 700, 700);
  EXPECT_EQ(r.code, 231);
  EXPECT_EQ(r.node, 2);
  EXPECT_EQ(ask(3, {}, 700, 700).node, 2);
  cc->ccMgr = 0;
  EXPECT_EQ(ask(3, {}, 699, 700).code, 673);
  EXPECT_EQ(ask(3, {}, 700, 701).code, 673);
  cc->info(3)->gpnStatus = NodeInfo::gpsJoining;
  cc->info(3)->leaseTime = realNever;
  EXPECT_EQ(ask(3, {}, 700, 700).code, 11);
  EXPECT_NE(cc->info(3)->leaseTime, realNever);
  cc->info(3)->gpnStatus = NodeInfo::gpsNone;
  sent.clear();
  // Accepted: the driver admits the node at once.
  EXPECT_EQ(ask(3, {}, 700, 700).code, 0);
  ASSERT_TRUE(waitFor([this] { return cc->info(3)->gpnStatus == NodeInfo::gpsJoined; }));
  EXPECT_EQ(count(ccMsgGroupChange, 3, groupJoinProtocol, 0), 1);
  EXPECT_EQ(count(ccMsgGroupChange, 3, groupJoinProtocol, 1), 1);
  EXPECT_EQ(cc->getNodeStatus(3), NodeInfo::up);
  EXPECT_EQ(ask(3, gidA, 700, 700).code, 0);   // a member asking again
  // A short request is refused.
  deliver(3, ccMsgJoinRequest, std::string(12, '\0'));
  EXPECT_EQ(refusal(), 22);
}

// Group changes and failure notices come only from this member's leader and
// for its group; the leader changes only when the old one leaves.
TEST_F(Group, MembersTakeChangesOnlyFromTheirLeaderForTheirGroup)
{
  deliver(1, ccMsgGroupChange, change(gidA, groupLeaveProtocol, 1, {}, {}));
  EXPECT_EQ(refusal(), E_PERM);   // in no group yet
  deliver(3, ccMsgGroupChange, change(gidA, groupJoinProtocol, 0, {1, 2}, {0}));
  EXPECT_EQ(refusal(), E_PERM);   // not a quorum node
  deliver(1, ccMsgGroupChange, change(gidA, groupJoinProtocol, 0, {1, 2}, {3}));
  EXPECT_EQ(refusal(), E_PERM);   // a join that does not admit this node
  deliver(1, ccMsgGroupChange, change(gidA, groupJoinProtocol, 0, {1, 2}, {0}));
  EXPECT_EQ(lastReplyType, VRC_REPLY);
  EXPECT_EQ(cc->info(0)->gpnStatus, NodeInfo::gpsJoining);
  deliver(2, ccMsgGroupChange, change(gidA, groupJoinProtocol, 1, {}, {}));
  EXPECT_EQ(refusal(), E_PERM);   // not the leader of this join
  deliver(1, ccMsgGroupChange, change(gidB, groupJoinProtocol, 1, {}, {}));
  EXPECT_EQ(refusal(), E_PERM);   // not its group
  deliver(1, ccMsgGroupChange, change(gidA, groupJoinProtocol, 1, {}, {}));
  EXPECT_EQ(lastReplyType, VRC_REPLY);
  EXPECT_EQ(cc->info(0)->gpnStatus, NodeInfo::gpsJoined);
  EXPECT_TRUE(cc->groupId == gidA);
  // Neither a non-member's nor another group's quorum loss ends this daemon.
  deliver(3, ccMsgGroupChange, change(gidA, groupQuorumLost, 0, {}, {}));
  EXPECT_EQ(refusal(), E_PERM);   // no quorum node
  deliver(2, ccMsgGroupChange, change(gidB, groupQuorumLost, 0, {}, {}));
  EXPECT_EQ(refusal(), E_PERM);
  deliver(2, ccMsgGroupChange, change(gidA, groupLeaveProtocol, 0, {1, 0}, {2}));
  EXPECT_EQ(refusal(), E_PERM);
  CCWriter w;
  int32_t two = 2;
  encodeFailureNotify(w, gidA, 0, 1, &two);
  deliver(2, ccMsgFailureNotify, w.s);
  EXPECT_EQ(refusal(), E_PERM);
  EXPECT_EQ(cc->info(2)->gpnTrans, NodeInfo::gptNone);
  deliver(1, ccMsgFailureNotify, w.s);
  EXPECT_EQ(lastReplyType, VRC_REPLY);
  EXPECT_EQ(cc->info(2)->gpnTrans, NodeInfo::gptLeaveWait);
  // Node 2 takes over from a leader it names leaving; then node 1 is no one.
  deliver(2, ccMsgGroupChange, change(gidA, groupLeaveProtocol, 0, {2, 0}, {1}));
  EXPECT_EQ(lastReplyType, VRC_REPLY);
  EXPECT_EQ(cc->gpdLeader, 2);
  deliver(1, ccMsgGroupChange, change(gidA, groupLeaveProtocol, 1, {}, {}));
  EXPECT_EQ(refusal(), E_PERM);
  EXPECT_EQ(cc->getNodeStatus(1), NodeInfo::up);
  // A list shorter than its counts.
  std::string shortList = change(gidA, groupLeaveProtocol, 0, {2, 0}, {1});
  shortList.resize(shortList.size() - 4);
  deliver(2, ccMsgGroupChange, shortList);
  EXPECT_EQ(refusal(), 22);
  // A member of the core group tells the loss of quorum: the daemon ends.
  EXPECT_EXIT(deliver(2, ccMsgGroupChange, change(gidA, groupQuorumLost, 0, {}, {})),
              testing::ExitedWithCode(116), "");
}

TEST_F(Group, LeavePhasesDriveRecoveryOnAMember)
{
  joinAsMember();
  EXPECT_EQ(cc->getNodeStatus(1), NodeInfo::up);
  EXPECT_EQ(cc->getNodeStatus(2), NodeInfo::up);
  deliver(1, ccMsgGroupChange, change(gidA, groupLeaveProtocol, 0, {1, 0}, {2}));
  ASSERT_EQ(lastReplyType, VRC_REPLY);
  EXPECT_EQ(cc->info(2)->gpnStatus, NodeInfo::gpsLeaving);
  EXPECT_EQ(cc->gpdStatus, ClusterConfiguration::gpdLeave);
  testing::internal::CaptureStderr();
  deliver(1, ccMsgGroupChange, change(gidA, groupLeaveProtocol, 1, {}, {}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Recovering nodes: UnknownHost3"), std::string::npos) << err;
  EXPECT_EQ(cc->getNodeStatus(2), NodeInfo::failed);
  EXPECT_EQ(cc->gpdPhase, 1);
  for (uint32_t phase = 2; phase <= 4; phase++) {
    deliver(1, ccMsgGroupChange, change(gidA, groupLeaveProtocol, phase, {}, {}));
    ASSERT_EQ(lastReplyType, VRC_REPLY) << phase;
  }
  EXPECT_EQ(cc->info(2)->gpnStatus, NodeInfo::gpsNone);
  EXPECT_EQ(cc->getNodeStatus(2), NodeInfo::down);
  EXPECT_EQ(cc->gpdStatus, ClusterConfiguration::gpdIdle);
  deliver(1, ccMsgGroupChange, change(gidA, groupLeaveProtocol, 5, {}, {}));
  EXPECT_EQ(refusal(), 22);
}

// The leader: a join that a member refuses (recovery still running there)
// runs again; a failure during leave phase 2 sends failure notices to the
// nodes that are up and restarts the leave from phase 0 with both nodes.
TEST_F(Group, LeaderRepeatsARefusedJoinAndRestartsALeave)
{
  refuseGroupChange[2] = 1;
  cc->FormGroup(nodes({0, 1, 2, 3}));
  ASSERT_TRUE(waitFor([this] { return !cc->gpdThread1Running; }));
  for (int n = 0; n < 4; n++)
    EXPECT_EQ(cc->info(n)->gpnStatus, NodeInfo::gpsJoined) << n;
  EXPECT_EQ(count(ccMsgGroupChange, 1, groupJoinProtocol, 0), 2);
  EXPECT_EQ(count(ccMsgGroupChange, 1, groupJoinProtocol, 1), 1);
  EXPECT_TRUE(cc->IamGroupLeader);
  EXPECT_FALSE(cc->groupId.isNone());

  sent.clear();
  bool failedMore = false;
  onSend = [&](const Sent& s) {
    if (s.type == ccMsgGroupChange && s.gc.type == groupLeaveProtocol && s.gc.phase == 2 &&
        !failedMore) {
      failedMore = true;
      int32_t three = 3;
      cc->NodeFailed(1, &three);
    }
  };
  int32_t one = 1;
  cc->NodeFailed(1, &one);
  ASSERT_TRUE(waitFor([this] {
    return !cc->gpdThread1Running && cc->gpdStatus == ClusterConfiguration::gpdIdle;
  }));
  EXPECT_TRUE(failedMore);
  EXPECT_EQ(count(ccMsgGroupChange, 2, groupLeaveProtocol, 0), 2);
  EXPECT_EQ(count(ccMsgGroupChange, 2, groupLeaveProtocol, 3), 1);   // only the second run
  EXPECT_EQ(count(ccMsgGroupChange, 2, groupLeaveProtocol, 4), 1);
  int notices = 0;
  for (const Sent& s : sent)
    notices += s.type == ccMsgFailureNotify && s.node == 2;
  EXPECT_EQ(notices, 2);   // notify phases 0 and 1
  // The second run lists node 2 staying, nodes 1 and 3 leaving.
  const Sent* last = nullptr;
  for (const Sent& s : sent)
    if (s.type == ccMsgGroupChange && s.gc.type == groupLeaveProtocol && s.gc.phase == 0)
      last = &s;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->gc.nSame, 2u);
  EXPECT_EQ(last->gc.nChange, 2u);
  for (int n : {1, 3}) {
    EXPECT_EQ(cc->info(n)->gpnStatus, NodeInfo::gpsNone) << n;
    EXPECT_EQ(cc->getNodeStatus(n), NodeInfo::down) << n;
  }
  EXPECT_EQ(cc->info(2)->gpnStatus, NodeInfo::gpsJoined);
}

// This member takes the group over from its failed leader: the old leader
// is failed at once and the new leader's driver takes it out of the group.
TEST_F(Group, TakeoverRemovesTheOldLeader)
{
  joinAsMember();
  sent.clear();
  cc->TakeoverGroup(nodes({1}));
  EXPECT_TRUE(cc->IamGroupLeader);
  ASSERT_TRUE(waitFor([this] {
    return !cc->gpdThread1Running && cc->gpdStatus == ClusterConfiguration::gpdIdle;
  }));
  EXPECT_EQ(count(ccMsgGroupChange, 2, groupLeaveProtocol, 0), 1);
  EXPECT_EQ(count(ccMsgGroupChange, 2, groupLeaveProtocol, 4), 1);
  EXPECT_EQ(count(ccMsgGroupChange, 1, groupLeaveProtocol, 0), 0);
  EXPECT_EQ(cc->info(1)->gpnStatus, NodeInfo::gpsNone);
  EXPECT_EQ(cc->getNodeStatus(1), NodeInfo::down);
  EXPECT_TRUE(cc->groupId == gidA);   // the group stays the same
}

// Only a non-quorum node searches again, and only when its connection to
// the configuration manager broke.
TEST_F(Group, BrokenConnectionStartsNoSearchOnAQuorumNode)
{
  cc->ccMgr = 1;
  IamAQuorumNode = 1;
  cc->ConnectionBroke(1);
  EXPECT_FALSE(cc->bchProbeRunning);
  IamAQuorumNode = 0;
  cc->ConnectionBroke(2);
  EXPECT_FALSE(cc->bchProbeRunning);
  EXPECT_FALSE(cc->bchThreadRunning);
}

}  // namespace
