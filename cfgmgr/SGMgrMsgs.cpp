// RPC service 2 messages 16-30 (the manager's updates to the mounting
// nodes; appointment, takeover query, quiesce, status and panic notices)
// and service 17 messages 5-6, and the registration of the manager's
// services.
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/Quiesce.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrCalls.h"
#include "cfgmgr/SGMgrBody.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/NodeAddr.h"
#include "fs/cache/FsOpen.h"
#include "fs/cache/FsSync.h"
#include "log/LogFile.h"
#include "log/LogTestCalls.h"
#include "logger/Assert.h"
#include "stripe/SGDescReplica.h"
#include "mevrola/MevMdc.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tm/TmRecovery.h"
#include "tasking/linux/KernelCalls.h"

namespace {

using namespace sgmbody;

constexpr Errno E_SG_UNKNOWN = E_NODEV;
constexpr uint32_t DescHeaderLen = 12;

// The file system an update of the manager names, found once the mount
// replies it may depend on are in.
Errno useForUpdate(const Body& b, StripeGroup** sg)
{
  Errno e = SGMountRPCWait(sg, b.uid());
  if (e == E_OK)
    SGMountFinishWait(*sg);
  return e;
}

bool fromKnownMgr(StripeGroup* sg, RpcContext* ctx)
{
  SGMgrData* m = SGMgrData::of(sg);
  m->clientMutex.acquire();
  bool yes = m->sgMgr == senderOf(ctx) && !ctx->incarnationP->hasFailed();
  m->clientMutex.release();
  return yes;
}

// Message 16: the descriptor installed under the allocation-manager
// server mutex and the descriptor mutex, the sender checked again there.
Errno applyDescUpdate(StripeGroup* sg, RpcContext* ctx, const Body& b)
{
  if (b.len <= DescHeaderLen)
    return E_INVAL;
  sg->almServerMutex.acquire();
  sg->sgMutex.acquire();
  Errno e = E_OK;
  int32_t diskConfig = sg->sgDesc.diskConfigVersion;
  if (!fromKnownMgr(sg, ctx)) {
    e = E_NOT_MANAGER;
  } else {
    sg->descUpdateFlags |= b.u32(8);
    e = sgDescUpdate(sg, reinterpret_cast<char*>(const_cast<uint8_t*>(b.p)) + DescHeaderLen,
                     int(b.len - DescHeaderLen));
  }
  bool disksChanged = e == E_OK && sg->sgDesc.diskConfigVersion != diskConfig;
  sg->sgMutex.release();
  sg->almServerMutex.release();
  // This node's log leaves disks that are going away.
  if (disksChanged && !sg->cleanupInProgress && !sg->isPanicked())
    (void)sgStartLogMigrate(sg);
  return e;
}

// A token phase of the manager's recovery: phase, node count (below the
// largest number of mounting nodes) and the nodes; a phase this system
// never sends is refused.
Errno applyTMPhase(StripeGroup* sg, const Body& b)
{
  if (b.len < 16)
    return E_INVAL;
  uint32_t phase = b.u32(8), n = b.u32(12);
  bool known = phase == TM_PHASE_BLOCK || phase == TM_PHASE_UNBLOCK || phase == TM_PHASE_TRANSFER ||
               phase == TM_PHASE_MIGRATE || phase == TM_PHASE_MIN_TRANSFER;
  if (!known || n >= uint32_t(MAX_NODES_PER_STRIPE_GROUP) || b.len < 16 + 4 * n)
    return E_INVAL;
  int32_t nodes[MAX_NODES_PER_STRIPE_GROUP];
  for (uint32_t i = 0; i < n; i++)
    nodes[i] = int32_t(b.u32(16 + 4 * i));
  return ExecuteTMRecPhase(int(phase), nodes, int(n), sg->stcP);
}

Errno applyQuiesce(StripeGroup* sg, const Body& b)
{
  if (b.len < 16)
    return E_INVAL;
  int snapId = int(b.u32(8));
  uint32_t flags = b.u32(12);
  (void)kxQuiesceOperations(long(sg));
  if (flags & QUIESCE_INVALIDATE_SNAP) {
    sg->invalidateSnapMount(snapId);
    KVLDiscardSnapshotFiles(sg, snapId);
  }
  if (flags & QUIESCE_SNAP_LATEST) {
    sg->sgMutex.acquire();
    sg->invalidateSnapDirLatest();
    sg->sgMutex.release();
  }
  if (flags & QUIESCE_SUSPEND)
    sg->quiesceExternal = 1;
  if (flags & QUIESCE_SUSPEND_IO)
    return sg->suspendIO(1);
  return E_OK;
}

Errno applyResume(StripeGroup* sg)
{
  sg->quiesceExternal = 0;
  if (sg->ioSuspended)
    sg->resumeIO();
  (void)kxResumeOperations(long(sg));
  return E_OK;
}

}  // namespace

