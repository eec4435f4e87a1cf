// The allocation manager's service as a peer reaches it: requests for a
// file system that is not here, of a type without a handler, to a node
// that is not the manager, or before the maps exist are refused; shipped
// frees are always sent back to their sender.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cfgmgr/SGMgrTestSupport.h"
#include "disk/DiskTestEnv.h"
#include "fs/alloc/AllocMgrMsg.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/FsSync.h"
#include "fs/cache/FileSystem.h"
#include "fs/alloc/SGAllocMap.h"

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

// A node that is its own manager reports through the RPC layer to itself:
// the request is encoded, handled by the service and its reply taken in.
TEST(AllocMgrRpc, AReportTravelsToTheManagerOnThisNodeAndBack)
{
  if (!vrcServicesReady()) {
    ASSERT_EQ(vrcInitTables(), E_OK);
  }
  ASSERT_EQ(init_alm_comm(), E_OK);
  Mgr a("alm_rpc_self");
  StripeGroup* sg = a.sg;
  sg->almServerCond.init(&sg->almServerMutex, cvInitializedSSI);
  sg->sgDesc.nSegmentsPerRegion = 0;   // a map without segments: nothing to offer
  FileSystem* fs = FileSystem::newFileSystem(sg);
  ASSERT_NE(fs, nullptr);
  sg->fsP = fs;
  Errno e = E_OK;
  auto* sv = new AllocMgrServer(nullptr, sg, &e);
  ASSERT_EQ(e, E_OK);
  SGAllocMap map(sg, sv);
  sv->allocMapP = &map;
  ASSERT_EQ(map.initSegments(nullptr, nullptr, 0), E_OK);
  fs->allocMgrP = sv;
  fs->blockAllocMapP = &map;

  HiResTime before = HiResTime::now();
  EXPECT_EQ(allocMgrSegmentsInfo(&map, 0, 4, almWantSegment | almForData), E_OK);
  EXPECT_EQ(sv->currentSeg.r, -1) << "no segment offered";
  EXPECT_NE(sv->ssi.rowsP, nullptr) << "the manager built its tables for the request";
  EXPECT_EQ(sv->lastReportSyncCount, fsPeriodicSyncCount());
  EXPECT_FALSE(sv->nextSegOwnerRefreshTime < before + 10u);

  fs->allocMgrP = nullptr;
  fs->blockAllocMapP = nullptr;
  sg->fsP = nullptr;
  sv->deallocSSI();
  delete sv;   // the per-mount object stays with the file system
}

}  // namespace

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  diskTestMain([](void*) { diskTestEnd(RUN_ALL_TESTS()); });
}
