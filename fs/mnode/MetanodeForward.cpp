// The file operations that other nodes send to a file's metanode because
// only the metanode may carry them out: truncate, clear, remove and the
// repair of replicas.  Each handler finds the file system, runs the
// ordinary daemon operation here and replies.  A requester is trusted with
// nothing it merely claims: the remove runs with the credential it carries,
// truncate and clear never with a claimed privilege.
#include <cstring>
#include <vector>

#include "classes/basic/DiskUID.h"
#include "fs/names/FSOperation.h"
#include "fs/names/FileClear.h"
#include "fs/meta/FileMetadata.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/meta/FileRepair.h"
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/MNodeMsgs.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_MN_FORWARD = 0x30812108;
// The privilege a truncate or clear of a peer runs with: none.  The word
// the peer sends is its own claim and proves nothing here.
constexpr uint32_t NO_PRIVILEGE = 0;

// The handling thread serves the requester's operation context and the
// privilege given for the call; its own words come back afterwards.
class RequesterWords {
 public:
  RequesterWords(uint32_t context, uint32_t privilege) : th_(Thread::currentThP())
  {
    if (th_ == nullptr)
      return;
    savedContext_ = th_->perThreadWord[PTW_CALLER_CONTEXT];
    savedPrivilege_ = th_->perThreadWord[PTW_PRIVILEGE];
    th_->perThreadWord[PTW_CALLER_CONTEXT] = context;
    th_->perThreadWord[PTW_PRIVILEGE] = privilege;
  }
  ~RequesterWords()
  {
    if (th_ == nullptr)
      return;
    th_->perThreadWord[PTW_CALLER_CONTEXT] = savedContext_;
    th_->perThreadWord[PTW_PRIVILEGE] = savedPrivilege_;
  }
  RequesterWords(const RequesterWords&) = delete;
  RequesterWords& operator=(const RequesterWords&) = delete;

 private:
  Thread* th_;
  uintptr_t savedContext_ = 0, savedPrivilege_ = 0;
};

// A file system in use for one request; 235 when it is not here.
struct UsedFS {
  StripeGroup* sg = nullptr;
  Errno use(const uint8_t fsId[8]) { return mnUseFileSystem(fsId, &sg) == E_OK ? E_OK : E_NO_MNODE; }
  ~UsedFS()
  {
    if (sg != nullptr)
      sg->EndUse();
  }
};

typedef Errno (*RangeOp)(FSOperation* op, const MnRangeRequest& r, unsigned retry);

Errno truncOp(FSOperation* op, const MnRangeRequest& r, unsigned retry)
{
  return KVLTrunc(op, nullptr, r.flags, r.first, r.checkSize, r.second, retry);
}

Errno clearOp(FSOperation* op, const MnRangeRequest& r, unsigned retry)
{
  return KVLClear(op, nullptr, r.flags, r.first, r.second, retry);
}

// One pass of a truncate or clear with the file locked in xw, which makes
// this node its metanode; nothing is changed for a requester that failed
// while the request waited.
Errno rangeOnce(RpcContext* ctx, StripeGroup* sg, const MnRangeRequest& r, RangeOp run,
                unsigned retry)
{
  FSOperation op;
  OpenFile* of = nullptr;
  Errno e = op.createLockedFile(sg, r.fileUID, olmWrite, LkObj::xw, &of, nullptr, 0);
  if (e == E_OK)
    e = of->metadata.getInode(r.fileUID.gen, GI_COPY_TO_SNAPSHOT, nullptr);
  if (e == E_OK) {
    ASSERT_TEXT(mnodeStatusIs(of, mnodeBecomingOrOther | mnodeActive),
                "ofP->mnodeStatusIs(0x2 | 0x4)");
    if (ctx->incarnationP->hasFailed())
      e = E_SENDER_FAILED;
    else
      e = run(&op, r, retry);
  }
  op.relFileLock();
  return e;
}

Errno runRangeRequest(RpcContext* ctx, const MnRangeRequest& r, RangeOp run)
{
  RequesterWords words(r.context, NO_PRIVILEGE);
  UsedFS fs;
  Errno e = fs.use(r.fsId);
  for (unsigned retry = 0; e == E_OK; retry = 1) {
    e = rangeOnce(ctx, fs.sg, r, run, retry);
    if (e != E_TRUNC_REPEAT)
      break;
    e = E_OK;
  }
  TRACE_X(TRACE_MNODE, 2, HOOK_MN_FORWARD, "mnRangeRequest: inode %d from %d err %d\n",
          r.fileUID.inodeNum, ctx->incarnationP->node, e);
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

}  // namespace

