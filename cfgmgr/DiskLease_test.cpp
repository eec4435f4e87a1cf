// Disk leases on a three-node table with a clock of the test's own: the
// manager's lease quorum and periods, the lease thread's rounds, the failure
// times, and the pinger's echo against this machine's loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cfgmgr/CCTestSegment.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/Pinger.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "karvd/Startup.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/TriggerPoint.h"

namespace {

HiResTime fakeNow(1000000, 0);
int dmsArmed = -1;
int sendResult = 0;
Errno sendRc = 0;
double lastWaitLimit = -1;
int sends = 0;
bool leader = false;
std::vector<int32_t> failedReported;

HiResTime clockNow() { return fakeNow; }
void advance(int s) { fakeNow = fakeNow + HiResTime((unsigned)s, 0); }
int fakeStart(long d) { return dmsArmed = (int)d, 0; }
int fakeStop() { return dmsArmed = 0, 0; }
int fakeSend(int32_t, HiResTime limit, Errno* rc)
{
  lastWaitLimit = (double)limit;
  sends++;
  *rc = sendRc;
  return sendResult;
}

class Lease : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    ccPrivateSegment();
    vrcInitTables();
  }
  void SetUp() override
  {
    saved = leaseOps;
    // The trigger point stays the real one; its tests arm it by name.
    leaseOps = {fakeSend,
                fakeStart,
                fakeStop,
                clockNow,
                saved.renewalDisabled,
                [] { return leader; },
                [](int n, int32_t* nodes) { failedReported.assign(nodes, nodes + n); }};
    sends = 0;
    leader = false;
    failedReported.clear();
    llc_nodelist.clear();
    for (int i = 0; i < 3; i++)
      llc_nodelist.add(IpAddr{{10, 9, 0, (uint8_t)(i + 1)}}, (int16_t)i, 0);
    llc_my_addr = IpAddr{{10, 9, 0, 1}};
    myNodeAddr = 0;
    snprintf(dir, sizeof dir, "/tmp/lease_test_%d", (int)getpid());
    mkdir(dir, 0700);
    ConfigDirP = dir;
    ASSERT_EQ(ClusterConfiguration::init(), 0);
    cc = theClusterCfg;
    for (int i = 1; i < 3; i++)
      cc->info(i)->status = NodeInfo::up;
    useDiskLease = 1;
    leaseDuration = 60;
    goodToGo4IO = 0;
    dmsArmed = -1;
    sendResult = 0;
    sendRc = 0;
    lastLease = fakeNow;
  }
  void TearDown() override
  {
    ClusterConfiguration::term();
    rmdir(dir);
    leaseOps = saved;
    useDiskLease = 0;
    goodToGo4IO = 1;
  }
  LeaseOps saved;
  char dir[64];
  ClusterConfiguration* cc = nullptr;
};

TEST(LeaseInterval, FollowsTheLeaseDuration)
{
  struct { int duration, interval; } cases[] = {{60, 7}, {1, 1}, {15, 1}, {16, 2}, {0, 1}, {120, 15}};
  for (auto c : cases)
    EXPECT_EQ(leaseRenewalInterval(c.duration), c.interval) << c.duration;
}

TEST_F(Lease, NewManagerRefusesUntilTheLeaseQuorumRenewed)
{
  cc->ccMgr = 0;
  EXPECT_EQ(cc->renewDiskLease(1, 0), E_NO_QUORUM);   // 1 of the 2 needed
  EXPECT_EQ(goodToGo4IO, 0);
  EXPECT_EQ(cc->renewDiskLease(2, 0), 0);   // completes the quorum: granted
  EXPECT_EQ(cc->ccMgrReadyForLease, 1);
  EXPECT_EQ(goodToGo4IO, 1);   // the manager granted itself a lease
  EXPECT_EQ(dmsArmed, 61);
  EXPECT_EQ(cc->info(2)->leaseTime, fakeNow);
  useDiskLease = 0;
  EXPECT_EQ(cc->renewDiskLease(1, 0), E_NOTREADY);
}

