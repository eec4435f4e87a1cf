// The node table and the configuration manager within one process: a
// three-node cluster whose other two nodes are scripted peers behind the
// RPC layer's transport, the records in a storage pool of a private
// segment, and messages delivered to this daemon as the receive workers
// would deliver them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cfgmgr/CCTestSegment.h"
#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/RemoteCmd.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrTestService.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/PendMsgTab.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/VrcTestPeers.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/SigChildNotify.h"

// The events a monitoring client would get, and this node's managed file
// systems as the file-system manager would report them.
static std::vector<std::string> events;
bool eventsExporterRunning() { return true; }
void appendExporterEvent(const char* line) { events.push_back(line); }
static void (*onTakeoverQuery)() = nullptr;
void sgmForEachManagedFS(void (*)(void*, const char*, DiskUID, int32_t), void*)
{
  if (onTakeoverQuery)
    onTakeoverQuery();
}

// The test's node has no file systems.
Errno sgmInitService() { return sgmRegisterAcceptingService(); }

extern unsigned (*ccSleep)(unsigned);

namespace {

struct Peer {
  bool failed = false;
  std::string takeover;          // the takeover reply's bytes
  newHomeStats load{0, 0, 100, 0, 0, 0};
  int errorService = 1, errorType = -1;   // a request answered with errorCode
  Errno errorCode = 0;
  size_t loadCut = 0;            // bytes cut off its load answer
  bool silent = false;           // takes requests and never answers
};
std::map<int32_t, Peer> peers;
struct Sent {
  int32_t node;
  int service, type;
  std::string payload;
};
std::vector<Sent> sent;
std::atomic<int> silentTaken{0}; // requests that silent peers took
std::string lastReply;           // what this node answered a delivered request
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
  sent.push_back({node, h.service, h.msg_type, p});
  Peer& peer = peers[node];
  if (peer.failed)
    return E_NODE_FAILED;
  if (peer.silent) {
    silentTaken++;
    return 0;
  }
  std::string answer;
  if (h.service == 1 && h.msg_type == ccMsgTakeoverQuery)
    answer = peer.takeover;
  if (h.service == 1 && h.msg_type == ccMsgQueryMevrolaExport)
    answer = std::string("\1\0\0\0", 4);
  if (h.service == 1 && h.msg_type == ccMsgNewHomeLocate) {
    CCWriter w;
    peer.load.encode(w);
    answer = w.s.substr(0, w.s.size() - peer.loadCut);
  }
  if (h.service == peer.errorService && h.msg_type == peer.errorType) {
    uint8_t code[VRC_ERROR_REPLY_LEN];
    putOrdered32(code, (uint32_t)peer.errorCode, false);
    vrcTestFileReply(h, node, VRC_HANDLER_ERROR, code, sizeof code);
    return 0;
  }
  vrcTestFileReply(h, node, VRC_REPLY, answer);
  return 0;
}

// Delivers a service-1 request from a node to this daemon.
void deliver(int32_t from, int type, const std::string& payload)
{
  lastReplyType = -1;
  lastReply.clear();
  vrcTestDeliver(1, from, type, 77, payload);
}

int countSent(int service, int type)
{
  int k = 0;
  for (const Sent& s : sent)
    k += s.service == service && s.type == type;
  return k;
}

IpAddr ip(int last) { return IpAddr{{10, 9, 0, (uint8_t)last}}; }

class CfgMgr : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    ccPrivateSegment();
    vrcSettings.clusterType = clusterType = 1;
    useQuintal = 0;
    useCoreQuorum = 0;
    ASSERT_EQ(vrcInitTables(), 0);
    vrcTransport = transport;
  }

  void SetUp() override
  {
    llc_nodelist.clear();
    // Three nodes of this nodeset and one outsider.
    for (int i = 0; i < 3; i++)
      llc_nodelist.add(ip(i + 1), (int16_t)i, 0);
    llc_nodelist.add(ip(9), 3, IPF_OUTSIDER);
    llc_quorumFlagCount = 0;
    llc_my_addr = ip(1);
    myNodeAddr = 0;
    myNodeIncarnation.node = 0;
    snprintf(prefs, sizeof prefs, "/tmp/cfgmgr_test_%d", (int)getpid());
    mkdir(prefs, 0700);
    ConfigDirP = prefs;
    writePrefs("10.9.0.1\n10.9.0.2\n10.9.0.3\n10.9.0.9\n");
    peers.clear();
    sent.clear();
    events.clear();
    onTakeoverQuery = nullptr;
    ASSERT_EQ(ClusterConfiguration::init(), 0);
    cc = theClusterCfg;
    for (int i = 1; i < 3; i++) {
      cc->info(i)->status = NodeInfo::up;
      vrcNodeRecovered(i);   // an earlier test may have failed it
    }
  }
  void TearDown() override
  {
    ClusterConfiguration::term();
    std::string p = std::string(prefs) + "/cluster.preferences";
    unlink(p.c_str());
    rmdir(prefs);
  }
  void writePrefs(const char* text)
  {
    std::string p = std::string(prefs) + "/cluster.preferences";
    FILE* f = fopen(p.c_str(), "w");
    fputs(text, f);
    fclose(f);
  }
  void becomeMgr() { ASSERT_EQ(cc->changeMgr(0), 0); }
  SGInfo* record(const char* name)
  {
    cc->cfgMutex.acquire();
    SGInfo* s = cc->findSGInfo(name, nullptr, 1);
    cc->cfgMutex.release();
    return s;
  }

  char prefs[64];
  ClusterConfiguration* cc = nullptr;
};

