// The RPC layer within one process: dispatch, the handler contract, sends
// to this node, and sends to peers through a scripted transport that
// answers in place of connections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes/vrcomm/PendMsgTab.h"
#include "classes/vrcomm/ServiceRegister.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/TestSvc.h"
#include "classes/vrcomm/VrcTestPeers.h"
#include "tasking/DebugOutput.h"

namespace {

constexpr int SVC = 17;

Errno oneWay(RpcContext*, void*) { return E_NO_REPLY; }
Errno ownError(RpcContext* ctx, void*)
{
  vrcErrorReply(ctx, 77, 0);
  return E_REPLIED;
}
Errno nullPayload(RpcContext* ctx, void* data)
{
  int isNull = data == nullptr;
  vrcSendReplyVa(ctx, 4, &isNull, -1);
  return 0;
}
Errno breaksContract(RpcContext*, void*) { return 0; }   // neither replies nor fails

const VrcMsgDesc table[] = {
    {oneWay, "oneWay", 0}, {ownError, "ownError", 0}, {nullPayload, "nullPayload", 0},
    {breaksContract, "breaksContract", 0},
};

// The scripted peers behind the transport, by node address:
// 1 answers with `answer`, 2 is unreachable (233), 3 answers with a handler
// error 95, 4 answers the test service's data request by pulling
// `pullLen` bytes first, 5 takes the request and answers later.
std::string answer;
uint32_t pullLen;
std::vector<uint8_t> pulled;        // what the peer's pull got back
uint8_t pulledType;
VrcMsgHeader held;                  // node 5's request
std::atomic<bool> heldTaken{false};

std::vector<uint8_t> payloadOf(const struct iovec* iov, int n)
{
  std::string p = vrcTestPayload(iov, n);
  return {p.begin(), p.end()};
}

Errno fakeTransport(int32_t node, const struct iovec* iov, int n, uint32_t, uint32_t)
{
  VrcMsgHeader h = VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false);
  std::vector<uint8_t> p = payloadOf(iov, n);
  if (h.msg_type >= VRC_HANDLER_ERROR) {          // an answer to a peer's request
    pulledType = h.msg_type;
    pulled = p;
    return 0;
  }
  switch (node) {
    case 1:
      vrcTestFileReply(h, 1, VRC_REPLY, answer.data(), (uint32_t)answer.size());
      return 0;
    case 2:
      return E_NODE_FAILED;
    case 3: {
      uint8_t code[4];
      putOrdered32(code, EOPNOTSUPP, false);
      vrcTestFileReply(h, 3, VRC_HANDLER_ERROR, code, 4);
      return 0;
    }
    case 4: {
      uint8_t req[16] = {};
      putOrdered32(req, h.msg_id, false);
      putOrdered32(req + 4, pullLen, false);
      VrcMsgHeader g;
      g.sourceNode = 4;
      g.msg_type = VRC_GET_DATA;
      g.msg_len = 16;
      MsgDataBuf buf;
      buf.allocBuf(g);
      memcpy(buf.dataP, req, 16);
      vrcHandleMsg(g, buf, vrcTestInc(4), &myNodeChar);
      vrcTestFileReply(h, 4, VRC_REPLY, nullptr, 0);
      return 0;
    }
    case 5:
      held = h;
      heldTaken = true;
      return 0;
  }
  return E_NODE_FAILED;
}

class Vrc : public ::testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    if (services)
      return;
    vrcSettings.clusterType = 0;
    ASSERT_EQ(vrcInitialize(), 0);
    ASSERT_EQ(vrcRegisterService(SVC, 1, 4, table), 0);
    vrcTransport = fakeTransport;
  }
};

const int32_t me = 0;

