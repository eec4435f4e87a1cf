// Tests of the configuration reader over small configuration files: values,
// ranges, booleans, sections, long lines, the end-of-pass adjustments and
// the cross-checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "classes/basic/NodeAddr.h"
#include "classes/basic/TestConsole.h"
#include "classes/vrcomm/LowLevelComm.h"
#include "karvd/CfgSegFields.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

namespace {

// Output of fd 1 and 2 while fn runs.
struct Captured {
  // Both texts have passed through stripConsoleTimes(), so tests can compare whole messages.
  std::string out, err;
};

// Redirects the descriptor and not just the stream, so that output written straight to fd is
// caught along with what goes through stdio. The stream must be the one that writes to fd, because
// its buffer is flushed on both sides of the redirection.
std::string captureFd(int fd, FILE* stream, const std::function<void()>& fn)
{
  // Text still buffered from before belongs to the real output; without this flush it would end up
  // in the captured text.
  std::fflush(stream);
  char path[] = "/tmp/karvcfgcapXXXXXX";
  int tmp = mkstemp(path);
  // The name is removed at once; the file itself lives until its last descriptor is closed, so
  // nothing is left behind in /tmp.
  unlink(path);
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  // What fn left in the stream's buffer has to reach the temporary file before fd is switched
  // back, or it would be missing from the result.
  std::fflush(stream);
  dup2(saved, fd);
  close(saved);
  std::string text;
  char buf[4096];
  // After dup2 both descriptors share one file offset, which now stands behind the last byte
  // written. Without rewinding, the first read would return nothing.
  lseek(tmp, 0, SEEK_SET);
  for (ssize_t n; (n = read(tmp, buf, sizeof buf)) > 0;)
    text.append(buf, (size_t)n);
  close(tmp);
  return stripConsoleTimes(text);
}

// The settings are globals of the process, so one test's values would leak into the next. The
// fixture therefore restores the defaults and gives the reader a directory of its own before each
// test. Some tests call SetUp() again to start afresh half-way.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    std::snprintf(dir, sizeof dir, "/tmp/karvcfg.%d.XXXXXX", getpid());
    ASSERT_NE(mkdtemp(dir), nullptr);
    ConfigDirP = dir;
    // The path kept from an earlier read is released and cleared, so that a test can tell whether
    // its own read has set one.
    std::free(configFileNameP);
    configFileNameP = nullptr;
    resetConfigSettings();
    // resetConfigSettings() covers only the process variables; the segment fields need their own
    // initialisation.
    initCfgSegFields(cfgSegFields());
    fileName = std::string(dir) + "/karv.cfg";
  }
  void TearDown() override
  {
    // The file has to go first, since rmdir() removes only an empty directory. In a test that
    // wrote no file the unlink() simply fails.
    unlink(fileName.c_str());
    rmdir(dir);
    std::free(configFileNameP);
    configFileNameP = nullptr;
  }

  // Writes the file and runs both passes and the cross-checks.
  Captured read(const std::string& text, bool withCheck = false)
  {
    FILE* f = std::fopen(fileName.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    Captured c;
    // The captures are nested because each handles one descriptor: the inner one takes standard
    // output, the outer one standard error. A failing EXPECT in here prints its report to standard
    // output, so that report lands in c.out.
    c.err = captureFd(2, stderr, [&] {
      c.out = captureFd(1, stdout, [&] {
        EXPECT_EQ(parse_cfg("karv.cfg", 1), 0);
        EXPECT_EQ(parse_cfg("karv.cfg", 2), 0);
        // check_cfg() may itself change settings, such as raising the page pool, so it runs only
        // for tests that ask for it.
        if (withCheck) {
          EXPECT_EQ(check_cfg(), 0);
        }
      });
    });
    return c;
  }

  std::string badEntry(int lineNo) const
  {
    return "Bad config file entry in " + fileName + ", line " + std::to_string(lineNo) + ".\n";
  }

  char dir[64];
  std::string fileName;
};

