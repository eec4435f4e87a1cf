// Disk leases on every node: the lease thread that renews this node's lease
// (and, on the group leader, watches the others' renewals) and switching
// leasing on and off.  The manager's grant is in LeaseGrant.cpp; the waits
// of disk I/O for a lease lie with the disks (disk/DiskLeaseWait.cpp).
#include "cfgmgr/DiskLease.h"

#include <unistd.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "cfgmgr/CCMsgFormat.h"
#include "cfgmgr/CCUtil.h"
#include "cfgmgr/CfgSync.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/basic/Console.h"
#include "classes/basic/WaitReasons.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/vrcomm/Vrc.h"
#include "disk/Disk.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "quintal/GsStateFormat.h"
#include "tasking/DumpCommand.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"
#include "tasking/linux/KernelCalls.h"

// The lease thread parks here, on diskLeaseMutex, while leasing is off.
static CfgCond startCond{"Start disk lease cond"};

static HiResTime secs(int s) { return HiResTime((unsigned)s, 0); }

static int sendRenewalRpc(int32_t mgr, HiResTime waitLimit, Errno* rc);
static TriggerPoint disableLeaseRenewal("DisableLeaseRenewal", "Stop renewing disk leases");
static bool renewalTriggerFired() { return disableLeaseRenewal.fires(); }
// The daemon group of core-quorum mode: its leader checks late renewals and
// fails the late members through the group protocol.
static bool groupLeader() { return theClusterCfg && theClusterCfg->IamGroupLeader; }
static void groupNodeFailed(int n, int32_t* nodes) { theClusterCfg->NodeFailed(n, nodes); }
LeaseOps leaseOps = {sendRenewalRpc, kxStartDMS,    kxStopDMS,   HiResTime::now,
                     renewalTriggerFired, groupLeader, groupNodeFailed};

// The disks' lease waits read the lease thread's clock and this node's
// state in the node table.
static HiResTime leaseClock() { return leaseOps.now(); }
static bool thisNodeUp()
{
  ClusterConfiguration* cc = theClusterCfg;
  return cc != nullptr && cc->getNodeStatus(myNodeAddr) == NodeInfo::up;
}

void diskLeaseRegisterHooks() { diskLeaseHooks = {leaseClock, thisNodeUp}; }

// The dump command's "cfgmgr" section; installed from here, since the lease
// thread is part of every daemon.
static struct InstallCfgmgrDump {
  InstallCfgmgrDump()
  {
    cfgmgrDumpRoutine = [] {
      if (theClusterCfg != nullptr)
        theClusterCfg->dump();
    };
  }
} installCfgmgrDump;

int leaseRenewalInterval(int duration)
{
  int half = duration / 2 > 1 ? duration / 2 : 1;
  return half / 4 > 1 ? half / 4 : 1;
}

// ---- the node's side ----

// A lease thread that drops the lease itself has stopped new I/O, so the
// dead-man switch, which is there for a daemon that can no longer do that,
// is stopped with it.
static void dropLease(ClusterConfiguration* cc)
{
  goodToGo4IO = 0;
  cc->setValidLease(0);
  leaseOps.stopDMS();
}

static void parkWhileOff(ClusterConfiguration* cc, LeaseThreadState& st)
{
  diskLeaseMutex.acquire();
  if (useDiskLease == 0) {
    leaseOps.stopDMS();
    cc->setReadyForLease(0);
    while (useDiskLease == 0)
      startCond.wait(diskLeaseMutex, "lease thread wait to start");
    st.interval = leaseRenewalInterval(leaseDuration);
  }
  diskLeaseMutex.release();
}

static int granted(ClusterConfiguration* cc, LeaseThreadState& st, int delay, const char** reason)
{
  HiResTime prev = lastLease;
  HiResTime now = leaseOps.now();
  lastLease = now;
  leaseOps.startDMS(leaseDuration + 1);
  bool redriven = false;
  if (goodToGo4IO == 0) {
    goodToGo4IO = 1;
    cc->setValidLease(1);
    signalHaveLease();
    cc->redriveOnLease();
    redriven = true;
  }
  if (prev + secs(leaseDuration) < now && !redriven)
    cc->redriveOnLease();
  st.refusals = 0;
  *reason = "disk lease renewal";
  st.reasonCode = wrDiskLeaseRenewal;
  return delay;
}

// A renewal that did not reach the manager: the lease ends once it has run
// out.  Returns the seconds to the next try.
static int renewalFailed(ClusterConfiguration* cc, LeaseThreadState& st, int retryDelay,
                        const char** reason)
{
  HiResTime end = lastLease + secs(leaseDuration), now = leaseOps.now();
  // A renewal that waited out the lease ends on its last instant; the
  // margin drops the lease then rather than a round later.
  if (end <= now + HiResTime(0u, 200000000u) && goodToGo4IO == 1)
    dropLease(cc);
  *reason = "disk lease renewal - retry: got reply error";
  st.reasonCode = wrDiskLeaseRenewalRetryGotReplyError;
  // Wake by the lease's end, before the dead-man switch would fire.
  if (goodToGo4IO == 1) {
    int left = (int)(double)(end - now);
    return left < 1 ? 1 : left < retryDelay ? left : retryDelay;
  }
  return retryDelay;
}

