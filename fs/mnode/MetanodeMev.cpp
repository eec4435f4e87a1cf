// The storage-network clients' requests that reach a file's metanode: a
// client's active map, its end, its sizes, and the repair of its file.
// Commands on one file run one at a time under the busy flag of the file's
// clients' state; a state that a failed request set up is torn down, so
// that nothing of it is left behind.
#include <cstring>

#include "classes/basic/ErrnoMap.h"
#include "fs/names/FSOperation.h"
#include "fs/meta/FileMetadata.h"
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/MNodeMsgs.h"
#include "fs/mnode/Metanode.h"
#include "fs/mnode/MevMnodeState.h"
#include "fs/cache/OpenFile.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/Trace.h"

namespace {

const unsigned HOOK_MN_MEV = 0x30812308;
constexpr int WR_MEV_CONFLICT = 8249;
// The file is under repair or its clients' state is being cleared.
constexpr Errno E_MEV_REFUSED = E_PERM;
constexpr uint32_t MEV_ACTIVE_LEN = 64, MEV_UNLOCK_LEN = 32, MEV_SIZES_LEN = 48;
constexpr uint32_t MEV_REPAIR_LEN = FILEKEY_LEN + 6;
constexpr int MEV_REPAIR_REPLY_LEN = 32;

struct MevActiveMap {
  FileKey key;
  uint32_t word = 0;
  HiResTime expiry;
  uint32_t flag = 0;
};
struct MevUnlockMap {
  uint8_t fsId[8];
  FileUID fid;
  uint32_t flag = 0;
};
struct MevSetSizes {
  uint8_t fsId[8];
  FileUID fid;
  int64_t size = 0, allocated = 0, hyper = 0;
};

// One command's hold of the file's clients' state, from finding it to
// letting it go.
class MevCommand {
 public:
  MevCommand(OpenFile* of, int cmd) : of_(of), cmd_(cmd) {}
  // Step 2: the state found or set up, pinned and marked busy with the
  // command; 2 for sizes that come without an active map.
  Errno begin()
  {
    Errno e = lockMevMNodeState(of_);
    if (e == E_NOENT) {
      if ((e = mevSetupMnodeState(of_)) != E_OK)
        return e;
      setUpHere_ = true;   // pinned by the set-up
      pinned_ = true;
      if ((e = lockMevMNodeState(of_)) != E_OK)
        return e;
      if (cmd_ == MEV_CMD_SET_SIZES) {
        unlockMevMNodeState(of_);
        return E_NOENT;
      }
    } else if (e != E_OK) {
      return e;
    }
    st_ = mevMNodeStateOf(of_);
    if (!pinned_) {
      st_->mevMNStatePin++;
      pinned_ = true;
    }
    unlockMevMNodeState(of_);
    st_->mutex.acquire();
    while (st_->busy)
      (void)st_->cond.wait(WR_MEV_CONFLICT, "waiting for conflicting mevrola command to finish");
    st_->busy = true;
    st_->command = cmd_;
    marked_ = true;
    return E_OK;
  }
  bool refused() const { return fileRepairInProgress(of_) || st_->beingCleared; }
  // Step 4: the state let go; torn down when this request made it and
  // failed.
  void end(Errno result)
  {
    if (!pinned_)
      return;
    if (lockMevMNodeState(of_) != E_OK)
      return;
    MevMNodeState* st = mevMNodeStateOf(of_);
    ASSERT_TEXT(st->mevMNStateLocked, "mevMNOFStateP->mevMNStateLocked == true");
    st->mevMNStatePin--;
    if (marked_) {
      st->busy = false;
      st->command = 0;
      st->cond.broadcast(E_OK);
      st->mutex.release();
    }
    if (result != E_OK && setUpHere_)
      doMevClearMNState(of_);   // its lock goes with it
    else
      unlockMevMNodeState(of_);
  }