TEST_F(CfgMgr, NodeTableFromNodeListAndPreferences)
{
  EXPECT_EQ(cc->nodeCount, 4);
  EXPECT_EQ(cc->nodesetCount, 3);
  EXPECT_EQ(cc->coreCount, 3);   // no "quorum" flag: every non-outsider counts
  EXPECT_EQ(cc->getNodeStatus(0), NodeInfo::up);
  EXPECT_EQ(cc->info(3)->preferred, 0);   // an outsider is never preferred
  EXPECT_EQ(cc->info(2)->preferred, 1);
  EXPECT_EQ(cc->info(3)->quorumNode, 0);
  int no;
  EXPECT_EQ(cc->getNodeNo(2, &no, 0), 0);
  EXPECT_EQ(no, 3);
  // Lookups of an address without an entry.
  EXPECT_EQ(cc->getNodeStatus(40), 0);
  EXPECT_EQ(cc->hasFailed(40, 0), 1);
  EXPECT_EQ(cc->getNodeName(-1), nullptr);
  char buf[80];
  EXPECT_STREQ(cc->getNodeString(40, buf), "255.255.255.255");
  int32_t a;
  struct Case { const char* text; Errno e; int32_t addr; };
  const Case cases[] = {{"3", 0, 2}, {"9", E_NOENT, -1}, {"10.9.0.2", 0, 1},
                        {"10.9.0.77", E_NOENT, -1}, {"-1", E_INVAL, -1}};
  for (const Case& c : cases) {
    a = -1;
    EXPECT_EQ(cc->parseNodeAddr(c.text, &a, -1), c.e) << c.text;
    EXPECT_EQ(a, c.addr) << c.text;
  }
}

TEST_F(CfgMgr, NodeArrayRemovalMovesLastIntoGap)
{
  NodeArray na;
  for (int n : {5, 6, 7})
    ASSERT_EQ(na.add(n, n == 6 ? 4 : 0, 0), 0);
  EXPECT_EQ(na.add(5, 1, 0), 114);
  EXPECT_EQ(na.rm(5, 0), 0);
  EXPECT_EQ(na.entries[0].node, 7);
  EXPECT_EQ(na.entries[2].node, -1);
  EXPECT_EQ(na.rm(5, 0), E_NOENT);
  EXPECT_EQ(na.rm(5, 1), 0);
  EXPECT_NE(na.isRestricted(), 0);
  for (int n = 0; n < 70; n++)
    ASSERT_EQ(na.add(100 + n, 0, 0), 0);
  EXPECT_EQ(na.count, 72);
  EXPECT_EQ(na.capacity, 128);
}

TEST_F(CfgMgr, QueryAppointsByTheSortAndRefusalRules)
{
  becomeMgr();
  struct Case {
    const char* fs;
    std::vector<int> managed;   // managed file systems of nodes 0-2
    std::vector<int> status;    // status of nodes 1, 2
    std::vector<int> pref;      // preferred flag of nodes 0-2
    int32_t expect;
  };
  const Case cases[] = {
      {"fsEqual", {0, 0, 0}, {2, 2}, {1, 1, 1}, 0},      // equal: lowest address
      {"fsLoad", {2, 0, 1}, {2, 2}, {1, 1, 1}, 1},       // fewest managed
      {"fsPref", {0, 1, 1}, {2, 2}, {0, 1, 1}, 1},       // preferred first
      {"fsDown", {1, 0, 1}, {3, 2}, {1, 1, 1}, 0},       // failed refused (233)
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 3; i++) {
      cc->info(i)->managedSGs = c.managed[i];
      cc->info(i)->preferred = c.pref[i];
    }
    cc->info(1)->status = (NodeInfo::NodeStatus)c.status[0];
    cc->info(2)->status = (NodeInfo::NodeStatus)c.status[1];
    int32_t mgr = -9;
    ASSERT_EQ(querySGMgrByName(c.fs, 0, &mgr), 0) << c.fs;
    EXPECT_EQ(mgr, c.expect) << c.fs;
    EXPECT_EQ(cc->info(c.expect)->managedSGs, c.managed[c.expect] + 1) << c.fs;
  }
  // A second query finds the manager and appoints nobody.
  int before = countSent(2, sgmMsgManage);
  int32_t mgr;
  ASSERT_EQ(querySGMgrByName("fsLoad", 0, &mgr), 0);
  EXPECT_EQ(mgr, 1);
  EXPECT_EQ(countSent(2, sgmMsgManage), before);
  EXPECT_EQ(events.back(), "_event_ takeover _type_ sgmgr _node_ 10.9.0.1 _prevnode_ "
                           "255.255.255.255 _fs_ fsDown\n");
}

