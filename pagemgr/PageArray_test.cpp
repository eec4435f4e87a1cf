// Scratch page arrays: the rounded dimensions, the refusals of a long
// directory name, objects at the end of the file, and a small window
// moved under single objects.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pagemgr/PageArray.h"

namespace {

int filesIn(const std::string& dir)
{
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    n += std::string(e->d_name).rfind("fido", 0) == 0 ? 1 : 0;
  closedir(d);
  return n;
}

TEST(PageArray, RowsAreRoundedUpToAWholeExtraRow)
{
  PageArray a;
  EXPECT_EQ(a.setDimRow(100, 8, 10), 110);
  EXPECT_EQ(a.setDimRow(95, 8, 10), 100);
  EXPECT_EQ(a.nRows, 10);
}

TEST(PageArray, ALongDirectoryNameMakesNoFile)
{
  PageArray a;
  EXPECT_EQ(a.createBackingFile(4096, std::string(53, 'd').c_str(), 0, 0), E_NAMETOOLONG);
  EXPECT_EQ(a.fd, -1);
}

TEST(PageArray, ObjectsUpToTheEndOfTheFileAndAMovingWindow)
{
  char dir[] = "/tmp/pagearrayXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const int page = int(sysconf(_SC_PAGESIZE));
  dotdotArray a;
  int bytes = 0;
  // Four pages of 8-byte objects, seen through a one-page window.
  int count = 4 * page / 8 - 10;
  ASSERT_EQ(a.init(10, count, dir, &bytes, 1, page), E_OK);
  EXPECT_EQ(filesIn(dir), 0);   // unlinked at once
  EXPECT_EQ(bytes, (count + 10 - count % 10) * 8);
  EXPECT_TRUE(a.remappable);
  int last = bytes / 8 - 1;
  for (int n : {0, last, page / 8, 1}) {
    auto* p = static_cast<uint64_t*>(a.getIJthObject(n % 10, n / 10));
    ASSERT_NE(p, nullptr) << n;
    *p = uint64_t(n) + 1;
    a.putIJthObject(n % 10, n / 10);
  }
  for (int n : {last, 0, page / 8, 1}) {
    auto* p = static_cast<uint64_t*>(a.getIJthObject(n % 10, n / 10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, uint64_t(n) + 1);
    a.putIJthObject(n % 10, n / 10);
  }
  EXPECT_EQ(a.getIJthObject((last + 1) % 10, (last + 1) / 10), nullptr);
  a.releaseBackingFile();
  EXPECT_EQ(a.fd, -1);
  rmdir(dir);
}

}  // namespace
