// The allocation manager's service as a peer reaches it: requests for a
// file system that is not here, of a type without a handler, to a node
// that is not the manager, or before the maps exist are refused; shipped
// frees are always sent back to their sender.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cfgmgr/SGMgrTestSupport.h"
#include "disk/DiskTestEnv.h"
#include "fs/AllocMgrMsg.h"

using namespace almmsg;

namespace {

Errno handle(int type, std::vector<uint8_t> msg, int32_t sender = Other)
{
  VrcMsgHeader h;
  h.service = ALM_SERVICE;
  h.version = 1;
  h.msg_type = uint8_t(type);
  h.msg_len = uint32_t(msg.size());
  NodeIncarnation inc;
  inc.init(sender);
  RpcContext ctx{&h, &inc, &myNodeChar, 0};
  Errno e = ALMHandleMsg(&ctx, msg.data());
  EXPECT_EQ(ctx.replied, 0) << "refused requests get no reply";
  return e;
}

std::vector<uint8_t> serverSegments(StripeGroup* sg)
{
  std::vector<uint8_t> m(hLen, 0);
  putHeader(m.data(), sg != nullptr ? sg->uidBytes() : m.data(), 1, 1, 4, 0, Counts{});
  return m;
}

TEST(AllocMgrRpc, RequestsThatCannotBeServedAreRefused)
{
  Mgr a("alm_rpc");
  std::vector<uint8_t> unknown(hLen, 0xAB);
  EXPECT_EQ(handle(almMsgServerSegments, unknown), E_NOT_MANAGER) << "no such file system here";
  EXPECT_EQ(handle(5, serverSegments(a.sg)), E_INVAL) << "a type without a handler";
  EXPECT_EQ(handle(almMsgServerSegments, std::vector<uint8_t>(4, 0)), E_INVAL)
      << "shorter than the file-system id";
  EXPECT_EQ(handle(almMsgServerSegments, serverSegments(a.sg)), E_NOTREADY)
      << "the manager has no maps yet";
  EXPECT_EQ(handle(almMsgDeallocFuncship, serverSegments(a.sg)), E_NOTREADY);

  std::vector<uint8_t> od(odLen + deLen, 0);
  std::memcpy(od.data(), a.sg->uidBytes(), 8);
  llmsg::st32(od.data(), odN, 1);
  EXPECT_EQ(handle(almMsgOwnerDealloc, od), E_NOTREADY);

  a.m->sgMgr = Other;
  EXPECT_EQ(handle(almMsgServerSegments, serverSegments(a.sg)), E_NOT_MANAGER)
      << "this node is not the manager";
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
