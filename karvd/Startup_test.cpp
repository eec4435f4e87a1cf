// The daemon's command line, session id and the mount helper's pid file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "karvd/ServerReady.h"
#include "karvd/Startup.h"

TEST(DaemonArgs, LastWordWinsAndDanglingOptionsAreIgnored)
{
  struct Case {
    std::vector<const char*> args;
    const char* dir;
    const char* file;   // null: no configuration file
  };
  const Case cases[] = {
      {{}, "/var/karv/etc", "karv.cfg"},
      {{"-ns"}, "/var/karv/etc", nullptr},
      {{"-d", "/a", "-d", "/b"}, "/b", "karv.cfg"},
      {{"-f"}, "/var/karv/etc", "karv.cfg"},
      {{"-f", "x.cfg", "-d"}, "/var/karv/etc", "x.cfg"},
      {{"-ns", "-f", "y.cfg"}, "/var/karv/etc", "y.cfg"},
      {{"-dx", "/c", "bogus"}, "/var/karv/etc", "karv.cfg"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("karvd")};
    for (const char* a : c.args)
      argv.push_back(const_cast<char*>(a));
    DaemonArgs a = parseDaemonArgs((int)argv.size(), argv.data());
    EXPECT_STREQ(a.configDir, c.dir);
    if (c.file == nullptr)
      EXPECT_EQ(a.fileName, nullptr);
    else
      EXPECT_STREQ(a.fileName, c.file);
  }
}

TEST(DaemonArgs, SessionIdJoinsLaunchSecondsAndPid)
{
  EXPECT_EQ(makeSessionId(0x12345678, 0x4321), 0x43215678u);
  EXPECT_EQ(makeSessionId(0xFFFF, 1), 0x1FFFFu);
}

// A child that waits for SIGUSR1 and exits 7 on it (0 when it times out).
static pid_t usr1Waiter()
{
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    sigprocmask(SIG_BLOCK, &s, nullptr);
    struct timespec t = {2, 0};
    _exit(sigtimedwait(&s, nullptr, &t) == SIGUSR1 ? 7 : 0);
  }
  return pid;
}

static int waitCode(pid_t pid)
{
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class MountHelper : public testing::Test {
 protected:
  std::string dir;
  std::string pidFile;
  void SetUp() override
  {
    char tmpl[] = "/tmp/karvmnt.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    pidFile = dir + "/karvmnthelp.pid";
  }
  void TearDown() override
  {
    unlink(pidFile.c_str());
    unlink((dir + "/target").c_str());
    rmdir(dir.c_str());
  }
  void write(const std::string& path, const std::string& text)
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
  }
};

TEST_F(MountHelper, RootsRegularFileIsSignalled)
{
  pid_t helper = usr1Waiter();
  write(pidFile, std::to_string(helper) + "\n");
  usleep(100000);
  EXPECT_TRUE(signalMountHelper(pidFile.c_str()));
  EXPECT_EQ(waitCode(helper), 7);
}

// A pid file that is a link (even to root's own file naming the helper), is
// owned by another user, or holds no number, signals nobody.
TEST_F(MountHelper, UntrustedFilesSignalNobody)
{
  EXPECT_FALSE(signalMountHelper(pidFile.c_str()));   // no file

  pid_t helper = usr1Waiter();
  std::string target = dir + "/target";
  write(target, std::to_string(helper));
  ASSERT_EQ(symlink(target.c_str(), pidFile.c_str()), 0);
  EXPECT_FALSE(signalMountHelper(pidFile.c_str()));
  unlink(pidFile.c_str());

  write(pidFile, std::to_string(helper));
  ASSERT_EQ(chown(pidFile.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(signalMountHelper(pidFile.c_str()));

  write(pidFile, "none");
  ASSERT_EQ(chown(pidFile.c_str(), 0, 0), 0);
  EXPECT_FALSE(signalMountHelper(pidFile.c_str()));
  unlink(pidFile.c_str());
  ASSERT_EQ(mkfifo(pidFile.c_str(), 0600), 0);   // not a regular file
  EXPECT_FALSE(signalMountHelper(pidFile.c_str()));
  unlink(pidFile.c_str());

  // Root's file that others may write, or one in a directory that others
  // may change.
  write(pidFile, std::to_string(helper));
  ASSERT_EQ(chmod(pidFile.c_str(), 0666), 0);
  EXPECT_FALSE(signalMountHelper(pidFile.c_str()));
  ASSERT_EQ(chmod(pidFile.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  EXPECT_FALSE(signalMountHelper(pidFile.c_str()));
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(waitCode(helper), 0);
}
