// The open-file service as a peer reaches it: "checkMapping" answers
// whether this node maps the file (a file not cached, a file system not
// known here and a short key all answer not mapped), "syncFile" answers
// success for a file system not known here and for a cached file, and the
// key both sides use decodes in either byte order.
#include "fs/cache/OpenFileService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/vrcomm/VrcTestPeers.h"
#include "fs/cache/FileCacheTestEnv.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/ll/LLTestFs.h"
#include "stripe/StripeGroupTable.h"

namespace {

std::vector<std::pair<VrcMsgHeader, std::string>> sent;

Errno capture(int32_t, const struct iovec* iov, int n, uint32_t, uint32_t)
{
  sent.push_back({VrcMsgHeader::decode((const uint8_t*)iov[0].iov_base, false),
                  vrcTestPayload(iov, n)});
  return E_OK;
}

class OpenFileServiceTest : public FileCacheTestEnv {
 protected:
  static constexpr int32_t self = 2, peer = 1;
  VrcTransportFn oldTransport = vrcTransport;
  int32_t oldNode = myNodeAddr;

  void SetUp() override
  {
    ASSERT_TRUE(setUpFS(100));
    makeInodeFile();
    static const bool registered = (openFileServiceInit(), true);
    ASSERT_TRUE(registered);
    vrcTransport = capture;
    myNodeAddr = self;
    sg()->uid = DiskUID{{0x11, 0x22}};
    llTestFs.attach(sg());
    sg()->useCount = 1;   // the mount's own use: a request's use never is the last
    StripeGroupCfg::SGTableMutex.init(mtxStripeGroupTable);
    StripeGroupCfg::SGTableCond.init(&StripeGroupCfg::SGTableMutex, cvStripeGroupTable);
    StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = sg();
  }
  void TearDown() override
  {
    StripeGroupCfg::stripeGroupP[--StripeGroupCfg::nStripeGroups] = nullptr;
    vrcTransport = oldTransport;
    myNodeAddr = oldNode;
    dropAllFiles();
    llTestFs.detach(sg());
    tearDownFS();
  }
  // A key as a peer of the given byte order sends it.
  std::string key(const DiskUID& fs, uint32_t inode, int32_t snap, bool big = false)
  {
    unsigned char k[FILE_KEY_BYTES] = {};
    std::memcpy(k, &fs, 8);
    putOrdered64(k + 8, inode, big);
    putOrdered32(k + 16, uint32_t(snap), big);
    return std::string((const char*)k, sizeof k);
  }
  std::pair<int, std::string> ask(int type, const std::string& payload)
  {
    sent.clear();
    vrcTestDeliver(OPEN_FILE_SERVICE, peer, type, 21, payload);
    if (sent.empty())
      return {-1, ""};
    return {sent.back().first.msg_type, sent.back().second};
  }
  uint32_t mappedAnswer(const std::string& payload)
  {
    auto [type, body] = ask(fileMsgCheckMapping, payload);
    EXPECT_EQ(type, VRC_REPLY);
    EXPECT_EQ(body.size(), 4u);
    uint32_t v = 0;
    std::memcpy(&v, body.data(), std::min<size_t>(4, body.size()));
    return v;
  }
};

TEST_F(OpenFileServiceTest, CheckMappingAnswersWhetherThisNodeMapsTheFile)
{
  OpenFile* mapped = cacheFile(5);
  OpenFile* plain = cacheFile(6);
  ASSERT_NE(mapped, nullptr);
  ASSERT_NE(plain, nullptr);
  int marker = 0;
  mapped->mmapDataP = &marker;
  struct Case {
    const char* what;
    std::string payload;
    uint32_t answer;
  };
  DiskUID other{{0x99, 0x98}};
  const Case cases[] = {
      {"mapped here", key(sg()->uid, 5, 0), 1},
      {"cached, not mapped", key(sg()->uid, 6, 0), 0},
      {"not cached", key(sg()->uid, 9, 0), 0},
      {"file system not known here", key(other, 5, 0), 0},
      {"short key", key(sg()->uid, 5, 0).substr(0, 20), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mappedAnswer(c.payload), c.answer) << c.what;
  mapped->mmapDataP = nullptr;
}

TEST_F(OpenFileServiceTest, SyncFileSucceedsForAFileSystemNotKnownHereAndForACachedFile)
{
  ASSERT_NE(cacheFile(7), nullptr);
  EXPECT_EQ(ask(fileMsgSyncFile, key(DiskUID{{0x99, 0x98}}, 7, 0)).first, VRC_REPLY);
  EXPECT_EQ(ask(fileMsgSyncFile, key(sg()->uid, 7, 0)).first, VRC_REPLY);
  EXPECT_EQ(ask(fileMsgSyncFile, key(sg()->uid, 12, 0)).first, VRC_REPLY);   // not cached
  EXPECT_EQ(ask(fileMsgSyncFile, key(sg()->uid, 7, 0).substr(0, 8)).first, VRC_HANDLER_ERROR);
}

TEST(OpenFileKey, DecodesInTheSendersByteOrderAndRefusesShortKeys)
{
  for (bool big : {false, true}) {
    unsigned char k[FILE_KEY_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8};
    putOrdered64(k + 8, 0x1234, big);
    putOrdered32(k + 16, 3, big);
    NodeChar nc = myNodeChar;
    nc.bigEndian = big;
    FileKeyFields f{};
    ASSERT_TRUE(decodeFileKey(k, sizeof k, &nc, &f));
    EXPECT_EQ(std::memcmp(f.fsId, k, 8), 0);
    EXPECT_EQ(f.inodeNum, 0x1234u);
    EXPECT_EQ(f.snapId, 3);
    EXPECT_FALSE(decodeFileKey(k, FILE_KEY_BYTES - 1, &nc, &f));
  }
}

}  // namespace
