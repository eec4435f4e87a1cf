// The quota service (RPC service 12): every request names its file system
// first; the manager's handler serves the quota clients and the quota
// commands' requests, the client's handler the manager's messages.  Bodies
// are checked for their length and converted before use: a short or
// malformed body from a peer is refused with 22.
#include <cstring>

#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/quota/QuotaClient.h"
#include "fs/quota/QuotaMgr.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

// Routes each message of the service to one of two handlers through the table registered at start.
// Both handlers unpack the payload with takeRequest, look the file system up by name and hold it
// until EndUse. The manager's handler also checks the sender, opens a gate for the operation and
// then passes commands to serveQuotaCommandMsg and client traffic to serveMgr. The serving
// functions send the reply themselves, while an error is mostly handed back as the handler's
// result.
constexpr Errno E_NO_QUOTA_SERVER = 245;

// body points into the RPC's own payload, so a Request is good only while that payload lives. len
// counts the body without the name.
struct Request {
  char name[257];
  uint8_t* body;
  uint32_t len;
  int type;
};

// The name has to come off first: it moves the body to the start of the payload and shortens len,
// and the conversion checks that length. Both work in place, so a payload can go through here
// once.
Errno takeRequest(RpcContext* ctx, void* data, Request* r)
{
  r->type = ctx->msgP->msg_type;
  r->body = static_cast<uint8_t*>(data);
  r->len = ctx->msgP->msg_len;
  if (r->body == nullptr || r->len == 0)
    return E_INVAL;
  Errno e = takeQuotaRequestName(r->body, &r->len, r->name);
  return e == E_OK ? cnvQuotaRequest(r->type, r->body, r->len, ctx->nodeCharP) : e;
}

// The caller makes sure that 32 bytes lie at off; the copy avoids any demand on the body's
// alignment.
QuotaShare shareAt(const Request& r, uint32_t off)
{
  QuotaShare s;
  std::memcpy(&s, r.body + off, sizeof s);
  return s;
}

// The client traffic's gate at the manager: a manager operation of the
// priority, closed by gateEnd.
Errno gateStart(SGMgrData* m, int priority)
{
  // The mutex covers just the start of the operation and is not held while the request is served.
  m->mgrMutex.acquire();
  Errno e = m->sgm_op_start(priority, 0);
  m->mgrMutex.release();
  return e;
}

// Takes the same priority as the gateStart it closes.
void gateEnd(SGMgrData* m, int priority)
{
  m->mgrMutex.acquire();
  m->sgm_op_end(priority, 0);
  m->mgrMutex.release();
}

// A client message not listed here falls into the commands' priority 1.
int gatePriority(int type)
{
  switch (type) {
    case quotaMsgUpdateUsage:
    case quotaMsgQueryMgr: return 5;
    case quotaMsgRequestShare: case quotaMsgRelinquish: case quotaMsgPrefetchShare:
    case quotaMsgEndClient: case quotaMsgShadowUpdate: case quotaMsgSyncClt:
    case quotaMsgGetQuotaCheckPos: return 4;
    default: return 1;
  }
}

Errno serveShare(RpcContext* ctx, StripeGroup* sg, QuotaMgr* q, const Request& r)
{
  int32_t from = ctx->incarnationP->node;
  QuotaShare rq = shareAt(r, 0), grant{};
  unsigned granted = 0;
  Errno e = q->ComputeShare(&rq, &grant, &granted, from, r.type == quotaMsgPrefetchShare);
  uint32_t flag = granted;
  // Errors other than E_PANIC still get a reply, with the flag 0 and no error code, so the
  // requester sees a refused share.
  if (r.type == quotaMsgRequestShare) {
    if (e == E_PANIC)
      return e;
    vrcSendReplyVa(ctx, (int)sizeof grant, &grant, 4, &flag, -1);
    return E_OK;
  }
  // A prefetch is answered at once; its grant follows as a message.
  vrcSendReplyVa(ctx, -1);
  VrcReply reply;
  // The message is framed like any request: a name "fs1" sends 4 bytes with its terminator, then
  // the 32-byte share, then the 4-byte flag.
  vrcSendVa(QUOTA_SERVICE_WORD, quotaMsgReplyPrefetch, 1, &from, &reply,
            (int)std::strlen(sg->nameP) + 1, sg->nameP, (int)sizeof grant, &grant, 4, &flag, -1);
  vrcFreeReplyData(1, &reply);
  return E_OK;
}