TEST_F(CfgMgr, OnlyThePreviousManagerUpGetsNoSuccessor)
{
  becomeMgr();
  SGInfo* s = record("fs1");
  s->sgMgr = 1;
  cc->info(0)->status = NodeInfo::failed;   // only node 1 (previous) and 2 (failed) remain
  cc->info(2)->status = NodeInfo::failed;
  EXPECT_EQ(s->choose_new_mgr(0, 1, E_NODE_FAILED, s, nullptr), E_NO_MGR);
  EXPECT_EQ(s->sgMgr, 1);
  EXPECT_EQ(cc->chooseNewInProgress, 0);
}

TEST_F(CfgMgr, GradePenalisesNodeWithLessFreeTokenSpaceThanNeeded)
{
  becomeMgr();
  SGInfo* s = record("fs1");
  s->stats.tmSpace = 1000000;
  s->stats.freeSpace = 50000;
  s->stats.totalTmRequests = 1000;
  s->stats.cpuUsage = 100;
  cc->info(1)->stats = {100, 10, 0, 0, 0, 0};          // far less than the tokens need
  cc->info(2)->stats = {10000000, 90, 0, 0, 0, 0};     // room to spare
  cc->nodeMutex.acquire();
  cc->chooseNewInProgress = 1;
  cc->setNodeGrade(s);
  cc->chooseNewInProgress = 0;
  cc->nodeMutex.release();
  EXPECT_EQ(cc->info(1)->stats.grade, 1);
  EXPECT_EQ(cc->info(2)->stats.grade, 0);
}

// A node's error answer, or a misshapen one, fails what asked it and never
// this daemon: its load is not taken, its appointment as manager fails.
TEST_F(CfgMgr, PeersErrorAnswersFailTheRequestOnly)
{
  becomeMgr();
  SGInfo* s = record("fs1");
  cc->info(1)->stats = {111, 0, 0, 0, 0, 0};
  cc->info(2)->stats = {222, 0, 0, 0, 0, 0};
  peers[1].errorType = ccMsgNewHomeLocate;
  peers[1].errorCode = E_IO;
  peers[2].loadCut = 1;
  cc->nodeMutex.acquire();
  cc->chooseNewInProgress = 1;
  cc->findNodeStats(s, 0);
  cc->chooseNewInProgress = 0;
  cc->nodeMutex.release();
  EXPECT_EQ(cc->info(1)->stats.freeTokenSpace, 111);
  EXPECT_EQ(cc->info(2)->stats.freeTokenSpace, 222);

  peers[1].errorService = SGM_SERVICE_WORD >> 16;
  peers[1].errorType = sgmMsgManage;
  peers[1].errorCode = E_NOT_CC_MGR;
  EXPECT_EQ(s->appoint_mgr(1, 1, -1), E_NOT_CC_MGR);
  EXPECT_NE(s->sgMgr, 1);
}

TEST_F(CfgMgr, ChangeMgrToThisNodeRebuildsRecordsFromTakeoverReplies)
{
  cc->ccMgr = 2;   // another node was the manager
  CCWriter w1;
  w1.u32(2);
  encodeTakeoverSgEntry(w1, "fsA", DiskUID{{1, 2}}, 1, nullptr);   // node 1 manages fsA
  encodeTakeoverSgEntry(w1, "fsB", DiskUID{{3, 4}}, 2, nullptr);   // says node 2 manages fsB
  w1.u32(0);
  peers[1].takeover = w1.s;
  ASSERT_EQ(cc->changeMgr(0), 0);
  EXPECT_EQ(countSent(1, ccMsgTakeoverQuery), 2);
  EXPECT_EQ(cc->takeoverPending, 0);
  SGInfo* a = record("fsA");
  SGInfo* b = record("fsB");
  EXPECT_EQ(a->sgMgr, 1);
  EXPECT_EQ(cc->info(1)->managedSGs, 1);
  EXPECT_EQ(b->sgMgr, MGR_FAILED);   // nobody reported itself as its manager
  EXPECT_NE(b->failureTime, realNever);
  // The next query appoints a manager for it.
  int32_t mgr;
  EXPECT_EQ(querySGMgrByName("fsB", 0, &mgr), 0);
  EXPECT_GE(mgr, 0);
}

TEST_F(CfgMgr, TakeoverThatLosesTheManagerRoleEndsWith231AndClearsTheFlag)
{
  cc->ccMgr = 2;
  CCWriter w;
  w.u32(1);
  encodeTakeoverSgEntry(w, "fsA", DiskUID{{1, 2}}, 1, nullptr);
  w.u32(0);
  peers[1].takeover = w.s;
  // Membership names another manager while the replies are gathered.
  onTakeoverQuery = [] { theClusterCfg->ccMgr = 2; };
  EXPECT_EQ(cc->changeMgr(0), E_NOT_CC_MGR);
  EXPECT_EQ(cc->takeoverPending, 0);
  // A waiter on the takeover goes on: a lookup answers at once.
  SGInfo* s;
  EXPECT_EQ(cc->acquireSGInfo("fsA", nullptr, 1, &s, 0), E_NOT_CC_MGR);
}