 private:
  OpenFile* of_;
  int cmd_;
  MevMNodeState* st_ = nullptr;
  bool setUpHere_ = false, pinned_ = false, marked_ = false;
};

// Step 1 of unlock map and set sizes: the file locked in xw, its inode
// valid and this node its active metanode.
struct LockedMevFile {
  StripeGroup* sg = nullptr;
  FSOperation op;
  OpenFile* of = nullptr;
  Errno lock(const uint8_t fsId[8], const FileUID& fid)
  {
    if (mnUseFileSystem(fsId, &sg) != E_OK) {
      sg = nullptr;
      return E_NO_MNODE;
    }
    Errno e = op.createLockedFile(sg, fid, olmWrite, LkObj::xw, &of, nullptr, 0);
    if (e == E_OK)
      e = of->metadata.getInode(fid.gen, GI_COPY_TO_SNAPSHOT, nullptr);
    if (e == E_OK) {
      ASSERT_TEXT(mnodeStatusIs(of, mnodeBecomingOrOther | mnodeActive),
                  "ofP->mnodeStatusIs(0x2 | 0x4)");
      ASSERT_TEXT(mnodeStatusIs(of, mnodeActive), "ofP->mnodeStatusIs(0x4)");
    }
    return e;
  }
  ~LockedMevFile()
  {
    op.relFileLock();
    if (sg != nullptr)
      sg->EndUse();
  }
};

void replyWords(RpcContext* ctx, uint32_t a, const uint32_t* b)
{
  ByteWriter w(mnBigEndian());
  w.u32(a);
  if (b != nullptr)
    w.u32(*b);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
}

}  // namespace

MevMNodeState* mevMNodeStateOf(OpenFile* ofP) { return static_cast<MevMNodeState*>(ofP->mevMNodeStateP); }

Errno MNodeMgr::mhMevMNActiveMap(RpcContext* ctx, void* data)
{
  if (ctx->msgP->msg_len < MEV_ACTIVE_LEN)
    return E_INVAL;
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  MevActiveMap m;
  r.skip(FILEKEY_LEN);   // the client's file id; the key names the file
  if (!mnGet(r, &m.key))
    return E_INVAL;
  m.word = r.u32();
  m.expiry.seconds = r.u32();
  m.expiry.nanoseconds = r.u32();
  m.flag = r.u32() != 0;
  OpenFile* of = nullptr;
  Errno e = lockMnodeByKey(&of, m.key);
  if (e != E_OK)
    return e;
  MevCommand c(of, MEV_CMD_ACTIVE_MAP);
  e = c.begin();
  if (e == E_OK && c.refused())
    e = E_MEV_REFUSED;
  if (e == E_OK)
    e = mevUpdateMnodeState(of, m.expiry, m.flag);
  if (e == E_OK)
    e = mevFlushFile(of);
  if (e == E_OK)
    replyWords(ctx, 0, nullptr);
  c.end(e);
  unlockMnode(of);
  return e;
}

Errno MNodeMgr::mhMevMNUnlockMap(RpcContext* ctx, void* data)
{
  if (ctx->msgP->msg_len < MEV_UNLOCK_LEN)
    return E_INVAL;
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  MevUnlockMap m;
  if (!mnGetFileId(r, m.fsId, &m.fid))
    return E_INVAL;
  m.flag = r.u32() != 0;
  LockedMevFile f;
  Errno e = f.lock(m.fsId, m.fid);
  if (e != E_OK)
    return e;
  MevCommand c(f.of, MEV_CMD_UNLOCK_MAP);
  e = c.begin();
  if (e == E_OK && c.refused())
    e = E_MEV_REFUSED;
  unsigned result = 0;
  if (e == E_OK)
    e = mevUnlockMnodeState(f.of, &result, &f.op, m.flag);
  if (e == E_OK)
    e = mevFlushFile(f.of);
  if (e == E_OK) {
    uint32_t res = result;
    replyWords(ctx, 0, &res);
  }
  c.end(e);
  return e;
}

