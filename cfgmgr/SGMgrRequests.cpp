// The manager's handler of the requests of RPC service 2 (types 0-15):
// the file system is found and pinned, the manager checks the sender, an
// uninitialised manager serves only mounts and commands, and the request
// runs.  An error result goes back as the RPC layer's error reply.
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdService.h"
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrBody.h"
#include "cfgmgr/SGMgrCalls.h"
#include "logger/Assert.h"
#include "stripe/SGTestCalls.h"
#include "tasking/Trace.h"

using namespace sgmbody;

namespace {

bool servedBeforeInit(int type) { return type == sgmMsgSGMount || type == sgmMsgSGClientCmd; }

// Message 1 names the file system after its flags, message 9 inside the
// command request; every other one begins with its id.
Errno findFS(int type, const Body& b, StripeGroup** sg)
{
  Errno e;
  // A registration waits for a shutdown of the manager's object to end (the
  // last use of a command that ran here): its use would interrupt the
  // shutdown and leave the object half closed, and this node's own mount,
  // which waits for the shutdown, waiting for the other node's unmount.
  if (type == sgmMsgSGMount)
    e = useByName(b.name(4), SG_USE_WAIT_CLEANUP, sg);
  else if (type == sgmMsgSGClientCmd)
    e = b.len < INIT_MSG_FIXED ? E_INVAL : useByName(b.name(32), 0, sg);
  else
    e = b.len < sizeof(DiskUID) ? E_INVAL : useByUid(b, sg);
  return e == E_NOENT || e == E_NODEV ? E_NOT_MANAGER : e;
}

// A command runs on the manager for a node of this cluster (an
// administrator's command goes to the manager from whichever node took
// it, mounting or not), never for a sender the configuration does not know.
bool mayRunCommand(int32_t sender)
{
  if (sender == myNodeAddr)
    return true;
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr || sender < 0)
    return false;
  cc->nodeMutex.acquire();
  bool known = cc->info(sender) != nullptr;
  cc->nodeMutex.release();
  return known;
}

Errno emptyReply(RpcContext* ctx, Errno e)
{
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

Errno runClientCmd(RpcContext* ctx, const Body& b, StripeGroup* sg, SGMgrData* m)
{
  if (!mayRunCommand(senderOf(ctx)))
    return E_ACCES;
  InitMessage req;
  if (!decodeInitMessage(b.p, int(b.len), &req))
    return E_INVAL;
  vrcSendReplyVa(ctx, -1);
  (void)RunClientCmd(&req, -1, sg);
  return E_OK;
}

Errno queryMountList(RpcContext* ctx, SGMgrData* m)
{
  int32_t* dests = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (MAX_NODES_PER_STRIPE_GROUP + 1)));
  if (dests == nullptr) {
    m->sgP->SGPanic(__FILE__, __LINE__, E_NOMEM, 0, 0);
    return E_PANIC;
  }
  int n = 0;
  m->mountListMutex.acquire();
  m->getAllMountDests(dests, &n);
  m->mountListMutex.release();
  CCWriter w;
  w.u32(uint32_t(n));
  for (int i = 0; i < n; i++)
    w.u32(uint32_t(dests[i]));
  std::free(dests);
  vrcSendReplyVa(ctx, int(w.len()), w.data(), -1);
  return E_OK;
}

Errno mountRequest(RpcContext* ctx, const Body& b, StripeGroup* sg, SGMgrData* m)
{
  int group = -1;
  Errno e = m->sg_mount(-1, *ctx->incarnationP, int(b.u32(0)), &group, ctx);
  // A panicked manager answers with the error it recorded (the damage its
  // take-over found, say), also when the panic reset the manager's state
  // while the mount waited for recovery.
  if (sg->panicked != 0 && sg->panicReason != 0 && (e == E_PANIC || e == E_NOTREADY))
    return Errno(sg->panicReason);
  return e;
}

