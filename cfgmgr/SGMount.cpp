// Mount and unmount registration on the file-system manager: the first
// registration initialises and recovers the file system, each node is
// checked against the fence list, a writing node gets its log group, and
// the remote node gets the reply it needs to use the file system.
#include <cstdio>
#include <cstdlib>

#include "cfgmgr/CCMsgFormat.h"
#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/CmdLineMsg.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/Trace.h"

namespace {

constexpr Errno E_MOUNT_MIX = 207;       // restricted and unrestricted mounts mixed
constexpr Errno E_NEEDS_REPAIR = 230;
constexpr uint32_t SGStateNeedsRepair = 1;
constexpr unsigned HookSGUnmount = 0x534D0003;

int entryFlags(int flags)
{
  return ((flags & MyMountReadOnly) ? MountFlagReadOnly : 0) |
         ((flags & MyMountMounted) ? MountFlagMounted : 0) |
         ((flags & MyMountRestricted) ? MountFlagRestricted : 0);
}

bool mountProper(int flags) { return (flags & MyMountMounted) && !(flags & MyMountRestricted); }

void exportEvent(const char* what, int32_t node, const char* fs)
{
  if (!eventsExporterRunning())
    return;
  char line[320];
  std::snprintf(line, sizeof line, "_event_ %s _node_ %s _fs_ %s\n", what,
                NodeAddr::tostringx(NodeAddr(node)), fs);
  appendExporterEvent(line);
}

}  // namespace

// Steps 2-4: refusals that do not depend on the file system's state.
Errno SGMgrData::mountChecks(int flags, bool self)
{
  if (mounts.count > 0 && bool(flags & MyMountRestricted) != (mounts.isRestricted() != 0))
    return E_MOUNT_MIX;
  if (mounts.count >= MAX_NODES_PER_STRIPE_GROUP && !self)
    return E_TOO_MANY_NODES;
  if (quotacheckRunning && !quotacheckOnline)
    return E_BUSY;
  return E_OK;
}

// Steps 5-8, exclusive: initialisation, the fence check and recovery.
Errno SGMgrData::mountInitAndRecover(int fd, const NodeIncarnation& node, int flags)
{
  if (flags & MyMountRestricted) {
    // No manager initialisation comes first to read the descriptor: the
    // open reads it (flag bit 0), as the layer's open of a restricted
    // mount asks too.
    Errno e = sgOpenSG(sgP, fd, 1);
    int32_t self = -1;
    return e == E_OK ? createTokenDomains(self) : e;
  }
  if (!(flags & MyMountOfflineCheck)) {
    Errno e = sg_mgr_init(fd, 0);
    if (e != E_OK)
      return e;
    if ((sgP->sgDesc.sgState & SGStateNeedsRepair) && !(flags & MyMountDebug)) {
      if (fd >= 0)
        (void)printErrnoMsg(fd, E_NEEDS_REPAIR, sgP);
      recoveryErr = E_NEEDS_REPAIR;
      return E_RECOVERY_FAILED;
    }
  } else if (status == state_unknown) {
    return E_NOTREADY;
  }
  Errno e = fenceCheck(node);
  if (e != E_OK || (flags & MyMountOfflineCheck))
    return e;
  if (status == needs_recovery) {
    int32_t self = -1;
    e = createTokenDomains(self);
    if (e == E_OK) {
      releaseMgrMutex();
      e = sgDoRecovery(sgP, fd, 0, (flags & MyMountRestore) ? 1 : 0);
      mgrMutex.acquire();
    }
  }
  return e;
}

// Nodes admitted to the disks are remembered; one whose incarnation failed
// since it asked is refused.
Errno SGMgrData::fenceCheck(const NodeIncarnation& node)
{
  if (fenceCheckedNodes.find(node.node) >= 0)
    return E_OK;
  if (node.hasFailed())
    return E_SENDER_FAILED;
  return fenceCheckedNodes.add(node.node, 0, 1);
}

