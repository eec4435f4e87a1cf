// Trace records and the trace command.  Records go to a pipe in place of
// the trace device; the calls to kxSetTraceLevel and kxTrace are recorded
// here (the test program is linked with --wrap for these two).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tasking/Trace.h"
#include "tasking/TraceFormat.h"

using namespace TraceFormat;

namespace {
// Checks the bytes of trace records and the effects of trace commands. The fixture puts a pipe in
// place of the device, and records() splits what arrived by decoding each header, as the pipe
// keeps no record boundaries. The command tests read the levels through TraceFlagsP and the kernel
// calls from these two vectors. Both vectors and the levels outlive a test, so tests clear or
// reset what they depend on.
std::vector<std::pair<int, int>> kernelLevels;
std::vector<int> kernelTraceOptions;
}  // namespace

// The wrapped names are the mangled ones of kxSetTraceLevel(int, int) and
// kxTrace(int).
extern "C" int __wrap__Z15kxSetTraceLevelii(int c, int l)
{
  kernelLevels.emplace_back(c, l);
  return 0;
}
extern "C" int __wrap__Z7kxTracei(int option)
{
  kernelTraceOptions.push_back(option);
  return 0;
}

namespace {
struct TraceDevice : ::testing::Test {
  int fds[2];
  int saved;
  void SetUp() override
  {
    // Non-blocking, so reading an empty pipe returns -1 where it would otherwise hang the test.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    saved = TraceDevHandle;
    TraceDevHandle = fds[1];
  }
  void TearDown() override
  {
    TraceDevHandle = saved;
    close(fds[0]);
    close(fds[1]);
  }
  // Every record in the pipe, split by their headers.
  std::vector<std::vector<uint8_t>> records()
  {
    std::vector<uint8_t> all(65536);
    ssize_t n = read(fds[0], all.data(), all.size());
    std::vector<std::vector<uint8_t>> out;
    size_t off = 0;
    while (n > 0 && off + HEADER_SIZE <= (size_t)n) {
      Header h = decodeHeader(&all[off]);
      EXPECT_TRUE(validHeader(h));
      size_t len = recordLength(h);
      out.emplace_back(all.begin() + off, all.begin() + off + len);
      off += len;
    }
    // The headers must account for every byte read; a wrong length or a truncated last record
    // fails here.
    EXPECT_EQ(off, (size_t)(n < 0 ? 0 : n));
    return out;
  }
};
}  // namespace

TEST_F(TraceDevice, WordsOnly)
{
  _STrace(0x11, 20, 250, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
  testing::internal::CaptureStdout();
  // One word over the limit: only the message is printed, so the pipe holds just the first record.
  _STrace(0x12, 21, 250, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "_STrace: too many arguments (hook 12)\n");
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size(), 88u);
  Header h = decodeHeader(r[0].data());
  EXPECT_EQ(h.hook, 0x11u);
  EXPECT_EQ(h.wordCount, 20);
  // The twentieth word starts at 8 + 19 * 4 = 84 and ends the 88-byte record.
  EXPECT_EQ(getLE32(&r[0][8 + 19 * 4]), 20u);
}

TEST_F(TraceDevice, StringBetweenWordsAndCut)
{
  _STrace(0x21, 3, 1, 7, "abc", 8, 9);
  std::string big(600, 'x');
  _STrace(0x22, 3, 3, 1, 2, 3, big.c_str());
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  // word 7, "abc\0", words 8 and 9
  ASSERT_EQ(r[0].size(), 8u + 4 + 4 + 8);
  EXPECT_EQ(getLE32(&r[0][8]), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[0][12])), "abc");
  EXPECT_EQ(decodeHeader(r[0].data()).stringLen, 4);
  EXPECT_EQ(getLE32(&r[0][16]), 8u);
  EXPECT_EQ(getLE32(&r[0][20]), 9u);
  // 500 - 12 = 488 characters, padded to 492: exactly 512 bytes
  ASSERT_EQ(r[1].size(), 512u);
  EXPECT_EQ(decodeHeader(r[1].data()).stringLen, 492);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[1][20])).size(), 488u);
}

TEST_F(TraceDevice, Int64AndText)
{
  // The cast matters, since the writer fetches this argument as a 64-bit value. It is stored low
  // half first, at offsets 12 and 16 behind the header and the word 5.
  _STrace(0x31, 1, 251, 5u, (uint64_t)0x1122334455667788ull);
  std::string big(700, 'y');
  _XTrace(0x32, "%s", big.c_str());
  _XTrace(0x33, "n=%d", 42);
  auto r = records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].size(), 8u + 4 + 8);
  EXPECT_EQ(getLE32(&r[0][12]), 0x55667788u);
  EXPECT_EQ(getLE32(&r[0][16]), 0x11223344u);
  // The 700 characters are cut to 503; with the NUL and the header that makes 512.
  EXPECT_EQ(r[1].size(), 512u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[1][8])).size(), 503u);
  EXPECT_EQ(decodeHeader(r[2].data()).stringPos, POS_TEXT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[2][8])), "n=42");
}

