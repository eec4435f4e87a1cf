// The being-created query: the manager's question to every mounting node
// whether an inode is still being created there, and the answer of each.
// Doubt counts as in transit, so that a deletion leaves the inode alone.
#include "fs/alloc/InodeTransit.h"

#include <cstring>

#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/InodeAllocMap.h"
#include "logger/Assert.h"
#include "stripe/LLLockSync.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Trace.h"

namespace {
const unsigned HOOK_QUERY = 0x30812301;
}

Errno rpc_queryBeingCreated::cnvmsg()
{
  if (p == nullptr || nc == nullptr || len < (uint32_t)qbc::len)
    return E_INVAL;
  if (swapped())
    swap64(qbc::inodeNum);
  return E_OK;
}

Errno intransitVerdict(int rc, int n, const VrcReply* replies)
{
  if (rc / VRC_OTHER_FAILURE_UNIT == 0)
    return E_OK;   // at most failed nodes, which create nothing
  Errno result = E_OK;
  for (int i = 0; i < n; i++) {
    const VrcReply& r = replies[i];
    if (r.status == VrcReply::success || r.status == VrcReply::node_failed ||
        r.err == E_NODE_FAILED)
      continue;
    if (r.status == VrcReply::handler_error && r.err == E_BUSY)
      return E_BUSY;
    result = E_BUSY;
  }
  return result;
}

Errno CheckIntransitInode(StripeGroup* sgP, long long ino)
{
  LLSendLists l;
  if (!l.ok())
    return E_NOMEM;
  FileSystem* fs = sgP->getFsP();
  if (fs != nullptr && fs->inodeAllocMapP != nullptr) {
    Errno e = fs->inodeAllocMapP->IsInTransit((int)(uint32_t)ino);
    if (e != E_OK)
      return e;
  }
  ASSERT_TEXT(sgP->isSGMgr() || sgP->isPanicked(), "isSGMgr() || isPanicked()");
  int n = sgGetMountDests(sgP, l.dests, LL_MAX_DESTS);
  if (n == 0)
    return E_OK;
  uint8_t msg[qbc::len];
  std::memcpy(msg + qbc::uid, sgP->uidBytes(), 8);
  int64_t v = ino;
  std::memcpy(msg + qbc::inodeNum, &v, 8);
  int rc = vrcSendVa(ALLOC_MSG_SERVICE_WORD, allocMsgQueryBeingCreated, n, l.dests, l.replies,
                     qbc::len, msg, -1);
  Errno e = intransitVerdict(rc, n, l.replies);
  vrcFreeReplyData(n, l.replies);
  TRACE_X(TRACE_ALLOCMGR, 3, HOOK_QUERY, "CheckIntransitInode: inode %lld, %d nodes: %d\n", ino, n,
          e);
  return e;
}

Errno FixIntransitMH(RpcContext* ctx, char* msg)
{
  rpc_queryBeingCreated m{{ctx->nodeCharP, ctx->msgP->msg_len, (uint8_t*)msg}};
  Errno e = m.cnvmsg();
  if (e != E_OK)
    return e;
  DiskUID uid;
  std::memcpy(&uid, m.p + qbc::uid, sizeof uid);
  int64_t ino = llmsg::ld64(m.p, qbc::inodeNum);
  StripeGroup* sgP = nullptr;
  e = E_OK;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) == E_OK) {
    FileSystem* fs = sgP->getFsP();
    // A node that does not know the file system, or has panicked it, is
    // creating nothing in it.
    if (!sgP->isPanicked() && fs != nullptr && fs->inodeAllocMapP != nullptr)
      e = fs->inodeAllocMapP->IsInTransit((int)(uint32_t)ino);
    sgP->EndUse();
  }
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}