// Step 12: a read-write mount of a file system under restore.
Errno SGMgrData::mountRestoreCheck(int flags)
{
  if (!(flags & MyMountMounted) || (flags & MyMountReadOnly))
    return E_OK;
  Errno e = E_OK;
  sgP->sgMutex.acquire();
  uint32_t& F = sgP->sgDesc.resIdFlags;
  if (F & StripeGroupDesc::ResIdEnabled) {
    e = E_ROFS;
  } else if (F & StripeGroupDesc::ResIdClean) {
    F = 0;
    e = sgWriteSGDescAndBcast(sgP, 0);
  }
  sgP->sgMutex.release();
  return e;
}

// The reply's pieces in the manager's byte order (the receiver converts).
Errno SGMgrData::sendMountReply(int flags, int logGroup, RpcContext* rctx)
{
  CCWriter w;
  w.u32(uint32_t(logGroup));
  w.u32(0);   // no online check runs: no region destinations
  w.u32(uint32_t(sgP->getLlLockMask()));
  if (mountProper(flags)) {
    AllocFreeInfo fi;
    sgAllocServerFreeInfo(sgP, &fi);
    w.u64(uint64_t(fi.total1));
    w.u64(uint64_t(fi.total2));
    w.u32(uint32_t(fi.value));
    w.u32(uint32_t(fi.nDisks));
    for (int i = 0; i < fi.nDisks; i++) {
      w.u32(uint32_t(fi.perDisk[i].a));
      w.u32(uint32_t(fi.perDisk[i].b));
    }
    std::free(fi.perDisk);
    if (dmDispP != nullptr) {
      w.bytes(dmDispP, sizeof *dmDispP);
      w.bytes(dispWords, sizeof dispWords);
      // The attribute the file system's destroy events carry (dispMutex
      // is held here).
      w.bytes(dmAttrName, sizeof dmAttrName);
      w.u32(dmAttrEnabled);
    }
  }
  w.u32(mevExportRequested ? 1 : 0);
  int descLen = sgP->sgDesc.calcSize();
  size_t head = w.len();
  w.s.resize(head + size_t(descLen));
  Errno e = sgP->sgDesc.writeToBuf(w.s.data() + head, descLen, descLen);
  ASSERT(e == E_OK);
  vrcSendReplyVa(rctx, int(w.len()), w.data(), -1);
  return E_OK;
}

// Step 13: the node enters `mounts`; the reply goes out under the mutexes
// so that no broadcast overtakes it.
Errno SGMgrData::mountRegister(const NodeIncarnation& node, int flags, int logGroup, RpcContext* rctx)
{
  dispMutex.acquire();
  mountListMutex.acquire();
  Errno e = mounts.add(node.node, entryFlags(flags), 1);
  publishMounts();
  bool first = false;
  if (e == E_OK) {
    first = mounts.getNByFlag(MountFlagReadOnly | MountFlagMounted | MountFlagRestricted) == 1 &&
            entryFlags(flags) != 0;
    bool others = false;
    for (int i = 0; i < mounts.count; i++)
      others = others || mounts.entries[i].node != myNodeAddr;
    if (!didSGMgrBeginUse && others) {
      didSGMgrBeginUse = 1;
      sgP->BeginUse();
    }
    if (panickedNodes.find(node.node) >= 0) {
      (void)panickedNodes.rm(node.node, 1);
      panickedNodesChangeCount++;
    }
    if (node.node != myNodeAddr && rctx != nullptr)
      e = sendMountReply(flags, logGroup, rctx);
  }
  mountListMutex.release();
  dispMutex.release();
  if (e != E_OK)
    return e;
  releaseMgrMutex();
  if (!recoveredReported) {
    recoveredReported = 1;
    (void)recoveredSGMgrByName(sgP->nameP);
  }
  if (first)
    (void)updateSgIdByName(sgP->nameP, sgP->uid);
  mgrMutex.acquire();
  exportEvent("mount", node.node, sgP->nameP);
  return E_OK;
}

