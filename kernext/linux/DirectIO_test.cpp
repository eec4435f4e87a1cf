// The refusals of a direct transfer that come before any data moves: too
// many pieces, and an offset, length or piece not a multiple of 512 bytes.
#include <gtest/gtest.h>

#include <vector>

#include "kernext/linux/ReadWrite.h"
#include "platform/host/CxiUio.h"

namespace {

struct Case {
  const char* what;
  int nIovecs;
  int64_t offset;
  int32_t resid;
  size_t firstLen;
};

TEST(DirectIO, RefusesMisshapenRequestsBeforeMovingData)
{
  const Case cases[] = {
      {"more than 1024 pieces", 1025, 0, 1025 * 512, 512},
      {"offset not a multiple of 512", 1, 100, 512, 512},
      {"length not a multiple of 512", 1, 0, 700, 700},
  };
  for (const Case& c : cases) {
    std::vector<cxiIovec_t> iov(size_t(c.nIovecs), cxiIovec_t{nullptr, 512});
    iov[0].iov_len = c.firstLen;
    cxiUio_t uio{iov.data(), c.nIovecs, c.offset, c.resid, UIO_SYSSPACE};
    cxiUio_t before = uio;
    // No file is reached: the refusal comes first.
    EXPECT_EQ(dioRdWr(nullptr, nullptr, nullptr, RDWR_READ, &uio, 0), E_INVAL) << c.what;
    EXPECT_EQ(uio.uio_offset, before.uio_offset) << c.what;
    EXPECT_EQ(uio.uio_resid, before.uio_resid) << c.what;
    EXPECT_EQ(uio.uio_iov, before.uio_iov) << c.what;
  }
}

}  // namespace