TEST_F(CfgMgr, NodeFailureMarksOnceAndPhaseOneReappoints)
{
  becomeMgr();
  int32_t mgr;
  for (int i = 0; i < 3; i++)
    cc->info(i)->managedSGs = i == 1 ? 0 : 5;
  ASSERT_EQ(querySGMgrByName("fs1", 0, &mgr), 0);
  ASSERT_EQ(mgr, 1);
  events.clear();
  cc->markNodeFailedAndAbortRPCs(1);
  cc->markNodeFailedAndAbortRPCs(1);
  cc->markNodeFailedAndAbortRPCs(40);   // unknown: nothing
  EXPECT_EQ(cc->getNodeFailureCount(1), 1u);
  EXPECT_EQ(cc->info(1)->managedSGs, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "_event_ failure _type_ node _node_ 10.9.0.2\n");
  // A starting node goes up only through SetNodeStatusAndRPCs, without event.
  cc->nodeMutex.acquire();
  cc->markNodeUpAndEnableRPCs(cc->info(2));   // already up: nothing
  cc->nodeMutex.release();
  EXPECT_EQ(events.size(), 1u);

  SGInfo* none = record("fsNone");   // NONE_APPOINTED: skipped
  ASSERT_EQ(cc->DoNodeFailureRecovery(), 0);
  SGInfo* s = record("fs1");
  EXPECT_EQ(s->sgMgr, 0);
  EXPECT_EQ(none->sgMgr, NONE_APPOINTED);
  EXPECT_EQ(cc->pendingOps, 0);
}

TEST_F(CfgMgr, PhaseOneGivesUpAfterTakeoverTimeoutAndTellsEveryNode)
{
  becomeMgr();
  SGInfo* s = record("fs1");
  s->sgMgr = 1;
  s->lastAppointed = 1;
  s->recoveryDone = 0;
  s->failureTime = HiResTime::now() - HiResTime((unsigned)takeoverTimeout + 10, 0);
  cc->markNodeFailedAndAbortRPCs(1);
  sent.clear();
  EXPECT_EQ(cc->DoNodeFailureRecovery(), E_NO_MGR);
  EXPECT_EQ(s->sgMgr, NONE_APPOINTED);
  ASSERT_EQ(countSent(1, ccMsgNoMgr), 1);   // node 2 (node 1 failed), and this node itself
  ccMsgNoMgrRec r;
  ASSERT_EQ(decodeNoMgr(sent[0].payload.data(), sent[0].payload.size(), false, &r), 0);
  EXPECT_EQ(r.reason, E_NO_MGR);
  EXPECT_EQ(r.prevMgr, 1);
  EXPECT_STREQ(r.name, "fs1");
}