TEST_F(Vrc, TestServiceToThisNode)
{
  struct Case { int type; const char* text; int32_t status; Errno err; const char* reply; };
  const Case cases[] = {
      {TESTSVC_ECHO, "abc", VrcReply::success, 0, "abc"},
      {TESTSVC_TOUPPER, "abc", VrcReply::success, 0, "ABC"},
      {TESTSVC_TOLOWER, "AbC", VrcReply::success, 0, "abc"},
      {TESTSVC_BAD, "abc", VrcReply::handler_error, E_PANIC, nullptr},
      // This node's own copy: a dispatch error is an internal error.
      {7, "abc", VrcReply::internal_error, EOPNOTSUPP, nullptr},
  };
  for (const Case& c : cases) {
    VrcReply r;
    int rc = vrcSendVa(1, c.type, 1, &me, &r, 4, c.text, -1);
    EXPECT_EQ(r.status, c.status) << c.type;
    EXPECT_EQ(r.err, c.err) << c.type;
    EXPECT_EQ(rc, c.status == VrcReply::success ? 0 : 65536);
    if (c.reply) {
      EXPECT_STREQ((char*)r.reply_data, c.reply);
    }
    if (r.status == VrcReply::success)
      vrcFreeReplyData(1, &r);
  }
}

TEST_F(Vrc, UnknownServiceAndVersionGet93)
{
  VrcReply r;
  vrcSendVa((1 << 16) | 2, 0, 1, &me, &r, -1);
  EXPECT_EQ(r.status, VrcReply::internal_error);   // this node's own copy
  EXPECT_EQ(r.err, EPROTONOSUPPORT);
  VrcMsgHeader h;
  h.service = 20;
  EXPECT_EQ(vrcClassify(h), 0);
  EXPECT_EQ(vrcGetMsgHandlerFlags(h), 0u);
  RpcContext ctx = {&h, &myNodeIncarnation, &myNodeChar, 0};
  Errno err = 0;
  EXPECT_EQ(services->handleMsg(&ctx, nullptr, &err), EPROTONOSUPPORT);
}

TEST_F(Vrc, HandlerWaysOfAnswering)
{
  VrcReply r;
  // 303: no reply at all; the slot stays as the handler left it.
  VrcReply rs[1];
  vrcSendVa((SVC << 16) | 1, 0, 0, &me, rs, -1);            // 0 destinations
  EXPECT_EQ(vrcSendVa((SVC << 16) | 1, 0, 1, &me, nullptr, -1), 0);
  // 306 after its own error reply: exactly that error, no second reply.
  vrcSendVa((SVC << 16) | 1, 1, 1, &me, &r, -1);
  EXPECT_EQ(r.status, VrcReply::handler_error);
  EXPECT_EQ(r.err, 77);
  // An empty payload reaches the handler as a null pointer.
  vrcSendVa((SVC << 16) | 1, 2, 1, &me, &r, 0, "skipped", -1);
  ASSERT_EQ(r.status, VrcReply::success);
  EXPECT_EQ(*(int*)r.reply_data, 1);
  vrcFreeReplyData(1, &r);
}

TEST_F(Vrc, HandlerContractIsAnAssertion)
{
  EXPECT_DEATH(vrcSendVa((SVC << 16) | 1, 3, 1, &me, nullptr, -1), "");
}

TEST_F(Vrc, NamesClassesAndReRegistration)
{
  EXPECT_STREQ(vrcMsgName(13, 254), "internal error");
  EXPECT_STREQ(vrcMsgName(18, 0), "unknown service");
  EXPECT_STREQ(vrcMsgName(0, 6), "TESTSVC_SYNCH");
  EXPECT_STREQ(vrcMsgName(0, 7), "unknown message");
  VrcMsgHeader h;
  h.msg_type = 255;
  EXPECT_EQ(vrcClassify(h), 1);
  EXPECT_EQ(vrcGetMsgHandlerFlags(0, 255), VRC_HANDLE_DIRECTLY);
  EXPECT_EQ(vrcGetMsgHandlerFlags(0, 252), 0u);
  h = VrcMsgHeader{};
  h.service = SVC;
  h.msg_type = 2;
  int before = vrcClassify(h);
  EXPECT_GE(before, 2);
  static const VrcMsgDesc other[] = {
      {oneWay, "a", 0}, {ownError, "b", 0}, {nullPayload, "c2", 0}, {breaksContract, "d", 0}};
  ASSERT_EQ(vrcRegisterService(SVC, 1, 4, other), 0);
  EXPECT_EQ(vrcClassify(h), before);
  EXPECT_STREQ(vrcMsgName(SVC, 2), "c2");
  ASSERT_EQ(vrcRegisterService(SVC, 1, 4, table), 0);
}