TEST_F(Lease, ManagerWithoutQuorumNodesGrantsAtOnce)
{
  for (int i = 0; i < 3; i++)
    cc->info(i)->quorumNode = 0;
  cc->ccMgr = 0;
  EXPECT_EQ(cc->renewDiskLease(0, 1), 0);
  EXPECT_EQ(goodToGo4IO, 1);
}

TEST_F(Lease, PeriodWithTooFewRenewalsLosesTheQuorum)
{
  cc->ccMgr = 0;
  ASSERT_EQ(cc->renewDiskLease(1, 0), E_NO_QUORUM);
  ASSERT_EQ(cc->renewDiskLease(2, 0), 0);
  advance(61);
  EXPECT_EQ(cc->renewDiskLease(0, 1), 0);   // new period: the last one had quorum
  advance(61);
  // Only the manager renewed in that period: no quorum until another does.
  EXPECT_EQ(cc->renewDiskLease(0, 1), E_NO_QUORUM);
  EXPECT_EQ(cc->renewDiskLease(1, 0), 0);
}

TEST_F(Lease, NodeRoundsGrantExpiryAndRefusal)
{
  cc->ccMgr = 1;
  const char* why;
  LeaseThreadState st;
  st.interval = 7;
  EXPECT_EQ(leaseRound(st, &why), 7);
  EXPECT_EQ(goodToGo4IO, 1);
  EXPECT_EQ(dmsArmed, 61);
  EXPECT_STREQ(why, "disk lease renewal");

  // A failed renewal keeps the lease until it runs out; the wait for the
  // answer never outlasts the lease.
  sendResult = -1;
  advance(50);
  EXPECT_EQ(leaseRound(st, &why), 5);
  EXPECT_NEAR(lastWaitLimit, 10.0, 0.01);
  EXPECT_EQ(goodToGo4IO, 1);
  advance(7);
  EXPECT_EQ(leaseRound(st, &why), 3);   // wakes by the end of the lease
  advance(4);
  leaseRound(st, &why);
  EXPECT_EQ(goodToGo4IO, 0);
  EXPECT_EQ(dmsArmed, 0);   // the live lease thread stopped the switch
  cc->info(0)->status = NodeInfo::failed;
  EXPECT_EQ(diskLeaseCheckIO(), E_NO_DISK_LEASE);   // no lease and this node not up
  cc->info(0)->status = NodeInfo::up;
  sendResult = 0;
  EXPECT_EQ(leaseRound(st, &why), 7);
  EXPECT_EQ(goodToGo4IO, 1);
  EXPECT_EQ(diskLeaseCheckIO(), 0);

  // A refusal ends the lease at once; six retries sleep, the seventh not.
  sendRc = E_NO_QUORUM;
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(leaseRound(st, &why), 5) << i;
  EXPECT_EQ(goodToGo4IO, 0);
  EXPECT_EQ(leaseRound(st, &why), 0);
  EXPECT_EQ(st.refusals, 0);
}

TEST_F(Lease, NoManagerAndDisabledRenewals)
{
  const char* why;
  LeaseThreadState st;
  st.interval = 7;
  cc->ccMgr = -1;
  EXPECT_EQ(leaseRound(st, &why), 7);
  EXPECT_STREQ(why, "disk lease renewal - no cfgmgr");
  cc->ccMgr = 1;
  ASSERT_EQ(leaseRound(st, &why), 7);   // granted
  ASSERT_EQ(sends, 1);
  // Once fired, the trigger point stops every later request; the lease
  // still runs its course, then ends.
  ASSERT_TRUE(TriggerPoint::arm("DisableLeaseRenewal", 1));
  for (int i = 0; i < 12; i++) {
    advance(5);
    leaseRound(st, &why);
    EXPECT_EQ(goodToGo4IO, i < 11 ? 1 : 0) << i;
  }
  EXPECT_EQ(sends, 1);
  EXPECT_STREQ(why, "disk lease renewal - retry: got reply error");
  TriggerPoint::arm("DisableLeaseRenewal", -1);
}

