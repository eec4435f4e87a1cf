// Sending requests, waiting for their replies, replying and error replies,
// filing answers, pulling data from a requester, and settling the replies
// of a failed node.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "classes/basic/ErrnoMap.h"
#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/PendMsgTab.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "classes/vrcomm/TcpConn.h"
#include "logger/Assert.h"

// vrcSendInternal files a MsgRecord under its message id, MsgRecord::send passes it to each
// destination, and the caller sleeps until every expected reply is settled. Answers enter through
// PendMsgTab_HandleReply, which finds the waiting slot by message id and source node, while
// PendMsgTab_HandleFailure settles the slots of a lost node. A slot leaves the pending state once,
// and that change is what counts it off. Where both mutexes are needed, the table's is taken
// before the record's. Requests and answers for this node itself skip the transport and go
// straight to the handler or the filing code.
PendMsgTab* pending = nullptr;
VrcTransportFn vrcTransport = llc_send_msg;
// At this default no ordinary buffer address reaches the boundary, so fixIov leaves the items
// where they are.
uintptr_t VrcKernelBoundary = UINTPTR_MAX;

const char* vrcStatus2Name(int32_t status)
{
  static const char* const names[] = {"prepared", "pending", "send_failed", "recv_failed",
                                      "internal_error", "handler_error", "success",
                                      "node_failed", "ver_mismatch"};
  return status >= 0 && status <= 8 ? names[status] : "???";
}

// Keeps two counts in one number: failed nodes in the low 16 bits, other failures above them. One
// node_failed and two handler_error give 1 + 2 * 65536 = 131073. Zero means that every reply
// succeeded.
int vrcFailureCount(int n, const VrcReply* replies)
{
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (replies[i].status == VrcReply::node_failed)
      count += 1;
    else if (replies[i].status != VrcReply::success)
      count += 65536;
  }
  return count;
}

// ---- The pending table -----------------------------------------------------

PendMsgTab::~PendMsgTab()
{
  while (freeListP) {
    MsgRecord* r = freeListP;
    freeListP = r->freeNextP;
    delete r;
  }
}

// The caller holds the table's mutex, here and in remove, find, getRecord and putRecord.
void PendMsgTab::insert(MsgRecord* r)
{
  MsgRecord*& head = buckets[r->msg_id % PEND_BUCKETS];
  r->chainP = head;
  head = r;
}

void PendMsgTab::remove(MsgRecord* r)
{
  for (MsgRecord** pp = &buckets[r->msg_id % PEND_BUCKETS]; *pp; pp = &(*pp)->chainP)
    if (*pp == r) {
      *pp = r->chainP;
      r->chainP = nullptr;
      return;
    }
}

// On success the record comes back with its mutex held, and the caller must release it. Only a
// slot still pending matches, so a second answer from the same node, or one arriving after the
// node was declared failed, finds nothing. A record sent without a reply array never matches.
MsgRecord* PendMsgTab::find(uint32_t msgId, int32_t node, int* slot)
{
  for (MsgRecord* r = buckets[msgId % PEND_BUCKETS]; r; r = r->chainP) {
    if (r->msg_id != msgId)
      continue;
    r->mx.acquire();
    for (int i = 0; i < r->nDest; i++)
      if (r->dests[i] == node) {
        if (r->replies && r->replies[i].status == VrcReply::pending) {
          *slot = i;
          return r;
        }
        break;
      }
    r->mx.release();
    return nullptr;
  }
  return nullptr;
}

MsgRecord* PendMsgTab::getRecord()
{
  if (freeListP) {
    MsgRecord* r = freeListP;
    freeListP = r->freeNextP;
    nFree--;
    return r;
  }
  return new (std::nothrow) MsgRecord;
}

// A record goes back only after remove. Its fields keep their old values on the free list, so
// vrcSendInternal has to set them again for each message.
void PendMsgTab::putRecord(MsgRecord* r)
{
  if (nFree >= MAX_FREE_MSG_RECORDS) {
    delete r;
    return;
  }
  r->freeNextP = freeListP;
  freeListP = r;
  nFree++;
}

