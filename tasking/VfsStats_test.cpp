// The VFS statistics' printing on fixture records.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "tasking/VfsStats.h"

namespace {

std::string printed;

int capture(const char* format, ...)
{
  // Holds one output call, not the whole report; a longer piece would be cut to 511 characters.
  char text[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  printed += text;
  return n;
}

// Takes the record by value, so an end time filled in while printing does not reach the test's own
// copy.
std::string show(VfsStatRecord r, bool all)
{
  printed.clear();
  printVfsStats(r, all, capture);
  return printed;
}

TEST(VfsStats, StoppedWithoutAnEndShowsTheStatusAndTheStartOnly)
{
  // The stamps are in local time, so the expected text needs a fixed zone.
  setenv("TZ", "UTC", 1);
  tzset();
  VfsStatRecord r{};
  r.startSec = 86400;
  r.startNsec = 999500000;   // rounds up to 1000 ms
  EXPECT_EQ(show(r, false),
            "vfs statistics currently disabled\nstarted at: Fri Jan  2 00:00:00.1000 1970\n");
}

TEST(VfsStats, TheTableListsTheOperationsWithCallsOrAll)
{
  VfsStatRecord r{};
  r.startSec = 100;
  r.endSec = 102;
  r.endNsec = 500000000;
  r.e[15] = {4, 1, 0};   // read: 4 calls, 1 s
  std::string s = show(r, false);
  EXPECT_NE(s.find("  duration: 2.500 sec\n\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" read                        4       0.250000       1.000000\n"), std::string::npos) << s;
  EXPECT_EQ(s.find(" write "), std::string::npos) << s;
  s = show(r, true);
  // The last name pairs with the last entry, and zero calls print a zero average instead of
  // dividing.
  EXPECT_NE(s.find(" coalesce fsync >= 8         0       0.000000       0.000000\n"), std::string::npos)
      << s;
}

}  // namespace