// A disk of four 512-byte sectors in a file, in a file system of this node,
// with the scheduler whose lease check the I/O path asks; a read passes the
// I/O path's lease gate and then reads the sectors.  (The transfers
// themselves are the disk layer's tests.)
struct DiskFixture {
  char path[64];
  Disk d{};
  alignas(StripeGroup) char sgMem[sizeof(StripeGroup)] = {};
  alignas(DiskSched) char schedMem[sizeof(DiskSched)];
  int fd;
  DiskFixture()
  {
    snprintf(path, sizeof path, "/tmp/lease_disk_%d", (int)getpid());
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    char sectors[4 * 512];
    for (int i = 0; i < 4; i++)
      memset(sectors + i * 512, 'a' + i, 512);
    EXPECT_EQ(write(fd, sectors, sizeof sectors), (ssize_t)sizeof sectors);
    d.sectorSize = 512;
    Errno e;
    d.schedP = new (schedMem) DiskSched(&d, 1, &e);
    StripeGroup* sg = reinterpret_cast<StripeGroup*>(sgMem);
    sg->sgDesc.nDiskDataItems = 1;
    sg->diskP[0] = &d;
    d.sgP = sg;
    StripeGroupCfg::stripeGroupP[0] = sg;
    StripeGroupCfg::nStripeGroups = 1;
  }
  ~DiskFixture()
  {
    StripeGroupCfg::nStripeGroups = 0;
    StripeGroupCfg::stripeGroupP[0] = nullptr;
    d.schedP->~DiskSched();
    close(fd);
    unlink(path);
  }
  Errno read(int sector, int n, char* buf)
  {
    if (Errno rc = diskLeaseCheckIO(&d))
      return rc;
    return pread(fd, buf, n * 512, sector * 512) == n * 512 ? E_OK : E_IO;
  }
};

TEST_F(Lease, DiskIOAfterExpiryFailsOrWaitsForTheNextGrant)
{
  DiskFixture f;
  cc->ccMgr = 1;
  cc->info(0)->status = NodeInfo::up;
  const char* why;
  LeaseThreadState st;
  st.interval = 7;
  char buf[512];
  // A read that must wait is started on a thread and ends with a grant.
  auto waitsForGrant = [&](const char* what) {
    std::atomic<int> rc{-1};
    buf[0] = 0;
    std::thread io([&] { rc = f.read(1, 1, buf); });
    usleep(200000);
    EXPECT_EQ(rc.load(), -1) << what;
    sendResult = 0;
    EXPECT_EQ(leaseRound(st, &why), 7) << what;
    io.join();
    EXPECT_EQ(rc.load(), 0) << what;
    EXPECT_EQ(buf[0], 'b') << what;
    EXPECT_EQ(f.d.validLease, leaseValid) << what;
  };
  ASSERT_EQ(leaseRound(st, &why), 7);
  ASSERT_EQ(f.d.validLease, leaseValid);

  // The lease ran out before the lease thread noticed: the disk's own
  // check holds the I/O back.
  advance(61);
  ASSERT_EQ(goodToGo4IO, 1);
  EXPECT_EQ(f.d.haveDiskLease(), 0);
  waitsForGrant("lease out of time");

  sendResult = -1;
  advance(61);
  leaseRound(st, &why);
  ASSERT_EQ(goodToGo4IO, 0);
  EXPECT_EQ(f.d.validLease, leaseInvalid);
  cc->info(0)->status = NodeInfo::failed;
  EXPECT_EQ(f.read(1, 1, buf), E_NO_DISK_LEASE);   // this node is not up to get one
  cc->info(0)->status = NodeInfo::up;
  waitsForGrant("lease dropped");
}