// Called with the record's mutex held, once per slot. A second call for the same slot would wake
// the sender while another reply is still missing.
void MsgRecord::countOff()
{
  if (--outstanding == 0)
    cv.broadcast(E_OK);
}

// ---- Argument lists --------------------------------------------------------

struct VrcItems {
  struct iovec iov[MAX_MSG_ITEMS + 1];
  // Entry 0 is kept for the message header, which is why the array has one entry more than
  // MAX_MSG_ITEMS and counting starts at 1.
  int niov = 1;
  uint32_t msgLen = 0;
  uint32_t lowVer = 0;
  uint32_t bound = VRC_MAX_VERSION;
};

// The list is made of length and pointer pairs and ends with -1; -2 and -3 are each followed by a
// version limit instead. The list 16, req, -1 gives niov 2 and msgLen 16.
static void parseItems(va_list ap, VrcItems* it)
{
  for (;;) {
    int len = va_arg(ap, int);
    if (len == -1)
      return;
    if (len == -2) {
      it->lowVer = va_arg(ap, uint32_t);
      continue;
    }
    if (len == -3) {
      it->bound = va_arg(ap, uint32_t);
      continue;
    }
    const void* p = va_arg(ap, const void*);
    // The pointer has already been taken, so an empty item uses up both its arguments and the list
    // stays in step.
    if (len <= 0)
      continue;
    ASSERT(it->niov <= MAX_MSG_ITEMS);
    it->iov[it->niov].iov_base = const_cast<void*>(p);
    it->iov[it->niov].iov_len = (size_t)len;
    it->niov++;
    it->msgLen += (uint32_t)len;
  }
}

// Never returns null: it tries again every 500 ms, so a caller can block here for as long as
// memory is short.
static void* allocWaiting(size_t n, const char* waitText)
{
  void* p;
  while ((p = malloc(n)) == nullptr)
    vrcDelayMs(500);
  (void)waitText;
  return p;
}

// Copies the items that lie at or above VrcKernelBoundary: into the room after
// the header while they fit, then into one buffer of msgLen bytes.
static void fixIov(struct iovec* iov, int niov, uint8_t* room, uint32_t msgLen, void** bufP)
{
  uint32_t used = 0, bufUsed = 0;
  for (int i = 1; i < niov; i++) {
    if ((uintptr_t)iov[i].iov_base < VrcKernelBoundary)
      continue;
    uint8_t* dst;
    // Once the buffer exists, all later items go there, even small ones that would still fit the
    // room. It cannot overflow, as msgLen is the sum of all the items.
    if (!*bufP && used + iov[i].iov_len <= (size_t)MSG_ROOM) {
      dst = room + used;
      used += iov[i].iov_len;
    } else {
      if (!*bufP)
        *bufP = allocWaiting(msgLen, "fix_iov waiting for memory");
      dst = (uint8_t*)*bufP + bufUsed;
      bufUsed += iov[i].iov_len;
    }
    memcpy(dst, iov[i].iov_base, iov[i].iov_len);
    // The item now points at the copy, so the copy must live until the message has been sent; the
    // caller frees *bufP afterwards.
    iov[i].iov_base = dst;
  }
}

// The items after iov[0] as one contiguous block: none, the item itself,
// or a copy the caller frees (*copyP).
static void* contiguous(const struct iovec* iov, int niov, uint32_t msgLen, void** copyP,
                        const char* waitText)
{
  *copyP = nullptr;
  if (niov <= 1)
    return nullptr;
  // A single item is passed on without a copy, so the local handler then works on the sender's own
  // memory.
  if (niov == 2)
    return iov[1].iov_base;
  uint8_t* p = (uint8_t*)allocWaiting(msgLen, waitText);
  uint32_t off = 0;
  for (int i = 1; i < niov; i++) {
    memcpy(p + off, iov[i].iov_base, iov[i].iov_len);
    off += iov[i].iov_len;
  }
  *copyP = p;
  return p;
}