TEST_F(CfgMgr, PhaseOneOnANonManagerDoesNothing)
{
  cc->ccMgr = 2;
  EXPECT_EQ(cc->DoNodeFailureRecovery(), 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(CfgMgr, QuorumLossDropsEveryRecordAndTheManager)
{
  becomeMgr();
  record("fs1");
  record("fs2");
  cc->HandleQuorumLoss();
  EXPECT_EQ(cc->ccMgr, -1);
  EXPECT_EQ(cc->sgiListP, nullptr);
  int32_t mgr;
  EXPECT_EQ(querySGMgrByName("fs1", 0, &mgr), E_NO_MGR);
}

TEST_F(CfgMgr, ResignationWithInconsistentMetadataAppointsNobody)
{
  becomeMgr();
  SGInfo* s = record("fs1");
  s->sgMgr = 1;
  sent.clear();
  int32_t out;
  EXPECT_EQ(cc->resign_sgmgr("fs1", 1, 1, &out, E_VALIDATE), E_NO_MGR);
  EXPECT_EQ(out, -1);
  ASSERT_EQ(countSent(1, ccMsgNoMgr), 2);
  ccMsgNoMgrRec r;
  ASSERT_EQ(decodeNoMgr(sent[0].payload.data(), sent[0].payload.size(), false, &r), 0);
  EXPECT_EQ(r.reason, E_VALIDATE);
  // A resignation from a node that is not the manager is refused.
  EXPECT_EQ(cc->resign_sgmgr("fs1", 2, 1, &out, 0), E_INVAL);
}

TEST_F(CfgMgr, ServiceOneRequestsFromPeers)
{
  becomeMgr();
  // The manager query over the wire.
  CCWriter q;
  q.u32(0);
  q.name("fsW");
  deliver(1, ccMsgQuerySGMgr, q.s);
  ASSERT_EQ(lastReplyType, VRC_REPLY);
  int32_t mgr;
  ASSERT_EQ(decodeInt32(lastReply.data(), lastReply.size(), false, &mgr), 0);
  EXPECT_EQ(record("fsW")->sgMgr, mgr);
  // A short payload is an error reply, not a crash.
  deliver(1, ccMsgQuerySGMgr, std::string("\0\0", 2));
  EXPECT_EQ(lastReplyType, VRC_HANDLER_ERROR);
  // The names of all file systems.
  deliver(2, ccMsgGetAllSGNames, "");
  EXPECT_EQ(std::string(lastReply.c_str()), "fsW,");
  cc->HandleQuorumLoss();
  cc->ccMgr = 0;
  deliver(2, ccMsgGetAllSGNames, "");
  EXPECT_EQ(lastReply, std::string(1, '\0'));
}

// A failed node's old daemon may take its connection again before it learns
// that it was expelled, and its answers are dropped: a request to a node
// already declared failed ends at once, as if it had been pending at the
// failure, and is not sent.
TEST_F(CfgMgr, RequestToANodeDeclaredFailedEndsWithoutBeingSent)
{
  cc->markNodeFailedAndAbortRPCs(2);
  peers[2].silent = true;
  sent.clear();
  silentTaken = 0;
  std::atomic<bool> done{false};
  // Without the check the request would wait for ever: once it is sent,
  // fail it as the node's failure would have.
  std::thread releaser([&] {
    while (!done && silentTaken == 0)
      std::this_thread::yield();
    if (!done)
      PendMsgTab_HandleFailure(2, VrcReply::node_failed, E_NODE_FAILED);
  });
  const int32_t dests[2] = {2, 1};
  VrcReply r[2];
  EXPECT_EQ(vrcSendVa(CC_SERVICE_WORD, ccMsgPing, 2, dests, r, -1), 1);
  done = true;
  releaser.join();
  EXPECT_EQ(r[0].status, VrcReply::node_failed);
  EXPECT_EQ(r[0].err, E_NODE_FAILED);
  EXPECT_EQ(r[1].status, VrcReply::success);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].node, 1);
  // Once it is up again it is asked as before.
  cc->nodeMutex.acquire();
  cc->markNodeUpAndEnableRPCs(cc->info(2));
  cc->nodeMutex.release();
  peers[2].silent = false;
  EXPECT_EQ(vrcSendVa(CC_SERVICE_WORD, ccMsgPing, 1, dests, r, -1), 0);
  EXPECT_EQ(r[0].status, VrcReply::success);
}

// The connection that such an old daemon took breaks when it ends: the node
// is failed already, so no failure deadline is set that nobody would clear
// and that would stop this daemon, or outlast the node's return.
TEST_F(CfgMgr, BreakOfAFailedNodesConnectionSetsNoDeadline)
{
  if (!theConnTab)
    theConnTab = new TcpConnTab;
  cc->markNodeFailedAndAbortRPCs(2);
  TcpConn* c = theConnTab->acquireConn(ip(3), true);
  c->connstatus = csConnected;
  c->err = 0;
  c->breakWith(ECONNRESET);
  int32_t state = c->connstatus;
  time_t deadline = c->etime;
  c->mx.release();
  EXPECT_EQ(state, csBroken);
  ASSERT_EQ(deadline, 0);
  theConnTab->checkBrokenConnectionTimeouts(time(nullptr) + 400);   // no shutdown
  cc->nodeMutex.acquire();
  cc->markNodeUpAndEnableRPCs(cc->info(2));
  cc->nodeMutex.release();
  theConnTab->checkBrokenConnectionTimeouts(time(nullptr) + 400);
}

TEST_F(CfgMgr, ClusterWideSettingsReachEveryNodeAndThisOne)
{
  EXPECT_EQ(PropagateCCMevrolaExport(1), 0);
  EXPECT_EQ(cc->ccMevrolaExport, 1);   // through this node's own handler
  EXPECT_EQ(countSent(1, ccMsgSetMevrolaExport), 2);
  cc->markNodeFailedAndAbortRPCs(2);
  EXPECT_EQ(PropagatemaxFeatureLevelAllowed(9), 0);   // a failed node is left out
  EXPECT_EQ(countSent(1, ccMsgSetmaxFeatureLevelAllowed), 1);
  EXPECT_EQ(maxFeatureLevelAllowed, 9);
}

