// Message 22: a data-management call that must run on the file's metanode
// (a set call, or the allocation query), sent there by the node where it
// arrived when that node's locking says so, and its handler on the
// metanode, which runs the call as shipped and answers its reply data.
#include <cstring>

#include "classes/vrcomm/Vrc.h"
#include "dm/Dm.h"
#include "dm/DmFile.h"
#include "dm/DmQueryFormat.h"
#include "dm/DmWire.h"
#include "fs/cache/FileRevoke.h"
#include "fs/cache/KernelRequests.h"
#include "fs/names/DmLockTable.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"

namespace {

// Attempts that follow each other at once; later ones wait a moment, so
// that a metanode that moves for a while is not asked in a tight loop.
// While the lock layer says the call must be shipped but no other node
// holds the metanode's role, it is asked again at most DS_UNNAMED_ATTEMPTS
// times (some seconds): a file left in that state fails the call.
constexpr int DS_QUICK_ATTEMPTS = 8;
constexpr unsigned DS_PAUSE_NS = 50 * 1000 * 1000;
constexpr int DS_UNNAMED_ATTEMPTS = 200;
constexpr int DS_UNKNOWN_CONTEXT = 0;

void pauseBeforeAttempt(int attempt)
{
  if (attempt >= DS_QUICK_ATTEMPTS)
    Thread::delayFor(HiResTime(0, DS_PAUSE_NS), 0, "data-ship call: waiting for the metanode");
}

// One attempt on the metanode the token server names: false when the call
// must be locked here again (nobody or this node is the metanode, the node
// failed, or it is the metanode no more); true with the call's result.
bool dmShipToMetanode(StripeGroup* sg, const dmFileHandle& h, DmShipCall* ship)
{
  int32_t node = -1;
  if (MNodeMgr::queryMNodeAddr(sg, (int)h.inode, &node, 0) != E_OK) {
    ship->result = E_BADF;
    return true;
  }
  if (node == -1 || node == myNodeAddr) {
    if (++ship->unnamed < DS_UNNAMED_ATTEMPTS)
      return false;
    ship->result = E_BADF;
    return true;
  }
  VrcReply rep;
  vrcSendVa(DM_SERVICE_WORD, dmMsgDataShip, 1, &node, &rep, ship->record.len(),
            ship->record.data(), -1);
  Errno e = dmReplyStatus(rep);
  const bool again = e == E_NODE_FAILED || e == E_NO_MNODE || e == E_DATA_SHIPPING;
  if (!again) {
    ship->result = e;
    if (e == E_OK && rep.reply_len > 0)
      ship->reply.assign(static_cast<const char*>(rep.reply_data),
                         static_cast<const char*>(rep.reply_data) + rep.reply_len);
  }
  vrcFreeReplyData(1, &rep);
  return !again;
}

}  // namespace

DmShipCall::DmShipCall(uint32_t fn, dm_sessid_t sid, dm_scalar128 token, const dmFileHandle& h)
    : function(fn)
{
  record.u32(fn);
  record.u64(sid);
  record.token(token);
  record.handle(h);
}

void DmShipCall::close()
{
  record.u32((uint32_t)dmThreadContext());
}

Errno dmLockOrShip(DmPreparedFile* pf, const dmFileHandle& h, const DmLockAs& as,
                   unsigned shipped, DmShipCall* ship)
{
  const FileUID uid{(int32_t)h.inode, GenNum(GenNum::any), 0};
  for (int attempt = 0;; attempt++) {
    pauseBeforeAttempt(attempt);
    Errno e = pf->op.createLockedFile(pf->sg, uid, as.olm, as.tokenMode, &pf->of, nullptr,
                                      as.lockFlags);
    if (e != E_DATA_SHIPPING || shipped || ship == nullptr)
      return e;
    if (dmShipToMetanode(pf->sg, h, ship)) {
      ship->sent = true;
      return ship->result;
    }
  }
}

namespace {

// A buffer of the shared segment's unpinned pool for the call's data.
class ShipBuffer {
 public:
  ShipBuffer(uint32_t bytes, const char* use)
  {
    if (bytes > 0)
      p_ = shAlloc((int)bytes, 3, 0, &e_, use);
    else
      e_ = E_OK;
    if (bytes > 0 && p_ == nullptr)
      e_ = E_NOMEM;
  }
  ~ShipBuffer()
  {
    if (p_ != nullptr)
      shFree(p_, 0);
  }
  ShipBuffer(const ShipBuffer&) = delete;
  ShipBuffer& operator=(const ShipBuffer&) = delete;
  Errno error() const { return e_; }
  template <class T>
  T* as() const { return static_cast<T*>(p_); }

