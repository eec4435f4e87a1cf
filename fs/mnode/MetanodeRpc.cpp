// The metanode's RPC service (service 7): registration, the senders' rules,
// how a handler finds the file and makes sure this node is its metanode,
// and the handlers of the inode exchange and the disk-address updates.
// Every body from a peer is decoded with bounds; one that is short or
// malformed is refused with 22, never trusted.
#include <cstring>
#include <vector>

#include "classes/basic/DiskUID.h"
#include "fs/cache/ByteRangeTokens.h"
#include "fs/cache/FileCache.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/FsStartCalls.h"
#include "fs/mnode/DataShip.h"
#include "fs/mnode/Metanode.h"
#include "fs/cache/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_MN_RPC = 0x30812001;
constexpr int MN_FIND_FLAGS = LF_NOTOKEN | LF_NOLX;   // locally, no token request

// The outcome is taken from the reply, not from the send call. A reply that is no success yet
// carries no error code becomes E_NODE_FAILED, so a failed exchange never comes back as E_OK.
Errno rpcSend(int32_t dest, int msgType, const ByteWriter& body, VrcReply* reply)
{
  vrcSendVa(MN_SERVICE_WORD, msgType, 1, &dest, reply, body.len(), body.data(), -1);
  return reply->status == VrcReply::success ? E_OK : reply->err != E_OK ? reply->err : E_NODE_FAILED;
}

// A handler's file: found and locked, this node its metanode.
struct MnFile {
  OpenFile* of = nullptr;
  // A failed lock leaves of null, because lockMnodeByKey clears it first and sets it only on
  // success; the destructor then has nothing to undo.
  Errno lock(const FileKey& k) { return lockMnodeByKey(&of, k); }
  ~MnFile()
  {
    if (of != nullptr)
      unlockMnode(of);
  }
};

void reply(RpcContext* ctx, const ByteWriter& w) { vrcSendReplyVa(ctx, w.len(), w.data(), -1); }

// A reply of one record in the service's byte order.
template <class T>
Errno replyWith(RpcContext* ctx, const T& v)
{
  ByteWriter w(mnBigEndian());
  mnPut(w, v);
  reply(ctx, w);
  return E_OK;
}

Errno handleGetInode(RpcContext* ctx, void* data)
{
  // The reader gets the received length as its bound and the sender's byte order, so either kind
  // of node can be decoded. The other handlers here start the same way.
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  FileKey k;
  if (!mnGet(r, &k))
    return E_INVAL;
  MnFile f;
  Errno e = f.lock(k);
  AuxGetInodeData aux;
  uint8_t image[INODE_IMAGE_LEN];
  if (e == E_OK)
    e = mhGetInode(&f.of->metadata, &aux, image);
  if (e != E_OK)
    return e;
  // A node that reads the inode joins a running data-shipping episode.
  dsFillInodeReply(f.of, &aux.dsMode, aux.dsId, &aux.dsPartitionSize, &aux.agents);
  ByteWriter w(mnBigEndian());
  mnPut(w, aux);
  mnPutInodeImage(w, image);
  // The reply goes out while f still holds the file; the lock is dropped when the handler returns.
  reply(ctx, w);
  return E_OK;
}

Errno handlePutInode(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  FileKey k;
  uint8_t image[INODE_IMAGE_LEN];
  if (!mnGet(r, &k) || !mnGetInodeImage(r, image))
    return E_INVAL;
  MnFile f;
  Errno e = f.lock(k);
  AuxPutInodeData aux;
  if (e == E_OK)
    e = mhPutInode(&f.of->metadata, ctx->incarnationP->node, image, &aux);
  return e != E_OK ? e : replyWith(ctx, aux);
}

Errno handleUpdateDiskAddrs(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  UpdateDBDA req;
  std::vector<IndirectUpdate> ups;
  if (!mnGetUpdates(r, &req, &ups))
    return E_INVAL;
  MnFile f;
  Errno e = f.lock(req.key);
  if (e != E_OK)
    return e;
  FileMetadata* md = &f.of->metadata;
  // The flush flag is held across both readings of flushVersion and the update between them. The
  // leading 0 says that the file's mutex is not held here.
  if ((e = f.of->AcquireFlushFlag(0, 0)) != E_OK)
    return e;
  AuxPutInodeData out;
  out.flushVersionBefore = md->flushVersion;
  e = mhUpdateDataBlockDiskAddrs(md, ctx->incarnationP->node, req, ups);
  out.flushVersionAfter = md->flushVersion;
  out.synchedFSize = md->synchedFileSize;
  // Released before e is tested, so that a failed update does not leave the flag held.
  f.of->ReleaseFlushFlag(0);
  if (e != E_OK)
    return e;
  // Unlike handlePutInode, this does not send the whole record: the body is just three 64-bit
  // values, 24 bytes, in this order.
  ByteWriter w(mnBigEndian());
  w.u64(out.flushVersionBefore);
  w.u64(out.flushVersionAfter);
  w.u64((uint64_t)out.synchedFSize);
  reply(ctx, w);
  return E_OK;
}

