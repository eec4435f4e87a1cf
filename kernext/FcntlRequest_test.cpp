// A hint request's length is checked from both sides before any memory is
// taken for it; a request of a proper length reaches the hint handling.
#include <gtest/gtest.h>

#include <cstring>

#include "kernext/FcntlRequest.h"
#include "platform/host/Cxi.h"

namespace {

TEST(FcntlRequest, LengthsOutsideHeaderAndLimitAreRefusedBeforeAllocating)
{
  struct Case {
    int32_t len;
    Errno rc;
  } cases[] = {{0, E_INVAL}, {3, E_INVAL}, {15, E_INVAL}, {-1, E_INVAL},
               {INT32_MIN, E_INVAL}, {65537, E_2BIG}};
  for (const Case& c : cases) {
    alignas(8) char block[16] = {};
    std::memcpy(block, &c.len, sizeof c.len);
    cxiFailMallocPinnedAfter(1);   // an allocation would answer ENOMEM
    EXPECT_EQ(processFcntlRequest(nullptr, nullptr, nullptr, nullptr, block), c.rc) << c.len;
    cxiFailMallocPinnedAfter(0);
  }
}

TEST(FcntlRequest, AWholeHeaderReachesTheHintHandling)
{
  alignas(8) char block[FCNTL_REQUEST_HEADER_BYTES] = {};
  int32_t len = FCNTL_REQUEST_HEADER_BYTES;
  std::memcpy(block, &len, sizeof len);
  EXPECT_EQ(processFcntlRequest(nullptr, nullptr, nullptr, nullptr, block),
            kKVLFcntl(nullptr, nullptr, nullptr, nullptr, block, &len));
}

}  // namespace