// The lower limit is included and the upper one is not: version 700 passes with limits 700 and 701
// but fails with 0 and 700.
static bool versionInRange(uint32_t v, uint32_t low, uint32_t bound) { return low <= v && v < bound; }

// ---- Sending ---------------------------------------------------------------

void MsgRecord::send()
{
  // Runs with the record's mutex held on entry and on return. All destinations are counted before
  // the first send, otherwise an early reply could bring the count to zero while others are still
  // to be sent.
  if (replies)
    outstanding = nDest;
  int self = -1;
  for (int i = 0; i < nDest; i++) {
    // Slots that already hold a result, as in a resend, are counted off and get no message.
    if (replies && replies[i].status != VrcReply::prepared) {
      countOff();
      continue;
    }
    if (dests[i] == NO_NODE) {
      if (replies) {
        replies[i].status = VrcReply::success;
        replies[i].err = 0;
        countOff();
      }
      continue;
    }
    // The local handler runs in this thread, so it is left until last and the other nodes can work
    // meanwhile. This node may appear only once among the destinations.
    if (dests[i] == myNodeAddr) {
      ASSERT(self < 0);
      self = i;
      continue;
    }
    // A node already declared failed gets no further vrcNodeFailed to end
    // the wait: its connection may have been taken again by its old daemon
    // before that one learnt of its expulsion, or broken since with a
    // deadline that nobody clears.  Its status is set before the pending
    // replies are failed, so a request that passes here is failed with them.
    if (!(vrcGetMsgHandlerFlags(hdr) & VRC_TO_FAILED_NODES) &&
        vrcNodeTableP->nodeStatus(dests[i]) == NodeStatusValues::nsFailed) {
      if (replies) {
        replies[i].status = VrcReply::node_failed;
        replies[i].err = E_NODE_FAILED;
        countOff();
      }
      continue;
    }
    // Must be set before the mutex is released: a fast reply looks for a pending slot and would be
    // turned away with E_NOENT.
    if (replies)
      replies[i].status = VrcReply::pending;
    mx.release();
    Errno e = vrcTransport(dests[i], iov, niov, lowVer, bound);
    mx.acquire();
    // During the send a reply or a node failure may have settled the slot. It has then been
    // counted off already and its result must stand, whatever the transport returned.
    if (!e || !replies || replies[i].status != VrcReply::pending)
      continue;
    replies[i].err = e;
    if (e == E_NODE_FAILED) {
      replies[i].status = VrcReply::node_failed;
    } else if (e == E_VER_MISMATCH) {
      replies[i].status = VrcReply::ver_mismatch;
    } else if (e == E_CONN_BROKE) {
      if (!(vrcGetMsgHandlerFlags(hdr) & VRC_TO_FAILED_NODES))
        continue;   // stays pending until the node is declared failed
      replies[i].status = VrcReply::node_failed;
    } else {
      ASSERT_FAIL("unexpected send error");
    }
    countOff();
  }
  if (self < 0)
    return;

  VrcReply* r = replies ? &replies[self] : nullptr;
  if (!versionInRange(DAEMON_VERSION_NO, lowVer, bound)) {
    if (r) {
      r->status = VrcReply::ver_mismatch;
      r->err = E_VER_MISMATCH;
      countOff();
    }
    return;
  }
  // The handler's reply is filed through PendMsgTab_HandleReply in this same thread. That needs a
  // pending slot and takes the record's mutex, so the mutex has to be free during the call.
  if (r)
    r->status = VrcReply::pending;
  mx.release();
  void* copy;
  void* data = contiguous(iov, niov, hdr.msg_len, &copy, "MsgRecord::send waiting for memory");
  VrcMsgHeader h = hdr;
  RpcContext rctx = {&h, &myNodeIncarnation, &myNodeChar, 0};
  Errno err = E_OK;
  Errno e = services->handleMsg(&rctx, data, &err);
  // A handler must have replied exactly when both codes are E_OK. E_NO_REPLY and E_REPLIED are
  // exempt from this.
  bool contractKept = (e == E_OK && err == E_OK) == (rctx.replied != 0) ||
                      err == E_NO_REPLY || err == E_REPLIED;
  ASSERT(contractKept);
  free(copy);
  mx.acquire();
  if (!r || err == E_NO_REPLY || err == E_REPLIED)
    return;
  // An error from handleMsg itself outranks the handler's own code and becomes internal_error. A
  // slot settled in the meantime is left as it is.
  if (r->status == VrcReply::pending && (e || err)) {
    r->status = e ? VrcReply::internal_error : VrcReply::handler_error;
    r->err = e ? e : err;
    countOff();
  } else if (!e && !err) {
    ASSERT(r->status == VrcReply::success);
  }
}

