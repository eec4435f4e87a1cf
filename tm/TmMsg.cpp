// The token service (RPC service 13): registration, the handlers of its six
// messages, re-running queued requests from the global wait queue, and the
// Message object through which the token manager sends.  A request names
// its node, but the server takes the holder from the RPC layer's sender, so
// that no node can act as another.
#include "tm/TmMsg.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tm/Copyset.h"
#include "tm/TmShutdown.h"
#include "tm/Token.h"
#include "tm/TokenClass.h"

namespace {

// Connects the token manager to the RPC layer in both directions. Each incoming handler decodes
// the body in the sender's byte order, puts the sender's node in place of the one in the body,
// calls the matching token function and sends the bytes that it produced. Tell requests that had
// to wait sit on queues as elements with their original header and body; EmptyGlobalWaitQueue runs
// them again through queuedTellServer, and tmCleanup answers and removes those of one node.
// Outgoing requests use a Message, which owns its replies and turns the RPC status into a token
// manager error.
bool senderBig(const RpcContext* ctx) { return ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian; }
// The incarnation comes first, the message header is the fallback. EmptyGlobalWaitQueue fills the
// incarnation from the stored header, so a rerun request resolves to the same node.
int senderNode(const RpcContext* ctx) { return ctx->incarnationP ? ctx->incarnationP->node : (int)ctx->msgP->sourceNode; }

// A request decoded with its byte-range part; the node taken from the sender.
int decodeFromSender(RpcContext* ctx, const uint8_t* bodyP, int len, TmWireRequest* r)
{
  int rc = tmDecodeRequest(bodyP, len, senderBig(ctx), r);
  if (rc == 0 && (r->tid.tokType == OT_BR || r->tid.tokType == OT_Fcntl))
    rc = tmDecodeRangePart(bodyP, len, senderBig(ctx), r);
  r->node = (int16_t)senderNode(ctx);
  return rc;
}

void replyBytes(RpcContext* ctx, const uint8_t* p, int len) { vrcSendReplyVa(ctx, len, p, -1); }

// A malformed body gets a reply head with 22 (the sender's Message treats
// handler errors as fatal, so the answer goes out as a token result).
Errno replyMalformed(RpcContext* ctx)
{
  uint8_t head[tmRetHeadLen];
  replyBytes(ctx, head, tmReplyHead(head, E_INVAL));
  return 0;
}

}  // namespace

// Serves both fresh and requeued requests. When the handler produces no bytes, nothing is sent and
// E_REPLIED is returned.
Errno queuedTellServer(RpcContext* ctx, const uint8_t* bodyP, int len)
{
  TmWireRequest r;
  if (decodeFromSender(ctx, bodyP, len, &r) != 0) return replyMalformed(ctx);
  uint8_t buf[tmReplyBufLen];
  uint8_t* replyP = buf;
  int n = HandleTellRequestInterface(const_cast<VrcMsgHeader*>(ctx->msgP), const_cast<NodeChar*>(ctx->nodeCharP),
                                     &r, bodyP, len, &replyP);
  if (n > 0) replyBytes(ctx, replyP, n);
  // The handler may replace the stack buffer by a larger one, which must come from tmHeapAlloc; it
  // is freed here, after the send.
  if (replyP != buf) tmHeapFree(replyP);
  return n > 0 ? 0 : E_REPLIED;
}

void EmptyGlobalWaitQueue()
{
  for (;;) {
    // The mutex covers only the dequeue, because running the request may itself need the mutex or
    // put elements on the queue. Those are picked up by a later turn of this loop.
    GlobalClassTableMutex.acquire();
    tmMsgQElement_t* eP = tmDequeue(GlobalWaitQueue());
    GlobalClassTableMutex.release();
    if (eP == nullptr) return;
    NodeIncarnation inc;
    inc.node = (int32_t)eP->hdr.sourceNode;
    // The context is rebuilt from the saved header, so that the answer goes to the node that first
    // asked.
    RpcContext ctx = {&eP->hdr, &inc, &eP->nc, 0};
    (void)queuedTellServer(&ctx, eP->bodyP, eP->reqP->bodyLen);
    // The element goes whatever the outcome, so nothing called above may keep a pointer to it.
    tmFreeElement(eP);
  }
}