TEST_F(Vrc, FailureCountOverFourDestinations)
{
  // 1 answers, 2 failed, 3 handler error, -1 is no node.
  const int32_t dests[4] = {1, 2, 3, NO_NODE};
  VrcReply r[4];
  answer = "ok";
  EXPECT_EQ(vrcSendVa(1, 0, 4, dests, r, 2, "x", -1), 65537);
  EXPECT_EQ(r[0].status, VrcReply::success);
  EXPECT_EQ(r[1].status, VrcReply::node_failed);
  EXPECT_EQ(r[1].err, E_NODE_FAILED);
  EXPECT_EQ(r[2].status, VrcReply::handler_error);
  EXPECT_EQ(r[2].err, EOPNOTSUPP);
  EXPECT_EQ(r[3].status, VrcReply::success);
  vrcFreeReplyData(4, r);
}

TEST_F(Vrc, VersionRangeAndResend)
{
  const int32_t dests[2] = {me, 1};
  VrcReply r[2];
  answer = "new";
  // Only peers of version 701 and up: this node (700) is a mismatch.
  EXPECT_EQ(vrcSendVa(1, 0, 2, dests, r, -2, 701, 2, "x", -1), 65536);
  EXPECT_EQ(r[0].status, VrcReply::ver_mismatch);
  EXPECT_EQ(r[0].err, E_VER_MISMATCH);
  EXPECT_EQ(r[1].status, VrcReply::success);
  vrcFreeReplyData(1, &r[1]);
  r[1].reply_data = nullptr;
  // The resend without a range reaches this node alone.
  EXPECT_EQ(vrcResendVa(1, 0, 2, dests, r, 2, "y", -1), 0);
  EXPECT_EQ(r[0].status, VrcReply::success);
  EXPECT_STREQ((char*)r[0].reply_data, "y");
  vrcFreeReplyData(2, r);
}

TEST_F(Vrc, ReplyIntoCallerBuffer)
{
  struct Case { size_t len; int32_t status; Errno err; };
  const Case cases[] = {{100, VrcReply::success, 0}, {101, VrcReply::recv_failed, E_FBIG}};
  for (const Case& c : cases) {
    answer.assign(c.len, 'r');
    char buf[100];
    VrcReply r;
    r.reply_data = buf;
    r.reply_len = sizeof buf;
    const int32_t d = 1;
    vrcSendWithReplyBuf(1, 0, 1, &d, &r, nullptr, 0, 1, "x", -1);
    EXPECT_EQ(r.status, c.status) << c.len;
    EXPECT_EQ(r.err, c.err) << c.len;
    EXPECT_EQ(r.reply_data, buf);
    if (c.status == VrcReply::success) {
      EXPECT_EQ(r.reply_len, 100u);
    }
  }
}

TEST_F(Vrc, GetDataIsBoundedBySourceBuffer)
{
  const char text[] = "ninechars";
  const int32_t d = 4;
  for (uint32_t len : {10u, 11u, 4096u}) {
    pullLen = len;
    pulled.clear();
    VrcReply r;
    vrcSendWithSrcAddr(1, 0, 1, &d, &r, text, sizeof text, 1, "x", -1);
    if (len <= sizeof text) {
      EXPECT_EQ(pulledType, VRC_REPLY);
      EXPECT_EQ(std::string((char*)pulled.data()), "ninechars");
    } else {
      // Past the buffer's end: refused, nothing of the memory behind it sent.
      EXPECT_EQ(pulledType, VRC_HANDLER_ERROR) << len;
      ASSERT_EQ(pulled.size(), 4u);
      EXPECT_EQ(getOrdered32(pulled.data(), false), (uint32_t)EINVAL);
    }
  }
}