static int vrcSendInternal(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
                           VrcReply* replies, const void* srcAddr, uint32_t srcLen,
                           bool replyIntoBuf, va_list ap)
{
  VrcItems items;
  parseItems(ap, &items);
  if (nDest == 0)
    return 0;

  pending->mx.acquire();
  uint32_t id = pending->nextMsgId++;
  MsgRecord* r = pending->getRecord();
  // Without a record nothing is sent: each slot becomes send_failed with E_NOMEM, so three
  // destinations return 3 * 65536.
  if (!r) {
    pending->mx.release();
    for (int i = 0; replies && i < nDest; i++) {
      replies[i].status = VrcReply::send_failed;
      replies[i].err = E_NOMEM;
    }
    return replies ? vrcFailureCount(nDest, replies) : 0;
  }
  r->msg_id = id;
  r->hdr = VrcMsgHeader{};
  // The service is the upper half of the word and the version the lower: 0x000D0001 means service
  // 13, version 1.
  r->hdr.service = (uint16_t)(serviceWord >> 16);
  r->hdr.version = (uint16_t)serviceWord;
  r->hdr.sourceNode = (uint32_t)myNodeAddr;
  r->hdr.msg_id = id;
  r->hdr.msg_type = (uint8_t)type;
  r->hdr.replyFlags = replyIntoBuf ? VRC_REPLY_INTO_BUF : 0;
  r->hdr.msg_len = items.msgLen;
  ASSERT(items.msgLen <= MAX_MSG_LEN);
  r->hdr.encode(r->sendBuf, false);
  r->niov = items.niov;
  memcpy(r->iov, items.iov, sizeof items.iov);
  // The parsed list left entry 0 unset. It must point into the record's own buffer, not at
  // anything in the parsed list.
  r->iov[0].iov_base = r->sendBuf;
  r->iov[0].iov_len = VrcMsgHeader::SIZE;
  r->nDest = nDest;
  r->dests = dests;
  r->replies = replies;
  r->replyIntoBuf = replyIntoBuf;
  r->lowVer = items.lowVer;
  r->bound = items.bound;
  r->outstanding = 0;
  r->nGetData = 0;
  r->nPinned = 0;
  r->srcAddrP = srcAddr;
  r->srcLen = srcAddr ? srcLen : 0;
  r->copyBufP = nullptr;
  fixIov(r->iov, r->niov, r->sendBuf + VrcMsgHeader::SIZE, items.msgLen, &r->copyBufP);

  // Taken before the table's mutex is dropped, so the record is never in the table unlocked before
  // its sending starts.
  r->mx.acquire();
  pending->insert(r);
  pending->mx.release();

  r->send();
  // The loop checks the count again after each wakeup, since the same condition variable also
  // signals finished get-data requests and unpinned buffers.
  while (replies && r->outstanding > 0)
    r->cv.wait(0, "waiting for RPC replies");
  // Get-data requests read the source buffer and received replies may
  // still be writing into a reply buffer: the caller's memory stays in use
  // until both are done.
  while (r->nGetData > 0 || r->nPinned > 0)
    r->cv.wait(0, "waiting for RPC GetData request");

  // The record's mutex is held, so the table's may only be tried: waiting for it could deadlock
  // with PendMsgTab_HandleReply, which holds the table and waits for the record. If the try fails,
  // both are taken again in the usual order. No new get-data request or pin can start in the gap,
  // because find needs a pending slot and none is left.
  if (!pending->mx.tryAcquire()) {
    r->mx.release();
    pending->mx.acquire();
    r->mx.acquire();
  }
  free(r->copyBufP);
  r->copyBufP = nullptr;
  pending->remove(r);
  // Released before putRecord, which may delete the record.
  r->mx.release();
  pending->putRecord(r);
  pending->mx.release();
  return replies ? vrcFailureCount(nDest, replies) : 0;
}

