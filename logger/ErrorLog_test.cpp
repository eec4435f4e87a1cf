// Error-log entries as the system log receives them.  Each test runs in a
// child process with its own mount namespace and a private /dev/log, so
// tests that run at the same time never see each other's entries.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logger/Assert.h"
#include "logger/ELogMailbox.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogSegment.h"
#include "tasking/Cleanup.h"
#include "platform/syslogd/SyslogListener.h"

namespace {

// Runs body in a child with a private /dev/log; the child exits 0 when every
// expectation held and 1 otherwise, after printing what went wrong.
void withPrivateLog(const std::function<void(SyslogListener&)>& body)
{
  // The block runs in a forked child, so its failed expectations reach the parent only through the
  // exit code. The root is made private before the tmpfs covers /dev, because a mount on a shared
  // root would propagate out of the new namespace. Both steps need mount privileges; without them
  // the child exits 1 and the test fails.
  EXPECT_EXIT(
      {
        bool ok = unshare(CLONE_NEWNS) == 0 &&
                  mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0;
        if (!ok) {
          std::fprintf(stderr, "cannot make a private /dev\n");
          _exit(1);
        }
        SyslogListener l;
        if (!l.start("/dev/log"))
          _exit(1);
        body(l);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> texts(const std::vector<SyslogMessage>& m)
{
  std::vector<std::string> t;
  for (const SyslogMessage& x : m)
    t.push_back(x.text);
  return t;
}

// Plays the shared segment for one scope: the constructor publishes words through ELogSegP and the
// destructor sets it back to null, not to an earlier value, so two of these must not overlap. The
// counters are declared before words, which holds their addresses.
struct Segment {
  volatile uint32_t enable = 1, written = 0, failed = 0;
  ELogSegmentWords words{&enable, &written, &failed, "karvd"};
  Segment() { ELogSegP = &words; }
  ~Segment() { ELogSegP = nullptr; }
};

}  // namespace

TEST(ErrorLog, GenericEntryWithMoreInformation)
{
  withPrivateLog([](SyslogListener& l) {
    Segment seg;
    // The additional information is split at its newline, and each piece becomes an entry of its
    // own with the tag, after the main text. With the two heading entries that makes five.
    EXPECT_EQ(logGenIF(0, "disk.C", 321, 5, 7, "extra\nsecond extra", "main text", 42), 0);
    auto m = l.waitFor(5);
    EXPECT_EQ(texts(m), (std::vector<std::string>{
                            "karvd: Error=KARV_GENERIC, ID=0x30D9195E, Tag=42",
                            "Generic error in disk.C line 321  retCode 5, reasonCode 7",
                            "Tag=42   main text",
                            "Tag=42   extra",
                            "Tag=42   second extra",
                        }));
    EXPECT_EQ(m.at(0).ident, "karv");
    // A syslog priority is facility * 8 + severity, so the remainder by 8 leaves the severity.
    EXPECT_EQ(m.at(0).priority % 8, 3);   // LOG_ERR
    // Five messages arrive but the word reaches 3, so it does not count syslog messages one for
    // one.
    EXPECT_EQ(seg.written, 3u);
  });
}

TEST(ErrorLog, GenericEntriesNeedTheSegmentWord)
{
  withPrivateLog([](SyslogListener& l) {
    // ELogSegP is still null here. The call returns 0 all the same, and its text must not arrive.
    EXPECT_EQ(logGenIF(0, "a.C", 1, 0, 0, nullptr, "no segment", 1), 0);
    Segment seg;
    seg.enable = 0;
    logGenIF(0, "a.C", 2, 0, 0, nullptr, "disabled", 2);
    LOGSPECIFIC(0, 0x12345678, 3, "");   // specific entries are written regardless
    // Either generic entry, had it been written, would arrive ahead of the specific one and break
    // the comparison below.
    auto m = l.waitFor(1);
    EXPECT_EQ(texts(m), std::vector<std::string>{
                            "Error=KARV_UNKNOWN, ID=0x12345678, Tag=3:   Error: Unknown error ID"});
  });
}

TEST(ErrorLog, SpecificDiskFailureIsOneLine)
{
  withPrivateLog([](SyslogListener& l) {
    // The arguments follow the order of the directives in the table's text: volume, return code,
    // physical volume.
    LOGSPECIFIC(0, KARV_DISKFAIL, 17, "", "fs1", 5, "/dev/sdb");
    auto m = l.waitFor(1);
    EXPECT_EQ(texts(m), std::vector<std::string>{
                            "Error=KARV_DISKFAIL, ID=0x9C6C05FA, Tag=17:   Disk failure.  "
                            "Volume fs1. rc = 5. Physical volume /dev/sdb"});
  });
}

namespace {
// A kind-1 message of format with the given arguments.
std::string formatKind1(const char* format, ...)
{
  cxiErrorLogEntry_t e;
  // This kind makes the formatter read its arguments from the va_list, so the block fields of the
  // entry stay unset.
  e.kind = ELOG_SPECIFIC;
  char msg[ELOG_MSG_MAX];
  va_list ap;
  va_start(ap, format);
  // The entry keeps a pointer to the list, not a copy, so formatting has to finish before va_end.
  e.args = &ap;
  formatSpecificMessage(&e, format, msg);
  va_end(ap);
  return msg;
}
}  // namespace

TEST(ErrorLog, SpecificDirectives)
{
  // Widths become (width + 3) & ~3: 7 gives 8, 8 stays 8, and a missing width stays 0, which means
  // the whole text. "abc" in width 8 therefore gets five blanks.
  struct Case { const char* format; std::string want; } cases[] = {
    {"[%8s]", "[abc     ]"},
    {"[%7s]", "[abc     ]"},   // width rounded up to 8
    {"[%s]", "[abc]"},
    {"[%q]", "[]"},            // unknown directive dropped
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatKind1(c.format, "abc"), c.want) << c.format;
  // A width also cuts: ten characters in width 8 lose the last two.
  EXPECT_EQ(formatKind1("<%8s>", "abcdefghij"), "<abcdefgh>");
  unsigned char sense[156];
  for (int i = 0; i < 156; i++)
    sense[i] = (unsigned char)i;
  std::string s = formatKind1("Sense %156h", sense);
  // 156 bytes are 19 groups of 8 and one of 4. Each of the 20 groups begins with a newline, and
  // one more follows the last byte.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 21);   // 20 lines of bytes and the end
  // 33 characters are "Sense " (6), the newline and blank (2), eight bytes of three characters
  // (24) and the next newline (1).
  EXPECT_EQ(s.substr(0, 33), "Sense \n 00 01 02 03 04 05 06 07 \n");
  // The short last group starts at byte 152, which is 0x98, and ends at 155, which is 0x9B.
  EXPECT_NE(s.find("\n 98 99 9A 9B \n"), std::string::npos);
  // A number that does not fit ends the message.
  std::string big(1020, 'x');
  // The six digits do not fit after 1020 characters, so no part of them is written and the text
  // after the directive is dropped too.
  EXPECT_EQ(formatKind1("%s%d tail", big.c_str(), 123456), big);
}

TEST(ErrorLog, KernelEntryFromPackedBlock)
{
  // The block is packed without gaps in directive order: 4 bytes for %d, 8 for %8s, and 64 for a
  // %s without width.
  unsigned char block[4 + 8 + 64];
  int rc = 28;
  std::memcpy(block, &rc, 4);
  std::memcpy(block + 4, "fs7\0\0\0\0\0", 8);
  // Block texts end at their first zero byte or at the field's width, and are not padded with
  // blanks as list texts are.
  std::memset(block + 12, 0, 64);
  std::memcpy(block + 12, "/dev/x", 6);
  cxiErrorLogEntry_t e;
  e.kind = ELOG_KERNEL_SPECIFIC;
  e.argBlock = block;
  e.argBlockLen = sizeof block;
  char msg[ELOG_MSG_MAX];
  // The first three directives use up all 76 bytes. The last %d finds none left and ends the
  // message, keeping the text before it.
  formatSpecificMessage(&e, "rc %d vol %8s dev %s; past the block %d", msg);
  EXPECT_STREQ(msg, "rc 28 vol fs7 dev /dev/x; past the block ");
}

TEST(ErrorLog, TwoThreadsNeverMixTheirTexts)
{
  withPrivateLog([](SyslogListener& l) {
    const int perThread = 50;
    auto writer = [](const char* vol, const char* dev) {
      for (int i = 0; i < perThread; i++)
        LOGSPECIFIC(0, KARV_DISKFAIL, 1, "", vol, i, dev);
    };
    std::thread a(writer, "aaaaaaaaaaaaaaaaaaaa", "/dev/aaaaaaaa");
    std::thread b(writer, "bbbbbbbbbbbbbbbbbbbb", "/dev/bbbbbbbb");
    a.join();
    b.join();
    auto m = l.waitFor(2 * perThread);
    // A failed ASSERT only leaves the lambda; withPrivateLog then sees the failure and exits 1.
    ASSERT_EQ(m.size(), 2u * perThread);
    for (const SyslogMessage& x : m) {
      // A mixed text would pair one thread's volume with the other's device and so match neither
      // pattern.
      bool isA = x.text.find("Volume aaaaaaaaaaaaaaaaaaaa. rc = ") != std::string::npos &&
                 x.text.find("Physical volume /dev/aaaaaaaa") != std::string::npos;
      bool isB = x.text.find("Volume bbbbbbbbbbbbbbbbbbbb. rc = ") != std::string::npos &&
                 x.text.find("Physical volume /dev/bbbbbbbb") != std::string::npos;
      EXPECT_TRUE(isA || isB) << x.text;
    }
  });
}

TEST(ErrorLog, ShutdownAndTracebackEntries)
{
  withPrivateLog([](SyslogListener& l) {
    Segment seg;
    // This call logs its two entries and returns, so the traceback's two follow in the same
    // process.
    logShutdownIF(0, "tm.C", 9, 12, 3, 77);
    logTraceback(78);
    auto m = l.waitFor(4);
    EXPECT_EQ(texts(m), (std::vector<std::string>{
                            "karvd: Error=KARV_ABNORMAL_SHUTDOWN, ID=0x1FB9260D, Tag=77",
                            "Shutting down abnormally due to error in tm.C line 9  retCode 12, "
                            "reasonCode 3",
                            "karvd: Error=KARV_TRACEBACK, ID=0x144C1DCE, Tag=78",
                            "LogTraceback() called. Not currently implemented in Linux",
                        }));
  });
}

TEST(ErrorLogDeathTest, LoggedShutdownByOneThreadOnly)
{
  // The thread is neither joined nor detached, so leaving the block would call std::terminate. The
  // test relies on logShutdownCalled ending the child with 116 first, whichever thread gets there
  // first.
  EXPECT_EXIT(
      {
        std::thread other([] { logShutdownCalled(0, "b.C", 2, 0, 0, 0); });
        logShutdownCalled(0, "a.C", 1, 0, 0, 0);
      },
      ::testing::ExitedWithCode(116), "The karv daemon is shutting down abnormally.\n$");
}

// The logged shutdown's own cleanup fails on the thread performing it: the
// daemon ends at once with the code of the shutdown's cause, instead of
// sleeping 300 seconds for itself.
namespace {
enum CleanupFailure { failByAssertion, failByLoggedShutdown };
// Set in the child before the first failure and read by failingCleanup, whose signature has no
// place for it.
CleanupFailure cleanupFailure;

void failingCleanup(const char*)
{
  if (cleanupFailure == failByAssertion)
    ASSERT(!"cleanup step failed");
  logShutdownCalled(0, "cleanup.C", 3, -1, 0, 0);
}
}  // namespace

TEST(ErrorLogDeathTest, FailureInsideTheLoggedShutdownsCleanupEndsAtOnce)
{
  struct Case {
    const char* name;
    bool startedByAssertion;
    CleanupFailure failure;
    int exitCode;
  };
  // The first cause decides the exit code: 116 for a logged shutdown even when an assertion
  // follows, 109 for an assertion even when a logged shutdown follows.
  for (const Case& c : {Case{"shutdown, then an assertion", false, failByAssertion, 116},
                        Case{"shutdown, then a shutdown", false, failByLoggedShutdown, 116},
                        Case{"assertion, then a shutdown", true, failByLoggedShutdown, 109}}) {
    SCOPED_TRACE(c.name);
    // The hooks and flags are set inside the child, so the parent's copies stay unchanged and each
    // case starts afresh.
    EXPECT_EXIT(
        {
          alarm(30);   // the old wait for itself ends the child by SIGALRM
          DaemonEndsByLoggedShutdown = true;
          cleanupFailure = c.failure;
          LogShutdownPreCleanP = nullptr;
          LogShutdownCleanupP = failingCleanup;
          if (c.startedByAssertion)
            ASSERT(!"first failure");
          logShutdownCalled(0, "first.C", 1, 0, 0, 0);
        },
        ::testing::ExitedWithCode(c.exitCode), "shutting down abnormally");
  }
}

TEST(ErrorLog, TagsCountUpInTwentyFourBits)
{
  uint32_t a = logGetTag(), b = logGetTag();
  // The mask covers the wrap: after 0xFFFFFF the next tag is 0. The two calls must be consecutive,
  // with no other user of tags between them.
  EXPECT_EQ(b, (a + 1) & 0xFFFFFF);
  EXPECT_LE(a, 0xFFFFFFu);
  char buf[ASSERT_DATA_SIZE];
  EXPECT_STREQ(logAssertData(buf, "n=%d", 4), "n=4");
  // Parsing stops at the first character that is not a digit and gives 0 when there is none. The
  // directive formatter depends on both: "8s" yields width 8 and "s" yields 0.
  EXPECT_EQ(loc_atoi("42x"), 42);
  EXPECT_EQ(loc_atoi("x42"), 0);
}

TEST(ErrorLog, KernelMailboxEntries)
{
  withPrivateLog([](SyslogListener& l) {
    Segment seg;
    // Zeroing the body terminates the short texts copied into args below.
    MBELogSpecBody spec{};
    spec.errorId = KARV_DISKFAIL;
    spec.tag = 9;
    std::memcpy(spec.args, "vol1", 4);
    int rc = 5;
    std::memcpy(spec.args + 64, &rc, 4);
    std::memcpy(spec.args + 68, "/dev/k", 6);
    // KARV_DISKFAIL's text has no widths, so each %s takes 64 bytes: the volume at 0, the number
    // at 64, the device at 68, 132 bytes in all.
    spec.argLength = 64 + 4 + 64;
    HandleELogSpecMB(&spec);
    MBELogGenBody gen;
    // The numeric fields are set after this fill, which would otherwise overwrite them.
    std::memset(&gen, 'x', sizeof gen);   // no text is terminated
    gen.line = 12;
    gen.returnCode = gen.reasonCode = 0;
    gen.tag = 10;
    gen.result = 0;
    HandleELogGenMB(&gen);
    auto m = l.waitFor(5);
    // Guards the indexing of m[0] to m[2] below.
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0].text, "Error=KARV_DISKFAIL, ID=0x9C6C05FA, Tag=9:   Disk failure.  Volume vol1. "
                         "rc = 5. Physical volume /dev/k");
    EXPECT_EQ(m[1].text, "karvd: Error=KARV_GENERIC, ID=0x30D9195E, Tag=10");
    // The unterminated file name is cut at 35 characters instead of running on into the next
    // field.
    EXPECT_EQ(m[2].text, "Generic error in " + std::string(35, 'x') +
                             " line 12  retCode 0, reasonCode 0");
    EXPECT_EQ(spec.result, 0);
    EXPECT_EQ(gen.result, 0);
  });
}

TEST(ErrorLogDeathTest, StructureErrorCanAssert)
{
  unsigned char sense[156] = {};
  LOGSPECIFIC(0, KARV_FSSTRUCT, 1, "", 214, "vol", sense);   // off: only logged
  // The child of EXPECT_DEATH inherits this value. The parent keeps it as well, hence the reset at
  // the end for tests that run later in this process.
  AssertOnStructureError = 1;
  EXPECT_DEATH(LOGSPECIFIC(0, KARV_FSSTRUCT, 1, "", 214, "vol", sense),
               "Assert exp\\(!\"Assert on Structure Error\"\\)");
  AssertOnStructureError = 0;
}

TEST(ErrorLog, FatalGenericErrorFillsTheBannerOnce)
{
  DumpBanner[0] = '\0';
  // No segment is set up here, so the banner is filled whether or not generic entries are enabled.
  logGenIF(ELOG_FATAL, "x.C", 5, 1, 2, "more", "what failed", 0);
  // A banner that already holds text is kept, so it describes the first failure.
  logGenIF(ELOG_FATAL, "y.C", 6, 0, 0, nullptr, "second", 0);
  EXPECT_STREQ(DumpBanner,
               "\nFailure at line 5 in file x.C\n  return code 1, reason code 2\nwhat failed\nmore\n");
  DumpBanner[0] = '\0';
}