Errno sgmHandleUpdate(RpcContext* ctx, void* data)
{
  Body b(ctx, data);
  if (b.len < 8)
    return E_INVAL;
  StripeGroup* sg = nullptr;
  Errno e = useForUpdate(b, &sg);
  if (e != E_OK)
    return E_SG_UNKNOWN;
  int type = ctx->msgP->msg_type;
  if (!fromKnownMgr(sg, ctx)) {
    sg->EndUse();
    return E_NOT_MANAGER;
  }
  bool errorReply = false;
  switch (type) {
    case sgmMsgSGDescUpdate:
      e = applyDescUpdate(sg, ctx, b);
      errorReply = e == E_NOT_MANAGER;
      break;
    case sgmMsgExeTMPhase:
      e = applyTMPhase(sg, b);
      errorReply = e != E_OK;
      break;
    case sgmMsgSyncFS:
      // Both passes of a snapshot write everything (the second one, while
      // quiesced, is what the snapshot sees), and the ACL collector reads
      // the inodes from disk: a mounting node writes what it caches first.
      e = syncFSWait(sg, 0);
      errorReply = e != E_OK;
      break;
    case sgmMsgSGReinitAllocMap:
      // The maps again from the descriptor, after disks came or went.
      e = b.len >= 12 ? sgReinitLocalAllocMaps(sg, int(b.u32(8))) : E_INVAL;
      errorReply = e != E_OK;
      break;
    case sgmMsgRepWriteWaitNInodeFlush:
      // A scan reads inodes from disk and passes over free ones: a file
      // made here and not yet written out would keep its blocks on a
      // disk being emptied.  Two wraps write every logged object and
      // wait for the replicated writes in flight.
      if (sg->lfP != nullptr) {
        e = logForceWrap(sg->lfP);
        if (e == E_OK)
          e = logForceWrap(sg->lfP);
      }
      break;
    case sgmMsgMigrateLogs:
      e = sg->lfP != nullptr ? sg->lfP->migrate() : E_OK;
      errorReply = e != E_OK;
      break;
    case sgmMsgQuiesceOps:
      e = applyQuiesce(sg, b);
      break;
    case sgmMsgResumeOps:
      e = applyResume(sg);
      break;
    case sgmMsgSGDescUpdateCommit:
      sg->sgMutex.acquire();
      sg->descUpdateFlags &= ~(b.len >= 12 ? b.u32(8) : 0u);
      sg->descUpdateCond.broadcast(0);
      sg->sgMutex.release();
      break;
    default:
      ASSERT_FAIL("!\"bad message in SGHandleUpdate\"");
  }
  // An update that cannot be applied panics the file system here; the
  // manager learns of it through the panic notice.
  if (e != E_OK && !errorReply) {
    sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    e = E_OK;
  }
  sg->EndUse();
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

namespace {

using namespace sgmbody;

// Only the node that the configuration manager appointed may take a file
// system over: its takeover query moves this node's idea of the manager
// and resumes quiesced kernel operations.
bool mayTakeOver(StripeGroup* sg, const NodeIncarnation& from)
{
  if (from.node == myNodeAddr)
    return true;
  int32_t mgr = -1;
  return !from.hasFailed() && querySGMgrByName(sg->nameP, 0, &mgr) == E_OK && mgr == from.node;
}

Errno handleTakeoverQuery(RpcContext* ctx, const Body& b)
{
  if (b.len < 9)
    return E_INVAL;
  TakeoverQueryReply r;
  StripeGroup* sg = nullptr;
  if (useByUid(b, &sg) != E_OK && useByName(b.name(8), 0, &sg) != E_OK)
    sg = nullptr;
  Errno e = E_OK;
  if (sg != nullptr) {
    if (mayTakeOver(sg, *ctx->incarnationP))
      SGMgrData::of(sg)->takeover_query(*ctx->incarnationP, &r);
    else
      e = E_NOT_MANAGER;
    sg->EndUse();
  }
  if (e != E_OK)
    return e;
  CCWriter w;
  r.encode(w);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

Errno handleManage(RpcContext* ctx, const Body& b)
{
  if (b.len < 5)
    return E_INVAL;
  uint32_t flags = b.u32(0);
  StripeGroup* sg = nullptr;
  Errno e = (flags & SGM_MANAGE_CREATE)
                ? useByName(b.name(4), SG_USE_CREATE, &sg)
                : (b.name(4) == nullptr ? E_INVAL
                                        : StripeGroupCfg::useAndVerifyStripeGroup(&sg, b.name(4), -1, 0));
  if (e != E_OK)
    return e;
  e = SGMgrData::of(sg)->sg_manage(*ctx->incarnationP, int(flags));
  sg->EndUse();
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

Errno handleQuiesce(RpcContext* ctx, const Body& b)
{
  StripeGroup* sg = nullptr;
  Errno e = useByName(b.name(0), SG_USE_CREATE, &sg);
  if (e != E_OK)
    return e;
  e = SGMgrData::of(sg)->sg_quiesce(*ctx->incarnationP);
  sg->EndUse();
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

// Message 28 makes this node connect to the address given: only the
// configuration manager, which lists the managers, may ask for it.
Errno handleDispStatus(RpcContext* ctx, const Body& b)
{
  if (b.len < 25 || b.name(24) == nullptr)
    return E_INVAL;
  if (!sgmFromCfgMgr(*ctx->incarnationP))
    return E_ACCES;
  StripeGroup* sg = nullptr;
  Errno e = useByName(b.name(24), 0, &sg);
  if (e != E_OK)
    return e;
  sockaddr_in addr;
  std::memcpy(&addr, b.p + 4, sizeof addr);
  int fd = -1;
  e = socketConnect(addr, int(b.u32(0)), &fd);
  if (e == E_OK) {
    int printed = 0;
    e = sgDisplayMgrStatus(sg, fd, int(b.u32(20)), &printed);
    resetConnection(fd, int(b.u32(0)), cmdForwarded, e);
    if (e == E_OK && !printed)
      e = E_NOENT;
  }
  sg->EndUse();
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

Errno handlePanicNotify(RpcContext* ctx, const Body& b)
{
  StripeGroup* sg = nullptr;
  if (b.len >= 16 && useByUid(b, &sg) == E_OK) {
    int32_t from = senderOf(ctx);
    if (from >= 0 && from < MaxSGNodes)
      sg->nodePanicCount[from]++;
    if (theClusterCfg != nullptr)
      theClusterCfg->NodePanickedSG(from);
    if (SGMgrData::of(sg)->iAmMgr())
      consprintf(stderr, CatGets(1, 228, "File system %s unmounted by node %s\n"), sg->nameP,
                 NodeAddr::tostringx(NodeAddr(from)));
    sg->SGRaiseException(sgExceptionRemoteFailure);
    sg->EndUse();
  }
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

}  // namespace

Errno sgmHandleMsg(RpcContext* ctx, void* data)
{
  Body b(ctx, data);
  switch (ctx->msgP->msg_type) {
    case sgmMsgSGTakeoverQuery:
      return handleTakeoverQuery(ctx, b);
    case sgmMsgManage:
      return handleManage(ctx, b);
    case sgmMsgQuiesce:
      return handleQuiesce(ctx, b);
    case sgmMsgDispStatus:
      return handleDispStatus(ctx, b);
    case sgmMsgSGPanicNotify:
      return handlePanicNotify(ctx, b);
  }
  ASSERT_FAIL("!\"bad message in SGHandleMsg\"");
  return E_INVAL;
}

Errno sgmHandleMevUpdate(RpcContext* ctx, void* data)
{
  Body b(ctx, data);
  StripeGroup* sg = nullptr;
  if (b.len < 8 || useForUpdate(b, &sg) != E_OK)
    return E_SG_UNKNOWN;
  Errno e = fromKnownMgr(sg, ctx) ? E_OK : E_NOT_MANAGER;
  if (e == E_OK && ctx->msgP->msg_type == sgmMsgMevrolaExportOnOff) {
    e = b.len < 12 ? E_INVAL : sg->setMevrolaExport(b.u32(8) != 0);
    if (e == E_OK)
      vrcSendReplyVa(ctx, -1);
  } else if (e == E_OK) {
    uint32_t active = sgIsMevrolaActive(sg) ? 1 : 0;
    vrcSendReplyVa(ctx, 4, &active, -1);
  }
  sg->EndUse();
  return e;
}

Errno SGHandleMevRPC(RpcContext* ctx, void* data)
{
  Body b(ctx, data);
  // A peer's short body is refused, not taken for an assertion here.
  if (b.len < sizeof(DiskUID))
    return E_INVAL;
  int type = ctx->msgP->msg_type;
  StripeGroup* sg = nullptr;
  Errno e = useByUid(b, &sg);
  if (e == E_NOENT || e == E_NODEV)
    return E_NOT_MANAGER;
  if (e != E_OK)
    return e;
  SGMgrData* m = SGMgrData::of(sg);
  e = m->sgm_rpc_mh_check(*ctx->incarnationP);
  if (e == E_OK && m->status == state_unknown && !m->mounts.isRestricted())
    e = E_SENDER_FAILED;
  if (e == E_OK && type == sgmMsgReqSGMevExport) {
    e = sgmAsOperation(m, [&] { return m->bcastMevrolaExport(1, ctx->incarnationP->node); });
    if (e == E_OK)
      vrcSendReplyVa(ctx, -1);
  } else if (e == E_OK && type == sgmMsgIsSGMevActive) {
    int count = 0;
    e = sgmAsOperation(m, [&] { return m->bcastQueryMevrolaActive(&count); });
    int32_t active = count;
    if (e == E_OK)
      vrcSendReplyVa(ctx, 4, &active, -1);
  } else if (e == E_OK) {
    ASSERT_FAIL("!\"bad message in SGHandleMevRPC\"");
  }
  sg->EndUse();
  return e;
}

void sgmMevServiceEntries(VrcMsgDesc* table)
{
  table[sgmMsgReqSGMevExport] = {SGHandleMevRPC, "sgmMsgReqSGMevExport", 0};
  table[sgmMsgIsSGMevActive] = {SGHandleMevRPC, "sgmMsgIsSGMevActive", 0};
  table[sgmMsgMevrolaExportOnOff] = {sgmHandleMevUpdate, "sgmMsgMevrolaExportOnOff", 0};
  table[sgmMsgMevrolaActiveQuery] = {sgmHandleMevUpdate, "sgmMsgMevrolaActiveQuery", 0};
}

Errno sgmInitService()
{
  static VrcMsgDesc table[SGM_MSG_TYPES];
  static const char* const names[SGM_MSG_TYPES] = {
      "sgmMsgSGTestOp", "sgmMsgSGMount", "sgmMsgSGUmount", "sgmMsgSGGetSpareLogFile",
      "sgmMsgSGReleaseSpareLogFile", "sgmMsgSGChangeLogGroup", "sgmMsgSGDissolveLogGroup",
      "sgmMsgSGDiskFailed", "sgmMsgSGPanicLocal", "sgmMsgSGClientCmd", "sgmMsgSGGarbageCollectAcl",
      "sgmMsgSGQueryMountList", "sgmMsgExpandInodes", nullptr, "sgmMsgMoveMetaInode", "sgmMsgRestoreFS",
      "sgmMsgSGDescUpdate", "sgmMsgSGReinitAllocMap", "sgmMsgExeTMPhase", nullptr,
      "sgmMsgRepWriteWaitNInodeFlush", "sgmMsgQuiesceOps", "sgmMsgResumeOps", "sgmMsgSyncFS",
      "sgmMsgMigrateLogs", "sgmMsgSGTakeoverQuery", "sgmMsgManage", "sgmMsgQuiesce",
      "sgmMsgDispStatus", "sgmMsgSGPanicNotify", "sgmMsgSGDescUpdateCommit"};
  for (int t = 0; t < SGM_MSG_TYPES; t++)
    if (names[t] != nullptr)
      table[t] = {t < sgmMsgSGDescUpdate ? sgmHandleRequest
                  : t >= sgmMsgSGTakeoverQuery && t <= sgmMsgSGPanicNotify ? sgmHandleMsg
                                                                           : sgmHandleUpdate,
                  names[t], 0};
  return vrcRegisterService(2, 1, SGM_MSG_TYPES, table);
}