static void clearReplies(int n, VrcReply* replies, bool keepBuffers)
{
  for (int i = 0; replies && i < n; i++) {
    replies[i].status = VrcReply::prepared;
    replies[i].err = 0;
    // With caller-supplied buffers, reply_data and reply_len are input, the place and its
    // capacity, and must survive the reset.
    if (!keepBuffers) {
      replies[i].reply_len = 0;
      replies[i].reply_data = nullptr;
    }
  }
}

// With a null replies array no answer is awaited and the result is 0. Otherwise it is the value of
// vrcFailureCount, and successful replies may carry memory that vrcFreeReplyData releases.
int vrcSendVa(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
              VrcReply* replies, ...)
{
  clearReplies(nDest, replies, false);
  va_list ap;
  va_start(ap, replies);
  int rc = vrcSendInternal(serviceWord, type, nDest, dests, replies, nullptr, 0, false, ap);
  va_end(ap);
  return rc;
}

// The source buffer is not sent along. A destination may fetch from it with vrcGetData until it
// has answered, so it must stay valid and unchanged during the call.
int vrcSendWithSrcAddr(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
                       VrcReply* replies, const void* srcAddr, uint32_t srcLen, ...)
{
  clearReplies(nDest, replies, false);
  va_list ap;
  va_start(ap, srcLen);
  int rc = vrcSendInternal(serviceWord, type, nDest, dests, replies, srcAddr, srcLen, false, ap);
  va_end(ap);
  return rc;
}

// Each slot must arrive with a buffer and its capacity in reply_len, which a successful reply
// replaces with the length received.
int vrcSendWithReplyBuf(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
                        VrcReply* replies, const void* srcAddr, uint32_t srcLen, ...)
{
  ASSERT(replies != nullptr);
  for (int i = 0; i < nDest; i++)
    ASSERT(replies[i].reply_data != nullptr && replies[i].reply_len >= 1);
  clearReplies(nDest, replies, true);
  va_list ap;
  va_start(ap, srcLen);
  int rc = vrcSendInternal(serviceWord, type, nDest, dests, replies, srcAddr, srcLen, true, ap);
  va_end(ap);
  return rc;
}

// Must get the same destinations and reply array as the first send. Only version mismatches are
// reset and sent again, usually with other items or limits; MsgRecord::send passes over the rest,
// whose results enter the returned count unchanged.
int vrcResendVa(uint32_t serviceWord, int type, int nDest, const int32_t* dests,
                VrcReply* replies, ...)
{
  ASSERT(replies != nullptr);
  bool any = false;
  for (int i = 0; i < nDest; i++)
    if (replies[i].status == VrcReply::ver_mismatch) {
      replies[i] = VrcReply{};
      any = true;
    }
  if (!any)
    return vrcFailureCount(nDest, replies);
  va_list ap;
  va_start(ap, replies);
  vrcSendInternal(serviceWord, type, nDest, dests, replies, nullptr, 0, false, ap);
  va_end(ap);
  return vrcFailureCount(nDest, replies);
}

// ---- Replies ---------------------------------------------------------------