Errno handleFileSync(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  FileSyncReq req;
  // A lock mode other than ro or rf is refused before the file is looked up.
  if (!mnGet(r, &req) || (req.lockMode != LkObj::ro && req.lockMode != LkObj::rf))
    return E_INVAL;
  MnFile f;
  Errno e = f.lock(req.key);
  FileSyncReply s;
  if (e == E_OK)
    e = mhFileSync(&f.of->metadata, &s);
  return e != E_OK ? e : replyWith(ctx, s);
}

Errno handleForceInodeFlags(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  ForceFlagsReq req;
  if (!mnGet(r, &req))
    return E_INVAL;
  MnFile f;
  Errno e = f.lock(req.key);
  // This has to succeed before the flags are touched; if it fails, forceInodeFlags is not called.
  if (e == E_OK)
    e = mhCheckCopiedToSnapshot(&f.of->metadata);
  if (e == E_OK)
    e = forceInodeFlags(&f.of->metadata, req.flags, 0, 0);
  // Success is answered with an empty body. On failure nothing is sent from here and the code is
  // handed back to the RPC layer.
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

Errno handleGetMtime(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  FileKey k;
  if (!mnGet(r, &k))
    return E_INVAL;
  MnFile f;
  Errno e = f.lock(k);
  MtimeAttrs m;
  if (e == E_OK)
    e = mhGetMtime(&f.of->metadata, &m);
  return e != E_OK ? e : replyWith(ctx, m);
}

Errno handleDoubleUpdate(RpcContext* ctx, void* data)
{
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  DoubleUpdParms d;
  if (!mnGet(r, &d))
    return E_INVAL;
  MnFile f;
  Errno e = f.lock(d.key);
  if (e == E_OK)
    e = mhDoubleUpdateDiskAddr(f.of, d);
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

}  // namespace

// mnSendTo sends through this pointer, so a replacement sender must fill in reply->status as
// rpcSend's callee does.
MnSendFn mnSend = rpcSend;

// A sender whose characteristics are not known is read as little-endian.
bool mnSenderBig(const RpcContext* ctx) { return ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian; }

Errno mnSendTo(int32_t dest, int msgType, const ByteWriter& body, VrcReply* reply)
{
  // These are refused without sending, this node's own address included, so reply is left
  // untouched on this path.
  if (dest == mnodeAddrUnknown || dest == mnodeAddrBecoming || dest == mnodeMyNodeAddr())
    return E_NO_MNODE;
  Errno e = mnSend(dest, msgType, body, reply);
  // A dead or panicked metanode is reported as a missing one. For example, a reply without success
  // or error code leaves rpcSend as E_NODE_FAILED and the caller sees E_NO_MNODE.
  if (reply->status == VrcReply::node_failed || e == E_PANIC || e == E_NODE_FAILED)
    return E_NO_MNODE;
  return e;
}

// On E_OK the caller owns one use of the stripe group and must call EndUse; on an error the use is
// already ended and *sgPP is null.
Errno mnUseFileSystem(const uint8_t fsId[8], StripeGroup** sgPP, bool openSuffices)
{
  *sgPP = nullptr;
  DiskUID uid;
  std::memcpy(&uid, fsId, sizeof uid);
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &uid, 0, 0, -1) != E_OK)
    return E_NO_MNODE;
  bool here = sg->isMounted() || (openSuffices && sg->getFsP() != nullptr);
  // Absence is tested before panic, so a panicked group that does not count as here gives
  // E_NO_MNODE, not E_PANIC.
  Errno e = !here ? E_NO_MNODE : sg->isPanicked() ? E_PANIC : E_OK;
  if (e != E_OK) {
    sg->EndUse();
    return e;
  }
  *sgPP = sg;
  return E_OK;
}

