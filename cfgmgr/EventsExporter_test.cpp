// The parts of the events exporter and the watchdog that need no daemon:
// the hung-thread report as it travels between nodes, and the request
// interpreter's answers to requests that read no cluster state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfgmgr/EEWatchDog.h"
#include "cfgmgr/EventsExporter.h"
#include "classes/basic/ByteOrder.h"

namespace {

// Copies the texts out and frees the list, so a caller can compare plain vectors. A null answer
// gives an empty vector, and the flag alone then tells a wanted silence from a failed allocation.
std::vector<std::string> answer(const char* line, unsigned* flag)
{
  std::vector<std::string> lines;
  StrLLItem* a = doEventsExporterCmd(line, flag);
  for (StrLLItem* i = a; i != nullptr; i = i->next)
    lines.emplace_back(i->text);
  if (a != nullptr)
    StrLLItem::destroyList(a);
  return lines;
}

HungThreadInfo sample()
{
  HungThreadInfo h;
  h.blank(7);
  h.nHung = 2;
  h.handle = 0x1A08;
  h.threadName = 113;
  h.waitStart = HiResTime(100u, 5u);
  h.hangType = htWaitCond;
  h.detail = 0x7F0011223344ull;
  std::strcpy(h.msg, "open on d1");
  return h;
}

}  // namespace

TEST(HungThreadInfo, TravelsIn168BytesOfTheSendersOrder)
{
  HungThreadInfo h = sample(), back;
  unsigned char wire[HTI_WIRE_LEN];
  encodeHungThreadInfo(h, wire);
  EXPECT_EQ(getLE32(wire + 4), 2u);
  EXPECT_EQ(getLE64(wire + 32), 0x7F0011223344ull);
  EXPECT_STREQ(reinterpret_cast<char*>(wire + 40), "open on d1");
  ASSERT_EQ(decodeHungThreadInfo(wire, HTI_WIRE_LEN, false, &back), 0);
  EXPECT_TRUE(back.samePicture(h));
  // The node gets its own check because samePicture ignores it.
  EXPECT_EQ(back.node, 7);

  // A big-endian sender: every field but the message swapped.
  unsigned char big[HTI_WIRE_LEN] = {};
  // Bytes 28 to 31 and the message stay zero from the initializer. The comparison below still
  // holds, as samePicture does not look at the message.
  putBE32(big, 7);
  putBE32(big + 4, 2);
  putBE32(big + 8, 0x1A08);
  putBE32(big + 12, 113);
  putBE32(big + 16, 100);
  putBE32(big + 20, 5);
  putBE32(big + 24, htWaitCond);
  putBE64(big + 32, 0x7F0011223344ull);
  ASSERT_EQ(decodeHungThreadInfo(big, HTI_WIRE_LEN, true, &back), 0);
  EXPECT_TRUE(back.samePicture(h));
}

TEST(HungThreadInfo, AShortOrUnterminatedReportIsNotTrusted)
{
  unsigned char wire[HTI_WIRE_LEN];
  HungThreadInfo h = sample(), back;
  encodeHungThreadInfo(h, wire);
  EXPECT_NE(decodeHungThreadInfo(wire, HTI_WIRE_LEN - 1, false, &back), 0);
  // With no terminator anywhere in the message field, decoding still succeeds but cuts the text to
  // HTI_MSG_LEN - 1 characters, so back.msg can be used as a C string.
  std::memset(wire + 40, 'z', HTI_MSG_LEN);
  ASSERT_EQ(decodeHungThreadInfo(wire, HTI_WIRE_LEN, false, &back), 0);
  EXPECT_EQ(std::strlen(back.msg), size_t(HTI_MSG_LEN - 1));
}

TEST(HungThreadInfo, APictureIsTheSameWhateverItsNodeAndMessage)
{
  HungThreadInfo a = sample(), b = sample();
  b.node = 9;
  std::strcpy(b.msg, "other");
  EXPECT_TRUE(a.samePicture(b));
  // One second more in waitStart is enough to make it another picture.
  b.waitStart = HiResTime(101u, 5u);
  EXPECT_FALSE(a.samePicture(b));
}

TEST(EventsExporterRequests, GrammarErrorsAndTestLines)
{
  struct Case {
    const char* line;
    std::vector<std::string> lines;
    unsigned flag;   // whether an empty answer means an allocation failure
  };
  // "test 3" has no count, which reads as 0, so like "test 0 3" it yields no lines and clears the
  // flag. "tmmonitor on" succeeds silently and clears it too.
  const Case cases[] = {
      {"get", {"_error_ 'object'\n"}, 1},
      {"", {"_error_ 'verb'\n"}, 1},
      {" \t", {"_error_ 'verb'\n"}, 1},
      {"frobnicate", {"_error_ 'verb'\n"}, 1},
      {"get nosuchobject", {"_error_ 'object'\n"}, 1},
      {"test 5 2", {"xxxxx\n", "xxxxx\n"}, 1},
      {"test 0 3", {}, 0},
      {"test 3", {}, 0},
      {"tmmonitor", {"_error_ 'object'\n"}, 1},
      {"tmmonitor on", {}, 0},
      {"get fs", {"_error_ 'fsname'\n"}, 1},
      {"get nsddisk", {"_error_ 'targetdisk'\n"}, 1},
      {"get bytesRead", {"_error_ 'fsname'\n"}, 1},
  };
  for (const Case& c : cases) {
    // 7 is neither expected value, so a request that left the flag untouched would fail here.
    unsigned flag = 7;
    EXPECT_EQ(answer(c.line, &flag), c.lines) << c.line;
    EXPECT_EQ(flag, c.flag) << c.line;
  }
  unsigned flag;
  // The length is cut to EE_LINE_MAX - 2, leaving room for the newline and the terminator: 1022 +
  // 1 + 1 = 1024.
  std::vector<std::string> longLine = answer("test 5000 1", &flag);
  ASSERT_EQ(longLine.size(), 1u);
  EXPECT_EQ(longLine[0], std::string(1022, 'x') + "\n");
}

TEST(EventsExporterRequests, ATestAnswerStaysWithinWhatAQueueTakes)
{
  unsigned flag;
  std::vector<std::string> lines = answer("test 1000 100000000", &flag);
  size_t bytes = 0;
  // Each line counts with its terminator, as the queue counts it; the 2 added to the items below
  // stands for the begin and end lines that frame an answer.
  for (const std::string& l : lines)
    bytes += l.size() + 1;
  EXPECT_FALSE(lines.empty());
  EXPECT_LE(lines.size() + 2, size_t(EE_QUEUE_ITEMS_MAX));
  EXPECT_LE(bytes, size_t(EE_QUEUE_BYTES_MAX));
}
