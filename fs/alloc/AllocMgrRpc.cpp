// Service 8 between nodes: the handler on the receiving node (a node's
// report on the file-system manager, shipped frees on a segment's owner,
// which are always refused so that the sender frees itself, and the request
// to flush this node's deallocation queue), and its registration.
#include <cstdio>
#include <cstring>

#include "cfgmgr/SGMgrData.h"
#include "classes/basic/Console.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/MsgCatalog.h"
#include "fs/alloc/AllocMgrMsg.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/SGAllocMap.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Trace.h"

namespace {

// A request enters at ALMHandleMsg(), which finds the stripe group by the id at the start of the
// message, holds it in use, and passes the message to the handler for its type. A handler that
// succeeds sends the reply itself; otherwise its error code goes back through the return value.
// Reports are served between Gate::enter() and Gate::leave(), which bracket them as operations of
// the file-system manager. init_alm_comm() has to register the table before messages can arrive
// here.
const unsigned HOOK_ALM_RPC = 0x30811002;
constexpr int almOpPriority = 6;
constexpr uint32_t inodeLimitLogId = 0x4DC797C6;
constexpr double inodeLimitShare = 0.05;

// Issued once per allocation manager object.
void warnInodeLimit(StripeGroup* sgP, AllocMgrServer* sv)
{
  int64_t nInodes = sgP->sgDesc.nInodes;
  // Silent while the inode count can still grow to maxInodes. The test for nInodes <= 0 comes
  // before the division. With 1000000 inodes, 60000 free give 0.06 and no warning; 40000 give 0.04
  // and one.
  if (sv->inodeLimitWarned || !sgP->isMounted() || nInodes <= 0 ||
      nInodes != sgP->sgDesc.maxInodes ||
      double(sv->total_free_inodes + sv->local_inode_activity) / double(nInodes) > inodeLimitShare)
    return;
  char text[200];
  std::snprintf(text, sizeof text,
                CatGets(8, 151,
                        "File system %s is approaching the limit for the maximum number of "
                        "inodes/files."),
                sgP->nameP != nullptr ? sgP->nameP : "");
  consprintf(stdout, "%s\n", text);
  LOGSPECIFIC(0, inodeLimitLogId, 0, "File system warning. Volume %64s. Reason: %156s",
              sgP->nameP != nullptr ? sgP->nameP : "", text);
  sv->inodeLimitWarned = 1;
}

// The mutex covers the start and end calls, not the work between them. There is no destructor, so
// after a successful enter() all paths must reach leave(); a failed enter() needs none.
struct Gate {
  SGMgrData* mgr;
  Errno enter()
  {
    mgr->mgrMutex.acquire();
    Errno e = mgr->sgm_op_start(almOpPriority, 0);
    mgr->mgrMutex.release();
    return e;
  }
  void leave()
  {
    mgr->mgrMutex.acquire();
    mgr->sgm_op_end(almOpPriority, 0);
    mgr->mgrMutex.release();
  }
};

Errno serverSegments(RpcContext* ctx, StripeGroup* sgP, uint8_t* msg, uint32_t len)
{
  SGMgrData* mgr = SGMgrData::of(sgP);
  if (mgr == nullptr)
    return E_NOMEM;
  // Comes before the test for maps: a node that is not the manager answers E_NOT_MANAGER, on which
  // almSendReport() looks for the manager again, while E_NOTREADY ends the report.
  Errno e = mgr->sgm_rpc_mh_check(*ctx->incarnationP);
  if (e != E_OK)
    return e;
  FileSystem* fs = sgP->fsP;
  AllocMgrServer* sv = fs != nullptr ? fs->allocMgrP : nullptr;
  if (fs == nullptr || fs->blockAllocMapP == nullptr || sv == nullptr || sv->allocMapP == nullptr) {
    TRACE_X(TRACE_ALLOCMGR, 1, HOOK_ALM_RPC, "almMsgServerSegments: maps not ready\n");
    return E_NOTREADY;
  }
  Gate gate{mgr};
  if ((e = gate.enter()) != E_OK)
    return e;
  uint8_t* reply = nullptr;
  uint32_t replyLen = 0;
  // The sender's node comes from the RPC context, not from the message. On success the reply
  // belongs to this function.
  e = almServeSegments(sv, ctx->nodeCharP, ctx->incarnationP->node, msg, len, &reply, &replyLen);
  if (e == E_OK) {
    vrcSendReplyVa(ctx, int(replyLen), reply, -1);
    delete[] reply;
    warnInodeLimit(sgP, sv);
  }
  gate.leave();
  return e;
}

Errno deallocFuncship(RpcContext* ctx, StripeGroup* sgP)
{
  FileSystem* fs = sgP->fsP;
  if (fs == nullptr || fs->blockAllocMapP == nullptr)
    return E_NOTREADY;
  Errno e = sgAllocMapFlushDeallocQueue(fs->blockAllocMapP, ALLOC_FLUSH_FAKE_SYNC);
  // The -1 ends the argument list, so this reply carries no data.
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

Errno ownerDealloc(RpcContext* ctx, StripeGroup* sgP, uint8_t* msg, uint32_t len)
{
  FileSystem* fs = sgP->fsP;
  if (fs == nullptr || fs->blockAllocMapP == nullptr)
    return E_NOTREADY;
  rpc_almMsgOwnerDealloc v{{ctx->nodeCharP, len, msg}};
  // A malformed message gets E_INVAL and a well-formed one E_NOTREADY, so neither gets a reply.
  if (v.cnvmsg() != E_OK)
    return E_INVAL;
  auto* map = static_cast<SGAllocMap*>(fs->blockAllocMapP);
  map->allocMutex.acquire();
  map->allocMutex.release();
  return E_NOTREADY;
}

}  // namespace

Errno ALMHandleMsg(RpcContext* ctx, void* message)
{
  auto* msg = static_cast<uint8_t*>(message);
  uint32_t len = ctx->msgP->msg_len;
  int type = ctx->msgP->msg_type;
  // A type without a handler or a message without its file-system id is
  // refused: it comes from a peer.
  if (type > almMsgDeallocFuncship || len < sizeof(DiskUID))
    return E_INVAL;
  DiskUID uid;
  std::memcpy(&uid, msg, sizeof uid);
  StripeGroup* sgP = nullptr;
  // Success holds the group until EndUse() below, so a return in between would leave it in use.
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) != E_OK)
    return E_NOT_MANAGER;
  // Stays the answer for a panicked group; a sender on another node then looks for the manager
  // again.
  Errno e = E_PANIC;
  if (!sgP->isPanicked()) {
    if (type == almMsgServerSegments)
      e = serverSegments(ctx, sgP, msg, len);
    else if (type == almMsgOwnerDealloc)
      e = ownerDealloc(ctx, sgP, msg, len);
    else
      e = deallocFuncship(ctx, sgP);
  }
  sgP->EndUse();
  return e;
}

Errno init_alm_comm()
{
  static const VrcMsgDesc table[ALM_HANDLER_SLOTS] = {
      {ALMHandleMsg, "almMsgServerSegments", 0},
      {ALMHandleMsg, "almMsgOwnerDealloc", 0},
      {ALMHandleMsg, "almMsgDeallocFuncship", 0},
      {nullptr, nullptr, 0},
      {nullptr, nullptr, 0},
      {nullptr, nullptr, 0},
  };
  Errno e = vrcRegisterService(ALM_SERVICE, 1, ALM_HANDLER_SLOTS, table);
  if (e != E_OK)
    TRACE_X(TRACE_ALLOCMGR, 0, HOOK_ALM_RPC, "init_alm_comm: registration err %d\n", e);
  return e;
}