static void sendAnswer(const RpcContext* ctx, VrcMsgHeader& h, VrcItems& items)
{
  uint8_t buf[MSG_SEND_BUF];
  h.msg_len = items.msgLen;
  h.encode(buf, false);
  items.iov[0].iov_base = buf;
  items.iov[0].iov_len = VrcMsgHeader::SIZE;
  int32_t to = (int32_t)ctx->msgP->sourceNode;
  // A remote requester gets the answer over the transport. A local one gets a copy of the payload,
  // filed as if it had been received, since the handler's memory may not outlast the handler.
  if (to != myNodeAddr) {
    void* extra = nullptr;
    fixIov(items.iov, items.niov, buf + VrcMsgHeader::SIZE, items.msgLen, &extra);
    (void)vrcTransport(to, items.iov, items.niov, items.lowVer, items.bound);
    free(extra);
    return;
  }
  if (!versionInRange(DAEMON_VERSION_NO, items.lowVer, items.bound))
    return;
  MsgDataBuf data;
  if (h.msg_len) {
    data.allocBuf(h);
    uint32_t off = 0;
    for (int i = 1; i < items.niov; i++) {
      memcpy((uint8_t*)data.dataP + off, items.iov[i].iov_base, items.iov[i].iov_len);
      off += items.iov[i].iov_len;
    }
  }
  PendMsgTab_HandleReply(h, data, myNodeIncarnation, &myNodeChar);
}

// The echoed message id and this node as the source are the two keys by which the requester's find
// locates the slot.
static VrcMsgHeader answerHeader(const RpcContext* ctx, uint8_t type)
{
  VrcMsgHeader h;
  h.service = ctx->msgP->service;
  h.version = ctx->msgP->version;
  h.sourceNode = (uint32_t)myNodeAddr;
  h.msg_id = ctx->msgP->msg_id;
  h.msg_type = type;
  return h;
}

void vrcSendReplyVa(RpcContext* ctx, ...)
{
  VrcItems items;
  va_list ap;
  va_start(ap, ctx);
  parseItems(ap, &items);
  va_end(ap);
  VrcMsgHeader h = answerHeader(ctx, VRC_REPLY);
  // Echoing this bit lets allocBuf on the requesting side place the payload directly in the
  // caller's buffer.
  h.replyFlags = ctx->msgP->replyFlags & VRC_REPLY_INTO_BUF;
  sendAnswer(ctx, h, items);
  ctx->replied = 1;
}

// Leaves ctx->replied alone, unlike vrcSendReplyVa. The payload is the code as four little-endian
// bytes, matching the header's order.
void vrcErrorReply(RpcContext* ctx, Errno err, int internal)
{
  uint8_t code[VRC_ERROR_REPLY_LEN];
  putOrdered32(code, (uint32_t)err, false);
  VrcItems items;
  items.iov[1].iov_base = code;
  items.iov[1].iov_len = sizeof code;
  items.niov = 2;
  items.msgLen = sizeof code;
  VrcMsgHeader h = answerHeader(ctx, internal ? VRC_INTERNAL_ERROR : VRC_HANDLER_ERROR);
  sendAnswer(ctx, h, items);
}

// ---- Filing answers --------------------------------------------------------

