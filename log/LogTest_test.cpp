// The log's self test: the console line's sub-commands and their answers,
// and a write test of three threads replayed by the recovery test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/LogConfig.h"
#include "log/LogFileTestSupport.h"
#include "log/LogTest.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpCaptureTestSupport.h"

using namespace logtest;

namespace {

TEST(LogSelfTest, TheConsoleLineIsCheckedBeforeAnythingRuns)
{
  std::string help = dumpOutputOf([] { TestLog("help"); });
  EXPECT_EQ(help.rfind("test log cmd args, where cmd and args can be:\n", 0), 0u);
  EXPECT_EQ(dumpOutputOf([] { TestLog("?"); }), help);
  struct Case {
    const char* line;
    std::string out;
  } cases[] = {
      {"Help", "Unknown test log command\n"},
      {"", "Unknown test log command\n"},
      {"write fs1 1 2", "Missing arguments for test log write\n" + help},
      {"loop fs1 1 2 3 4", "Missing arguments for test log loop\n" + help},
      {"create", "Missing arguments for test log create\n" + help},
      {"recover nosuchfs 1 2 3 4", "Unknown stripe group nosuchfs\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dumpOutputOf([&] { TestLog(c.line); }), c.out) << c.line;
}

// Three threads write at random with forces; the replay's redo routines
// check that every compound record is begin, continue, end of one writer.
TEST(LogSelfTest, AWriteTestReplaysWithoutAFault)
{
  resetFS();
  LogConfig::classInit();   // the test registers its own redo routines
  RepDiskAddr rda = makeLog(16, {1, 2});
  NIterations = 60;
  fsP->logPP = &TestLFP;
  std::string out = dumpOutputOf([&] { EXPECT_EQ(TestLogWrites(testSG(), rda), E_OK); });
  EXPECT_EQ(out, "RC from openForAppend = 0\n");
  auto takeOver = [&] {
    LogFile* lf = newLog();
    Errno rc = lf->openForAppend(testSG(), 0, rda, 2, 4096);
    deleteLog(lf);
    return rc;
  };
  EXPECT_EQ(takeOver(), E_BUSY);
  out = dumpOutputOf([&] { EXPECT_EQ(TestLogRecovery(testSG(), rda), E_OK); });
  EXPECT_EQ(out, "RC from recovery = 0\n");
  EXPECT_EQ(takeOver(), E_OK) << "marked available";
}

}  // namespace