Errno serveMgr(RpcContext* ctx, StripeGroup* sg, QuotaMgr* q, const Request& r)
{
  int32_t from = ctx->incarnationP->node;
  switch (r.type) {
    case quotaMsgRequestShare:
    case quotaMsgPrefetchShare: return serveShare(ctx, sg, q, r);
    case quotaMsgUpdateUsage:
    case quotaMsgShadowUpdate:
    case quotaMsgEndClient: {
      QuotaShare first = shareAt(r, 0), second{};
      // A second share is used only when the body holds two records of 32 bytes and a quotacheck
      // is running; otherwise it is ignored.
      bool two = r.len >= 64 && q->onlineQuotacheckRunning;
      if (two)
        second = shareAt(r, 32);
      Errno e = r.type == quotaMsgEndClient ? q->FreeClientNodeEntry(&first, two ? &second : nullptr, from)
                                            : q->UpdateUsage(&first, two ? &second : nullptr, from);
      if (e == E_OK)
        vrcSendReplyVa(ctx, -1);
      return e;
    }
    case quotaMsgRelinquish: {
      QuotaShare s = shareAt(r, 0);
      Errno e = q->Relinquish(&s, from, 0);
      // E_INVAL means a bad type or an id with no entry. There is nothing to take the share off,
      // so the client is told it is done.
      if (e == E_OK || e == E_INVAL)
        vrcSendReplyVa(ctx, -1);
      return e == E_INVAL ? E_OK : e;
    }
    case quotaMsgGetQuotaCheckPos: {
      int32_t w[3];   // region, segment, position in; position, region, segment out
      std::memcpy(w, r.body, sizeof w);
      q->MarkAndGetQuotaCheckPos(&w[2], &w[0], &w[1]);
      int32_t out[3] = {w[2], w[0], w[1]};
      vrcSendReplyVa(ctx, (int)sizeof out, out, -1);
      return E_OK;
    }
    case quotaMsgQueryMgr: {
      StartQuotaCltReply rep;
      q->ReplyForQueryMgr(&rep);
      vrcSendReplyVa(ctx, (int)sizeof rep, &rep, -1);
      return E_OK;
    }
    case quotaMsgSyncClt: {
      // The conversion has already refused a count below 1 or one too large for the body, so the
      // shares can be used in place.
      int32_t rooms;
      uint32_t shadow;
      std::memcpy(&rooms, r.body, 4);
      std::memcpy(&shadow, r.body + 4, 4);
      // The shares sit 8 bytes in: aligned for their 64-bit fields.
      auto* shares = reinterpret_cast<QuotaShare*>(r.body + 8);
      Errno e = q->SyncQuotaClt(shares, rooms, shadow, from);
      if (e == E_OK)
        vrcSendReplyVa(ctx, -1);
      return e;
    }
    default: return E_INVAL;
  }
}

}  // namespace

