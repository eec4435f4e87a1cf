// The console karvadm without a daemon, and the daemon's interpreter of the
// console's verbs on a connection of the test's own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cfgmgr/CmdStreamTestSupport.h"
#include "cfgmgr/ClientFormat.h"
#include "cfgmgr/CmdClient.h"
#include "cfgmgr/CmdFormat.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/Karvadm.h"
#include "cfgmgr/OneCommand.h"
#include "tasking/DumpCommand.h"
#include "tasking/ThMutex.h"

// The verbs' output reaches the console through the command layer's output,
// as the daemon has it from its start.
static const bool commandOutputStarted = (cmdOutputStart(), true);

namespace {

// What one console line left behind. The two streams are kept apart because the cases below check
// which of them a message goes to.
struct Output {
  std::string out, err;
  int rc;
};

// Runs one line through karvadmExecute inside the test process. The karvadm object is global and
// keeps its fields between calls, so both are set here each time and no case depends on the one
// before it.
Output console(const char* line, bool root)
{
  karvadm.isRoot = root;
  karvadm.programName = "karvadm";
  // The path names nothing that exists, and the final 1 replaces a value inherited from the
  // environment, so the "daemon not running" case does not depend on the machine.
  setenv("KARV_QD_PATH", "/nonexistent/qd0", 1);
  // A copy, because karvadmExecute gets a writable buffer and a string literal must not be
  // modified.
  std::string l = line;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int rc = karvadmExecute(l.data());
  fflush(stdout);
  Output o{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), rc};
  return o;
}

// The order of the checks shows in the results: a caller who is not root is refused with 1
// although no daemon runs, while root gets as far as the missing daemon and 2. Refusals go to
// standard output, bad words to standard error with 22. The line with extra blanks must still be
// read as "dump all", and an empty line is a success.
TEST(Karvadm, RefusesUnknownWordsNonRootCallersAndAbsentDaemons)
{
  struct Case {
    const char* line;
    bool root;
    const char* out;
    const char* err;
    int rc;   // what one-shot karvadm exits with
  } cases[] = {
      {"bogus x", true, "", "Invalid command \"bogus\".\nType \"help\" or \"?\" for help.\n", 22},
      {"shutdown", false, "Not authorized to do \"shutdown\".\n", "", 1},
      {"errlog on", false, "Not authorized to do \"errlog\".\n", "", 1},
      {"  dump  all ", true, "karvadm: karv daemon not running\n", "", 2},
      {"vfsstats foo", true, "",
       "unknown keyword \"foo\" for vfsstats command\nvalid keywords are: enable disable reset "
       "show\n", 22},
      {"", true, "", "", 0},
  };
  for (const Case& c : cases) {
    Output o = console(c.line, c.root);
    EXPECT_EQ(o.out, c.out) << c.line;
    EXPECT_EQ(o.err, c.err) << c.line;
    EXPECT_EQ(o.rc, c.rc) << c.line;
  }
}

// Every dump topic that the help names is one the daemon's dump serves.
TEST(Karvadm, HelpListsOnlyServedDumpSections)
{
  std::string out = console("help", false).out;
  size_t from = out.find("can be:\n"), to = out.find("saferdump");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // The 8 is the length of "can be:\n", so the list starts right behind that heading and ends
  // before the entry for saferdump.
  std::string list = out.substr(from + 8, to - from - 8);
  int topics = 0;
  // Cuts the list at commas and newlines. From "a, or b\n" come "a" and " or b"; the second loses
  // its blank and then its "or ", leaving "b". A piece of blanks only is erased whole and skipped.
  for (size_t p = 0; p < list.size();) {
    size_t q = list.find_first_of(",\n", p);
    std::string t = list.substr(p, q - p);
    t.erase(0, t.find_first_not_of(' '));
    p = q == std::string::npos ? list.size() : q + 1;
    if (t.empty())
      continue;
    if (t.rfind("or ", 0) == 0)
      t = t.substr(3);
    // "all" is counted as a topic but not looked up as a section.
    if (t != "all") {
      EXPECT_TRUE(DumpSectionExists(t.c_str())) << t;
    }
    topics++;
  }
  // Without a lower bound, a list that was cut short or came out empty would pass, since the loop
  // would have little or nothing to check.
  EXPECT_GT(topics, 30);
  EXPECT_FALSE(DumpSectionExists("bogus"));
}

TEST(Karvadm, ShutdownLeavesTheSegmentOfALiveDaemon)
{
  EXPECT_TRUE(daemonProcessAlive(getpid()));
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  // The child must be reaped first: until then it stays in the process table as a zombie and its
  // pid still exists.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(daemonProcessAlive(child));
  EXPECT_FALSE(daemonProcessAlive(0));
}

// With "-debug" on the command line the verb before it is not run: the prompt appears, and the end
// of input ends the session with 0.
TEST(Karvadm, DebugWordSelectsTheInteractiveMode)
{
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  // With no writer left, the first read from the pipe reports end of file instead of blocking.
  close(in[1]);
  int saved = dup(0);
  dup2(in[0], 0);
  close(in[0]);
  // The end-of-file mark of stdin is sticky, so it is cleared before the run and again once the
  // real descriptor 0 is back.
  clearerr(stdin);
  const char* argv[] = {"/sbin/karvadm", "showtrace", "-debug", nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(karvadmMain(3, const_cast<char**>(argv)), 0);
  std::string out = testing::internal::GetCapturedStdout();
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  EXPECT_EQ(out, "\nEnter commands (type \"help\" or \"?\" for help):\n\nkarvadm> ");
}

// The text a console would show for what runVRDebug sent.
std::string verb(const char* v, const char* arg, Errno* rc)
{
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  char* argv[] = {const_cast<char*>(v), const_cast<char*>(arg), nullptr};
  *rc = runVRDebug(sv[0], 2, argv);
  // Closing this end gives the read loop its end of file. Reading starts only after the verb has
  // returned, so a verb's whole output has to fit into the socket's buffer.
  close(sv[0]);
  std::string s;
  char buf[8192];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0)
    s.append(buf, n);
  close(sv[1]);
  return printRecordsText(s);
}