// Unlinks the node's elements of one queue into *outPP.
static void takeNodeElements(tmMsgQueue_t* qP, int node, tmMsgQElement_t** outPP)
{
  // The other nodes' elements keep their order. The removed ones are pushed in front of *outPP and
  // so come out reversed: a, b leave as b, a.
  tmMsgQueue_t keep;
  while (tmMsgQElement_t* eP = tmDequeue(qP)) {
    if ((int)eP->hdr.sourceNode == node) {
      eP->nextP = *outPP;
      *outPP = eP;
    } else {
      keep.tmAppend(eP);
    }
  }
  *qP = keep;
}

// Answers each queued request of the node with a single word and frees it, so that no request of
// that node is run later. The caller must not hold GlobalClassTableMutex.
void tmCleanup(TokenClass* tcP, int node)
{
  // Elements on the transition queues hold their token; the others not.
  tmMsgQElement_t* heldP = nullptr;
  tmMsgQElement_t* doneP = nullptr;
  tcP->tcLock();
  takeNodeElements(&tcP->tcRecoveryQueue, node, &doneP);
  // Taken inside the domain lock, the same order as in Trash_Domain; the reverse order could
  // deadlock with it.
  GlobalClassTableMutex.acquire();
  for (auto& q : tcP->tcTransitionQueues) takeNodeElements(&q, node, &heldP);
  takeNodeElements(GlobalWaitQueue(), node, &doneP);
  GlobalClassTableMutex.release();
  // The holds are given back while the elements still exist and the domain lock is held; the loop
  // below frees the elements.
  for (tmMsgQElement_t* eP = heldP; eP != nullptr; eP = eP->nextP) eP->tokP->tRelease(tcP);
  if (heldP != nullptr) {
    tmMsgQElement_t* lastP = heldP;
    while (lastP->nextP != nullptr) lastP = lastP->nextP;
    // Joins the two lists so that one loop can answer both.
    lastP->nextP = doneP;
    doneP = heldP;
  }
  while (tmMsgQElement_t* eP = doneP) {
    // The list head moves on before tmFreeElement releases the element that holds the link.
    doneP = eP->nextP;
    NodeIncarnation inc;
    inc.node = node;
    RpcContext ctx = {&eP->hdr, &inc, &eP->nc, 0};
    uint8_t word[4];
    tmfmt::st32(word, 5);
    replyBytes(&ctx, word, 4);
    tmFreeElement(eP);
  }
  tcP->tcUnlock();
}

Errno tmHandleTellServer(RpcContext* ctx, void* data)
{
  Errno rc = queuedTellServer(ctx, (const uint8_t*)data, (int)ctx->msgP->msg_len);
  // Runs after this request has been dealt with, since its outcome may have made queued requests
  // ready.
  EmptyGlobalWaitQueue();
  return rc;
}

Errno tmHandleTellServerMulti(RpcContext* ctx, void* data)
{
  int len = (int)ctx->msgP->msg_len;
  // Only whole requests count: a body of two requests and 3 bytes more gives n = 2. A missing or
  // shorter body leaves E_INVAL as the answer.
  int n = data != nullptr ? len / tmMultiRequestLen : 0;
  Errno rc = E_INVAL;
  if (n >= 1) {
    TmMultiRequest* m = (TmMultiRequest*)tmHeapAlloc(sizeof(TmMultiRequest) * (size_t)n);
    if (m == nullptr) {
      rc = E_NOMEM;
    } else {
      for (int i = 0; i < n; i++) {
        tmDecodeMultiRequest((const uint8_t*)data + i * tmMultiRequestLen, tmMultiRequestLen, senderBig(ctx), &m[i]);
        m[i].node = (int16_t)senderNode(ctx);   // a node transfers its own tokens only
      }
      rc = HandleTellRequestMultiInterface(const_cast<VrcMsgHeader*>(ctx->msgP),
                                           const_cast<NodeChar*>(ctx->nodeCharP), m, n);
      tmHeapFree(m);
    }
  }
  // Every outcome, including lack of memory, travels as this one word, while the handler itself
  // returns 0, since the sender would take a handler error differently.
  uint8_t word[4];
  tmfmt::st32(word, (uint32_t)rc);
  replyBytes(ctx, word, 4);
  EmptyGlobalWaitQueue();
  return 0;
}

