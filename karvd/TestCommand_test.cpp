// The console's test dispatcher without a daemon: each row's outcome and
// messages for the lines that need no device, node or file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "karvd/TestCommandRows.h"
#include "tasking/ConsoleDebug.h"
#include "tasking/DebugOutput.h"
#include "tasking/TriggerPoint.h"
#include "tasking/TestDumpStream.h"

namespace {

struct LineRun {
  int outcome;
  std::string text;
};

LineRun runLine(const char* line)
{
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s", line);
  int outcome = 0;
  std::string text = capturedDump([&] { outcome = runTestCommand(buf); });
  return {outcome, text};
}

int lines(const std::string& s) { return (int)std::count(s.begin(), s.end(), '\n'); }

}  // namespace

TEST(TestDispatcher, RowsOutcomesAndMessages)
{
  const int H = TestHandled, U = TestUnrecognized, E = TestRefused;
  struct Case { const char* line; int outcome; const char* text; };
  const Case cases[] = {
      {"malloc 0 10 3", H, "bad parameters. 0 10 3\n"},
      {"malloc 1 10 5", H, "bad parameters. 1 10 5\n"},
      {"gprof on", H, ""},
      {"gprof offish", H, ""},
      {"gprof sideways", U, "Syntax: test gprof (on|off)\n"},
      {"mmap reset again", U, ""},
      {"mmap kprocfactor", H, ""},
      {"mmap sideways", U, ""},
      {"setacl fs1 data", U, ""},
      {"getacl", U, ""},
      // Without the shared segment there is no inode prefetch whose depth
      // could change: the depth shown stays 0 (set and shown on real
      // daemons by the prefetch's tests).
      {"inodeprefetch 4", H, "InodePrefetchDepth = 0\n"},
      {"inodepre -2", H, "InodePrefetchDepth = 0\n"},
      {"inodepre", H, "InodePrefetchDepth = 0\n"},
      {"steal ", E,
       "missing stripe group name and/or inode number\n"
       "  Usage: test steal sgname [snapid:]inodenum [statcache]\n"},
      {"steal fs1 7:100 s", E, "stripe group \"fs1\" not found.\n"},
      {"stealbuf fs1 7", U, "missing stripe group name, inode number, or aggLevel\n"},
      {"movemetainode fs1 7", U, "stripe group \"fs1\" not found.\n"},
      {"panic fs1 x1", U, "wrong arg \"x1\", must be integer error number.\n"},
      {"panic fs1 -3", U, "wrong arg \"-3\", must be integer error number.\n"},
      {"panic fs1 5", U, "stripe group \"fs1\" not found.\n"},
      {"lockfile fs1 7 9", H, "invalid lock mode 9 (must be in range 1-4).\n"},
      {"lockfile fs1 7 2", H, "stripe group \"fs1\" not found (err 19).\n"},
      {"unlockfile fs1", H, "usage: lockfile sgName inodeNum lm.\n"},
      {"lockperf fs1 7", U, "missing or invalid parameters.\n"},
      {"xlockperf fs1 7 10", U, "stripe group \"fs1\" not found (err 19).\n"},
      {"setattr fs1 7 a=1,b=~", U, "stripe group \"fs1\" not found (err 19).\n"},
      {"getattr fs1 7", U, ""},
      {"collectacl", U, "missing or invalid parameters.\n"},
      {"wraplog", U, "missing or invalid stripe group name.\n"},
      {"traverse fs1", U, "stripe group \"fs1\" not found (err 19).\n"},
      {"mevrolaActive", H, "missing or invalid stripe group name.\n"},
      {"mevrolaActive fs1", H, "stripe group \"fs1\" not found (err 19).\n"},
      {"repairFile fs1", U, "missing stripe group name and/or inode number\n"},
      {"runperm fs1", H,
       "Syntax: test runperm sgName whoAmISupposedToBe [sleepTime]\n"
       "For example: test runperm sg0 vradddisk 5\n"},
      {"runperm fs1 vrdf 2", H, "Invalid stripe group name 'fs1'\n"},
      {"recurse many", H, "missing or invalid parameter\n"},
      {"loop x", U, ""},
      {"synchtimeout", U, ""},
      {"maxspin", U, ""},
      {"kxnoop", U, ""},
      {"startdms soon", U, ""},
      {"readdesc", U, "missing or invalid parameters.\n"},
      // No shared segment here: the disk object cannot be allocated.
      {"readdesc /dev/none", H,
       "reading descriptor from /dev/none ...\nerror 12 trying to read descriptor.\n"},
      {"dotdotarray", H, "Usage: test dotdotarray nInodes\n"},
      {"dotdotarray -1", H, "err = 22\n"},
      {"delayFor", H, "Usage: test delayFor seconds\n"},
      {"delayFor 0", H, ""},
      {"hungThread", H, "Usage: test hungThread (condVar|mutex)\n"},
      {"hungThread mutex", H, "'hungThread mutex' not yet supported\n"},
      {"svc onlyone", U, ""},
      {"tscperf n=2 1", U, ""},
      {"reset iocounters", H, ""},
      {"tracesynch", H, ""},
      {"tracesynch now", U, nullptr},   // equals only: the usage list
      {"errlog", U, ""},
      {"errlog nonsense", U, ""},
  };
  for (const Case& c : cases) {
    LineRun r = runLine(c.line);
    EXPECT_EQ(r.outcome, c.outcome) << c.line;
    if (c.text != nullptr) {
      EXPECT_EQ(r.text, c.text) << c.line;
    }
  }
}

TEST(TestDispatcher, UsageListAndCountMessages)
{
  LineRun empty = runLine("");
  EXPECT_EQ(empty.outcome, TestUnrecognized);
  EXPECT_EQ(empty.text.find("invalid test command.\ntest commands:\n"), 0u);
  EXPECT_EQ(lines(empty.text), 1 + 49);
  LineRun help = runLine("?anything");
  EXPECT_EQ(help.outcome, TestHandled);
  EXPECT_EQ(help.text, empty.text.substr(std::strlen("invalid test command.\n")));

  LineRun two = runLine("malloc 5 10");
  EXPECT_EQ(two.outcome, TestHandled);
  EXPECT_EQ(two.text.find("missing or invalid parameters. 2 parameters out of 3\nSyntax:\n"), 0u);
  EXPECT_EQ(lines(two.text), 1 + 8);

  LineRun perf = runLine("tokenperf 4 fs1");
  EXPECT_EQ(perf.outcome, TestUnrecognized);
  EXPECT_EQ(perf.text.find("missing or invalid parameters. 2 parameters out of 5\nSyntax:\n"), 0u);
  EXPECT_EQ(lines(perf.text), 1 + 11);
}

TEST(TestDispatcher, TriggerArmsWithCount)
{
  TriggerPoint point("testDispatcherPoint", "dispatcher test");
  runLine("trigger testDispatcherPoint");
  EXPECT_EQ(point.remaining, 1);
  runLine("trigger testDispatcherPoint 3");
  EXPECT_EQ(point.remaining, 3);
}