// A forwarded command is taken only on the configuration manager, from a
// node of this cluster, with a listener on that very node.
TEST_F(CfgMgr, ForwardedCommandOnlyFromListedPeersToTheirOwnAddress)
{
  auto cmd = [](IpAddr listener) {
    std::string m(8, '\0');
    m[1] = 30;
    CCWriter w;
    w.bytes(m.data(), 8);
    w.u32(0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr, listener.b, 4);
    w.bytes(&sa, 16);
    w.u32(0);
    w.name("fs1");
    return w.s;
  };
  struct Case { bool mgr; int32_t from; IpAddr listener; int replyType; Errno err; };
  const Case cases[] = {
      {false, 1, ip(2), VRC_HANDLER_ERROR, E_NOT_CC_MGR},
      {true, 3, ip(9), VRC_HANDLER_ERROR, E_PERM},        // an outsider
      {true, 1, ip(3), VRC_HANDLER_ERROR, E_PERM},        // connect back elsewhere
      {true, 1, ip(2), VRC_REPLY, 0},
  };
  for (const Case& c : cases) {
    cc->ccMgr = c.mgr ? 0 : 2;
    deliver(c.from, ccMsgCfgClientCmd, cmd(c.listener));
    EXPECT_EQ(lastReplyType, c.replyType) << c.from;
    if (c.err) {
      int32_t e;
      ASSERT_EQ(decodeInt32(lastReply.data(), lastReply.size(), false, &e), 0);
      EXPECT_EQ(e, c.err);
    }
  }
}

TEST_F(CfgMgr, RemoteAssertionRefusedFromOutsidersTakenFromPeers)
{
  CCWriter w;
  encodeAssert(w, 0, 1, 2, 42, "x.cpp", "a == b");
  deliver(3, ccMsgAssert, w.s);   // an outsider: refused, the daemon goes on
  EXPECT_EQ(lastReplyType, VRC_HANDLER_ERROR);
  cc->info(2)->status = NodeInfo::failed;
  deliver(2, ccMsgAssert, w.s);   // a failed node
  EXPECT_EQ(lastReplyType, VRC_HANDLER_ERROR);
  EXPECT_DEATH(deliver(1, ccMsgAssert, w.s), "Remote ASSERT from node 10.9.0.2: a == b");
}

TEST_F(CfgMgr, PrimaryWaitPingsUntilTheManagerAnswers)
{
  std::vector<unsigned> slept;
  static std::vector<unsigned>* sp;
  sp = &slept;
  ccSleep = [](unsigned s) -> unsigned {
    sp->push_back(s);
    if (sp->size() == 8)
      peers[1].failed = false;   // comes up on the 10th ping
    return 0;
  };
  vrcPrimary = ip(2);
  peers[1].failed = true;
  cc->info(1)->status = NodeInfo::unknown;
  EXPECT_EQ(cc->changeMgr(1), 0);
  EXPECT_EQ(countSent(1, ccMsgPing), 10);
  EXPECT_EQ(slept, (std::vector<unsigned>{5, 5, 5, 5, 5, 5, 30, 30}));
  EXPECT_EQ(cc->ccMevrolaExport, 1);   // fetched from the new manager
  vrcPrimary = IpAddrNone;
  ccSleep = sleep;
}

}  // namespace

namespace {
// The primary is named by its node-list line (address), not its node number.
TEST_F(CfgMgr, PrimaryIsTheNodeAddressOfItsListLine)
{
  struct Case { IpAddr primary; int32_t addr; };
  const Case cases[] = {{ip(2), 1}, {ip(3), 2}, {ip(77), -1}, {IpAddrNone, -1}};
  for (const Case& c : cases) {
    vrcPrimary = c.primary;
    EXPECT_EQ(ccPrimaryNodeAddr(), c.addr) << c.addr;
  }
  vrcPrimary = IpAddrNone;
}
}  // namespace

namespace {
// A node-list refresh whose script or re-read fails reports the failure.
TEST_F(CfgMgr, NodeListRefreshReportsAFailedScriptOrReread)
{
  std::string list = std::string(prefs) + "/nodes";
  struct Case { const char* text; const char* installDir; bool fails; };
  const Case cases[] = {
      {"10.9.0.1\n10.9.0.2\n10.9.0.3\n", "/nonexistent-karv", true},   // no script
      {"10.9.0.1\nno-such-host.invalid\n", "/nonexistent-karv", true},  // bad line too
  };
  const char* oldList = vrcSettings.ClusterNodesFile;
  const char* oldDir = vrcSettings.installDir;
  for (const Case& c : cases) {
    FILE* f = fopen(list.c_str(), "w");
    fputs(c.text, f);
    fclose(f);
    vrcSettings.ClusterNodesFile = list.c_str();
    vrcSettings.installDir = c.installDir;
    EXPECT_EQ(refresh_clustfile() != 0, c.fails) << c.text;
  }
  vrcSettings.ClusterNodesFile = oldList;
  vrcSettings.installDir = oldDir;
  unlink(list.c_str());
}
}  // namespace