// The group leader's check: node 1 is a late non-quorum member, node 2 a
// late quorum node; node 1's host answers on the loopback when `answers`.
TEST_F(Lease, LeaderPingsLateMembersAndFailsThem)
{
  static bool answers;
  auto ip0 = Pinger::nodeIp;
  auto node0 = Pinger::ipNode;
  auto high0 = Pinger::highestNode;
  Pinger::nodeIp = [](int32_t n, IpAddr* a) {
    *a = IpAddr{{127, 0, 0, 1}};
    return n == 1 && answers;
  };
  Pinger::ipNode = [](const IpAddr& a) { return a == IpAddr{{127, 0, 0, 1}} ? 1 : -1; };
  Pinger::highestNode = [] { return 2; };
  Errno err = -1;
  pingerP = new Pinger(&err);
  ASSERT_EQ(err, 0);
  leader = true;
  useCoreQuorum = 1;
  cc->ccMgr = 0;   // the leader is the manager: the configured limits
  leaseRenewalTimeout = 60;
  maxPingsSent = 3;
  maxPingsMissed = 1;
  pingPeriod = 2;
  NodeInfo* n1 = cc->info(1);
  NodeInfo* n2 = cc->info(2);
  n1->gpnStatus = n2->gpnStatus = 2;   // joined
  n1->quorumNode = 0;
  n2->quorumNode = 1;
  n1->leaseTime = n2->leaseTime = fakeNow - HiResTime(61u, 0);

  // Unanswered: failed once the missed count reaches twice the limit.
  answers = false;
  EXPECT_EQ(cc->checkForLeaseRenewalTimeouts(), 1);
  EXPECT_EQ(cc->checkForLeaseRenewalTimeouts(), 1);
  EXPECT_EQ(n1->pingsMissed, 1);
  EXPECT_TRUE(failedReported.empty());
  EXPECT_EQ(cc->checkForLeaseRenewalTimeouts(), 0);
  EXPECT_EQ(failedReported, std::vector<int32_t>{1});
  EXPECT_EQ(n1->pingsSent, 0);
  EXPECT_EQ(n2->pingsSent, 0);   // quorum nodes are never pinged

  // Answered but never renewed: failed after the sent limit.
  failedReported.clear();
  answers = true;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cc->checkForLeaseRenewalTimeouts(), 1) << i;
    usleep(300000);   // the echo reply clears the mark
  }
  EXPECT_EQ(n1->pingsMissed, 0);
  EXPECT_EQ(cc->checkForLeaseRenewalTimeouts(), 0);
  EXPECT_EQ(failedReported, std::vector<int32_t>{1});

  // A renewal ends the pings; a member on time, or with a change pending,
  // is left alone.
  EXPECT_EQ(cc->checkForLeaseRenewalTimeouts(), 1);
  useDiskLease = 1;
  cc->renewDiskLease(1, 0);
  EXPECT_EQ(n1->pingsSent, 0);
  EXPECT_EQ(cc->checkForLeaseRenewalTimeouts(), 0);
  n1->leaseTime = fakeNow - HiResTime(61u, 0);
  n1->gpnTrans = 2;
  EXPECT_EQ(cc->checkForLeaseRenewalTimeouts(), 0);
  n1->gpnTrans = 0;

  // The lease thread's round runs the check and then waits a ping period.
  const char* why;
  LeaseThreadState st;
  st.interval = 7;
  cc->ccMgr = -1;
  EXPECT_EQ(leaseRound(st, &why), 2);
  EXPECT_EQ(n1->pingsSent, 1);

  useCoreQuorum = 0;
  delete pingerP;
  pingerP = nullptr;
  Pinger::nodeIp = ip0;
  Pinger::ipNode = node0;
  Pinger::highestNode = high0;
}

}  // namespace
