// Recovery of failed and panicked nodes on the file-system manager: the
// membership layer's phase 2 for one file system, the safe delay, the
// token-recovery phases here and on every mounting node, fencing, the
// replay of the failed nodes' logs and the error handling around them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cfgmgr/CCMsgFormat.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrHooks.h"
#include "cfgmgr/SGMgrFormat.h"
#include "cfgmgr/SGMgrCalls.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/WaitReasons.h"
#include "disk/Disk.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "quintal/DiskFence.h"
#include "quintal/QuintalCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tm/TmRecovery.h"
#include "tm/TokenClass.h"

namespace {

constexpr unsigned HookSGRecovery = 0x534D0010;
constexpr int LeaseSafetySeconds = 10;

// Reasons of the panic when recovery fails.
enum : int {
  reasonMutex = 1, reasonInit = 2, reasonTakeoverPanic = 3, reasonNothing = 4,
  reasonFailedBefore = 5, reasonGate = 6, reasonLogAndTM = 10,
};
enum : int {
  reasonDomain = 1, reasonBlock = 4, reasonReplay = 5, reasonUnblock = 7, reasonMigrate = 8,
};

// The nodes of one recovery: the cluster's failed nodes and more, as many
// as a token-phase message carries (fewer than 1024).
constexpr int MaxListed = MAX_NODES_PER_STRIPE_GROUP - 1;
struct NodeList {
  int32_t nodes[MaxListed];
  int n = 0;
  void add(int32_t node)
  {
    if (n < MaxListed && std::find(nodes, nodes + n, node) == nodes + n)
      nodes[n++] = node;
  }
  void addFailed()
  {
    if (theClusterCfg == nullptr)
      return;
    auto* all = new int32_t[MAX_NODES];
    int k = 0;
    theClusterCfg->getFailedNodes(all, &k);
    for (int i = 0; i < k; i++)
      add(all[i]);
    delete[] all;
  }
};

}  // namespace

Errno ExecuteTMRecPhase(int phase, const int32_t* nodes, int n, TokenClass* domain)
{
  ASSERT(phase == TM_PHASE_BLOCK || phase == TM_PHASE_UNBLOCK || phase == TM_PHASE_TRANSFER ||
         phase == TM_PHASE_MIGRATE || phase == TM_PHASE_MIN_TRANSFER);
  if (domain == nullptr)
    return E_INVAL;
  if (phase == TM_PHASE_BLOCK) {
    Errno e = CallRecoveryHookScript(domain->tcSgP->nameP, phase, nodes, n);
    if (e != E_OK)
      return e;
  }
  return domain->FailureCleanup(phase, nodes, n);
}

// The phase on this node; without a token domain (single-node operation)
// there are no tokens to recover, but the site's script still runs.
Errno SGMgrData::executePhaseHere(int phase, const int32_t* nodes, int n)
{
  if (sgP->stcP == nullptr && !multiNode)
    return phase == TM_PHASE_BLOCK ? CallRecoveryHookScript(sgP->nameP, phase, nodes, n) : E_OK;
  return ExecuteTMRecPhase(phase, nodes, n, sgP->stcP);
}

Errno SGMgrData::bcastExeTMPhase(int phase, const int32_t* nodes, int n)
{
  ASSERT(iAmMgr() || isPanicked());
  std::vector<int32_t> dests;
  mountListMutex.acquire();
  for (int i = 0; i < mounts.count; i++) {
    int32_t node = mounts.entries[i].node;
    int st = theClusterCfg != nullptr ? theClusterCfg->getNodeStatus(node) : NodeInfo::unknown;
    if (node != myNodeAddr && (st == NodeInfo::up || st == NodeInfo::unknown))
      dests.push_back(node);
  }
  mountListMutex.release();
  int nDests = int(dests.size());
  if (nDests == 0)
    return E_OK;
  CCWriter w;
  w.uid(sgP->uid);
  w.u32(uint32_t(phase));
  w.u32(uint32_t(n));
  for (int i = 0; i < n; i++)
    w.u32(uint32_t(nodes[i]));
  auto* replies = new VrcReply[nDests];
  int rc = vrcSendVa(SGM_SERVICE_WORD, sgmMsgExeTMPhase, nDests, dests.data(), replies, int(w.len()),
                     w.data(), -1);
  Errno e = E_OK;
  if (rc != E_OK)
    e = phaseReplies(phase, rc, dests.data(), replies, nDests);
  vrcFreeReplyData(nDests, replies);
  delete[] replies;
  return e;
}

