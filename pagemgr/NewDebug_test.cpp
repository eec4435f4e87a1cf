// Tests of the heap's memory rendering for trace records.
#include <cstring>

#include <gtest/gtest.h>

#include "pagemgr/NewDebug.h"

// Renders sixteen known bytes and compares the whole line: words print in little-endian order, so
// 41 42 01 43 becomes 43014241, and unprintable bytes become dots.
TEST(TraceMemoryLine, RendersWordsAndPrintableBytes)
{
  alignas(16) unsigned char line[16];
  std::memcpy(line, "AB\x01" "Cdefg\xff" "hijklmno", 16);
  char out[200];
  formatMemoryLine(out, sizeof(out), "block hdr", line);
  char want[200];
  std::snprintf(want, sizeof(want),
                "block hdr at 0x%lX: 43014241 67666564 6A6968FF 6E6D6C6B :AB.C defg .hij klmn:\n",
                (unsigned long)line);
  EXPECT_STREQ(out, want);
}