// Once the file system is held, errors no longer return early: each step runs only while e is
// E_OK, and the common end closes the gate and drops the hold.
Errno SGHandleQuotaMgrMsg(RpcContext* ctx, void* data)
{
  Request r;
  Errno e = takeRequest(ctx, data, &r);
  if (e != E_OK)
    return e;
  StripeGroup* sg = nullptr;
  e = StripeGroupCfg::useStripeGroup(&sg, r.name, nullptr, 0, 0, -1);
  if (e != E_OK)
    return E_NODEV;
  SGMgrData* m = SGMgrData::of(sg);
  e = m->sgm_rpc_mh_check(*ctx->incarnationP);
  // quotaMsgCheckQuotaOnOff is spared the mount option test below.
  bool command = isQuotaCommandMsg(r.type) && r.type != quotaMsgCheckQuotaOnOff;
  if (e == E_OK && command && sg->mountOptionsP == nullptr) {
    // Options cached before are not tested again here.
    e = sg->cacheMountOptions(-1, 0);
    if (e == E_OK && (sg->mountOptionsP == nullptr || std::strstr(sg->mountOptionsP, "quota=") == nullptr))
      e = E_QUOTA_NOT_ENABLED;
  }
  int priority = gatePriority(r.type);
  bool gated = false;
  if (e == E_OK) {
    e = gateStart(m, priority);
    gated = e == E_OK;
  }
  if (e == E_OK) {
    QuotaMgr* q = sg->quotaMgrP;
    if (isQuotaCommandMsg(r.type))
      e = serveQuotaCommandMsg(ctx, sg, r.type, r.body, r.len);
    else if (q != nullptr)
      e = serveMgr(ctx, sg, q, r);
    else if (r.type == quotaMsgQueryMgr && (sg->mountOptionsP == nullptr ||
                                            std::strstr(sg->mountOptionsP, "quota=") == nullptr))
      e = E_NO_QUOTA_SERVER;
    else
      e = E_QUOTA_NOT_ENABLED;
  }
  if (gated)
    gateEnd(m, priority);
  sg->EndUse();
  return e;
}

// No gate is opened on the client side; the hold from useStripeGroup keeps the file system in use
// during the call.
Errno SGHandleQuotaCltMsg(RpcContext* ctx, void* data)
{
  Request r;
  Errno e = takeRequest(ctx, data, &r);
  if (e != E_OK)
    return e;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, r.name, nullptr, 0, 0, -1) != E_OK)
    return E_NODEV;
  QuotaClient* c = sg->quotaClientP;
  e = c == nullptr ? E_QUOTA_NOT_ENABLED : c->handleManagerMsg(ctx, r.type, r.body, r.len);
  sg->EndUse();
  return e;
}

static Errno quotaInitService()
{
  static VrcMsgDesc table[QUOTA_MSG_TYPES];
  // Indexed by message type, so the order must stay that of QuotaMsgType.
  static const char* const names[QUOTA_MSG_TYPES] = {
      "quotaMsgRequestShare", "quotaMsgUpdateUsage", "quotaMsgRelinquish",
      "quotaMsgPrefetchShare", "quotaMsgQueryMgr", "quotaMsgEndClient", "quotaMsgOn",
      "quotaMsgOff", "quotaMsgRevoke", "quotaMsgWantUpdate", "quotaMsgReplyPrefetch",
      "quotaMsgSLExceeded", "quotaMsgSLReleased", "quotaMsgOnlineQuotacheck", "quotaMsgSGOn",
      "quotaMsgSGOff", "quotaMsgSGList", "quotaMsgSGReport", "quotaMsgSGEdit", "quotaMsgSGCheck",
      "quotaMsgGetQuotaCheckPos", "quotaMsgShadowUpdate", "quotaMsgCheckQuotaOnOff",
      "quotaMsgSyncClt", "quotaMsgSGReplaceInodes", "quotaMsgDefaultOnOff",
      "quotaMsgSGDefaultOnOff", "quotaMsgSGEditDefault"};
  for (int t = 0; t < QUOTA_MSG_TYPES; t++) {
    // Types 6 to 13 and 25 go to the client's handler, the rest to the manager's.
    bool client = (t >= quotaMsgOn && t <= quotaMsgOnlineQuotacheck) || t == quotaMsgDefaultOnOff;
    table[t] = {client ? SGHandleQuotaCltMsg : SGHandleQuotaMgrMsg, names[t], 0};
  }
  return vrcRegisterService(QUOTA_SERVICE, 1, QUOTA_MSG_TYPES, table);
}

// dests must have room for all mounting nodes, since no size is passed. Without manager data the
// count is 0.
void quotaMountDests(StripeGroup* sg, int32_t* dests, int* n)
{
  *n = 0;
  SGMgrData* m = SGMgrData::of(sg);
  if (m == nullptr)
    return;
  m->mountListMutex.acquire();
  m->getAllMountDests(dests, n);
  m->mountListMutex.release();
}

void quotaClassInit()
{
  if (vrcServicesReady())
    quotaInitService();
}