// The answers of a failed phase broadcast: a node short of memory for a
// transfer is retried in the reduced mode; any other error panics here.
Errno SGMgrData::phaseReplies(int phase, int rc, const int32_t* dests, const VrcReply* replies,
                              int nDests)
{
  bool transfer = phase == TM_PHASE_TRANSFER;
  for (int i = 0; i < nDests; i++) {
    const VrcReply& r = replies[i];
    bool failed = r.status != VrcReply::success && r.status != VrcReply::node_failed;
    Errno err = failed ? (r.err != E_OK ? r.err : E_IO) : E_OK;
    bool counts = transfer ? err != E_OK && err != E_NOMEM
                           : err != E_OK && theClusterCfg != nullptr &&
                                 theClusterCfg->getNodeStatus(dests[i]) == NodeInfo::up;
    if (counts) {
      sgP->SGPanic(__FILE__, __LINE__, transfer ? rc : err, err, 0);
      return E_PANIC;
    }
  }
  return transfer ? E_NOMEM : E_OK;
}

// Manager mutex held; released around the broadcasts.
Errno SGMgrData::phaseEverywhere(int phase, const int32_t* nodes, int n)
{
  Errno e = executePhaseHere(phase, nodes, n);
  if (e != E_OK)
    return e;
  releaseMgrMutex();
  e = bcastExeTMPhase(phase, nodes, n);
  mgrMutex.acquire();
  return e;
}

Errno SGMgrData::BlockCetm(int32_t* nodes, int* n, int minTransfer)
{
  ASSERT(iAmMgr());
  NodeList list;
  list.addFailed();
  for (int i = 0; i < panickedNodes.count; i++)
    list.add(panickedNodes.entries[i].node);
  std::copy(list.nodes, list.nodes + list.n, nodes);
  *n = list.n;
  Errno e = phaseEverywhere(TM_PHASE_BLOCK, nodes, *n);
  if (e == E_OK && mgrTakeover != noTakeover) {
    int32_t self = myNodeAddr;
    e = phaseEverywhere(minTransfer ? TM_PHASE_MIN_TRANSFER : TM_PHASE_TRANSFER, &self, 1);
  }
  return e;
}

Errno SGMgrData::UnBlockCetm(int32_t* nodes, int n)
{
  return phaseEverywhere(TM_PHASE_UNBLOCK, nodes, n);
}

Errno SGMgrData::BlockCetmForMigrate() { return phaseEverywhere(TM_PHASE_MIGRATE, nullptr, 0); }

// Step 1: nodes that failed lately may still write until their leases run
// out; a node that fails meanwhile extends the wait.
void SGMgrData::safeRecoveryDelay()
{
  if (theClusterCfg == nullptr || (!useDiskLease && !theClusterCfg->ccMevrolaExport))
    return;
  int delay = std::max(useDiskLease ? leaseDuration + LeaseSafetySeconds : 0, MevrolaLease);
  ASSERT(delay > 0);
  for (;;) {
    int count = 0;
    HiResTime t = ccGetLatestNodeFailureTime(&count);
    HiResTime end = t + HiResTime(unsigned(delay), 0), now = HiResTime::now();
    if (count == 0 || !(end > now))
      return;
    int remaining = int(double(end - now));
    consprintf(stderr, CatGets(1, 251, "Recovery: %s, delay %d sec. for safe recovery.\n"),
               sgP->nameP, remaining);
    if (remaining < 1)
      return;
    releaseMgrMutex();
    Thread::delayFor(HiResTime(unsigned(remaining), 0), wrDelayForSafeLogRecovery,
                     "Delay for safe log recovery");
    mgrMutex.acquire();
  }
}