Errno MNodeMgr::mhMevMNSetFileSizes(RpcContext* ctx, void* data)
{
  if (ctx->msgP->msg_len < MEV_SIZES_LEN)
    return E_INVAL;
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  MevSetSizes m;
  if (!mnGetFileId(r, m.fsId, &m.fid))
    return E_INVAL;
  m.size = r.i64();
  m.allocated = r.i64();
  m.hyper = r.i64();
  LockedMevFile f;
  Errno e = f.lock(m.fsId, m.fid);
  if (e != E_OK)
    return e;
  MevCommand c(f.of, MEV_CMD_SET_SIZES);
  e = c.begin();
  if (e == E_OK && c.refused())
    e = E_MEV_REFUSED;
  if (e == E_OK && ctx->incarnationP->hasFailed())
    e = E_SENDER_FAILED;
  if (e == E_OK)
    e = mevSetMnodeSizes(&f.op, f.of, m.size, m.allocated, m.hyper);
  if (e == E_OK)
    replyWords(ctx, 0, nullptr);
  c.end(e);
  if (e == E_OK) {
    HiResTime until = HiResTime::now();
    until.seconds += unsigned(MevrolaLeaseLong);
    (void)mevUpdateMnodeState(f.of, until, 0);
  }
  TRACE_X(TRACE_MNODE, 2, HOOK_MN_MEV, "mhMevMNSetFileSizes: inode %d err %d\n", m.fid.inodeNum,
          e);
  return e;
}

Errno MNodeMgr::mhMevRepairFile(RpcContext* ctx, void* data)
{
  if (ctx->msgP->msg_len < MEV_REPAIR_LEN)
    return E_INVAL;
  ByteReader r(data, ctx->msgP->msg_len, mnSenderBig(ctx));
  FileKey k;
  if (!mnGet(r, &k))
    return E_INVAL;
  GenNum gen(r.u32());
  short options = short(r.u16());
  StripeGroup* sg = nullptr;
  if (mnUseFileSystem(k.fsId, &sg) != E_OK)
    return E_NO_MNODE;
  repairMevFileAns ans;
  Errno e = repairMevFile(sg, FileUID{int(k.inodeNum), gen, int(k.snapId)}, options, ans);
  sg->EndUse();
  if (e != E_OK)
    return e;
  ByteWriter w(mnBigEndian());
  for (int64_t v : ans.values)
    w.u64(uint64_t(v));
  w.u16(uint16_t(ans.shortValue));
  w.u32(uint32_t(ans.err));
  w.u16(0);
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

Errno MNodeMgr::sendMevMNMsg(int32_t* nodeP, unsigned svcVersion, unsigned short msgType,
                             VrcReply* replyP, int len1, const void* data1)
{
  Errno e = sendDSMNMsg(nodeP, svcVersion, msgType, replyP, len1, data1, 0, nullptr);
  TRACE_X(TRACE_MEVROLA, 2, HOOK_MN_MEV, "sendMevMNMsg: type %d to %d err %d\n", msgType, *nodeP,
          e);
  return e;
}

Errno MNodeMgr::mevRepairFile(int32_t node, const ObjKey& key, GenNum gen, short options,
                              repairMevFileAns& answer)
{
  ByteWriter w(mnBigEndian());
  mnPut(w, FileKey::of(key));
  w.u32(gen.raw);
  w.u16(uint16_t(options));
  VrcReply reply;
  Errno e = sendMevMNMsg(&node, MN_SERVICE_VERSION, mnMsgMevRepairFile, &reply, w.len(), w.data());
  if (e != E_OK)
    return e;
  ByteReader r(reply.reply_data, reply.reply_len,
               reply.nodeCharP != nullptr && reply.nodeCharP->bigEndian != 0);
  for (int64_t& v : answer.values)
    v = r.i64();
  answer.shortValue = int16_t(r.u16());
  Errno err = r.i32();
  if (!r.ok())
    e = E_INVAL;
  else
    answer.err = reply.nodeCharP != nullptr && reply.nodeCharP->osKind != 1 ? OruToLinuxErrno(err) : err;
  vrcFreeReplyData(1, &reply);
  return e;
}
