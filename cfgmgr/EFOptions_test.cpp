// The site's mount options: a stand-in administration script in a private
// installation directory prints and exits as each case asks, and a private
// fall-back table serves the script's "unknown file system" answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cfgmgr/EFOptions.h"
#include "classes/vrcomm/TcpConn.h"

namespace {

// Runs the real option lookup against a shell script written afresh for the case at hand, and
// checks the status, the strings and the messages that come back. The fixture points three
// process-wide settings at a new private directory before each test and puts the old values back
// afterwards, so a test has to write its script before it calls the lookup. The fall-back table is
// read only when that script exits with 38.
struct EFOptionsTest : ::testing::Test {
  std::string dir;
  const char* oldInstall = vrcSettings.installDir;
  const char* oldTemp = efTempDir;
  const char* oldFstab = efFstabPath;
  std::string fstab;
  void SetUp() override
  {
    // A writable array, because mkdtemp replaces the X's in place.
    char t[] = "/tmp/efoptions_test.XXXXXX";
    dir = mkdtemp(t);
    mkdir((dir + "/bin").c_str(), 0755);
    fstab = dir + "/fstab";
    // The settings hold bare pointers into dir and fstab, so neither string may change until
    // TearDown has restored the old values.
    vrcSettings.installDir = dir.c_str();
    efTempDir = dir.c_str();
    efFstabPath = fstab.c_str();
  }
  void TearDown() override
  {
    vrcSettings.installDir = oldInstall;
    efTempDir = oldTemp;
    efFstabPath = oldFstab;
    EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
  }
  void script(const std::string& body)
  {
    std::string p = dir + "/bin/qxcommon";
    FILE* f = fopen(p.c_str(), "w");
    fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
    fclose(f);
    // fopen creates the file without execute permission, and the lookup runs it directly as a
    // program.
    chmod(p.c_str(), 0755);
  }
  void table(const char* text)
  {
    FILE* f = fopen(fstab.c_str(), "w");
    fputs(text, f);
    fclose(f);
  }
  // The files left in the temporary directory besides bin and fstab.
  int leftovers()
  {
    // The shell test succeeds when nothing but bin and fstab is listed, so the result is 0 or 1
    // and not a count.
    return std::system(("[ -z \"$(ls " + dir + " | grep -v -e '^bin$' -e '^fstab$')\" ]").c_str()) == 0 ? 0 : 1;
  }
};

TEST_F(EFOptionsTest, TheScriptsLinesOrItsStatus)
{
  // The lookup drops the options up to the first ':', so fs3 yields "rw,disks=d1"; fs4 is passed
  // over for its type, nfs.
  table("/dev/fs3 /mnt/fs3 zelt zelt:rw,disks=d1 0 0\nfs4 /mnt/fs4 nfs zelt:rw,disks=d9 0 0\n");
  struct Case {
    const char* what;
    const char* body;
    const char* device;
    Errno rc;
    const char* options;
    const char* mountPoint;
  } cases[] = {
      {"options and mount point", "echo 'rw,disks=d1;d2'; echo '/mnt/fs1:'", "fs1", 0, "rw,disks=d1;d2", "/mnt/fs1"},
      {"a first line without disks", "echo rw; echo '/mnt/fs1:'", "fs1", 0, "rw", "/mnt/fs1"},
      {"an empty first line", "echo", "fs1", 0, "", ""},
      {"status 19", "exit 19", "fs1", 19, "", ""},
      {"unknown to the script, in the table", "exit 38", "fs3", 0, "rw,disks=d1", "/mnt/fs3"},
      {"unknown to the script, typed with /dev/", "exit 38", "/dev/fs3", 0, "rw,disks=d1", "/mnt/fs3"},
      {"unknown everywhere (another type)", "exit 38", "fs4", 19, "", ""},
      {"a mount point line without ':'", "echo 'rw,disks=d1'; echo /mnt/x", "fs1", 0, "rw,disks=d1", ""},
      {"a device name is one word", "[ $# = 2 ] && [ \"$2\" = 'a b;c' ] && echo disks=ok", "a b;c", 0, "disks=ok", ""},
      {"a newline in the name: refused, the script not run", "echo disks=ran", "fs1\nCommand: x", 22, "", ""},
      {"an escape in the name", "echo disks=ran", "fs1\033[2J", 22, "", ""},
  };
  for (const Case& c : cases) {
    script(c.body);
    // Filled with junk so that an expected empty string proves the lookup cleared the buffer.
    char options[EF_OPTIONS_MAX] = "junk", mountPoint[EF_OPTIONS_MAX] = "junk";
    EXPECT_EQ(getEFOptions(c.device, options, -1, mountPoint), c.rc) << c.what;
    EXPECT_STREQ(options, c.options) << c.what;
    EXPECT_STREQ(mountPoint, c.mountPoint) << c.what;
    EXPECT_EQ(leftovers(), 0) << c.what << ": the temporary file stayed";
  }
}

TEST_F(EFOptionsTest, ARefusedNameIsShownEscaped)
{
  script("echo disks=ran");
  char options[EF_OPTIONS_MAX];
  testing::internal::CaptureStderr();
  EXPECT_EQ(getEFOptions("fs1\nCommand: x\x7F", options, -1, nullptr), 22);
  // One line, after the log's time stamp.
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(": 'fs1\\x0ACommand: x\\x7F' is not a valid file system name.\n"), std::string::npos)
      << said;
  // The first newline is also the last character, so the one in the name was not printed raw.
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

TEST_F(EFOptionsTest, TheDiskList)
{
  script("echo 'rw,disks=d1:file;d2:file,quota=x'");
  char disks[EF_DISKS_MAX];
  EXPECT_EQ(getEFDiskList("fs1", disks, -1), 0);
  EXPECT_STREQ(disks, "d1:file;d2:file");
  // disks still holds the previous list here, so the empty result shows that it is overwritten.
  script("echo 'rw,disks='");
  EXPECT_EQ(getEFDiskList("fs1", disks, -1), 0);
  EXPECT_STREQ(disks, "");
}

TEST(ParseMountpoint, LinesOfTheScript)
{
  struct Case {
    const char* line;
    const char* mountPoint;
  } cases[] = {
      {"/mnt/fs1:", "/mnt/fs1"}, {"/mnt/a:b  :", "/mnt/a:b"}, {"mnt/fs1:", ""}, {"/mnt/fs1", ""}, {":", ""},
  };
  for (const Case& c : cases) {
    char line[64], mp[64] = "junk";
    // parseMountpoint takes a writable line. For "/mnt/a:b  :" the last ':' is at index 10, and
    // dropping two blanks leaves 8 characters, "/mnt/a:b".
    snprintf(line, sizeof line, "%s", c.line);
    parseMountpoint(line, mp);
    EXPECT_STREQ(mp, c.mountPoint) << c.line;
  }
}

}  // namespace