// One row of the value table: the file's text, the setting to look at and what should come of it.
struct ValueCase {
  const char* text;
  // A function and not a value, because the setting has to be read after the file was parsed. It
  // also lets a row combine two fields into one number.
  std::function<int64_t()> setting;
  int64_t expected;
  // A text here need only occur somewhere in the output, but "" demands that there is no output at
  // all.
  const char* message;   // expected on standard error ("" for none), %F = file
};

TEST_F(ConfigTest, ValuesRangesAndSyntax)
{
  // Two outcomes recur. A number outside the range is replaced by the nearest limit with a
  // message: 8 k is 8192, below 4194304, so 4194304 is used. A text that cannot be read leaves the
  // setting alone, as does 6666666666666666666k, whose product with 1024 no longer fits 64 bits.
  // The pinmaster rows pack two sizes as stack * 100000 + data in KB, so 131072 and 1048576 bytes
  // give 12801024.
  const ValueCase cases[] = {
      {"pagepool 64M\n", [] { return PagePoolSize; }, 67108864, ""},
      {"pagepool 1M\n", [] { return PagePoolSize; }, 4194304,
       "Value '1048576' for 'pagepool' is out of range in %F.\n"
       "  Valid values are 4194304 through 9223372036854775807. 4194304 used.\n"},
      {"pagepool 64 G\n", [] { return PagePoolSize; }, 20971520, "Bad config file entry"},
      {"PAGEPOOL=64m\n", [] { return PagePoolSize; }, 67108864, ""},
      {"pagepool==64m\n", [] { return PagePoolSize; }, 20971520, "Bad config file entry"},
      {"  pagepool\t 8 k \n", [] { return PagePoolSize; }, 4194304, "8192"},
      {"maxmbps 300 # fast disks\n", [] { return maxMBpS; }, 300, ""},
      {"maxmbps 2147483648\n", [] { return maxMBpS; }, 150, ""},
      {"maxmbps 99999999999999999999\n", [] { return maxMBpS; }, 150, "Bad config file entry"},
      {"maxmbps 6666666666666666666k\n", [] { return maxMBpS; }, 150, "Bad config file entry"},
      {"maxmbps 0\n", [] { return maxMBpS; }, 1,
       "Value '0' for 'maxMBpS' is out of range in %F.\n  Valid values are 1 through 5000. 1 used.\n"},
      {"maxmbps #\n", [] { return maxMBpS; }, 150, "Bad config file entry"},
      {"maxmbps 100\nmaxmbps 200\n", [] { return maxMBpS; }, 200, ""},
      {"vrctcpport 99999\n", [] { return vrcTcpPort; }, 99999, ""},
      {"multinode no\n", [] { return multiNode; }, 0, ""},
      {"multinode FALSE\n", [] { return multiNode; }, 0, ""},
      {"usedisklease Yes\n", [] { return useDiskLease; }, 1, ""},
      {"multinode maybe\n", [] { return multiNode; }, 0, "Bad config file entry"},
      {"multinode\n", [] { return multiNode; }, 0, "Bad config file entry"},
      {"corequorum 1\n", [] { return useCoreQuorum; }, 1, ""},
      {"asyncsocketnotify no\n", [] { return socketMethod; }, 2, ""},
      {"asyncsocketnotify true\n", [] { return socketMethod; }, 1, ""},
      {"clustertype LC\n", [] { return clusterType; }, 3, ""},
      {"clustertype single\nclustertype QW\n", [] { return clusterType; }, 1, ""},
      {"clustertype bogus\n", [] { return clusterType; }, 1, ""},
      {"maxfilestocache 500\nmaxstatcache x\n", [] { return maxStatCache; }, 2000,
       "Bad config file entry"},
      {"maxstatcache 7\n", [] { return maxStatCache; }, 7, ""},
      {"unmountondiskfail yes\n", [] { return panicOnDiskFail; }, 1, ""},
      {"pindaemon yes\npindaemon no\n", [] { return PinDaemonKeyword; }, 1, ""},
      {"dmapimounttimeout 90000\n", [] { return MaxDmMountTimeout; }, -1, ""},
      {"dmapieventtimeout 86399999\n", [] { return MaxDmEventTimeout; }, 86399999, ""},
      {"maxinodedeallochistory 5000\n", [] { return maxInodeDeallocHistory; }, 1000,
       "Valid values are 0 through 1000. 1000 used."},
      {"maxblocksize 1M\n", [] { return cfgSegFields()->maxblocksize; }, 1048576, ""},
      {"writebehindthreshhold 1k\n", [] { return cfgSegFields()->writebehindthreshhold; },
       16384, "for 'writebehindThreshhold' is out of range"},
      {"watchdogtimeout 45\n", [] { return cfgSegFields()->watchdogTimeout; }, 45, ""},
      {"dmapienable no\n", [] { return cfgSegFields()->dmapienable; }, 0, ""},
      {"ignorereplicaspaceonstat yes\n",
       [] { return cfgSegFields()->ignorereplicaspaceonstat; }, 1, ""},
      {"pinmaster stack:131072 data:1048576\n",
       [] { return cfgSegFields()->stackToPinKB * 100000LL + cfgSegFields()->dataToPinKB; },
       128 * 100000LL + 1024, ""},
      {"pinmaster stack:1k\n",
       [] { return cfgSegFields()->stackToPinKB * 100000LL + cfgSegFields()->dataToPinKB; },
       64 * 100000LL + 4096, "for 'pinmaster stack:' is out of range"},
      {"pinmaster stack:x data:262144\n",
       [] { return cfgSegFields()->stackToPinKB * 100000LL + cfgSegFields()->dataToPinKB; },
       256 * 100000LL + 256, "Bad config file entry"},
      {"mallocsize 5\nworker2threads 9\ncomm_protocol TCP\nuseqwsecurity yes\nautoload no\n",
       [] { return MaxWorkerThreads; }, 48, ""},
  };
  for (const ValueCase& c : cases) {
    // The rows share one test body, so the fixture is set up anew for each; otherwise a row would
    // start from the values of the row before.
    SetUp();
    Captured out = read(c.text);
    EXPECT_EQ(c.setting(), c.expected) << c.text;
    std::string want = c.message;
    // The path is known only at run time, so the table writes %F for it. The loop ends once no %F
    // is left.
    for (size_t at; (at = want.find("%F")) != std::string::npos;)
      want.replace(at, 2, fileName);
    // The empty case needs its own branch: find("") succeeds on any text and would let unexpected
    // messages pass.
    if (want.empty())
      EXPECT_EQ(out.err, "") << c.text;
    else
      EXPECT_NE(out.err.find(want), std::string::npos) << c.text << " gave: " << out.err;
    TearDown();
  }
}

