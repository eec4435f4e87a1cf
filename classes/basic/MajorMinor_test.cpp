// Device names by device number: a dangling link before the device does
// not end the search, long names are abbreviated, and the real /dev works.
#include "classes/basic/MajorMinor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// A directory in a tmpfs, where entries are read newest first.
struct DevDir {
  // The process id keeps test programs running at once apart; within one program each DevDir must
  // be gone before the next is made.
  std::string path = "/dev/shm/karv-majorminor-" + std::to_string(getpid());
  DevDir() { mkdir(path.c_str(), 0700); }
  // rmdir removes only an empty directory, so the entries go first; unlink merely fails on "." and
  // "..".
  ~DevDir()
  {
    DIR* d = opendir(path.c_str());
    for (struct dirent* e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
      unlink((path + "/" + e->d_name).c_str());
    if (d)
      closedir(d);
    rmdir(path.c_str());
  }
  void device(const char* name, dev_t dev)
  {
    // Making a block device node needs privilege. A failed ASSERT here leaves only this helper,
    // and the calling test runs on.
    ASSERT_EQ(mknod((path + "/" + name).c_str(), S_IFBLK | 0600, dev), 0);
  }
  void dangling(const char* name)
  {
    ASSERT_EQ(symlink("/nonexistent/karv", (path + "/" + name).c_str()), 0);
  }
  std::string firstEntry()
  {
    DIR* d = opendir(path.c_str());
    std::string first;
    for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d))
      if (e->d_name[0] != '.' && first.empty())
        first = e->d_name;
    closedir(d);
    return first;
  }
};

}  // namespace

TEST(MajorMinor, DanglingLinksDoNotEndTheSearch)
{
  DevDir dir;
  dev_t dev = makedev(7, 201);
  dir.device("blk", dev);
  dir.dangling("dangling");
  // If the device were read first, the search would stop there and never try the link.
  ASSERT_EQ(dir.firstEntry(), "dangling");   // the link is met first
  char buf[32];
  EXPECT_EQ(MajorMinor::toNameIn(dir.path.c_str(), buf, sizeof buf, dev), 0);
  EXPECT_STREQ(buf, "blk");
  // Same directory, other minor number: the search runs through every entry and finds no match.
  EXPECT_EQ(MajorMinor::toNameIn(dir.path.c_str(), buf, sizeof buf, makedev(7, 202)), E_NOENT);
  EXPECT_EQ(MajorMinor::toNameIn("/nonexistent/karv", buf, sizeof buf, dev), E_NOENT);
}

TEST(MajorMinor, LongNamesAreAbbreviated)
{
  DevDir dir;
  dev_t dev = makedev(7, 203);
  dir.device("abcdefghijklmnopqrst", dev);
  char buf[32];
  // Ten bytes give k = (10 - 4) / 2 = 3, so 3 + 3 + 3 characters and the terminator fill the
  // buffer.
  EXPECT_EQ(MajorMinor::toNameIn(dir.path.c_str(), buf, 10, dev), 0);
  EXPECT_STREQ(buf, "abc...rst");
  // Twenty characters and the terminator just fit in 21 bytes, so nothing is cut.
  EXPECT_EQ(MajorMinor::toNameIn(dir.path.c_str(), buf, 21, dev), 0);
  EXPECT_STREQ(buf, "abcdefghijklmnopqrst");
  EXPECT_EQ(MajorMinor::toNameIn(dir.path.c_str(), buf, 5, dev), E_NOMEM);
}

TEST(MajorMinor, FindsADeviceOfTheRealDevDirectory)
{
  struct stat st;
  if (stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode))
    GTEST_SKIP() << "no /dev/loop0 here";
  char buf[64];
  ASSERT_EQ(MajorMinor::toName(buf, sizeof buf, st.st_rdev), 0);
  struct stat found;
  // Compares device numbers, not names, because another entry in /dev may carry the same number
  // and be met first.
  ASSERT_EQ(stat((std::string("/dev/") + buf).c_str(), &found), 0);
  EXPECT_EQ(found.st_rdev, st.st_rdev);
}