Errno SGMgrData::sg_mount(int fd, const NodeIncarnation& node, int flags, int* logGroup,
                          RpcContext* rctx)
{
  *logGroup = -1;
  Errno e = acquireMgrMutex();
  if (e == E_OK)
    e = sgm_op_start(sgmOpMgrInit, 1);
  if (e != E_OK) {
    releaseMgrMutex();
    return e;
  }
  e = mountChecks(flags, node.node == myNodeAddr);
  if (e == E_OK)
    e = mountInitAndRecover(fd, node, flags);
  // Exclusivity ends here; the operation stays counted until the end.
  mgrOperationInProgress = 0;
  mgrCond.broadcast(0);
  if (e == E_OK && !(flags & (MyMountRestricted | MyMountOfflineCheck)))
    e = sgm_recovery_wait(recovering_phase2);
  if (e == E_OK && mountProper(flags)) {
    releaseMgrMutex();
    e = sgAllocServerInit(sgP);
    mgrMutex.acquire();
  }
  bool gotLog = false;
  if (e == E_OK && (flags & MyMountWantsLog)) {
    e = getLogGroup(node, logGroup);
    gotLog = e == E_OK;
    if (e == E_OK)
      e = sgP->makeSpareLogs(1);
  }
  if (e == E_OK && node.hasFailed())
    e = E_SENDER_FAILED;
  if (e == E_OK)
    e = mountRestoreCheck(flags);
  if (e == E_OK)
    e = mountRegister(node, flags, *logGroup, rctx);
  if (e != E_OK && gotLog) {
    (void)releaseLog(node, 1);
    *logGroup = -1;
  }
  sgm_op_end(sgmOpMgrInit, 0);
  releaseMgrMutex();
  ASSERT(rctx == nullptr || node.node == myNodeAddr || e != E_OK || rctx->replied);
  return e;
}

Errno SGMgrData::sg_unmount(const NodeIncarnation& node, int releaseLogs, int isSGPanic)
{
  int pri = isSGPanic ? sgmOpTakeover : sgmOpLogChange;
  Errno e = acquireMgrMutex();
  if (e == E_OK)
    e = sgm_op_start(pri, isSGPanic);
  if (e != E_OK) {
    releaseMgrMutex();
    return e;
  }
  if (isSGPanic) {
    (void)panickedNodes.add(node.node, 0, 1);
    panickedNodesChangeCount++;
  }
  mountListMutex.acquire();
  int i = mounts.find(node.node);
  bool known = i >= 0;
  if (known && releaseLogs) {
    (void)mounts.rm(node.node, 1);
    publishMounts();
  } else if (known) {
    int keep = mounts.entries[i].flags & ~MountFlagMounted;
    if (mounts.isRestricted())
      keep &= ~MountFlagRestricted;
    mounts.entries[i].flags = keep;
  }
  bool othersLeft = false;
  for (int k = 0; k < mounts.count; k++)
    othersLeft = othersLeft || mounts.entries[k].node != myNodeAddr;
  mountListMutex.release();
  int needsRecovery = releaseLogs ? releaseLog(node, !isSGPanic) : 0;
  // Every unmount is an event, whether or not it gives the log back.
  if (known)
    exportEvent("unmount", node.node, sgP->nameP);
  if (known && needsRecovery) {
    TRACE_X(TRACE_FS, 1, HookSGUnmount, "Unmount from %d. About to start recovery for %s\n", node.node,
            sgP->nameP);
    e = sgDoLogAndTMRecovery(sgP);
  }
  if (known && didSGMgrBeginUse && !othersLeft) {
    didSGMgrBeginUse = 0;
    sgP->EndUse();
  }
  sgm_op_end(pri, isSGPanic);
  releaseMgrMutex();
  return e;
}