Errno MNodeMgr::mhFTruncFile(RpcContext* ctx, void* data)
{
  MnRangeRequest r{};
  Errno e = decodeFTruncInfo(static_cast<const uint8_t*>(data), ctx->msgP->msg_len,
                             mnSenderBig(ctx), &r);
  return e != E_OK ? e : runRangeRequest(ctx, r, truncOp);
}

Errno MNodeMgr::mhFClearFile(RpcContext* ctx, void* data)
{
  MnRangeRequest r{};
  Errno e = decodeFClearInfo(static_cast<const uint8_t*>(data), ctx->msgP->msg_len,
                             mnSenderBig(ctx), &r);
  return e != E_OK ? e : runRangeRequest(ctx, r, clearOp);
}

// The remove's own result travels in its reply; only a request that cannot
// be read or a file system that is not here is an error reply.  A request
// without the requester's credential is not run.
Errno MNodeMgr::mhRemoveFile(RpcContext* ctx, void* data)
{
  uint32_t len = ctx->msgP->msg_len;
  MnRemoveRequest r{};
  const char* name = nullptr;
  std::vector<uint32_t> credArea(len / 4 + 4);
  auto* cred = reinterpret_cast<ext_cred_t*>(credArea.data());
  Errno bad = decodeRemoveRequest(static_cast<const uint8_t*>(data), len, mnSenderBig(ctx),
                                  &r, &name, cred, uint32_t(credArea.size() * 4));
  if (bad == E_INVAL || (bad == E_OK && r.context == 0))
    return E_INVAL;
  RequesterWords words(r.context, bad == E_OK ? superuserBits(cred) : NO_PRIVILEGE);
  UsedFS fs;
  if (Errno e = fs.use(r.fsId); e != E_OK)
    return e;
  FileUID target = r.targetUID;
  Errno err = bad;
  if (err == E_OK)
    err = KVLRemove(fs.sg, r.dirUID, name, 1, &target, LkObj::LockModeEnum(r.smbMode),
                    r.noOplockCheck, cred);
  TRACE_X(TRACE_MNODE, 2, HOOK_MN_FORWARD, "mhRemoveFile: inode %d from %d err %d\n",
          target.inodeNum, ctx->incarnationP->node, err);
  uint8_t out[MN_REMOVE_REPLY_BYTES];
  encodeRemoveReply(target.inodeNum, err, out);
  vrcSendReplyVa(ctx, MN_REMOVE_REPLY_BYTES, out, -1);
  return E_OK;
}

Errno MNodeMgr::mhRepairFile(RpcContext* ctx, void* data)
{
  ByteReader rd(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  int32_t options = rd.i32();
  uint32_t gen = rd.u32();
  FileKey k;
  if (!rd.ok() || !mnGet(rd, &k))
    return E_INVAL;
  UsedFS fs;
  if (Errno e = fs.use(k.fsId); e != E_OK)
    return e;
  unsigned result = 1;
  Errno e = KVLRepairFile(fs.sg, FileUID{int32_t(k.inodeNum), GenNum(gen), int32_t(k.snapId)}, options,
                          &result, nullptr);
  if (e == E_OK && fs.sg->lfP != nullptr)
    e = mnForceLog(fs.sg, fs.sg->lfP->lastRecLsn);
  if (e != E_OK)
    return e;
  ByteWriter w(mnBigEndian());
  w.u32(result ? 1 : 0);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

Errno MNodeMgr::RepairFile(int32_t node, int options, unsigned* resultP, const ObjKey& key,
                           GenNum gen)
{
  if (node == mnodeAddrUnknown || node == mnodeAddrBecoming)
    return E_NO_MNODE;
  ByteWriter w(mnBigEndian());
  w.u32(uint32_t(options));
  w.u32(gen.raw);
  mnPut(w, FileKey::of(key));
  VrcReply reply;
  Errno e = mnSend(node, mnMsgRepairFile, w, &reply);
  if (reply.status == VrcReply::node_failed || e == E_PANIC)
    e = E_NO_MNODE;
  if (e == E_OK) {
    ByteReader r(reply.reply_data, reply.reply_len,
                 reply.nodeCharP != nullptr && reply.nodeCharP->bigEndian != 0);
    uint32_t v = r.u32();
    if (r.ok())
      *resultP = v != 0;
    else
      e = E_INVAL;
  }
  vrcFreeReplyData(1, &reply);
  return e;
}
