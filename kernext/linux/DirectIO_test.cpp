// The refusals of a direct transfer that come before any data moves (too
// many pieces, and an offset, length or piece not a multiple of 512 bytes),
// and the bounce that the steps move through.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/DirectIOAlign.h"
#include "kernext/KernelCalls.h"
#include "kernext/linux/BouncePool_test.h"
#include "kernext/linux/ReadWrite.h"
#include "pagemgr/StoragePool.h"
#include "platform/host/CxiUio.h"

void startModuleOnce();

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

// The bounce comes from the segment's storage pool, whose blocks start
// wherever the pool's headers leave them: its data must still start on the
// alignment of direct I/O and hold the whole step, or the disks copy every
// step once more through a bounce of their own.
TEST(DirectIO, TheBounceIsAlignedForTheDisksAndHoldsTheStep)
{
  startModuleOnce();
  ASSERT_EQ(kxThreadInitOrTerm(2), 0);
  ASSERT_EQ(kxThreadInitOrTerm(0), 0);
  static TestBouncePool bounces;
  bounces.install();
  std::vector<Buffer*> kept;
  for (int bytes : {512, 4096, 65536, 262144, 262144 - 512}) {
    char* data = nullptr;
    Buffer* b = newDioBounce(bytes, &data);
    ASSERT_NE(b, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % DIRECT_IO_ALIGN, 0u) << bytes;
    EXPECT_GE(data, b->getDataAddr()) << bytes;
    EXPECT_LE(data + bytes, b->getDataAddr() + b->getDataLen()) << bytes;
    std::memset(data, 0x5A, size_t(bytes));
    kept.push_back(b);   // the next one starts at another place in the pool
  }
  for (Buffer* b : kept)
    delete b;
  PagePoolP = nullptr;
}

}  // namespace
