// The test service's handlers, the test send and the RPC measurement.
#include "classes/vrcomm/TestSvc.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "classes/basic/HiResTime.h"
#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/NodeTableCalls.h"
#include "classes/vrcomm/VrcThreads.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"

// The handlers answer test messages by echoing or converting a text, by pulling data from the
// sender, or with an empty reply. testsvc_send() is the matching client for a single message and
// prints what comes back. MeasureVRCPerf() times many sends: it shares one PerfContext with its
// worker threads, which claim messages from a common counter until none is left or a send fails.
// testsvc_initialize() must have registered the table on the receiving node before these messages
// can reach their handlers.
constexpr int TESTSVC_BUF = 1024;
constexpr int MAX_PERF_DATA = 16000000;

bool rpc_TESTSVC_DATA::cnvmsg(const void* payload, uint32_t len, const NodeChar* nc,
                              rpc_TESTSVC_DATA* out)
{
  ASSERT(nc != nullptr);
  // A null payload or one under four bytes leaves out unset, so callers must check the result. The
  // sender's characteristics decide the byte order.
  if (!payload || len < (uint32_t)SIZE)
    return false;
  out->length = getOrdered32((const uint8_t*)payload, nc->bigEndian != 0);
  return true;
}

static void printHeader(const RpcContext* ctx)
{
  const VrcMsgHeader* h = ctx->msgP;
  dprintf("testsvc mgs_handler: received msg:\n");
  dprintf("  hdr: sno %d, vers %d, from %s, id %d, len %d\n", h->service, h->version,
          NodeAddr::tostringx(NodeAddr((int32_t)h->sourceNode)), h->msg_id, h->msg_len);
}

static Errno mgs_handler(RpcContext* ctx, void* data)
{
  printHeader(ctx);
  // The text is copied and terminated before it is printed: the payload
  // need not end in a zero byte.
  char buf[TESTSVC_BUF];
  uint32_t n = ctx->msgP->msg_len < TESTSVC_BUF - 1 ? ctx->msgP->msg_len : TESTSVC_BUF - 1;
  if (data)
    memcpy(buf, data, n);
  else
    n = 0;
  buf[n] = 0;
  if (ctx->msgP->msg_len)
    dprintf("  text: \"%s\"\n", buf);
  int type = ctx->msgP->msg_type;
  // Returns before any reply is built, so the error code is the handler's whole answer.
  if (type == TESTSVC_BAD)
    return E_PANIC;
  for (char* p = buf; *p; p++)
    *p = type == TESTSVC_TOUPPER ? (char)toupper((unsigned char)*p)
       : type == TESTSVC_TOLOWER ? (char)tolower((unsigned char)*p) : *p;
  dprintf("  reply: \"%s\"\n", buf);
  // The length is taken with strlen(), so a text with a zero byte inside is answered only up to
  // that byte, plus a terminator.
  vrcSendReplyVa(ctx, (int)strlen(buf) + 1, buf, -1);
  return E_OK;
}

static Errno dataTestHandler(RpcContext* ctx, void* data)
{
  rpc_TESTSVC_DATA d;
  if (!rpc_TESTSVC_DATA::cnvmsg(data, ctx->msgP->msg_len, ctx->nodeCharP, &d))
    return E_INVAL;
  printHeader(ctx);
  dprintf("  data len %dX\n", d.length);
  // More than the buffer holds is refused (the test command never asks).
  if (d.length == 0 || d.length > TESTSVC_BUF)
    return E_INVAL;
  char buf[TESTSVC_BUF + 1];
  Errno e = vrcGetData(ctx->msgP, d.length, buf);
  if (e)
    return e;
  buf[d.length] = 0;
  dprintf("  data: \"%s\"\n", buf);
  vrcSendReplyVa(ctx, (int)strlen(buf) + 1, buf, -1);
  return E_OK;
}