Errno PendMsgTab_HandleReply(const VrcMsgHeader& hdr, MsgDataBuf& data,
                             const NodeIncarnation& inc, const NodeChar* nc)
{
  // Both mutexes stay held until the slot is filled and counted off, so the sender cannot retire
  // the record meanwhile. An answer from a failed incarnation is refused and leaves the slot
  // pending.
  pending->mx.acquire();
  int slot;
  MsgRecord* r = pending->find(hdr.msg_id, (int32_t)hdr.sourceNode, &slot);
  if (!r) {
    pending->mx.release();
    return E_NOENT;
  }
  if (inc.hasFailed() && !(vrcGetMsgHandlerFlags(r->hdr) & VRC_TO_FAILED_NODES)) {
    r->mx.release();
    pending->mx.release();
    return E_SENDER_FAILED;
  }
  VrcReply& rep = r->replies[slot];
  if (hdr.msg_type == VRC_REPLY) {
    // The payload buffer changes hands: clearing toBeFreed and dataP keeps the destructor from
    // freeing what the caller now owns.
    if (!r->replyIntoBuf) {
      rep.status = VrcReply::success;
      rep.reply_len = hdr.msg_len;
      rep.reply_data = hdr.msg_len ? data.dataP : nullptr;
      data.toBeFreed = false;
      data.dataP = nullptr;
    } else if (hdr.msg_len > rep.reply_len) {
      // A reply of 20 bytes for a buffer of 16 ends here; none of it is copied and reply_len keeps
      // the capacity.
      rep.status = VrcReply::recv_failed;
      rep.err = E_FBIG;
    } else {
      rep.status = VrcReply::success;
      rep.reply_len = hdr.msg_len;
      // The pointers are equal when allocBuf had the payload received in place, and then there is
      // nothing to copy.
      if (hdr.msg_len && data.dataP != rep.reply_data)
        memcpy(rep.reply_data, data.dataP, hdr.msg_len);
    }
  } else {
    rep.status = hdr.msg_type == VRC_HANDLER_ERROR ? VrcReply::handler_error
                                                   : VrcReply::internal_error;
    // The code is read in the sender's byte order; a payload too short to hold one counts as
    // EBADMSG.
    Errno e = hdr.msg_len >= VRC_ERROR_REPLY_LEN
                  ? (Errno)getOrdered32((const uint8_t*)data.dataP, nc->bigEndian != 0)
                  : EBADMSG;
    rep.err = nc->osKind != 1 ? OruToLinuxErrno(e) : e;
  }
  // Only the pointer is stored, so nc must live as long as the caller uses the reply.
  rep.nodeCharP = nc;
  r->countOff();
  r->mx.release();
  pending->mx.release();
  return E_OK;
}

void PendMsgTab_HandleFailure(int32_t node, int32_t status, Errno err)
{
  // Holding the table's mutex for the whole sweep keeps records from being removed under the loop.
  // Slots still prepared are not touched; MsgRecord::send checks the node's status before it sends
  // those.
  pending->mx.acquire();
  for (MsgRecord* head : pending->buckets)
    for (MsgRecord* r = head; r; r = r->chainP) {
      r->mx.acquire();
      for (int i = 0; r->replies && i < r->nDest; i++)
        if (r->dests[i] == node && r->replies[i].status == VrcReply::pending) {
          r->replies[i].status = status;
          r->replies[i].err = err;
          r->countOff();
        }
      r->mx.release();
    }
  pending->mx.release();
}

// ---- Received payload buffers ----------------------------------------------

MsgDataBuf::~MsgDataBuf()
{
  unpin();
  if (toBeFreed)
    free(dataP);
}

// Lets go of the sender's reply buffer and wakes the sender when this was the last pin. After the
// release the record may be reused, so it must not be touched again.
void MsgDataBuf::unpin()
{
  MsgRecord* r = pinP;
  if (!r)
    return;
  pinP = nullptr;
  r->mx.acquire();
  if (--r->nPinned == 0)
    r->cv.broadcast(E_OK);
  r->mx.release();
}

// The buffer stays the property of whoever passed it, since toBeFreed remains false.
void MsgDataBuf::setdataP(void* p)
{
  ASSERT(dataP == nullptr && !toBeFreed);
  dataP = p;
}

