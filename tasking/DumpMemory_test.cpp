// Memory dumps and the internal dump file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tasking/DebugOutput.h"
#include "tasking/DumpMemory.h"
#include "tasking/InternalDump.h"

namespace {
// Collects what the print function prints, line formats expanded as the
// real print functions do.
int collect(void* arg, const char* format, ...)
{
  char b[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  *static_cast<std::string*>(arg) += b;
  return n;
}

std::string dump(const void* p, size_t len, uintptr_t display, unsigned flags)
{
  std::string out;
  DumpMemory(collect, &out, p, len, display, flags);
  return out;
}
}  // namespace

TEST(DumpMemory, EqualLinesFoldIntoOne)
{
  alignas(16) uint8_t zeros[64] = {};
  EXPECT_EQ(dump(zeros, 64, 0x1000, 0),
            "00001000: 00000000 00000000 00000000 00000000  *................*\n"
            " ...\n");
}

TEST(DumpMemory, CharactersAndPercent)
{
  alignas(16) uint8_t b[16];
  std::memcpy(b, "ab% 1.\x7f\x01xyzXYZ!~", 16);
  EXPECT_EQ(dump(b, 16, 0x20, 0),
            "00000020: 61622520 312e7f01 78797a58 595a217e  *ab%.1...xyzXYZ!~*\n");
}

TEST(DumpMemory, ValueLinesAndAlignment)
{
  alignas(16) uint8_t b[48];
  for (int i = 0; i < 48; i++)
    b[i] = (uint8_t)i;
  // Start 4 bytes into a line: the first line begins 4 bytes earlier and
  // the length grows by 4, rounded up to 16: two lines.
  std::string out = dump(b + 4, 20, 0x104, DUMP_ALIGN16 | DUMP_WORDS | DUMP_DOUBLEWORDS);
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0].substr(0, 19), "00000100: 00010203 ");
  EXPECT_EQ(lines[1], "          03020100 07060504 0b0a0908 0f0e0d0c");
  EXPECT_EQ(lines[2], "          0706050403020100  0f0e0d0c0b0a0908");
  EXPECT_EQ(lines[3].substr(0, 10), "00000110: ");
  std::string half = dump(b, 16, 0, DUMP_HALFWORDS);
  EXPECT_NE(half.find("\n          0100 0302 0504 0706 0908 0b0a 0d0c 0f0e\n"), std::string::npos)
      << half;
}

TEST(InternalDump, NewFileOnlyWithBanner)
{
  std::string dir = "/tmp/karv_i6_dump_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  char name[300];
  internalDumpFileName(name, sizeof name, dir.c_str(), "signal");
  EXPECT_NE(std::string(name).find("/internaldump."), std::string::npos);
  EXPECT_NE(std::string(name).find(".signal." + std::to_string(getpid()) + "."), std::string::npos);

  PrintInternalDataStructures(nullptr, "test", dir.c_str(), nullptr);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    files++;
    std::ifstream f(e.path());
    std::string first;
    std::getline(f, first);
    EXPECT_EQ(first.rfind("Data structure dump ", 0), 0u) << first;
    EXPECT_EQ(e.status().permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(dprintf("after\n"), -1);   // the dump stream was restored
  std::filesystem::remove_all(dir);
}

// The dump goes into a directory of its own, never into one that another
// user could have made or can write (a name in /tmp taken first).
TEST(InternalDump, OnlyIntoAPrivateDirectory)
{
  std::string top = "/tmp/karv_i6_dumpp_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
  auto files = [](const std::string& d) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(d))
      n += e.is_regular_file();
    return n;
  };
  std::string shared = top + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  PrintInternalDataStructures(nullptr, "test", shared.c_str(), nullptr);
  EXPECT_EQ(files(shared), 0);

  std::string fresh = top + "/dumps";
  PrintInternalDataStructures(nullptr, "test", fresh.c_str(), nullptr);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(files(fresh), 1);
  std::filesystem::remove_all(top);
}

TEST(InternalDump, ExistingLinkIsNotFollowed)
{
  std::string dir = "/tmp/karv_i6_dumpl_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string victim = dir + "/victim";
  { std::ofstream(victim) << "keep"; }
  // Names carry the second: plant links for this second and the next.
  for (int s = 0; s < 2; s++) {
    char name[300];
    internalDumpFileName(name, sizeof name, dir.c_str(), "link");
    // Both names are the same when the second has not turned.
    ASSERT_TRUE(symlink(victim.c_str(), name) == 0 || errno == EEXIST) << name;
    PrintInternalDataStructures(nullptr, "link", dir.c_str(), nullptr);
  }
  std::ifstream f(victim);
  std::string text;
  std::getline(f, text);
  EXPECT_EQ(text, "keep");
  std::filesystem::remove_all(dir);
}