static Errno perfTestHandler(RpcContext* ctx, void*)
{
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

void SynchronizeTraces() {}

static Errno synchTraceHandler(RpcContext* ctx, void*)
{
  SynchronizeTraces();
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

// The position of an entry is its message type, so the order must follow TestSvcType and the count
// passed to vrcRegisterService() must match.
static const VrcMsgDesc testsvcTable[] = {
    {mgs_handler, "TESTSVC_ECHO", 0},     {mgs_handler, "TESTSVC_TOUPPER", 0},
    {mgs_handler, "TESTSVC_TOLOWER", 0},  {mgs_handler, "TESTSVC_BAD", 0},
    {dataTestHandler, "TESTSVC_DATA", 0}, {perfTestHandler, "TESTSVC_PERF", 0},
    {synchTraceHandler, "TESTSVC_SYNCH", 0},
};

Errno testsvc_initialize() { return vrcRegisterService(0, 1, 7, testsvcTable); }

int testsvc_send(int type, const char* text, int32_t node)
{
  dprintf("testsvc_send: msg_type %d, text \"%s\"\n", type, text);
  VrcReply reply;
  int rc;
  char buf[TESTSVC_BUF];
  bool ownBuf = type == TESTSVC_DATA;
  if (ownBuf) {
    uint32_t len = (uint32_t)strlen(text) + 1;
    reply.reply_data = buf;
    reply.reply_len = sizeof buf;
    // The message itself carries just the 4-byte length; the text is offered as source data, which
    // dataTestHandler() pulls with vrcGetData(). For "abc" len is 4, as the terminator is
    // included. The reply goes into buf.
    rc = vrcSendWithReplyBuf(1, type, 1, &node,
                             &reply, text, len, 4, &len, -1);
  } else {
    static const char begin[] = "<Begin of Message>";
    static const char end[] = "<End of Message>";
    // The three items join into one string. 18 leaves out the first marker's terminator and 17
    // includes the last one's, so "abc" makes 18 + 3 + 17 = 38 bytes ending in zero.
    rc = vrcSendVa(1, type, 1, &node, &reply, 18, begin, (int)strlen(text), text, 17, end, -1);
  }
  dprintf("testsvc_send: vrcSend returns %d\n", rc);
  dprintf("  reply: status %s, errno %d, len %d\n", vrcStatus2Name(reply.status), reply.err,
          reply.reply_len);
  if ((int)reply.reply_len > 0 && reply.reply_data) {
    char* t = (char*)reply.reply_data;
    if (t[reply.reply_len - 1] == 0)
      dprintf("  text: \"%s\"\n", t);
  }
  // Only a reply buffer supplied by the layer is given back; buf is on the stack.
  if (!ownBuf && reply.status == VrcReply::success)
    vrcFreeReplyData(1, &reply);
  return rc;
}

// ---- The RPC measurement -----------------------------------------------------

struct PerfContext {
  ThMutex mx{mtxTestMutex};
  ThCond cv{&mx, cvTestCondvar};
  // toStart counts messages not yet claimed and toComplete those not yet finished. Both change
  // under mx, as does nThreads.
  int toStart = 0, toComplete = 0;
  int32_t node = 0;
  int dataLen = 0;
  int destCount = 0;
  int nThreads = 0;
};

static void VRCPerfWorker(void* p)
{
  PerfContext* c = (PerfContext*)p;
  int32_t* dests = new int32_t[1024];
  VrcReply* replies = new VrcReply[1024];
  char* data = (char*)malloc(c->dataLen + 32);
  int nDest = 1;
  if (!data) {
    dprintf("Not enough space for vrcperf buffer of size %d, quiting worker\n", c->dataLen + 32);
  } else {
    memset(data, 0x33, c->dataLen + 32);
    if (c->destCount == 0)
      dests[0] = c->node;
    else
      nDest = vrcNodeTableP->bcastDests(dests, c->destCount < 1024 ? c->destCount : 1024);
    uint32_t zeros[2] = {0, 0};
    c->mx.acquire();
    while (c->toStart > 0) {
      c->toStart--;
      c->mx.release();
      // Sent without the mutex, so the workers' sends overlap. A message counts once however many
      // destinations it has.
      int rc = vrcSendVa(1, TESTSVC_PERF, nDest, dests, replies, 8, zeros, c->dataLen, data, -1);
      c->mx.acquire();
      if (rc) {
        dprintf("  reply: rc %d, status %s, errno %d, len %d\n", rc, vrcStatus2Name(replies[0].status),
                replies[0].err, replies[0].reply_len);
        break;
      }
      if (--c->toComplete == 0)
        c->cv.broadcast(E_OK);
    }
    c->mx.release();
  }
  c->mx.acquire();
  if (--c->nThreads == 0) {
    // A worker that stops on a failed send leaves its message in toComplete. The last worker out
    // clears the count, or MeasureVRCPerf() would wait for it forever.
    c->toComplete = 0;
  }
  c->cv.broadcast(E_OK);
  c->mx.release();
  free(data);
  delete[] dests;
  delete[] replies;
}

int MeasureVRCPerf(int threads, int messages, int dataLen, int32_t node, int destCount)
{
  if (dataLen > MAX_PERF_DATA || dataLen < 0) {
    dprintf("Invalid data length %d. Max length %d\n", dataLen, MAX_PERF_DATA);
    return 0;
  }
  PerfContext* c = new PerfContext;
  c->toStart = c->toComplete = messages;
  c->node = node;
  c->dataLen = dataLen;
  c->destCount = destCount;
  // Held until the first wait below, so workers already started block before claiming a message
  // and the clock starts before the first send.
  c->mx.acquire();
  int started = 0;
  for (; started < threads; started++) {
    c->nThreads++;
    if (!vrcStartThread(thnTestThread, VRCPerfWorker, c)) {
      c->nThreads--;
      dprintf("WARNING: No more threads available. Only %d threads created\n", started);
      break;
    }
  }
  HiResTime start = HiResTime::now();
  while (c->toComplete > 0)
    c->cv.wait(0, "wait for vrcSend perf test");
  HiResTime end = HiResTime::now();
  // The workers still use c after the last message is finished, so it may be deleted only when
  // nThreads is 0. This wait is not part of the measured time.
  while (c->nThreads > 0)
    c->cv.wait(0, "wait for vrcSend perf test threads");
  c->mx.release();
  char t[32];
  (end - start).asString(t, sizeof t);
  if (destCount) {
    // This node is not counted as a destination: with 5 nodes and destCount 10 the line reports 4.
    int others = vrcNodeTableP->nodeCount() - 1;
    dprintf("Time to send %d messages to %d dests with %d bytes of data using %d threads is %s\n",
            messages, others < destCount ? others : destCount, dataLen, started, t);
  } else {
    dprintf("Time to send %d messages with %d bytes of data using %d threads is %s\n", messages,
            dataLen, started, t);
  }
  delete c;
  return 0;
}

int MeasureTokenPerf(const char* fsName, int, int, const char*, const char*)
{
  // No file system can be pinned until the stripe groups exist here.
  dprintf("stripe group \"%s\" not found.\n", fsName);
  return -1;
}