void MsgDataBuf::allocBuf(const VrcMsgHeader& hdr)
{
  ASSERT(dataP == nullptr && !toBeFreed);
  if (hdr.msg_type == VRC_REPLY && (hdr.replyFlags & VRC_REPLY_INTO_BUF)) {
    pending->mx.acquire();
    int slot;
    MsgRecord* r = pending->find(hdr.msg_id, (int32_t)hdr.sourceNode, &slot);
    if (r) {
      VrcReply& rep = r->replies[slot];
      // A reply that fits is received straight into the caller's buffer. The pin keeps
      // vrcSendInternal from returning while bytes are still arriving, even if the node is
      // declared failed meanwhile. A reply that is too long falls through to a buffer of its own
      // and is refused when filed.
      if (r->replyIntoBuf && rep.reply_data && rep.reply_len >= hdr.msg_len) {
        dataP = rep.reply_data;
        pinP = r;
        r->nPinned++;
      }
      r->mx.release();
    }
    pending->mx.release();
    if (dataP)
      return;
  }
  dataP = allocWaiting(hdr.msg_len, "MsgDataBuf::allocBuf waiting for memory");
  toBeFreed = true;
}

// ---- Pulling data ----------------------------------------------------------

Errno vrcGetData(const VrcMsgHeader* hdr, uint32_t length, void* buf)
{
  // Asks the node that sent hdr for length bytes of the source buffer of that request. The call
  // works only while that request still awaits this node's answer, so a handler must pull its data
  // before replying. As vrcSendWithReplyBuf demands, buf must not be null and length must be at
  // least 1.
  uint8_t req[VRC_GET_DATA_LEN] = {};
  putOrdered32(req, hdr->msg_id, false);
  putOrdered32(req + 4, length, false);
  int32_t src = (int32_t)hdr->sourceNode;
  VrcReply reply;
  reply.reply_data = buf;
  reply.reply_len = length;
  vrcSendWithReplyBuf(0, VRC_GET_DATA, 1, &src, &reply, nullptr, 0, VRC_GET_DATA_LEN, req, -1);
  return reply.err;
}

Errno vrcGetDataHandler(RpcContext* ctx, void* data)
{
  ASSERT(ctx->msgP->msg_type == VRC_GET_DATA);
  if (ctx->msgP->msg_len < 8 || !data)
    return EINVAL;
  bool big = ctx->nodeCharP->bigEndian != 0;
  uint32_t id = getOrdered32((const uint8_t*)data, big);
  uint32_t length = getOrdered32((const uint8_t*)data + 4, big);
  pending->mx.acquire();
  int slot;
  // The asker must be a destination of the request whose reply is still pending; one that has
  // already answered gets E_NOENT.
  MsgRecord* r = pending->find(id, (int32_t)ctx->msgP->sourceNode, &slot);
  if (!r) {
    pending->mx.release();
    return E_NOENT;
  }
  // The asker names the length; it never reads beyond the source buffer.
  if (!r->srcAddrP || length > r->srcLen) {
    r->mx.release();
    pending->mx.release();
    return EINVAL;
  }
  // The count keeps the sender waiting, and with it the source buffer and the record, after both
  // mutexes are released. They have to be free here, because a reply to this node itself takes
  // them again while it is filed.
  r->nGetData++;
  r->mx.release();
  pending->mx.release();
  vrcSendReplyVa(ctx, (int)length, r->srcAddrP, -1);
  r->mx.acquire();
  r->nGetData--;
  r->cv.broadcast(E_OK);
  r->mx.release();
  return E_OK;
}

// Meant for replies whose memory was allocated on receipt, not for buffers given to
// vrcSendWithReplyBuf. Clearing the pointer means a second call frees nothing twice.
void vrcFreeReplyData(int n, VrcReply* replies)
{
  for (int i = 0; i < n; i++)
    if (replies[i].reply_data) {
      ASSERT(replies[i].status == VrcReply::success && replies[i].err == 0);
      free(replies[i].reply_data);
      replies[i].reply_data = nullptr;
    }
}

// The error is set before the pending slots are swept. In the reverse order, a request sent
// between the two steps could stay pending with no sweep to end its wait.
void vrcNodeFailed(int32_t node)
{
  llc_set_error(node, E_NODE_FAILED);
  PendMsgTab_HandleFailure(node, VrcReply::node_failed, E_NODE_FAILED);
}

void vrcNodeRecovered(int32_t node) { (void)llc_clear_error(node); }