Errno tmHandleRevoke(RpcContext* ctx, void* data)
{
  TmWireRequest r;
  int len = (int)ctx->msgP->msg_len;
  if (decodeFromSender(ctx, (const uint8_t*)data, len, &r) != 0) return replyMalformed(ctx);
  uint8_t buf[tmReplyBufLen];
  // Both range types go to the range handler, matching the types for which decodeFromSender has
  // decoded a range part.
  int n = r.tid.tokType == OT_BR || r.tid.tokType == OT_Fcntl
              ? HandleRangeRevoke(ctx, &r, (const uint8_t*)data, len, buf)
              : HandleRevokeRequest(ctx, &r, (const uint8_t*)data, len, buf);
  if (n <= 0) return E_REPLIED;
  replyBytes(ctx, buf, n);
  return 0;
}

Errno tmHandleQueryServer(RpcContext* ctx, void* data)
{
  TmWireRequest r;
  if (decodeFromSender(ctx, (const uint8_t*)data, (int)ctx->msgP->msg_len, &r) != 0) return replyMalformed(ctx);
  // Room for a copyset of the largest size, so the query function needs no length check; it is
  // taken from the heap, not the stack.
  const int room = tmCopysetHeadLen + tmMaxCopysetEntries * tmCopysetEntryLen;
  uint8_t* bufP = (uint8_t*)tmHeapAlloc(room);
  if (bufP == nullptr) {
    uint8_t head[tmRetHeadLen];
    replyBytes(ctx, head, tmReplyHead(head, E_NOMEM));
    return 0;
  }
  int n = HandleQueryRequestInterface(&r, bufP);
  if (n > 0) replyBytes(ctx, bufP, n);
  tmHeapFree(bufP);
  return n > 0 ? 0 : E_REPLIED;
}

Errno tmHandleCleanup(RpcContext* ctx, void* data)
{
  TmWireRequest r;
  if (tmDecodeRequest((const uint8_t*)data, (int)ctx->msgP->msg_len, senderBig(ctx), &r) != 0)
    return replyMalformed(ctx);
  r.node = (int16_t)senderNode(ctx);   // a node cleans up only what it held itself
  uint8_t buf[tmReplyBufLen];
  int n = HandleCleanupRequestInterface(&r, buf);
  // A negative result is sent as a bare word, anything else as the bytes already in buf.
  if (n < 0) {
    uint8_t word[4];
    tmfmt::st32(word, (uint32_t)n);
    replyBytes(ctx, word, 4);
  } else {
    replyBytes(ctx, buf, n);
  }
  return 0;
}

Errno tmHandleChangeCacheSize(RpcContext* ctx, void* data)
{
  int len = (int)ctx->msgP->msg_len;
  const uint8_t* p = (const uint8_t*)data;
  bool big = senderBig(ctx);
  if (p == nullptr || len < 12) return replyMalformed(ctx);
  uint32_t n = tmfmt::ld32(p + 8, big);
  // Computed as long, since n comes from the wire: in 32 bits n = 0x40000000 would make 4 * n wrap
  // to 0 and pass the check with a 12-byte body.
  if ((long)12 + 4L * n > len) return replyMalformed(ctx);
  // Starts as zeros, which is also the whole answer when the list does not name this node.
  uint8_t act[12] = {};
  for (uint32_t i = 0; i < n; i++) {
    if ((int16_t)tmfmt::ld16(p + 12 + 4 * i, big) != tmOwnNode()) continue;
    uint32_t stolen = 0, now = 0;
    Errno rc = tmChangeMaxFilesToCache(p, tmfmt::ld16(p + 14 + 4 * i, big), &stolen, &now);
    // No body goes back in this case, and sendChangeCacheSize then leaves its figures for this
    // node as they were.
    if (rc != 0) return rc;
    tmfmt::st32(act + 4, stolen);
    tmfmt::st32(act + 8, now);
    break;
  }
  replyBytes(ctx, act, 12);
  return 0;
}

// The entries carry no message number, so their position has to match the type:
// tmMsgChangeCacheSize, message 5, is the last, counting from 0.
static const VrcMsgDesc tmMsgTable[tmNMsgTypes] = {
  {tmHandleTellServer, "tmMsgTellServer", 0},       {tmHandleRevoke, "tmMsgRevoke", 0},
  {tmHandleQueryServer, "tmMsgQueryServer", 0},     {tmHandleCleanup, "tmMsgCleanup", 0},
  {tmHandleTellServerMulti, "tmMsgMultiTellServer", 0}, {tmHandleChangeCacheSize, "tmMsgChangeCacheSize", 0},
};

Errno tmIpcInit() { return vrcRegisterService(tmServiceNo, tmServiceVersion, tmNMsgTypes, tmMsgTable); }