TEST_F(ConfigTest, TextValuesKeepCommentAndCase)
{
  read("nodelist /etc/My.nodes # old\ngroup G1\ndatastructuredump /var/Dumps\n"
       "datastructuredumponsgpanic no\n");
  // A text value keeps a trailing "# old", whereas after a number such as "maxmbps 300 # fast
  // disks" the comment is dropped.
  EXPECT_STREQ(ClusterNodesFile, "/etc/My.nodes # old");
  EXPECT_STREQ(DaemonGroupName, "G1");
  // A path after datastructuredump switches the dump on and names its directory. The value "no" on
  // the other keyword only switches it off and leaves the default directory in place.
  EXPECT_EQ(DumpDataStructuresOnError, 1);
  EXPECT_STREQ(DumpDataStructuresOnErrorDir, "/var/Dumps");
  EXPECT_EQ(DumpDataStructuresOnSGPanic, 0);
  EXPECT_STREQ(DumpDataStructuresOnSGPanicDir, "/var/karv/dumps");
}

TEST_F(ConfigTest, UnknownKeywordsAreReportedOnceWithFileAndLine)
{
  Captured out = read("# comment\n\nFooBar 12\nmaxmbps 300\n");
  EXPECT_EQ(out.err, "Unknown config parameter \"FooBar\" in " + fileName + ", line 3.\n");
  EXPECT_EQ(maxMBpS, 300);
}

