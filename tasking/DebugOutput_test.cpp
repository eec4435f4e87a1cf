// Trigger points and debug output.  Command programs are socket pairs;
// what the buffered channel holds is read from its write position.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "cfgmgr/ClientFormat.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CmdStreamTestSupport.h"
#include "tasking/DebugOutput.h"
#include "tasking/TriggerPoint.h"

// The command layer's output carries the lower layers' messages, as the
// daemon has it from its start.
static const bool commandOutputStarted = (cmdOutputStart(), true);

namespace {
// A connection to a command program: what dprintf sends arrives at peer.
struct Connection {
  int fd, peer;
  Connection()
  {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
    fd = sv[0];
    peer = sv[1];
  }
  ~Connection()
  {
    close(fd);
    close(peer);
  }
  std::string received()
  {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(peer, buf, sizeof buf)) > 0)
      s.append(buf, n);
    return printRecordsText(s);   // the text that the print records show
  }
};
int buffered() { return threadDebugOutput().channelTop->pos; }
}  // namespace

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
  Connection top, other;
  ASSERT_NE(dprintfInit(top.fd), nullptr);
  std::string line(99, 'l');
  line += '\n';
  int flushes = 0;
  for (int i = 0; i < 100; i++) {   // 10000 bytes
    int before = buffered();
    dprintf("%s", line.c_str());
    flushes += buffered() < before;
  }
  // Flushed before the buffer would reach 3991 bytes: 39 lines a block.
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(buffered(), 2200);
  EXPECT_FALSE(top.received().empty());
  dcprintf(other.fd, "other program\n");   // not the top channel: sent at once
  EXPECT_EQ(other.received(), "other program\n");
  EXPECT_EQ(buffered(), 2200);
  dcflush(other.fd);                       // not the top channel's socket: nothing
  EXPECT_EQ(buffered(), 2200);
  dcprintf(top.fd, "tail\n");              // the top channel's socket: buffered
  EXPECT_EQ(buffered(), 2205);
  dprintfTerm();   // the rest goes out with the channel
  EXPECT_FALSE(top.received().empty());
  EXPECT_EQ(threadDebugOutput().channelTop, nullptr);
}

TEST(Dprintf, ChannelsStackAndLongLinesAreCut)
{
  Connection outer, inner;
  dprintfInit(outer.fd);
  dprintfInit(inner.fd);
  std::string big(3000, 'z');
  dprintf("%s", big.c_str());
  EXPECT_EQ(buffered(), 2047);
  dprintf("x\n");
  dprintfTerm();
  EXPECT_EQ(inner.received().substr(0, 3), "zzz");
  dprintf("outer\n");
  dprintfTerm();
  EXPECT_EQ(outer.received(), "outer\n");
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
