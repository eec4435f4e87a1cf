// Tests of disk fencing and two-node operation: the fence descriptor's
// bytes, every mode of the descriptor method over disk files (all or
// nothing, checksums, the race of two writers), the fencing calls by list
// counts, and the timer, the fenced wait, the console command, the
// adapter-down step and the last-node script.  This process is node 0 of
// the seven-node table of QuintalTestEnv.h, its partner node 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "disk/Disk.h"
#include "quintal/DiskFence.h"
#include "quintal/QuintalTestEnv.h"
#include "quintal/TwoNode.h"
#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {

const char* const diskDir = "/var/karv/disks";

std::string diskPath(int i) { return std::string(diskDir) + "/d" + std::to_string(i); }

void blankDisk(int i)
{
  mkdir(diskDir, 0755);
  std::string p = diskPath(i);
  int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  close(fd);
}

void rawAt1536(int i, unsigned char* raw, bool write)
{
  int fd = open(diskPath(i).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ssize_t n = write ? pwrite(fd, raw, FENCE_DESC_LEN, FENCE_DESC_OFFSET)
                    : pread(fd, raw, FENCE_DESC_LEN, FENCE_DESC_OFFSET);
  ASSERT_EQ(n, FENCE_DESC_LEN);
  close(fd);
}

// A descriptor of that id on disk i; corrupt flips a byte of its text.
void descOn(int i, short id, bool corrupt = false, const char* text = nullptr)
{
  fence_disk_desc_t d;
  fillFenceDesc(&d, id);
  if (text) {
    snprintf(d.text, sizeof d.text, "%s", text);
    d.checksum = fenceDescChecksum(d);
  }
  unsigned char raw[FENCE_DESC_LEN];
  encodeFenceDesc(d, raw);
  if (corrupt)
    raw[100] ^= 1;
  rawAt1536(i, raw, true);
}

// The id of disk i's descriptor, -1 when it carries none.
int idOn(int i)
{
  unsigned char raw[FENCE_DESC_LEN];
  rawAt1536(i, raw, false);
  return isFenceDesc(raw) ? decodeFenceDesc(raw).id : -1;
}

std::string textOn(int i)
{
  unsigned char raw[FENCE_DESC_LEN];
  rawAt1536(i, raw, false);
  return std::string((const char*)raw + FENCE_DESC_TEXT_OFF);
}

// A disk list of disks 0..n-1.
struct Disks {
  std::vector<std::string> names;
  std::vector<DisklistEntry> entries;
  Disklist list{};
  explicit Disks(int n, int fence = 0, int unfence = 0)
  {
    for (int i = 0; i < n; i++)
      names.push_back(diskPath(i));
    for (auto& s : names)
      entries.push_back(DisklistEntry{s.c_str(), 3, 0});
    list.nDisks = n;
    list.disks = entries.data();
    list.fenceList.NoNodes = fence;
    list.unfenceList.NoNodes = unfence;
  }
};

std::string fileText(const std::string& path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void script(const char* name, const char* body)
{
  mkdir("/var/karv/inst/bin", 0755);
  std::string p = std::string("/var/karv/inst/bin/") + name;
  writeFile(p.c_str(), (std::string("#!/bin/sh\n") + body + "\n").c_str());
  chmod(p.c_str(), 0755);
}

class TwoNode : public ::testing::Test {
 protected:
  void SetUp() override
  {
    useSingleNodeQuorum = 1;
    quintalAvail = 1;
    clusterType = 3;
    useDiskLease = 0;
    partnerNodeAddr = 1;
    fenceRereadDelayMs = 0;
    karv_state = gs_state{ACTIVE, 1, 700, 700};
    NumberOfNodesUp = 2;
    waitingForActive = 0;
    StateChangeAwaited = 0;
    for (int i = 0; i < TEST_NODES; i++) {
      theClusterCfg->nodeTable[i]->status = i == 1 ? NodeInfo::failed : NodeInfo::up;
      theClusterCfg->nodeTable[i]->failureTime = realNever;
    }
    for (int i = 0; i < 4; i++)
      blankDisk(i);
  }
  void TearDown() override
  {
    useSingleNodeQuorum = 0;
    quintalAvail = 0;
    partnerNodeAddr = -1;
    twoNodeProposeFn = proposeToLibrary;
  }
};

Errno queryMode(int nDisks, Qfval mode, int* count)
{
  Disks d(nDisks);
  *count = 0;
  return QueryAndFence(&d.list, nullptr, mode, count);
}

}  // namespace

TEST(FenceDesc, BytesOfWrittenAndClearedDescriptors)
{
  fence_disk_desc_t d;
  fillFenceDesc(&d, 2);
  unsigned char raw[FENCE_DESC_LEN];
  encodeFenceDesc(d, raw);
  const unsigned char head[20] = {0xD3, 0x93, 0x85, 0x78, 0, 0, 0, 1, 0, 0, 0x02, 0x1C};
  EXPECT_EQ(memcmp(raw, head, 12), 0);
  EXPECT_EQ(getBE32(raw + 16), 2u);
  EXPECT_EQ(getBE32(raw + 12), CalcChecksum(raw, FENCE_DESC_LEN, 12));
  for (int i = 20; i < FENCE_DESC_TEXT_OFF; i++)
    EXPECT_EQ(raw[i], 0) << i;
  std::string text((const char*)raw + FENCE_DESC_TEXT_OFF);
  EXPECT_EQ(text.rfind("FENCEDESCRIPTOR WRITTEN by node 10.99.0.1 of Zelt at ", 0), 0u) << text;
  EXPECT_TRUE(isFenceDesc(raw));
  EXPECT_EQ(decodeFenceDesc(raw).id, 2);

  // An id of 0 (a node beyond the node table) is a descriptor like any.
  fillFenceDesc(&d, 0);
  encodeFenceDesc(d, raw);
  EXPECT_TRUE(isFenceDesc(raw));
  EXPECT_EQ(decodeFenceDesc(raw).id, 0);
  raw[200] ^= 0x40;   // a torn record is no descriptor
  EXPECT_FALSE(isFenceDesc(raw));

  fillClearedFenceDesc(&d);
  encodeFenceDesc(d, raw);
  EXPECT_FALSE(isFenceDesc(raw));
  for (int i = 0; i < FENCE_DESC_TEXT_OFF; i++)
    EXPECT_EQ(raw[i], 0) << i;
  text = (const char*)raw + FENCE_DESC_TEXT_OFF;
  EXPECT_EQ(text.rfind("FENCE descriptor cleared by node 10.99.0.1 of Zelt ", 0), 0u) << text;
}

TEST_F(TwoNode, FenceTakesEveryDiskOrNone)
{
  // Blank, cleared, torn and foreign records are taken over.
  fence_disk_desc_t c;
  fillClearedFenceDesc(&c);
  unsigned char raw[FENCE_DESC_LEN];
  encodeFenceDesc(c, raw);
  rawAt1536(1, raw, true);
  descOn(2, 2, true);   // the partner's, torn
  descOn(3, 5);         // a node other than the pair
  int n;
  EXPECT_EQ(queryMode(4, QF_FENCE, &n), 0);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(idOn(i), 1) << i;

  // Disks that carry this node's descriptor are not written again.
  for (int i = 0; i < 4; i++)
    descOn(i, 1, false, "mine");
  fenceRereadDelayMs = 60000;   // no re-read either
  EXPECT_EQ(queryMode(4, QF_FENCE, &n), 0);
  fenceRereadDelayMs = 0;
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(textOn(i), "mine") << i;

  // The partner's descriptor on the third of four disks: nothing written.
  for (int i = 0; i < 4; i++)
    blankDisk(i);
  descOn(2, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(queryMode(4, QF_FENCE, &n), E_ACCES);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Disk " + diskPath(2) + " is fenced by the partner node"), std::string::npos) << err;
  EXPECT_EQ(idOn(0), -1);
  EXPECT_EQ(idOn(1), -1);
  EXPECT_EQ(idOn(2), 2);
  EXPECT_EQ(idOn(3), -1);
}

TEST_F(TwoNode, QueryAndCheckOwnCountDescriptors)
{
  descOn(0, 2);
  descOn(1, 1);
  descOn(3, 2);
  int n;
  EXPECT_EQ(queryMode(4, QF_QUERY, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(idOn(2), -1);   // a query writes nothing
  descOn(0, 2, true);       // a torn descriptor does not count
  EXPECT_EQ(queryMode(4, QF_QUERY, &n), 0);
  EXPECT_EQ(n, 1);

  struct { short id; int want; } own[] = {{-1, 0}, {1, -1}, {2, 1}, {4, 0}};
  for (auto& c : own) {
    blankDisk(0);
    if (c.id >= 0)
      descOn(0, c.id);
    EXPECT_EQ(queryMode(1, QF_CHECK_OWN, &n), 0);
    EXPECT_EQ(n, c.want) << c.id;
  }
  EXPECT_EQ(queryMode(2, QF_CHECK_OWN, &n), E_INVAL);

  // Outside two-node operation nothing is read.
  useSingleNodeQuorum = 0;
  EXPECT_EQ(queryMode(4, QF_QUERY, &n), 0);
  EXPECT_EQ(n, 0);
}

TEST_F(TwoNode, MissingDeviceAndNodeBeyondTheTable)
{
  Disks d(1);
  std::string missing = std::string(diskDir) + "/none";
  d.entries[0].name = missing.c_str();
  EXPECT_EQ(QueryAndFence(&d.list, nullptr, QF_FENCE, nullptr), E_NOENT);

  // This node beyond the node table fences with id 0, and reads it back.
  int32_t me = myNodeAddr;
  myNodeAddr = 40;
  int n;
  EXPECT_EQ(queryMode(2, QF_FENCE, &n), 0);
  myNodeAddr = me;
  EXPECT_EQ(idOn(0), 0);
  EXPECT_EQ(idOn(1), 0);
}

TEST_F(TwoNode, TheLoserOfTwoWritersFindsTheOtherOnTheReread)
{
  // The partner writes its own descriptor once this node's is on the disk,
  // within the re-read delay, however late either thread is scheduled.
  fenceRereadDelayMs = 2000;
  std::thread partner([] {
    for (int k = 0; k < 2000 && idOn(1) != 1; k++)
      quintalSleepMs(1);
    descOn(1, 2);
  });
  int n;
  testing::internal::CaptureStderr();
  Errno e = queryMode(2, QF_FENCE, &n);
  std::string err = testing::internal::GetCapturedStderr();
  partner.join();
  EXPECT_EQ(e, E_INVAL);
  EXPECT_NE(err.find("didn't find valid id on the disk, in race condition"), std::string::npos);
}

TEST_F(TwoNode, FenceDiskByListCounts)
{
  // The failed partner alone: fenced.  Node 1 is failed, the rest up.
  Disks a(2, FENCE_ALL_FAILED, 0);
  EXPECT_EQ(FenceDisk(&a.list, nullptr, 0), 0);
  EXPECT_EQ(a.list.fenceList.NoNodes, 1);
  EXPECT_EQ(a.list.fenceList.nodes[0], 1);
  EXPECT_EQ(idOn(0), 1);
  EXPECT_EQ(idOn(1), 1);

  // The partner back: nothing to fence, all up let in, descriptors cleared.
  theClusterCfg->nodeTable[1]->status = NodeInfo::up;
  Disks b(2, FENCE_ALL_FAILED, UNFENCE_ALL_UP);
  EXPECT_EQ(FenceDisk(&b.list, nullptr, 0), 0);
  EXPECT_EQ(b.list.fenceList.NoNodes, 0);
  EXPECT_EQ(b.list.unfenceList.NoNodes, TEST_NODES);
  EXPECT_EQ(b.list.unfenceList.nodes[TEST_NODES - 1], 0);   // this node last
  EXPECT_EQ(idOn(0), -1);
  EXPECT_EQ(textOn(1).rfind("FENCE descriptor cleared by node", 0), 0u);

  // Two nodes to fence, or leases without single-node quorum: untouched.
  theClusterCfg->nodeTable[1]->status = NodeInfo::failed;
  theClusterCfg->nodeTable[2]->status = NodeInfo::down;
  Disks c(2, FENCE_ALL_FAILED, 0);
  EXPECT_EQ(FenceDisk(&c.list, nullptr, 0), 0);
  EXPECT_EQ(idOn(0), -1);
  theClusterCfg->nodeTable[2]->status = NodeInfo::up;
  useSingleNodeQuorum = 0;
  useDiskLease = 1;
  Disks e(2, FENCE_ALL_FAILED, 0);
  EXPECT_EQ(FenceDisk(&e.list, nullptr, 0), 0);
  EXPECT_EQ(idOn(0), -1);
}

TEST_F(TwoNode, QueryFenceCountsThePartnersDisks)
{
  descOn(1, 2);
  Disks d(3);
  int n = 7;
  EXPECT_EQ(QueryFence(&d.list, &n, nullptr, 0), 0);
  EXPECT_EQ(n, 1);
}

TEST_F(TwoNode, ClearFenceUsesTheFileSystemsDisks)
{
  descOn(0, 2);
  descOn(1, 2);
  std::string n0 = diskPath(0), n1 = diskPath(1);
  Disk d0{}, d1{};
  d0.name = const_cast<char*>(n0.c_str());
  d1.name = const_cast<char*>(n1.c_str());
  d0.fenced = d1.fenced = 1;
  Disk* dp[2] = {&d0, &d1};
  StripeGroup sg{};
  sg.sgDesc.nDiskDataItems = 2;
  std::copy(std::begin(dp), std::end(dp), sg.diskP);
  Disks l(2);
  EXPECT_EQ(clearFence(&l.list, &sg), 0);
  EXPECT_EQ(idOn(0), -1);
  EXPECT_EQ(idOn(1), -1);
  EXPECT_EQ(d0.fenced + d1.fenced, 0);

  // A disk the file system lacks, after the first, is an error.
  sg.sgDesc.nDiskDataItems = 1;
  EXPECT_EQ(clearFence(&l.list, &sg), E_NODEV);
}

TEST_F(TwoNode, TimerTurnsALoneNodeIntoASingleNode)
{
  twoNodeTimerPassMs = 1;
  karv_state = gs_state{INITIAL, 1, 700, 700};
  NumberOfNodesUp = 1;
  static gs_state proposed;
  static std::atomic<int> proposals;
  proposals = 0;
  // The library approves: the approval sets the state and wakes the waiter.
  twoNodeProposeFn = [](const gs_state& s) {
    proposed = s;
    proposals++;
    std::thread([] {
      quintalSleepMs(50);
      QuorumMutex.acquire();
      karv_state.state = SINGLENODE;
      ChangeQuorumCond.broadcast();
      QuorumMutex.release();
    }).detach();
    return 0;
  };
  testing::internal::CaptureStderr();
  singleNodeState(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Wait 0 seconds for partner to join\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Waiting for partner node... \n"), std::string::npos) << err;
  EXPECT_EQ(proposals, 1);
  EXPECT_EQ(proposed.state, SINGLENODE);
  EXPECT_EQ(proposed.quorum, CalQuorumVal(nullptr, nullptr, 0));
  EXPECT_EQ(karv_state.state, SINGLENODE);

  // A rejected proposal ends the wait; so does the partner's join.
  karv_state.state = INITIAL;
  twoNodeProposeFn = [](const gs_state&) {
    std::thread([] {
      quintalSleepMs(50);
      QuorumMutex.acquire();
      StateChangeAwaited = 2;
      ChangeQuorumCond.broadcast();
      QuorumMutex.release();
    }).detach();
    return 0;
  };
  changeToSingleNode();
  EXPECT_EQ(karv_state.state, INITIAL);

  // Active with both nodes: the timer ends without proposing.
  karv_state.state = ACTIVE;
  NumberOfNodesUp = 2;
  proposals = 0;
  twoNodeProposeFn = [](const gs_state&) { return proposals++, 0; };
  singleNodeState(nullptr);
  EXPECT_EQ(proposals, 0);
  twoNodeTimerPassMs = 5000;
}

TEST_F(TwoNode, FencedWaitEndsOnlyInSingleNodeState)
{
  FILE* out = tmpfile();
  FILE* old = setDumpStream(out);
  std::atomic<bool> released{false};
  testing::internal::CaptureStdout();
  std::thread waiter([&] {
    waitForActiveState();
    released = true;
  });
  while (!waitingForActive)
    quintalSleepMs(5);
  // Two nodes up: refused, the waiter stays.
  ActivateSingleNode();
  quintalSleepMs(50);
  EXPECT_FALSE(released);
  karv_state.state = SINGLENODE;
  NumberOfNodesUp = 1;
  ActivateSingleNode();
  waiter.join();
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(released);
  EXPECT_NE(console.find("Some disks are fenced out.  Waiting for the partner node\nto join.  If the "
                         "partner node will be down for awhile and\nyou do not want to wait, issue "
                         "'qxclearfence' to activate this node.\n"),
            std::string::npos) << console;
  setDumpStream(old);
  rewind(out);
  char buf[512] = "";
  EXPECT_GT(fread(buf, 1, sizeof buf - 1, out), 0u);
  fclose(out);
  EXPECT_STREQ(buf, "karvadm ActivateSingleNode works only in SINGLENODE state.\n"
                    "Activated the thread waiting for ACTIVE state.\n");
}

TEST_F(TwoNode, AdapterDownShutsTheProposerDown)
{
  script("qxshutdown", "echo down >> /var/karv/shutdown.ran");
  unlink("/var/karv/shutdown.ran");
  unsigned char cb[GS_STATE_LEN], pb[GS_STATE_LEN];
  encodeGsState(karv_state, cb);
  encodeGsState(gs_state{LOCAL_ADAPTER_DOWN, 1, 700, 700}, pb);
  zu_pt_state_value_t cur{GS_STATE_LEN, (char*)cb}, prop{GS_STATE_LEN, (char*)pb};
  struct { int phase, proposer; zu_pt_vote_value_t vote; bool shuts; } cases[] = {
      {1, 2, ZU_PT_VOTE_CONTINUE, false},   // the partner proposed: it goes
      {1, 1, ZU_PT_VOTE_CONTINUE, true},    // this node's adapter is gone
      {2, 1, ZU_PT_VOTE_APPROVE, false},
  };
  for (auto& c : cases) {
    unlink("/var/karv/shutdown.ran");
    zu_pt_proposal_t p{};
    p.gs_phase_number = (unsigned short)c.phase;
    p.gs_proposed_by = zu_pt_provider_t{1, (unsigned short)c.proposer};
    p.gs_current_state_value = &cur;
    p.gs_proposed_state_value = &prop;
    zu_pt_n_phase_notification_t n{ZU_PT_N_PHASE_NOTIFICATION, 1, ZU_PT_STATE_VALUE_CHANGE, 0, 0, &p};
    unsigned char vb[GS_STATE_LEN];
    zu_pt_state_value_t value{GS_STATE_LEN, (char*)vb}, *proposal = nullptr;
    zu_pt_vote_value_t vote = ZU_PT_VOTE_REJECT, def = ZU_PT_NO_VOTE;
    testing::internal::CaptureStdout();
    KarvNPhaseAdapterDown(&n, &value, &proposal, &vote, &def);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vote, c.vote) << c.phase << c.proposer;
    EXPECT_EQ(def, ZU_PT_VOTE_APPROVE);
    ASSERT_EQ(proposal, &value);
    EXPECT_EQ(stateFromValue(proposal).state, ACTIVE);   // the agreed state stays
    EXPECT_EQ(access("/var/karv/shutdown.ran", F_OK) == 0, c.shuts) << c.phase << c.proposer;
    EXPECT_EQ(console.find("This node was chosen to shutdown.") != std::string::npos, c.shuts);
  }
}

TEST_F(TwoNode, LastNodeRunsTheTwoNodeDownScript)
{
  script("qxtwonodedown", "echo \"$@\" > /var/karv/twonodedown.args");
  const char* args = "/var/karv/twonodedown.args";
  unlink(args);
  useDiskLease = 1;
  wait4Tromirl = 0;
  do_twoNode_cleanup();   // both nodes up: nothing
  quintalSleepMs(100);
  EXPECT_NE(access(args, F_OK), 0);
  karv_state.state = SINGLENODE;
  NumberOfNodesUp = 1;
  do_twoNode_cleanup();
  for (int i = 0; i < 200 && fileText(args).empty(); i++)
    quintalSleepMs(10);
  EXPECT_EQ(fileText(args), "2 0 1 LC\n");
}