TEST_F(ConfigTest, SectionsForOtherNodesDoNotApplyButStillReportUnknowns)
{
  // Addresses that no host of ours has (documentation range 198.51.100.0/24).
  Captured out = read("[198.51.100.1, 198.51.100.2]\nmaxmbps 300\nbogus 1\n[common]\n"
                      "maxfilecleaners 4\n[198.51.100.3]\nmaxfilecleaners 5\n");
  // Neither address is ours, so 300 is not taken. [common] applies again and gives 4, and the 5 in
  // the last section is skipped.
  EXPECT_EQ(maxMBpS, 150);
  EXPECT_EQ(MaxFileCleaners, 4);
  EXPECT_NE(out.err.find("Unknown config parameter \"bogus\" in " + fileName + ", line 3."),
            std::string::npos);
}

TEST_F(ConfigTest, SectionForThisNodeApplies)
{
  // The loopback address is never one of the node's interfaces; its first
  // real interface address is.
  if (llc_local_interfaces.count == 0 && llc_init_interfaces() != 0)
    GTEST_SKIP() << "no IPv4 interface besides loopback";
  // A dotted IPv4 address takes at most 15 characters and a terminator.
  char mine[20];
  IpAddr::tostring(llc_local_interfaces.entries[0].addr, mine);
  // The two addresses are separated by a blank here and by a comma in the previous test; both
  // forms are accepted.
  read(std::string("[198.51.100.1 ") + mine + "]\nmaxmbps 300\n[common]\n");
  EXPECT_EQ(maxMBpS, 300);
}

TEST_F(ConfigTest, LongLineIsReadAsTwoLines)
{
  // "nodelist " is 9 bytes, which with 1015 letters makes exactly 1024. The next setting therefore
  // begins right at the split.
  std::string first = "nodelist " + std::string(1015, 'a');   // 1024 bytes
  std::string rest = "maxmbps 300" + std::string(1500 - 1024 - 11, ' ');
  Captured out = read(first + rest + "\nbogus 1\n");
  EXPECT_EQ(std::string(ClusterNodesFile), std::string(1015, 'a'));
  EXPECT_EQ(maxMBpS, 300);
  EXPECT_NE(out.err.find("line 3."), std::string::npos) << out.err;
}

TEST_F(ConfigTest, ThreadSumIsReducedAndNsdMaximumRaised)
{
  Captured out = read("prefetchthreads 163\nworker1threads 100\n"
                      "nsdminworkerthreads 40\nnsdmaxworkerthreads 20\n");
  // The sum 263 is brought down to 164 in proportion: 163 * 164 / 263 is 101 when rounded down,
  // and the second value is the remainder, 63. Scaling 100 separately would give 62 and lose one
  // thread.
  EXPECT_EQ(MaxPrefetchThreads, 101);
  EXPECT_EQ(MaxWorkerThreads, 63);
  EXPECT_EQ(nsdMaxWorkerThreads, 40);
  EXPECT_NE(out.err.find("Sum of prefetchthreads(163) and worker1threads(100) exceeds 164. "
                         "Reducing them to 101 and 63\n"),
            std::string::npos);
}

TEST_F(ConfigTest, DataManagementOffResetsItsSettings)
{
  read("dmapienable no\ndmapiworkerthreads 20\ndmapimounttimeout 30\n");
  // The file sets 20 worker threads and a mount timeout of 30 after "dmapienable no", and still
  // neither survives. The reset thus does not depend on the order of the lines.
  EXPECT_EQ(MaxDmEventBoxThreads, 1);
  EXPECT_EQ(MaxDmEventBoxes, 1);
  EXPECT_EQ(MaxDmEventTimeout, -1);
  EXPECT_EQ(MaxDmSessionFailureTimeout, -1);
  EXPECT_EQ(MaxDmMountTimeout, -1);
  EXPECT_EQ(MaxDmOrphanTimeout, -1);
  EXPECT_EQ(MaxDmSessionCleanupTimeout, -1);
}

