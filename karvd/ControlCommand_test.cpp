// The control command's setting paths without a daemon: output captured
// through the calling thread's dump stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "karvd/ConfigSettings.h"
#include "karvd/ControlCommand.h"
#include "tasking/DebugOutput.h"
#include "tasking/TestDumpStream.h"

// The sync watchdog's start, counted in place of the thread (the test
// program wraps the call).
static int watchdogStarts;
extern "C" void __wrap__Z17startSyncWatchdogv() { watchdogStarts++; }

namespace {

// Runs setConfig on "vrctl setCfgValue <pairs>" and returns its output.
std::string runSet(std::vector<const char*> pairs, Errno* rc)
{
  std::vector<char*> argv = {const_cast<char*>("vrctl"), const_cast<char*>("setCfgValue")};
  for (const char* p : pairs)
    argv.push_back(const_cast<char*>(p));
  return capturedDump([&] { *rc = setConfig((int)argv.size(), argv.data()); });
}

}  // namespace

// A priority the system refuses is reported with its reason, not as an
// unknown name, and the old value stays.
TEST(ControlCommand, RefusedPriorityIsReportedWithItsReason)
{
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    resetConfigSettings();
    int old = MasterPriority;
    if (setresuid(65534, 65534, 65534) != 0)
      _exit(10);
    Errno rc;
    std::string out = runSet({"priority", old == 1 ? "2" : "1"}, &rc);
    bool ok = rc == -1 && MasterPriority == old &&
              out.find("Cannot change the daemon's scheduling priority: ") == 0 &&
              out.find("Unknown config name") == std::string::npos;
    if (!ok)
      std::fprintf(stderr, "rc %d priority %d output '%s'\n", rc, MasterPriority, out.c_str());
    _exit(ok ? 0 : 1);
  }
  int st;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ControlCommand, SyncWatchdogStartsOnlyWhenTheIntervalLeavesZero)
{
  resetConfigSettings();
  syncWatchdogInterval = 0;
  watchdogStarts = 0;
  Errno rc;
  runSet({"syncinterval", "30"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(syncWatchdogInterval, 30);
  runSet({"syncinterval", "60"}, &rc);
  EXPECT_EQ(syncWatchdogInterval, 60);
  EXPECT_EQ(watchdogStarts, 1);
  resetConfigSettings();
}