// The remote command: a scratch installation directory whose script
// prints 600 bytes and ends with 3, or records its argument vector.
class RemoteCmd : public CfgMgr {
 protected:
  void SetUp() override
  {
    CfgMgr::SetUp();
    static bool scnReady = false;
    if (!scnReady)
      SCN.classInit();
    scnReady = true;
    oldDir = vrcSettings.installDir;
    snprintf(dir, sizeof dir, "/tmp/qxremote_test_%d", (int)getpid());
    mkdir(dir, 0700);
    mkdir((std::string(dir) + "/bin").c_str(), 0700);
    script = std::string(dir) + "/bin/qxremote";
    FILE* f = fopen(script.c_str(), "w");
    fprintf(f, "#!/bin/sh\ncase \"$1\" in\n"
               "big) head -c 600 /dev/zero | tr '\\0' a; exit 3 ;;\n"
               "mark) shift; for a in \"$@\"; do echo \"[$a]\"; done > %s/mark ;;\nesac\n",
            dir);
    fclose(f);
    chmod(script.c_str(), 0700);
    vrcSettings.installDir = dir;
  }
  void TearDown() override
  {
    vrcSettings.installDir = oldDir;
    unlink(script.c_str());
    unlink((std::string(dir) + "/mark").c_str());
    rmdir((std::string(dir) + "/bin").c_str());
    rmdir(dir);
    CfgMgr::TearDown();
  }
  static std::string request(uint32_t flags, const std::string& line)
  {
    CCWriter w;
    w.u32(flags);
    w.name(line.c_str());
    return w.s;
  }
  // What the script recorded; waits for it when asked to.
  std::string mark(bool wait = true)
  {
    std::string p = std::string(dir) + "/mark", s;
    for (int k = 0; k < (wait ? 100 : 1) && s.empty(); k++) {
      if (FILE* f = fopen(p.c_str(), "r")) {
        char b[256];
        while (fgets(b, sizeof b, f))
          s += b;
        fclose(f);
      }
      if (s.empty())
        usleep(50000);
    }
    return s;
  }

  char dir[64];
  const char* oldDir = nullptr;
  std::string script;
};

TEST_F(RemoteCmd, ReceiverRunsOnlyTheScriptForPeers)
{
  struct Case { int32_t from; std::string payload; Errno err; };
  const Case cases[] = {
      {3, request(0, script + " big"), E_PERM},            // an outsider
      {1, request(0, "/bin/sh -c id"), E_PERM},
      {1, request(0, script + "x big"), E_PERM},           // a path that only begins so
      {1, request(0, script + "/ big"), E_PERM},
      {1, request(0, " " + script + " big"), E_PERM},
      {1, std::string(4, '\0'), E_INVAL},                   // no command line
      {1, std::string("\0\0\0\0abc", 7), E_INVAL},          // no end
      {1, request(0, script + " " + std::string(512 - script.size(), 'x')), E_2BIG},
  };
  for (const Case& c : cases) {
    deliver(c.from, ccMsgQXRemote, c.payload);
    EXPECT_EQ(lastReplyType, VRC_HANDLER_ERROR) << c.payload;
    int32_t e = -1;
    ASSERT_EQ(decodeInt32(lastReply.data(), lastReply.size(), false, &e), 0);
    EXPECT_EQ(e, c.err) << c.payload;
  }
  // A node that is known to have failed.
  cc->info(2)->status = NodeInfo::failed;
  deliver(2, ccMsgQXRemote, request(0, script + " mark"));
  EXPECT_EQ(lastReplyType, VRC_HANDLER_ERROR);
  EXPECT_EQ(mark(false), "");
}

TEST_F(RemoteCmd, SynchronousRunKeeps511BytesAndTheStatus)
{
  deliver(1, ccMsgQXRemote, request(0, script + " big"));
  ASSERT_EQ(lastReplyType, VRC_REPLY);
  ASSERT_EQ(lastReply.size(), 4u + 512u);
  int32_t status;
  ASSERT_EQ(decodeInt32(lastReply.data(), lastReply.size(), false, &status), 0);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(lastReply.substr(4), std::string(511, 'a') + '\0');
  // The words reach the script as its argument vector, with no shell; a
  // listed node whose status is not known yet may ask.
  cc->info(2)->status = NodeInfo::unknown;
  deliver(2, ccMsgQXRemote, request(0, script + "  mark x;id  $(id) `id`"));
  ASSERT_EQ(lastReplyType, VRC_REPLY);
  EXPECT_EQ(mark(), "[x;id]\n[$(id)]\n[`id`]\n");
}

TEST_F(RemoteCmd, AsynchronousRunAnswersAtOnceWithAtMostEightArguments)
{
  deliver(1, ccMsgQXRemote, request(1, script + " mark 1 2 3 4 5 6 7 8  9"));
  ASSERT_EQ(lastReplyType, VRC_REPLY);
  EXPECT_EQ(lastReply, std::string(4, '\0'));
  // "mark" is the first of the eight; the last keeps the rest of the line.
  EXPECT_EQ(mark(), "[1]\n[2]\n[3]\n[4]\n[5]\n[6]\n[7 8  9]\n");
}

