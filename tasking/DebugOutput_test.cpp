// Trigger points and debug output.  cprintf is recorded here in place of
// the command service, so the buffered channel's sends can be seen.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "tasking/DebugOutput.h"
#include "tasking/TriggerPoint.h"

namespace {
struct Sent {
  int socket;
  std::string text;
};
std::vector<Sent> sent;
}  // namespace

int cprintf(int socket, int set, int number, const char* format, ...)
{
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  sent.push_back({socket, buf});
  return 0;
}

namespace {
// Captures the calling thread's dprintf output in a memory stream.
struct DumpCapture {
  char* data = nullptr;
  size_t size = 0;
  FILE* f;
  FILE* old;
  DumpCapture() : f(open_memstream(&data, &size)), old(setDumpStream(f)) {}
  std::string text()
  {
    std::fflush(f);
    return std::string(data, size);
  }
  ~DumpCapture()
  {
    setDumpStream(old);
    std::fclose(f);
    free(data);
  }
};
}  // namespace

TEST(TriggerPoint, ArmedWithThreeFiresOnTheThirdPass)
{
  TriggerPoint tp("testThird", "fires on the third pass");
  DumpCapture out;
  ASSERT_TRUE(TriggerPoint::arm("testThird", 3));
  EXPECT_EQ(out.text(), "Enabling trigger point testThird to go off in 3 passes\n");
  EXPECT_FALSE(tp.fires());
  EXPECT_FALSE(tp.fires());
  EXPECT_TRUE(tp.fires());
  EXPECT_TRUE(tp.fires());   // and every pass after it
  EXPECT_EQ(tp.armedCount, 3);
}

TEST(TriggerPoint, DisarmDumpAndUnknownName)
{
  TriggerPoint tp("testDump", "shown in the dump");
  TriggerPoint twin("testDump", "a second point of the same name");
  DumpCapture out;
  TriggerPoint::arm("testDump", 0);
  EXPECT_TRUE(tp.fires());
  EXPECT_FALSE(twin.fires());   // unlisted: arming reached the first only
  TriggerPoint::arm("testDump", -1);
  EXPECT_FALSE(tp.fires());
  EXPECT_FALSE(TriggerPoint::arm("noSuchPoint", 1));
  TriggerPoint::dump();
  std::string text = out.text();
  EXPECT_NE(text.find("Disabling trigger point testDump\n"), std::string::npos);
  EXPECT_NE(text.find("No trigger point named 'noSuchPoint' was found\n"), std::string::npos);
  EXPECT_NE(text.find("Trigger points:\n  testDump (shown in the dump): disabled\n"),
            std::string::npos);
  EXPECT_EQ(text.find("a second point"), std::string::npos);
  EXPECT_NE(text.find("  nomemError (Inject E_NOMEM errors): disabled\n"), std::string::npos);
  EXPECT_NE(text.find("  resetOnSocketWrite (Simulate ECONNRESET error on socket write)"),
            std::string::npos);
}

TEST(TriggerPoint, DestroyedPointLeavesTheList)
{
  {
    TriggerPoint tp("testScoped", "gone after the scope");
    EXPECT_EQ(TriggerPoint::find("testScoped"), &tp);
  }
  EXPECT_EQ(TriggerPoint::find("testScoped"), nullptr);
  EXPECT_EQ(TriggerPoint::find("nomemError"), &nomemErrorTrigger);
}

TEST(TriggerPointDeathTest, AbortStopsTheDaemonWith114)
{
  TriggerPoint tp("testAbort", "ends the process");
  EXPECT_EXIT(TRIGGER_ABORT(tp), ::testing::ExitedWithCode(114),
              "Trigger point testAbort reached at line [0-9]+ of file .*DebugOutput_test.cpp; "
              "stopping ZELT");
}

TEST(Dprintf, NoDestination)
{
  errno = 0;
  EXPECT_EQ(dprintf("lost %d\n", 1), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Dprintf, ToTheDumpStream)
{
  DumpCapture out;
  EXPECT_EQ(dprintf("a %d ", 1), 4);
  dprintfInit(5);   // the dump stream wins over a channel
  dprintf("b %s\n", "x");
  dprintfTerm();
  EXPECT_EQ(out.text(), "a 1 b x\n");
}

TEST(Dprintf, BufferedPerThreadInFourThousandByteBlocks)
{
  sent.clear();
  ASSERT_NE(dprintfInit(7), nullptr);
  std::string line(99, 'l');
  line += '\n';
  for (int i = 0; i < 100; i++)   // 10000 bytes
    dprintf("%s", line.c_str());
  // Flushed before the buffer would reach 3991 bytes: 39 lines a block.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].socket, 7);
  EXPECT_EQ(sent[0].text.size(), 3900u);
  dcprintf(9, "other program\n");   // not the top channel: sent at once
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].socket, 9);
  dcflush(9);                       // not the top channel's socket: nothing
  EXPECT_EQ(sent.size(), 3u);
  dcprintf(7, "tail\n");            // the top channel's socket: buffered
  dprintfTerm();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].text.size(), 2200u + 5);
  EXPECT_EQ(sent[3].text.substr(2200), "tail\n");
  EXPECT_EQ(threadDebugOutput().channelTop, nullptr);
}

TEST(Dprintf, ChannelsStackAndLongLinesAreCut)
{
  sent.clear();
  dprintfInit(1);
  dprintfInit(2);
  std::string big(3000, 'z');
  dprintf("%s", big.c_str());
  dprintfTerm();
  dprintf("outer\n");
  dprintfTerm();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].socket, 2);
  EXPECT_EQ(sent[0].text.size(), 2047u);
  EXPECT_EQ(sent[1].socket, 1);
  EXPECT_EQ(sent[1].text, "outer\n");
}

TEST(Dprintf, ChannelWithoutSocketNeverOverruns)
{
  dprintfInit(-1);
  std::string line(1000, 'q');
  for (int i = 0; i < 20; i++)
    dprintf("%s", line.c_str());
  EXPECT_LT(threadDebugOutput().channelTop->pos, DPRINTF_BUF_SIZE);
  dprintfTerm();
}