// Step 3: nodes that are gone leave the mount and fence lists.
void SGMgrData::dropFailedMounts()
{
  mountListMutex.acquire();
  (void)mounts.rmBadNodes();
  publishMounts();
  bool others = false;
  for (int i = 0; i < mounts.count; i++)
    others = others || mounts.entries[i].node != myNodeAddr;
  mountListMutex.release();
  (void)fenceCheckedNodes.rmBadNodes();
  if (didSGMgrBeginUse && !others) {
    didSGMgrBeginUse = 0;
    sgP->EndUse();
  }
}

// Step 7: the logs of failed users; *fence: the disks must be fenced.
bool SGMgrData::markFailedLogs(int32_t* failed, int* nFailed, bool* fence)
{
  NodeList list;
  bool replay = false;
  *fence = useSingleNodeQuorum == 1;
  for (SGLogInfo* p = logList; p != nullptr; p = p->nextP) {
    if (p->state == SGLogInfo::logInUse && p->user.node >= 0 && p->user.hasFailed()) {
      if (p->logGroupNum >= 0) {
        p->state = SGLogInfo::logUnknown;
        list.add(p->user.node);
        *fence = true;
      } else {
        p->state = SGLogInfo::logAvailable;
        p->user = NodeIncarnation();
      }
      logListChangeCount++;
    }
    replay = replay || p->state == SGLogInfo::logUnknown;
  }
  std::copy(list.nodes, list.nodes + list.n, failed);
  *nFailed = list.n;
  return replay;
}

// Step 8, manager mutex released: every named disk, the cluster's failed
// nodes fenced off it, none let in; then the disk servers forget them.
Errno SGMgrData::fenceFailedNodes(const int32_t* failed, int nFailed)
{
  const StripeGroupDesc& d = sgP->sgDesc;
  auto* list = new Disklist{};
  list->disks = new DisklistEntry[d.nDiskDataItems > 0 ? d.nDiskDataItems : 1]();
  for (int i = 0; i < d.nDiskDataItems; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x != nullptr && x->devNameHintP != nullptr && x->devNameHintP[0] != '\0')
      list->disks[list->nDisks++] = {x->devNameHintP, driverType2val(x->driverTypeP), 0};
  }
  list->fenceList.NoNodes = FENCE_ALL_FAILED;
  list->unfenceList.NoNodes = 0;
  releaseMgrMutex();
  Errno e = list->nDisks > 0 ? FenceDisk(list, sgP, -1) : E_OK;
  if (e == E_OK)
    e = nsdPurgeFailedNodes(failed, nFailed);
  mgrMutex.acquire();
  delete[] list->disks;
  delete list;
  return e;
}

// Steps 5-10 between the trace records; *reason: where it failed.
Errno SGMgrData::recoverTokensAndLogs(int* reason)
{
  int32_t self = -1;
  Errno e = multiNode ? createTokenDomains(self) : E_OK;
  *reason = reasonDomain;
  if (e != E_OK)
    return e;
  auto* blockList = new int32_t[MAX_NODES_PER_STRIPE_GROUP];
  int n = 0;
  e = BlockCetm(blockList, &n, 0);
  *reason = reasonBlock;
  if (e == E_NOMEM) {
    // A node lacked memory for the transfer: this node's domain migrates
    // and the transfer is retried in the mode that needs less.
    e = executePhaseHere(TM_PHASE_MIGRATE, nullptr, 0);
    if (e != E_OK)
      *reason = reasonMigrate;
    else
      e = BlockCetm(blockList, &n, 1);
  }
  bool fence = false, replay = false;
  auto* failed = new int32_t[MAX_NODES_PER_STRIPE_GROUP];
  int nFailed = 0;
  if (e == E_OK) {
    replay = markFailedLogs(failed, &nFailed, &fence);
    if (fence)
      e = fenceFailedNodes(failed, nFailed);
  }
  if (e == E_OK && replay) {
    status = needs_recovery;
    *reason = reasonReplay;
    e = doRecovery(-1, 0, 0);
  }
  if (e == E_OK) {
    *reason = reasonUnblock;
    e = UnBlockCetm(blockList, n);
  }
  if (e == E_OK) {
    ASSERT(mgrTakeover != takeoverNeeded);
    mgrTakeover = noTakeover;
    mgrCond.broadcast(0);
  }
  delete[] failed;
  delete[] blockList;
  return e;
}

