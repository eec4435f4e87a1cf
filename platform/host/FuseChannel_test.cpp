// The pages the host asks FUSE for: enough for a write of the given size
// from a buffer at any offset in its first page, and no more.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/host/FuseRequests.h"

namespace {

// The pages a write of bytes spans at worst, counted offset by offset.
unsigned worstSpan(size_t bytes, size_t page)
{
  unsigned worst = 0;
  for (size_t off = 0; off < page && bytes > 0; off++) {
    unsigned span = unsigned((off + bytes + page - 1) / page);
    worst = span > worst ? span : worst;
  }
  return worst;
}

TEST(FuseChannel, PagesCoverAWriteAtEveryOffset)
{
  struct Case {
    size_t bytes;
    size_t page;
    unsigned pages;
  };
  const Case cases[] = {
      {host::kFuseMaxWrite, 4096, 257},  // a 1 MiB write 16 bytes into a page
      {256 * 1024, 4096, 65},            // a whole block of 256 KiB
      {4096, 4096, 2},    {4097, 4096, 2}, {4098, 4096, 3},
      {1, 4096, 1},       {2, 4096, 2},    {0, 4096, 0},
      {65536, 65536, 2},  {3 * 65536 + 7, 65536, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, pages of " << c.page);
    EXPECT_EQ(host::pagesForWrite(c.bytes, c.page), c.pages);
    EXPECT_EQ(host::pagesForWrite(c.bytes, c.page), worstSpan(c.bytes, c.page));
  }
}

}  // namespace