TEST(ConsoleVerbs, AddressesMustNameALiveThreadOrCondition)
{
  long plain = 0x77D242B8;   // a condition variable's magic, and nothing more
  char addr[32];
  snprintf(addr, sizeof addr, "%lx", (unsigned long)&plain);
  struct Case {
    const char* verb;
    const char* arg;
  } cases[] = {
      {"resumethread", addr}, {"signalcond", addr}, {"signalcond", "10"},
      {"signalcond", "zz"},   {"resumethread", ""},
  };
  for (const Case& c : cases) {
    Errno rc = 0;
    std::string text = verb(c.verb, c.arg, &rc);
    EXPECT_EQ(rc, 22) << c.verb << " " << c.arg;
    // The refusal repeats verb and argument as given; with an empty argument the line still has
    // the blank after the verb.
    EXPECT_NE(text.find(std::string("Unrecognized command: ") + c.verb + " " + c.arg + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(ConsoleVerbs, SignalcondDoesNotWaitForAHeldMutex)
{
  static StaticThMutex m;
  static StaticThCond c;
  m.init(1);
  c.init(&m, 1);
  char addr[32];
  snprintf(addr, sizeof addr, "%lx", (unsigned long)&c);
  // The test's own thread holds the mutex, so a verb that waited for it would never return. The
  // verb reports the failure in its text and still gives 0.
  m.acquire();
  Errno rc = -1;
  std::string text = verb("signalcond", addr, &rc);
  m.release();
  EXPECT_EQ(rc, 0);
  char expect[160];
  snprintf(expect, sizeof expect,
           "Signalling condition variable 0x%lX\nCould not acquire associated mutex at 0x%lX; "
           "did not signal condvar\n",
           (unsigned long)&c, (unsigned long)&m);
  EXPECT_EQ(text, expect);
}

TEST(ConsoleVerbs, DumpFramingAndWholeWordVerbs)
{
  Errno rc = -1;
  std::string all = verb("dump", "all", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(all.find("\n===== dump version =====\nCurrent time "), 0u) << all;
  const std::string complete = "\n===== dump complete =====\n";
  EXPECT_EQ(all.rfind(complete), all.size() - complete.size());
  EXPECT_EQ(verb("dump", "", &rc).size() > complete.size(), true);
  EXPECT_EQ(verb("dump", "bogus", &rc), "Unrecognized command: dump bogus\n");
  EXPECT_EQ(rc, 22);
  EXPECT_EQ(verb("Dump", "version", &rc), "Unrecognized command: Dump version\n");
  EXPECT_EQ(verb("dump", "res", &rc), "not compiled with TRACK_RESOURCE_USAGE\n");
  EXPECT_EQ(rc, 0);
  // The reset must come before the last dump below, which looks for the time of the reset in the
  // version section.
  EXPECT_EQ(verb("resetstats", "", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(verb("dump", "version", &rc).find("Statistics counters reset at "), std::string::npos);
}

}  // namespace

namespace {

// Who may run a one-command program: root anything; a user only the four
// user programs, and those only as far as they allow.
TEST(OneCommand, OnlyTheUserProgramsServeAUser)
{
  struct Case {
    const char* program;
    std::vector<const char*> words;
    bool user;
  } cases[] = {
      {"vrdf", {"fs1"}, false},
      {"vrlsmgr", {}, false},
      {"vrctl", {"showCfgValue", "maxmbps"}, false},
      {"vrlssnapshot", {"fs1"}, true},
      {"vrlssnapshot", {"fs1", "-d"}, false},
      {"vrsnaplatest", {"fs1", "-q"}, true},
      {"vrsnapdircmd", {"fs1", "-v"}, false},
      {"vrlsquota", {"-u", "7"}, true},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>(c.program)};
    for (const char* w : c.words)
      argv.push_back(const_cast<char*>(w));
    // The vector ends with a null like the argv of main, and argc leaves it out: "vrlsquota -u 7"
    // makes four elements and an argc of 3.
    argv.push_back(nullptr);
    const OneCommand* cmd = findOneCommand(c.program);
    ASSERT_NE(cmd, nullptr) << c.program;
    int argc = (int)argv.size() - 1;
    EXPECT_TRUE(oneCommandAllowed(cmd, true, argc, argv.data())) << c.program;
    EXPECT_EQ(oneCommandAllowed(cmd, false, argc, argv.data()), c.user) << c.program;
  }
}

// A process hands on only the low eight bits of its exit status, so 256 and 512 would read as
// success and 307 as 51. Results outside 0 to 255 therefore become 1.
TEST(OneCommand, NoFailureExitsZero)
{
  for (int rc : {1, 22, 38, 127, 255})
    EXPECT_EQ(exitStatusOf(rc), rc);
  EXPECT_EQ(exitStatusOf(0), 0);
  for (int rc : {256, 307, 512, -1})
    EXPECT_EQ(exitStatusOf(rc), 1) << rc;
}

}  // namespace