TEST_F(RemoteCmd, SenderChecksItsArgumentsAndListsEachNodeOnce)
{
  std::string bad1 = script + "x", bad2 = script + "/";
  std::string longArg(512 - script.size(), 'y');
  // Each refusal says why on the program's standard error (fd 2 here).
  struct Case { std::vector<const char*> argv; Errno rc; const char* said; };
  const Case cases[] = {
      {{"vrdsh"}, E_INVAL, "Usage: vrdsh [-w Node[,Node...]] [-A] "},
      {{"/usr/bin/vrdsh", "-w", "2,3"}, E_INVAL, "Usage: vrdsh "},
      {{"vrdsh", "-A"}, E_INVAL, "Usage: vrdsh "},
      {{"vrdsh", "-w", "2,9", script.c_str()}, E_NOENT, ""},
      {{"vrdsh", bad1.c_str(), "big"}, E_PERM, "is not the remote administration script"},
      {{"vrdsh", "-A", bad2.c_str()}, E_PERM, "is not the remote administration script"},
      {{"vrdsh", script.c_str(), longArg.c_str()}, E_2BIG, "longer than 511 characters"},
  };
  for (const Case& c : cases) {
    std::vector<char*> v;
    for (const char* a : c.argv)
      v.push_back(const_cast<char*>(a));
    testing::internal::CaptureStderr();
    EXPECT_EQ(runVRRemote(2, (int)v.size(), v.data()), c.rc) << c.argv.size();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  EXPECT_EQ(countSent(1, ccMsgQXRemote), 0);
  std::vector<char*> v = {(char*)"vrdsh", (char*)"-w", (char*)"2,2,3",
                          const_cast<char*>(script.c_str()), (char*)"big"};
  EXPECT_EQ(runVRRemote(-1, (int)v.size(), v.data()), 0);
  ASSERT_EQ(countSent(1, ccMsgQXRemote), 2);
  EXPECT_EQ(sent[0].node, 1);
  EXPECT_EQ(sent[1].node, 2);
  EXPECT_EQ(sent[0].payload, request(0, script + " big"));
}

// The manager commands print on this daemon's standard output (fd 1) here.
TEST_F(CfgMgr, ManagerListIsSortedByNodeWithTheUnmanagedFirst)
{
  becomeMgr();
  const std::pair<const char*, int32_t> recs[] = {
      {"fsB", 2}, {"fsA", 1}, {"fsC", NONE_APPOINTED}, {"fsD", MGR_FAILED}, {"fsE", 1}};
  for (auto& r : recs)
    record(r.first)->sgMgr = r.second;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cc->listMgrCmd(1, "vrlsmgr", 0, nullptr), 0);
  std::string out = testing::internal::GetCapturedStdout();
  size_t at = out.find("------------------\n");
  ASSERT_NE(at, std::string::npos) << out;
  std::string list;
  for (size_t p = at; (p = out.find(": ", p)) != std::string::npos; p += 2)
    list += out.substr(p + 2, 3) + " ";
  EXPECT_EQ(list, "fsD fsC fsA fsE fsB ") << out;
  EXPECT_NE(out.find("fsD              (none available)"), std::string::npos) << out;
  EXPECT_NE(out.find("fsA              2"), std::string::npos) << out;
  cc->ccMgr = 1;
  EXPECT_EQ(cc->listMgrCmd(-1, "vrlsmgr", 0, nullptr), E_NOT_CC_MGR);
}

// A move away from a manager waits for its resignation, which appoints the
// target; a second move meanwhile is refused with 16.
TEST_F(CfgMgr, ManagerMoveWaitsForTheResignationAndRefusesASecondMove)
{
  becomeMgr();
  record("fsM")->sgMgr = 1;
  testing::internal::CaptureStdout();
  Errno first = -1;
  std::thread mover([&] { first = cc->migrateMgrCmd(1, "fsM", 2); });
  for (int k = 0; k < 200 && record("fsM")->migrateState != SGInfo::mrsWaitResign; k++)
    usleep(10000);
  ASSERT_EQ(record("fsM")->migrateState, SGInfo::mrsWaitResign);
  EXPECT_EQ(cc->migrateMgrCmd(1, "fsM", 0), E_BUSY);
  EXPECT_EQ(countSent(2, sgmMsgQuiesce), 1);
  CCWriter r;
  r.u32(1);
  r.u32(0);
  r.name("fsM");
  deliver(1, ccMsgResignSGMgr, r.s);   // the manager gives the file system up
  mover.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(record("fsM")->sgMgr, 2);
  EXPECT_EQ(record("fsM")->migrateState, SGInfo::mrsNone);
  for (const char* line : {"Sending migrate request to current manager node 2 (UnknownHost2).\n",
                           "Migrate to node 3 (UnknownHost3) already pending.\n",
                           "Node 2 (UnknownHost2) resigned as manager for fsM.\n",
                           ": Node 3 (UnknownHost3) appointed as manager for fsM.\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
  // Away from every node: each node is told, with reason 212.
  sent.clear();
  EXPECT_EQ(cc->migrateMgrCmd(-1, "fsM", MIGRATE_NO_MGR), 0);
  EXPECT_EQ(record("fsM")->sgMgr, NONE_APPOINTED);
  ASSERT_EQ(countSent(1, ccMsgNoMgr), 2);
  CCWriter n;
  encodeNoMgr(n, 0, 2, E_NO_MGR, "fsM");
  EXPECT_EQ(sent[0].payload, n.s);
}