TEST_F(Vrc, DataTestPullsFromThisNode)
{
  char buf[1024];
  VrcReply r;
  r.reply_data = buf;
  r.reply_len = sizeof buf;
  const char text[] = "ninechars";
  uint32_t len = sizeof text;
  vrcSendWithReplyBuf(1, TESTSVC_DATA, 1, &me, &r, text, len, 4, &len, -1);
  EXPECT_EQ(r.status, VrcReply::success);
  EXPECT_EQ(r.reply_len, 10u);
  EXPECT_STREQ(buf, "ninechars");
}

TEST_F(Vrc, FailedNodeSettlesPendingAndLateReplyIsDropped)
{
  const int32_t d = 5;
  VrcReply r;
  heldTaken = false;
  std::thread failer([] {
    while (!heldTaken)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PendMsgTab_HandleFailure(5, VrcReply::node_failed, E_NODE_FAILED);
  });
  EXPECT_EQ(vrcSendVa(1, 0, 1, &d, &r, 1, "x", -1), 1);
  failer.join();
  EXPECT_EQ(r.status, VrcReply::node_failed);
  EXPECT_EQ(r.err, E_NODE_FAILED);
  // The reply that comes after the request ended finds no slot.
  VrcMsgHeader h = held;
  h.sourceNode = 5;
  h.msg_type = VRC_REPLY;
  h.msg_len = 0;
  MsgDataBuf none;
  EXPECT_EQ(PendMsgTab_HandleReply(h, none, vrcTestInc(5), &myNodeChar), E_NOENT);
}

TEST_F(Vrc, ReplyBufferStaysValidWhileAReplyIsBeingReceived)
{
  // A reply is being received straight into the requester's buffer when
  // the node is declared failed: the requester returns only after the
  // receive lets go of the buffer.
  const int32_t d = 5;
  char* buf = (char*)malloc(64);
  VrcReply r;
  r.reply_data = buf;
  r.reply_len = 64;
  std::atomic<bool> returned{false}, lateWriteDone{false};
  heldTaken = false;
  std::thread peer([&] {
    while (!heldTaken)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    VrcMsgHeader h = held;
    h.sourceNode = 5;
    h.msg_type = VRC_REPLY;
    h.msg_len = 64;
    auto* incoming = new MsgDataBuf;
    incoming->allocBuf(h);
    EXPECT_EQ(incoming->dataP, buf);
    PendMsgTab_HandleFailure(5, VrcReply::node_failed, E_NODE_FAILED);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    memset(incoming->dataP, 'z', 64);          // the rest of the bytes arrive
    lateWriteDone = true;
    delete incoming;                           // the message is dropped
  });
  vrcSendWithReplyBuf(1, TESTSVC_ECHO, 1, &d, &r, nullptr, 0, 1, "x", -1);
  returned = true;
  EXPECT_TRUE(lateWriteDone.load());
  EXPECT_EQ(r.status, VrcReply::node_failed);
  peer.join();
  free(buf);
}

TEST(VrcDump, SingleNodeSaysCommunicationIsDisabled)
{
  vrcSettings.clusterType = 0;
  TcpConnTab* tab = theConnTab;      // a single node has no connection table
  theConnTab = nullptr;
  FILE* f = tmpfile();
  FILE* old = setDumpStream(f);
  llc_dump();
  setDumpStream(old);
  theConnTab = tab;
  rewind(f);
  std::string out;
  char line[256];
  while (fgets(line, sizeof line, f))
    out += line;
  fclose(f);
  EXPECT_NE(out.find("Inter-node communication configuration:\n"), std::string::npos);
  EXPECT_NE(out.find("Inter-node communication is disabled.\n"), std::string::npos);
  EXPECT_NE(out.find("  tcp-write:  0 (1:0 2:0 3:0 4:0 5:0 6:0)\n"), std::string::npos);
  EXPECT_EQ(out.find("node list from"), std::string::npos);
}

TEST(VrcPerf, RefusesOversizeDataLength)
{
  FILE* f = tmpfile();
  FILE* old = setDumpStream(f);
  MeasureVRCPerf(1, 1, 16000001, 0, 0);
  setDumpStream(old);
  rewind(f);
  char line[256] = "";
  ASSERT_TRUE(fgets(line, sizeof line, f));
  fclose(f);
  EXPECT_STREQ(line, "Invalid data length 16000001. Max length 16000000\n");
}

}  // namespace