// Success leaves two things held for unlockMnode to give back: the ro lock on mnodeLk and the use
// of the stripe group. Each error path must drop whatever was taken so far, since the caller gets
// a null pointer.
Errno lockMnodeByKey(OpenFile** ofPP, const FileKey& key)
{
  *ofPP = nullptr;
  StripeGroup* sg = nullptr;
  // A node that holds the role serves it whether or not it has mounted
  // the file system: it keeps the role against a request for it.
  Errno e = mnUseFileSystem(key.fsId, &sg, true);
  if (e != E_OK)
    return e;
  CacheObj* c = nullptr;
  if (fileHashTab()->lookupAndHold(&c, key.objKey(), sg, 0) != E_OK)
    e = E_NO_MNODE;
  if (e != E_OK) {
    sg->EndUse();
    return e;
  }
  auto* of = static_cast<OpenFile*>(c);   // held, its mutex held
  int got = LkObj::nl;
  e = of->mnodeLk.lock_pelor_m(of, LkObj::ro, &got, MN_FIND_FLAGS, 0);
  // Holding the lock is not enough: the file must still be cached and this node must have the
  // role, or be on its way to it.
  if (e == E_OK && (!of->cached || of->mnodeLk.getMetanodeStatus() == mnodeNotMetanode)) {
    of->mnodeLk.unlock_pelor_m(of, got);
    e = E_NO_MNODE;
  }
  // Read while the mutex is still held; the takeover below runs without it, as the flush-flag
  // calls with 0 show.
  bool becoming = e == E_OK && of->mnodeLk.getMetanodeStatus() == mnodeBecomingOrOther;
  of->cacheObjReleM();
  if (e == E_OK && becoming) {
    bool took = false;
    // A thread that already has the flush flag must not take it again, and took makes sure that it
    // is not released on that thread's behalf.
    if (!of->holdsFlushFlag()) {
      e = of->AcquireFlushFlag(0, 0);
      took = e == E_OK;
    }
    if (e == E_OK)
      e = MetaNodeBegin(&of->metadata, 0);
    if (took)
      of->ReleaseFlushFlag(0);
    if (e != E_OK)
      of->mnodeLk.unlock_pelor(of, LkObj::ro);
  }
  if (e != E_OK) {
    sg->EndUse();
    return e;
  }
  *ofPP = of;
  return E_OK;
}

void unlockMnode(OpenFile* ofP)
{
  // Fetched before the unlock, after which ofP is not touched again.
  StripeGroup* sg = ofP->sgP;
  ofP->mnodeLk.unlock_pelor(ofP, LkObj::ro);
  sg->EndUse();
}

Errno MNodeInit()
{
  // Position in the table matters: the entries with a null handler keep their places so that those
  // after them do not shift.
  static const VrcMsgDesc table[MN_MSG_SLOTS] = {
      {handleGetInode, "mnMsgGetInode", 0},
      {handlePutInode, "mnMsgPutInode", 0},
      {MNodeMgr::mhGetSubIndirectBlock, "mnMsgGetIndBlock", 0},
      {handleUpdateDiskAddrs, "mnMsgUpdateDataBlockDiskAddrs", 0},
      {handleFileSync, "mnMsgFileSync", 0},
      {nullptr, "mnMsgPushDiskAddrs", 0},
      {handleForceInodeFlags, "mnMsgForceInodeFlags", 0},
      {handleGetMtime, "mnMsgGetMtime", 0},
      {MNodeMgr::mhRepairFile, "mnMsgRepairFile", 0},
      {handleDoubleUpdate, "mnMsgDoubleUpdateDiskAddr", 0},
      {MNodeMgr::mhFTruncFile, "mnMsgFTrunc", 0},
      {MNodeMgr::mhFClearFile, "mnMsgFClear", 0},
      {MNodeMgr::mhRemoveFile, "mnMsgRemoveFile", 0},
      {nullptr, "mnMsgFindIndBlocksInRange", 0},
      {MNodeMgr::mhMevMNActiveMap, "mnMsgMevActiveMap", 0},
      {MNodeMgr::mhMevMNUnlockMap, "mnMsgMevUnlockMap", 0},
      {MNodeMgr::mhMevMNSetFileSizes, "mnMsgMevSetFileSizes", 0},
      {MNodeMgr::mhMevRepairFile, "mnMsgMevRepairFile", 0},
  };
  Errno e = vrcRegisterService(MN_SERVICE, 1, MN_MSG_SLOTS, table);
  TRACE_X(TRACE_MNODE, 1, HOOK_MN_RPC, "MNodeMgr::Init: registration err %d\n", e);
  return e;
}

void mnodeMgrInit()
{
  (void)MNodeInit();
  // Installs mnodeTokenRevoke for otMnode objects: a live metanode keeps its role against a ww
  // request and gives it up to an xw one.
  registerMnodeTokenRevoke();
  registerInodeChangeToken();
  installRelinquishBRT();
}
