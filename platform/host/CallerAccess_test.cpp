// The caller's supplementary groups as the layer reads them from a status
// file: the first ones where there are more than fit, none, a file without
// them, none read for the super-user, and a process's change seen at the
// next read, also through a status file kept open.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/KernelThread.h"

namespace {

std::vector<uint32_t> groupsIn(const char* path, int max, uid_t uid = 4242)
{
  std::vector<uint32_t> g(size_t(max) + 1, 0xdead);
  int n = host::readCallerGroups(uid, path, g.data(), max);
  EXPECT_EQ(g[size_t(max)], 0xdeadu) << "wrote past max";
  g.resize(n < 0 ? 0 : size_t(n));
  if (n < 0)
    g.push_back(uint32_t(-1));
  return g;
}

TEST(CallerGroups, AreReadFromTheGroupsLineOnly)
{
  const std::string mine = "Uid:\t4242\t4242\t4242\t4242\n";
  std::string many = "Groups:\t";
  std::vector<uint32_t> first;
  for (uint32_t i = 0; i < 40; i++) {
    many += std::to_string(4000000000u + i) + " ";
    if (i < 32)
      first.push_back(4000000000u + i);
  }
  struct Case {
    std::string text;
    int max;
    std::vector<uint32_t> want;
  } cases[] = {
      {"Name:\tx\n" + mine + "Gid:\t5\t5\t5\t5\nGroups:\t4 24 27 \nNStgid:\t77\n", 32, {4, 24, 27}},
      {"Name:\tx\n" + mine + "Groups:\t\nNStgid:\t77\n", 32, {}},
      {"Name:\tx\n" + mine + "Groups:\t4 24 27\n", 2, {4, 24}},
      {"Name:\tx\n" + mine + many + "\nNSpid:\t1\n", 32, first},
      {"Name:\tGroups: 9\n" + mine, 32, {uint32_t(-1)}},   // no groups line
      // Another user's task, or one that acts as another on files.
      {"Name:\tx\nUid:\t4243\t4243\t4243\t4243\nGroups:\t4 24\n", 32, {uint32_t(-1)}},
      {"Name:\tx\nUid:\t4242\t4242\t4242\t0\nGroups:\t4 24\n", 32, {uint32_t(-1)}},
      {"Name:\tx\nUid:\t4242\nGroups:\t4 24\n", 32, {uint32_t(-1)}},
      {"Name:\tx\nGroups:\t4 24\n", 32, {uint32_t(-1)}},
  };
  char path[] = "/tmp/caller-groups-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const Case& c : cases) {
    FILE* f = std::fopen(path, "w");
    std::fputs(c.text.c_str(), f);
    std::fclose(f);
    EXPECT_EQ(groupsIn(path, c.max), c.want) << c.text;
    EXPECT_EQ(groupsIn(path, c.max, 0), std::vector<uint32_t>{}) << c.text;
  }
  ::unlink(path);
  EXPECT_EQ(groupsIn("/nonexistent/status", 32), std::vector<uint32_t>{uint32_t(-1)});
}

// A process that drops groups has them dropped at the next request.
TEST(CallerGroups, FollowAProcessThatChangesThem)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "changing groups needs root";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", int(::getpid()), int(::getpid()));
    gid_t some[] = {7, 8, 900000};
    ::setfsuid(4242);
    bool ok = ::setgroups(3, some) == 0 &&
              groupsIn(path, 32) == std::vector<uint32_t>{7, 8, 900000} &&
              ::setgroups(0, nullptr) == 0 && groupsIn(path, 32).empty();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<uint32_t> groupsOf(pid_t tid)
{
  std::vector<uint32_t> g(32);
  int n = host::readThreadGroups(4242, tid, g.data(), 32);
  g.resize(n < 0 ? 0 : size_t(n));
  if (n < 0)
    g.push_back(uint32_t(-1));
  return g;
}

// The status file kept open from one request to the next gives the groups
// of the moment, and nothing once its thread has gone.
TEST(CallerGroups, KeptOpenFollowTheirThreadAndEndWithIt)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "changing groups needs root";
  int go[2], said[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(said), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gid_t some[] = {7, 8, 900000};
    char c = 0;
    ::setfsuid(4242);
    for (int groups : {3, 0}) {
      if (::setgroups(size_t(groups), some) != 0 || ::write(said[1], "s", 1) != 1 ||
          ::read(go[0], &c, 1) != 1)
        ::_exit(1);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(said[0], &c, 1), 1);
  EXPECT_EQ(groupsOf(child), (std::vector<uint32_t>{7, 8, 900000}));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(said[0], &c, 1), 1);
  EXPECT_EQ(groupsOf(child), std::vector<uint32_t>{});
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(groupsOf(child), std::vector<uint32_t>{uint32_t(-1)});
  // Another thread, its own file opened afresh: one that acts as root on
  // files, not as the caller 4242 (a number given again to another task).
  EXPECT_EQ(groupsOf(::getpid()), std::vector<uint32_t>{uint32_t(-1)});
  for (int fd : {go[0], go[1], said[0], said[1]})
    ::close(fd);
}

}  // namespace