Errno SGMgrData::doLogAndTMRecovery()
{
  ASSERT(mgrMutex.isLockedBySelfOrEnded() && mgrOperationInProgress);
  safeRecoveryDelay();
  sgP->llLockSync.nodeRecoveryBegin();
  dropFailedMounts();
  TRACE_X(TRACE_FS, 1, HookSGRecovery, "Recovery started for sg %s\n", sgP->nameP);
  int reason = 0;
  Errno e = recoverTokensAndLogs(&reason);
  sgP->llLockSync.nodeRecoveryEnd();
  TRACE_X(TRACE_FS, 1, HookSGRecovery, "Recovery completed for sg %s err = %d rea = %d\n",
          sgP->nameP, e, e != E_OK ? reason : 0);
  if (e != E_OK) {
    status = recovery_failed;
    if (recoveryErr == E_OK)
      recoveryErr = e;
    mgrCond.broadcast(0);
    if (e != E_NO_DISK_LEASE)
      sgP->SGPanic(__FILE__, __LINE__, e, reason, 0);
  }
  return e;
}

// Steps 4-5 of phase 2: a deferred takeover is started now, then the
// recovery that the status asks for.
Errno SGMgrData::phase2Recovery(int* reason)
{
  if (mgrTakeover == takeoverNeeded) {
    mgrTakeover = takeoverInProgress;
    sgP->EndUse();   // the appointment's
    Errno e = sg_mgr_init(-1, 0);
    if (e != E_OK) {
      status = recovery_failed;
      *reason = reasonInit;
      return e;
    }
    if (!recoveredReported) {
      recoveredReported = 1;
      releaseMgrMutex();
      (void)recoveredSGMgrByName(sgP->nameP);
      mgrMutex.acquire();
    }
  }
  if (status == state_unknown) {
    *reason = reasonNothing;
    return E_OK;
  }
  if (status == recovery_failed) {
    *reason = reasonFailedBefore;
    return E_RECOVERY_FAILED;
  }
  *reason = reasonLogAndTM;
  return doLogAndTMRecovery();
}

Errno SGMgrData::sg_node_failure_recovery()
{
  clientMutex.acquire();
  if (!iAmMgr()) {
    clientMutex.release();
    return E_OK;
  }
  Errno e = acquireMgrMutex();
  clientMutex.release();
  int reason = reasonMutex;
  while (e == E_OK && mgrTakeover == takeoverInProgress && !isPanicked())
    mgrCond.wait(wrWaitingForPendingSGMgrTakeover, "waiting for pending SG mgr takeover");
  if (e == E_OK && isPanicked()) {
    e = E_PANIC;
    reason = reasonTakeoverPanic;
  }
  bool inOp = false;
  if (e == E_OK) {
    e = sgm_op_start(sgmOpTakeover, 1);
    reason = reasonGate;
    inOp = e == E_OK;
  }
  if (e == E_OK)
    e = phase2Recovery(&reason);
  mgrCond.broadcast(0);
  if (inOp)
    sgm_op_end(sgmOpTakeover, 1);
  releaseMgrMutex();
  if (e != E_OK && e != E_NO_DISK_LEASE && reason != reasonLogAndTM)
    sgP->SGPanic(__FILE__, __LINE__, e, reason, 0);
  return e;
}

// A descriptor read may fence for a file system that has no manager state.
void sgMgrSetFenceDone(StripeGroup* sg)
{
  SGMgrData* m = sg != nullptr ? sg->mgrDataP : nullptr;
  if (m != nullptr && m->mgrTakeover != noTakeover)
    m->fenceDone = 1;
}