Errno panicLocal(RpcContext* ctx, StripeGroup* sg, SGMgrData* m)
{
  const NodeIncarnation& from = *ctx->incarnationP;
  TRACE_X(TRACE_FS, 1, 0x534D0004u, "SGPanic from node %d started.\n", from.node);
  Errno e = m->sg_unmount(from, 1, 1);
  TRACE_X(TRACE_FS, 1, 0x534D0005u, "%s %d %s %d\n", "SGPanic from node", from.node, "finished with err =",
          e);
  if (e != E_OK) {
    sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return E_PANIC;
  }
  return emptyReply(ctx, E_OK);
}

Errno releaseSpare(RpcContext* ctx, const Body& b, SGMgrData* m)
{
  if (b.len < 8 + sizeof(DiskAddr96))
    return E_INVAL;
  DiskAddr96 da96;
  std::memcpy(&da96, b.p + 8, sizeof da96);
  DiskAddr48 da;
  if (da.from96(da96) == E_OK)
    (void)sgmAsOperation(m, [&] {
      m->release_spare(*ctx->incarnationP, da);
      return E_OK;
    }, sgmOpLogChange, true);
  // Answered whatever happened.
  return emptyReply(ctx, E_OK);
}

// Disks a mounting node found failed are marked unavailable (and
// suspended when it asks).
Errno diskFailed(RpcContext* ctx, const Body& b, SGMgrData* m)
{
  if (b.len < 16)
    return E_INVAL;
  uint32_t n = b.u32(12);
  if (n > uint32_t(sgdesc::MaxDiskDataItems) || b.len - 16 < n * 4)
    return E_INVAL;
  if (!mayRunCommand(senderOf(ctx)))
    return E_SENDER_FAILED;
  int* indices = static_cast<int*>(std::malloc(sizeof(int) * (n + 1)));
  if (indices == nullptr)
    return E_NOMEM;
  for (uint32_t i = 0; i < n; i++)
    indices[i] = int(b.u32(16 + 4 * i));
  Errno e = sgChangeDiskStates(m->sgP, -1, int(n), indices, DiskUnavailable);
  std::free(indices);
  return emptyReply(ctx, e);
}

// The address at off of the body; the null address when it is not one.
void readDA96(const Body& b, size_t off, DiskAddr48* da)
{
  DiskAddr96 x;
  std::memcpy(&x, b.p + off, sizeof x);
  if (da->from96(x) != E_OK)
    *da = DiskAddr48();
}

Errno spareRequest(RpcContext* ctx, const Body& b, SGMgrData* m)
{
  if (b.len < 8 + 20)
    return E_INVAL;
  DiskAddr48 oldLog, spare;
  readDA96(b, 16, &oldLog);
  int group = int(b.u32(8)), flags = int(b.u32(12));
  // A request that may create a log file runs at the log assignment's
  // priority.
  Errno e = sgmAsOperation(m, [&] {
    return m->get_spare_log_file(*ctx->incarnationP, group, flags, oldLog, &spare);
  }, (flags & 8) ? sgmOpMgrInit : sgmOpLogChange, true);
  if (e != E_OK)
    return e;
  DiskAddr96 out;
  out = spare;
  vrcSendReplyVa(ctx, int(sizeof out), &out, -1);
  return E_OK;
}

Errno changeLogGroup(RpcContext* ctx, const Body& b, SGMgrData* m)
{
  if (b.len < 8 + 28)
    return E_INVAL;
  DiskAddr48 oldLog, newLog;
  readDA96(b, 12, &oldLog);
  readDA96(b, 24, &newLog);
  int group = int(b.u32(8));
  return emptyReply(ctx, sgmAsOperation(m, [&] {
    return m->change_log_group(*ctx->incarnationP, group, oldLog, newLog);
  }, sgmOpLogChange, true));
}

Errno dissolveLogGroup(RpcContext* ctx, const Body& b, SGMgrData* m)
{
  if (b.len < 8 + 4)
    return E_INVAL;
  int group = int(b.u32(8));
  return emptyReply(ctx, sgmAsOperation(m, [&] {
    return m->dissolve_log_group(*ctx->incarnationP, group, 0);
  }, sgmOpLogChange, true));
}