 private:
  void* p_ = nullptr;
  Errno e_ = E_OK;
};

struct ShipHead {
  dm_sessid_t sid;
  dm_scalar128 token;
  dmFileHandle handle;
};

// The call's operation context, as the sender's thread had it: an unknown
// one (or one out of range) is refused.
Errno readContext(DmReader& r, int* ctxP)
{
  uint32_t c = r.u32();
  if (!r.ok() || c == DS_UNKNOWN_CONTEXT || c >= (uint32_t)N_DM_CONTEXTS)
    return E_INVAL;
  *ctxP = (int)c;
  return E_OK;
}

// A set call run in the sender's context: its empty reply on success.
template <class Call>
Errno runWithEmptyReply(RpcContext* ctx, int context, Call call)
{
  DmContextScope scope(context);
  Errno e = call();
  if (e == E_OK)
    vrcSendReplyVa(ctx, -1);
  return e;
}

Errno shipSetDmattr(RpcContext* ctx, DmReader& r, const ShipHead& hd)
{
  char name[8];
  r.bytes(name, 8);
  uint64_t len = r.u64();
  int32_t setdtime = r.i32();
  int context;
  if (Errno e = readContext(r, &context))
    return e;
  // The value rides behind the record; a peer's length is bounded by the
  // longest value an attribute may have.
  if (len > DM_MAX_ATTR_VALUE || !r.has((uint32_t)len))
    return E_INVAL;
  ShipBuffer value((uint32_t)len, "DM_SET_DMATTR data");
  if (value.error() != E_OK)
    return value.error();
  r.bytes(value.as<char>(), (uint32_t)len);
  return runWithEmptyReply(ctx, context, [&] {
    return KVLdmSetDmattr(hd.sid, hd.token, hd.handle, name, value.as<char>(), (uint32_t)len,
                          setdtime, 1);
  });
}

Errno shipSetEventlist(RpcContext* ctx, DmReader& r, const ShipHead& hd)
{
  dmEventList list = r.u32();
  int context;
  if (Errno e = readContext(r, &context))
    return e;
  return runWithEmptyReply(ctx, context,
                           [&] { return KVLdmSetFEEventlist(hd.sid, hd.handle, &list, hd.token, 1); });
}

Errno shipSetFileattr(RpcContext* ctx, DmReader& r, const ShipHead& hd)
{
  dm_fileattr64 a{};
  a.fa_mode = r.u32();
  a.fa_uid = r.u32();
  a.fa_gid = r.u32();
  r.bytes(&a.fa_pad, 4);
  a.fa_atime = (int64_t)r.u64();
  a.fa_mtime = (int64_t)r.u64();
  a.fa_ctime = (int64_t)r.u64();
  a.fa_dtime = (int64_t)r.u64();
  a.fa_size = (int64_t)r.u64();
  uint32_t mask = r.u32();
  int context;
  if (Errno e = readContext(r, &context))
    return e;
  return runWithEmptyReply(ctx, context,
                           [&] { return KVLdmSetFileattr(hd.sid, hd.handle, hd.token, a, mask, 1); });
}

Errno shipSetRegion(RpcContext* ctx, DmReader& r, const ShipHead& hd)
{
  uint32_t n = r.u32();
  int context;
  if (Errno e = readContext(r, &context))
    return e;
  if (n > DM_MAX_REGIONS)
    return E_2BIG;
  if (!r.has(n * (uint32_t)sizeof(dm_region)))
    return E_INVAL;
  ShipBuffer regions(n * (uint32_t)sizeof(dm_region), "DM_SET_REGION data");
  if (regions.error() != E_OK)
    return regions.error();
  dm_region* rg = regions.as<dm_region>();
  for (uint32_t i = 0; i < n; i++) {
    rg[i].rg_offset = (int64_t)r.u64();
    rg[i].rg_size = r.u64();
    rg[i].rg_flags = r.u32();
    rg[i].rg_pad = r.u32();
  }
  DmContextScope scope(context);
  uint32_t exact = 0;
  Errno e = KVLdmSetRegion(hd.sid, hd.token, hd.handle, n, rg, &exact, 1);
  if (e == E_OK) {
    DmWriter w;
    w.u32(exact);
    vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  }
  return e;
}

Errno shipGetAllocinfo(RpcContext* ctx, DmReader& r, const ShipHead& hd)
{
  int64_t off = (int64_t)r.u64();
  uint32_t n = r.u32();
  int context;
  if (Errno e = readContext(r, &context))
    return e;
  if (n > DM_MAX_EXTENTS)
    n = DM_MAX_EXTENTS;
  ShipBuffer extents(n * (uint32_t)sizeof(dm_extent), "DM_GET_ALLOCINFO data");
  if (extents.error() != E_OK)
    return extents.error();
  DmContextScope scope(context);
  uint32_t got = 0;
  Errno e = KVLdmGetAllocinfo(hd.sid, hd.handle, hd.token, &off, extents.as<dm_extent>(), n,
                              &got, 1);
  if (e != E_OK)
    return e;
  DmWriter w;
  w.u64((uint64_t)off);
  w.u32(got);
  for (uint32_t i = 0; i < got; i++) {
    const dm_extent& x = extents.as<dm_extent>()[i];
    w.u32(x.type);
    w.u32(0);
    w.u64((uint64_t)x.offset);
    w.u64(x.length);
  }
  vrcSendReplyVa(ctx, w.len(), w.data(), -1);
  return E_OK;
}

}  // namespace

Errno dmHandleDataShipFunction(RpcContext* ctx, char* data, uint32_t len, bool big)
{
  if (ctx->incarnationP != nullptr && ctx->incarnationP->hasFailed())
    return E_SENDER_FAILED;
  DmReader r(data, len, big);
  uint32_t fn = r.u32();
  ShipHead hd;
  hd.sid = r.u64();
  hd.token = r.token();
  hd.handle = r.handle();
  if (!r.ok())
    return E_INVAL;
  switch (fn) {
    case DMF_SET_DMATTR: return shipSetDmattr(ctx, r, hd);
    case DMF_SET_EVENTLIST: return shipSetEventlist(ctx, r, hd);
    case DMF_SET_FILEATTR: return shipSetFileattr(ctx, r, hd);
    case DMF_SET_REGION: return shipSetRegion(ctx, r, hd);
    case DMF_GET_ALLOCINFO: return shipGetAllocinfo(ctx, r, hd);
    default:
      // A function a peer may not ship here is refused; it cannot stop
      // the daemon.
      return E_INVAL;
  }
}