int leaseRound(LeaseThreadState& st, const char** reason)
{
  ClusterConfiguration* cc = theClusterCfg;
  parkWhileOff(cc, st);
  int retryDelay = 5, renewalDelay = st.interval;
  if (useCoreQuorum == 1 && leaseOps.iAmGroupLeader() && cc->checkForLeaseRenewalTimeouts())
    retryDelay = renewalDelay = pingPeriod < 1 ? 1 : pingPeriod;
  int32_t mgr = cc->ccMgr;
  if (mgr == -1) {
    *reason = "disk lease renewal - no cfgmgr";
    st.reasonCode = wrDiskLeaseRenewalNoCfgmgr;
    return renewalDelay;
  }
  Errno rc = 0;
  if (mgr == myNodeAddr) {
    rc = cc->renewDiskLease(myNodeAddr, 1);
  } else {
    // The wait for the answer ends when the lease would run out, so a hung
    // connection cannot keep I/O going past the lease.
    HiResTime left = lastLease + secs(leaseDuration) - leaseOps.now();
    if (lastLease + secs(leaseDuration) <= leaseOps.now())
      left = secs(retryDelay);
    if (leaseOps.renewalDisabled() || leaseOps.sendRenewal(mgr, left, &rc) != 0)
      return renewalFailed(cc, st, retryDelay, reason);
  }
  if (rc == 0)
    return granted(cc, st, renewalDelay, reason);
  ASSERT((rc == E_NO_QUORUM || rc == E_NOTREADY) && "err == E_NO_QUORUM || err == E_NOTREADY");
  if (goodToGo4IO == 1)
    dropLease(cc);
  if (st.refusals++ <= 5) {
    *reason = "disk lease renewal - retry";
    st.reasonCode = wrDiskLeaseRenewalRetry;
    return retryDelay;
  }
  st.refusals = 0;
  *reason = "";
  return 0;
}

void getDiskLease(void*)
{
  LeaseThreadState st;
  lastLease = leaseOps.now();
  st.interval = leaseRenewalInterval(leaseDuration);
  if (useDiskLease == 1)
    theClusterCfg->setReadyForLease(1);
  for (;;) {
    const char* reason;
    int delay = leaseRound(st, &reason);
    if (delay > 0)
      Thread::delayFor(secs(delay), st.reasonCode, reason);
  }
}

Errno diskLeaseInit()
{
  lastLease = HiResTime::now();
  goodToGo4IO = 1;
  if (newThread(thnDiskLeaseThread, getDiskLease, nullptr, ThPoolDaemonStartup) == nullptr)
    return E_NOMEM;
  return E_OK;
}

// One renewal in flight: the sender thread fills it, the lease thread waits
// for it at most the time left on the lease.
struct Renewal {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int result = -1;
  Errno rc = 0;
};
static std::shared_ptr<Renewal> inFlight;

static void sendOne(std::shared_ptr<Renewal> r, int32_t mgr)
{
  VrcReply rep;
  vrcSendVa(CC_SERVICE_WORD, ccMsgDiskLease, 1, &mgr, &rep, -1);
  int result = -1;
  Errno rc = 0;
  if (rep.status == VrcReply::success && rep.reply_len >= 4) {
    const NodeChar* nc = rep.nodeCharP;
    CCReader rd(rep.reply_data, rep.reply_len, nc && nc->bigEndian);
    rc = (Errno)rd.u32();
    if (nc && nc->osKind != 1)
      rc = OruToLinuxErrno(rc);
    result = 0;
  }
  vrcFreeReplyData(1, &rep);
  std::lock_guard<std::mutex> g(r->m);
  r->result = result;
  r->rc = rc;
  r->done = true;
  r->cv.notify_all();
}

static int sendRenewalRpc(int32_t mgr, HiResTime waitLimit, Errno* rc)
{
  if (!inFlight) {
    inFlight = std::make_shared<Renewal>();
    std::thread(sendOne, inFlight, mgr).detach();
  }
  std::shared_ptr<Renewal> r = inFlight;
  std::unique_lock<std::mutex> g(r->m);
  auto limit = std::chrono::milliseconds((long long)((double)waitLimit * 1000));
  if (!r->cv.wait_for(g, limit, [&] { return r->done; }))
    return -1;   // still in flight: the next round waits for the same send
  inFlight.reset();
  *rc = r->rc;
  return r->result;
}

// ---- switching leasing ----

void signalLeaseThreads(unsigned value)
{
  diskLeaseMutex.acquire();
  int was = useDiskLease;
  useDiskLease = (int)value;
  if (was == 0)
    startCond.broadcast();
  if (value == 0)
    diskLeaseCond.broadcast();   // I/O waiting for a lease needs none now
  diskLeaseMutex.release();
  consprintf(stdout, "useDiskLease new value: %s\n", value ? "yes" : "no");
}

int PropagateuseDiskLease(unsigned value)
{
  uint32_t v = value;
  int other = 0;
  int rc = ccBroadcast(ccMsgChangeDiskLease, &v, 4, &other);
  if (other)
    fprintf(stderr, "Error in propagating useDiskLease variable rc %d\n", rc);
  for (int i = 0; value == 1 && goodToGo4IO != 1 && i < 12; i++)
    Thread::delayFor(secs(10), wrDiskleaseStartWaitForGoodToGo4IO,
                     "disklease start wait for goodToGo4IO");
  return rc;
}