Errno restore(RpcContext* ctx, const Body& b, SGMgrData* m)
{
  if (b.len < 8 + 32)
    return E_INVAL;
  RestoreControl rc;
  rc.flags = b.u32(8);
  rc.resIdVersion = b.u32(12);
  rc.resIdSnapId = uint64_t(b.u32(b.big ? 16 : 20)) << 32 | b.u32(b.big ? 20 : 16);
  std::memcpy(rc.resIdStripeId.word, b.p + 24, 8);
  rc.resIdTime = uint64_t(b.u32(b.big ? 32 : 36)) << 32 | b.u32(b.big ? 36 : 32);
  return emptyReply(ctx, sgmAsOperation(m, [&] { return m->start_end_restore(rc); }));
}

Errno dispatch(RpcContext* ctx, const Body& b, int type, StripeGroup* sg, SGMgrData* m)
{
  const NodeIncarnation& from = *ctx->incarnationP;
  switch (type) {
    case sgmMsgTestOp:
      return b.len < 20 ? E_INVAL : emptyReply(ctx, m->sg_test_op(int(b.u32(8)), int(b.u32(12)), int(b.u32(16))));
    case sgmMsgSGMount:
      return mountRequest(ctx, b, sg, m);
    case sgmMsgSGUmount:
      return b.len < 12 ? E_INVAL : emptyReply(ctx, m->sg_unmount(from, b.u32(8) != 0, 0));
    case sgmMsgSGGetSpareLogFile:
      return spareRequest(ctx, b, m);
    case sgmMsgSGReleaseSpareLogFile:
      return releaseSpare(ctx, b, m);
    case sgmMsgSGDiskFailed:
      return diskFailed(ctx, b, m);
    case sgmMsgSGChangeLogGroup:
      return changeLogGroup(ctx, b, m);
    case sgmMsgSGDissolveLogGroup:
      return dissolveLogGroup(ctx, b, m);
    case sgmMsgMoveMetaInode:
      return b.len < 20 ? E_INVAL
                        : emptyReply(ctx, sgmAsOperation(m, [&] {
                            return m->move_meta_inode(int(b.u32(b.big ? 12 : 8)), from.node);
                          }));
    case sgmMsgRestoreFS:
      return restore(ctx, b, m);
    case sgmMsgSGPanicLocal:
      return b.len < 12 ? E_INVAL : panicLocal(ctx, sg, m);
    case sgmMsgSGClientCmd:
      return runClientCmd(ctx, b, sg, m);
    case sgmMsgSGGarbageCollectAcl:
      return emptyReply(ctx, m->garbageCollectAcl());
    case sgmMsgSGQueryMountList:
      return queryMountList(ctx, m);
    case sgmMsgExpandInodes:
      return b.len < 16 ? E_INVAL : emptyReply(ctx, sgExpandInodes(sg, int64_t(uint64_t(b.u32(b.big ? 8 : 12)) << 32 | b.u32(b.big ? 12 : 8))));
    default:
      return E_INVAL;
  }
}

}  // namespace

Errno sgmHandleRequest(RpcContext* ctx, void* data)
{
  Body b(ctx, data);
  int type = ctx->msgP->msg_type;
  ASSERT(type >= 0 && type < sgmMsgSGDescUpdate && type != 13);
  if (type == sgmMsgSGMount && b.len < 5)
    return E_INVAL;
  StripeGroup* sg = nullptr;
  Errno e = findFS(type, b, &sg);
  if (e != E_OK)
    return e;
  SGMgrData* m = SGMgrData::of(sg);
  e = m->sgm_rpc_mh_check(*ctx->incarnationP);
  if (e == E_OK && m->status == state_unknown && !m->mounts.isRestricted() && !servedBeforeInit(type))
    e = E_SENDER_FAILED;
  if (e == E_OK)
    e = dispatch(ctx, b, type, sg, m);
  sg->EndUse();
  return e;
}