TEST(TraceCommand, SetsAndClampsLevels)
{
  kernelLevels.clear();
  ASSERT_EQ(traceCommand("fs 9 tm 200"), 0);
  EXPECT_EQ(TraceFlagsP[TRACE_FS], 9);
  EXPECT_EQ(TraceFlagsP[TRACE_TM], 127);
  EXPECT_EQ(kernelLevels, (std::vector<std::pair<int, int>>{{TRACE_FS, 9}, {TRACE_TM, 127}}));
  // Leading tabs and repeated blanks are skipped, and the aliases cetm and rtperf set the tm and
  // io classes.
  ASSERT_EQ(traceCommand("\tcetm 3  rtperf 4"), 0);
  EXPECT_EQ(TraceFlagsP[TRACE_TM], 3);
  EXPECT_EQ(TraceFlagsP[TRACE_IO], 4);
  ASSERT_EQ(traceCommand("all 0"), 0);
  for (int i = 0; i < TRACE_CLASS_COUNT; i++)
    EXPECT_EQ(TraceFlagsP[i], 0) << i;
}

TEST(TraceCommand, ErrorsKeepEarlierPairs)
{
  // The last case ends before a value, so the message contains a NUL byte. Its string is built
  // with an explicit length of 46, as a plain literal would stop at that NUL.
  struct Case { const char* text; std::string message; } cases[] = {
    {"fs x", "Non-numeric trace value 'x' after class 'fs'.\n"},
    {"bogus 3", "Unknown trace class 'bogus'.\n"},
    {"", "Unknown trace class ''.\n"},
    {"  ", "Unknown trace class ''.\n"},
    {"Fs 3", "Unknown trace class 'Fs'.\n"},
    {"fs 5 tm", std::string("Non-numeric trace value '\0' after class 'tm'.\n", 46)},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(traceCommand(c.text), -1) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
  }
  EXPECT_EQ(TraceFlagsP[TRACE_FS], 5);   // applied before the error
  traceCommand("all 0");
}

TEST(TraceCommand, NfsEndsTheCommand)
{
  kernelTraceOptions.clear();
  ASSERT_EQ(traceCommand("nfs 0 fs 5"), 0);
  // Level 0 reaches the kernel as option 1. The "fs 5" behind it is not read, so fs keeps the 0 it
  // had before.
  EXPECT_EQ(kernelTraceOptions, std::vector<int>{1});
  EXPECT_EQ(TraceFlagsP[TRACE_FS], 0);
  ASSERT_EQ(traceCommand("nfs 2"), 0);
  EXPECT_EQ(kernelTraceOptions, (std::vector<int>{1, 0}));
}

TEST(TraceLevels, PointOfLevelMinusOneAlwaysWrites)
{
  TraceFlagsP[TRACE_LOG] = 0;
  // The comparison is made on ints, 0 > -1, so a point of level -1 writes even when its class is
  // at 0.
  EXPECT_TRUE(TRACE_ON(TRACE_LOG, -1));
  EXPECT_FALSE(TRACE_ON(TRACE_LOG, 0));
  TraceFlagsP[TRACE_LOG] = 3;
  EXPECT_TRUE(TRACE_ON(TRACE_LOG, 2));
  EXPECT_FALSE(TRACE_ON(TRACE_LOG, 3));
  TraceFlagsP[TRACE_LOG] = 0;
  EXPECT_STREQ(TraceNamesP[TRACE_KERNEL].name, "kernel");
  EXPECT_EQ(TraceNamesP[TRACE_CLASS_COUNT].name, nullptr);
}

TEST(TraceLevels, SegmentTakesTheLevelsOverAndGivesThemBack)
{
  traceCommand("fs 4");
  unsigned char segmentCopy[TRACE_CLASS_COUNT] = {};
  // Carries level 4 into the zeroed copy, which is then the array in use.
  moveTraceLevelsTo(segmentCopy);
  EXPECT_EQ(segmentCopy[TRACE_FS], 4);
  traceCommand("fs 6");
  // The new level 6 went only to the copy; the private array keeps its old value until the levels
  // move back.
  EXPECT_EQ(PrivateTraceFlagsArray[TRACE_FS], 4);
  // Must happen before the test returns, because segmentCopy is on the stack and TraceFlagsP would
  // be left pointing at it.
  moveTraceLevelsTo(PrivateTraceFlagsArray);
  EXPECT_EQ(TraceFlagsP, PrivateTraceFlagsArray);
  EXPECT_EQ(TraceFlagsP[TRACE_FS], 6);
  traceCommand("all 0");
}