// ---- Message ----------------------------------------------------------------

Message::Message(int dest, int nDest, int msgLen, uint8_t* callerBuf, int callerBufSize, int, Errno* errP)
  : msgBufP(nullptr), replyP(nullptr), rpData(nullptr), msgLen(msgLen), nDest(nDest), dest(dest), owned(false)
{
  *errP = 0;
  // Allocated with calloc and released with free, so the constructors are run by hand and no
  // destructors run.
  replyP = (VrcReply*)calloc((size_t)nDest, sizeof(VrcReply));
  if (replyP == nullptr) *errP = E_NOMEM;
  for (int i = 0; replyP && i < nDest; i++) new (&replyP[i]) VrcReply();
  // Room for the destination list that SendRevoke expects behind the body. A buffer of
  // tmRequestLen + 8 with one destination needs tmRequestLen + 4 and is used as it is; one of
  // exactly the needed size is passed over for the heap.
  int need = msgLen + 4 * nDest;
  if (callerBuf != nullptr && callerBufSize > need) {
    msgBufP = callerBuf;
  } else if ((msgBufP = (uint8_t*)tmHeapAlloc((size_t)need)) != nullptr) {
    owned = true;
  } else if (*errP == 0) {
    *errP = E_NOMEM;
  }
}

// Frees the reply data too, so rpData is valid only as long as the Message lives, and a caller's
// own buffer is left alone.
Message::~Message()
{
  if (owned) tmHeapFree(msgBufP);
  if (replyP != nullptr) {
    for (int i = 0; i < nDest; i++) free(replyP[i].reply_data);
    free(replyP);
  }
}

void Message::Fill(const void* dataP) { std::memcpy(msgBufP, dataP, (size_t)msgLen); }

// Sends to the single destination and waits for its reply. Failures confined to this request come
// back as its error, while a failed peer gives E_TM_RECOVERING, the same as a destination of -1,
// for which nothing is sent.
Errno Message::Send(int type)
{
  if (dest == -1) return E_TM_RECOVERING;
  int32_t d = dest;
  (void)vrcSendVa((uint32_t)tmServiceNo << 16 | tmServiceVersion, type, 1, &d, replyP, msgLen, msgBufP, -1);
  rpData = (uint8_t*)replyP[0].reply_data;
  rpLen = (int)replyP[0].reply_len;
  rpNodeChar = replyP[0].nodeCharP;
  // Both fields must be good: the status tells how the exchange went, err what the peer or the
  // transport reported.
  if (replyP[0].err == 0 && replyP[0].status == VrcReply::success) return 0;
  switch (replyP[0].status) {
  case VrcReply::handler_error:
  case VrcReply::internal_error:
    // The peer failed this request only (its handler, or its service on an
    // unknown or malformed request): the request fails here too, and this
    // node lives on.
    return replyP[0].err != 0 ? replyP[0].err : E_IO;
  case VrcReply::recv_failed:
    // A reply too big for the buffer it was asked into is the peer's fault
    // in this request alone.
    if (replyP[0].err == E_FBIG) return E_FBIG;
    TM_LOG_SHUTDOWN(replyP[0].err, replyP[0].status, type);
  case VrcReply::send_failed:
    TM_LOG_SHUTDOWN(replyP[0].err, replyP[0].status, type);
  case VrcReply::node_failed:
    return E_TM_RECOVERING;
  default:
    return replyP[0].err;
  }
}

Errno Message::SendRevoke(int type)
{
  const uint8_t* destP = msgBufP + msgLen;
  int32_t dests[tmMaxNodes];
  int n = nDest < tmMaxNodes ? nDest : tmMaxNodes;
  // The caller has placed nDest node numbers after the body. They are copied bytewise because
  // msgLen need not leave them aligned.
  for (int i = 0; i < n; i++) std::memcpy(&dests[i], destP + 4 * i, 4);
  int rc = vrcSendVa((uint32_t)tmServiceNo << 16 | tmServiceVersion, type, n, dests, replyP, msgLen, msgBufP, -1);
  // The result has two halves: 0x00020000 has a nonzero upper half and leads to shutdown, while 3
  // lies in the lower half only and returns E_TM_RECOVERING.
  if (rc >> 16) TM_LOG_SHUTDOWN(E_NODE_FAILED, rc, type);
  return (rc & 0xFFFF) ? E_TM_RECOVERING : 0;
}