TEST_F(ConfigTest, TraceAndTriggerLinesGoToTheirCommands)
{
  Captured out = read("trace fs 9 tm 2\n"
                      "trigger nomemError 3 resetOnSocketWrite 0 noSuchPoint 1\n"
                      "trigger resetOnSocketWrite -1\n");
  EXPECT_EQ(TraceFlagsP[TRACE_FS], 9);
  EXPECT_EQ(TraceFlagsP[TRACE_TM], 2);
  // The exact text shows that each pair is echoed once although the file is read in two passes,
  // and that a name without a trigger point is echoed as well.
  EXPECT_EQ(out.out,
            "trigger 'nomemError' count '3'\ntrigger 'resetOnSocketWrite' count '0'\n"
            "trigger 'noSuchPoint' count '1'\ntrigger 'resetOnSocketWrite' count '-1'\n");
  EXPECT_EQ(nomemErrorTrigger.remaining, 3);
  EXPECT_EQ(resetOnSocketWrite.remaining, -1);
  // SetUp() resets neither trigger points nor trace levels, so they are put back by hand to keep
  // later tests unaffected.
  TriggerPoint::arm("nomemError", -1);
  traceCommand("fs 0 tm 0");
}

TEST_F(ConfigTest, PrimaryAddressTurnsGroupServicesOff)
{
  // 300 does not fit an address byte. The whole address is refused, so group services stay on.
  Captured out = read("vrcprimary 10.0.0.300\n");
  EXPECT_TRUE(vrcPrimary == IpAddrNone);
  EXPECT_EQ(useQuintal, 1);
  EXPECT_NE(out.err.find("Bad config file entry"), std::string::npos);

  SetUp();
  out = read("vrcprimary   10.1.2.3 # the primary\n");
  EXPECT_TRUE(vrcPrimary == (IpAddr{{10, 1, 2, 3}}));
  EXPECT_EQ(useQuintal, 0);
  EXPECT_EQ(out.err, "useQuintal set to false when vrcPrimary specified\n");
}

TEST_F(ConfigTest, CheckRaisesMinPagePoolAndPagePool)
{
  Captured out = read("minpagepool 4M\nmaxblocksize 1M\npagepool 5M\n"
                      "mevrolalease 600\nmevrolaleaselong 10\n",
                      true);
  EXPECT_EQ(minPagePoolSize, 6291456);
  EXPECT_EQ(PagePoolSize, 6291456);
  // The long lease is raised from 10 to the ordinary lease of 600 without a message, as the exact
  // comparison below confirms.
  EXPECT_EQ(MevrolaLeaseLong, 600);
  // The order matters: minpagepool is raised to 6291456 first, and pagepool is then measured
  // against that new minimum. Its 5242880 would have passed against the configured 4194304.
  EXPECT_EQ(out.err,
            "Attention: minpagepool (4194304) is not valid in conjunction with maxblocksize (1048576).\n"
            "Attention: minpagepool is set to 6291456\n"
            "Attention: pagepool (5242880) is not valid in conjunction with minpagepool (6291456).\n"
            "Attention: pagepool is set to 6291456\n");
}

TEST_F(ConfigTest, DefaultsPassTheCheckSilently)
{
  Captured out = read("", true);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(minPagePoolSize, 4194304);
  EXPECT_EQ(PagePoolSize, 20971520);
}

TEST_F(ConfigTest, MissingFileAndNoFile)
{
  std::string err = captureFd(2, stderr, [] { EXPECT_EQ(parse_cfg("absent.cfg", 1), -1); });
  EXPECT_EQ(err, "Cannot open configuration file " + std::string(dir) + "/absent.cfg.\n");
  // After a failed open no path is kept, so later messages cannot name a file that was never read.
  EXPECT_EQ(configFileNameP, nullptr);
  EXPECT_EQ(parse_cfg(nullptr, 1), 0);
}

TEST_F(ConfigTest, ConfigurationErrorTexts)
{
  // Reading even an empty file sets the path that both messages quote.
  read("");
  std::string err = captureFd(2, stderr, [] {
    cfg_error("maxMBpS", 7);
    // Without a name the general text is used and the value is not shown.
    cfg_error(nullptr, 0);
  });
  EXPECT_EQ(err, "Value '7' for configuration parameter 'maxMBpS' is not valid.\nCheck " +
                     fileName + ".\nConfiguration error: check " + fileName + ".\n");
}

}  // namespace
