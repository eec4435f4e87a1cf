// Console lines: the local-time prefix, and the trace copy when the
// "basic" class is on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "classes/basic/Console.h"
#include "tasking/Trace.h"
#include "tasking/TraceFormat.h"

namespace {
// Prints msg to a stream held in memory and returns what arrived there. withTrace picks
// consprintf, which may also write a trace record, or consprintf_notrace.
std::string printToString(bool withTrace, const char* msg)
{
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (withTrace)
    consprintf(f, "%s", msg);
  else
    consprintf_notrace(f, "%s", msg);
  // The close flushes the stream and settles data and size, so the string can be made only after
  // it. The buffer stays allocated and is freed here.
  std::fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}
}  // namespace

TEST(Console, LinesCarryTheLocalTime)
{
  std::string line = printToString(false, "hello\n");
  std::regex form(R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4}: hello\n$)");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  char buf[26];
  EXPECT_EQ(std::strlen(consoleTime(buf)), 24u);
}

// The conversion without the library's locks gives ctime's text for the
// zone that consoleTime last saw, on both sides of UTC and across the
// calendar's turns.
TEST(Console, TimeWithoutLocksMatchesTheLibrarysLocalTime)
{
  const char* savedTz = std::getenv("TZ");
  // A copy, since the setenv calls below may invalidate the text getenv returned; later savedTz is
  // only tested for null.
  std::string saved = savedTz ? savedTz : "";
  // Mostly the first or last second of a day: 951868799 ends 2000-02-29, 946684799 ends 1999,
  // 1709251199 ends 2024-02-29 and 1798761599 ends 2026, all in UTC. -86400 tests rounding before
  // 1970.
  const time_t when[] = {0, 951782400 /* 2000-02-29 */, 951868799, 946684799, 1709251199,
                         4107542400 /* 2100-03-01 */, 1798761599, -86400};
  // In a POSIX TZ text a minus means east of UTC, so ABC is 5:30 ahead and XYZ 9:45 behind.
  // Neither has a daylight rule, so one offset holds for all the times.
  for (const char* tz : {"UTC0", "ABC-5:30", "XYZ+9:45"}) {
    setenv("TZ", tz, 1);
    tzset();
    char buf[26];
    // Called for its side effect: it stores the new zone's offset, which consoleTimeWithoutLocks
    // adds below.
    consoleTime(buf);
    for (time_t t : when) {
      char lib[32], ours[26];
      ASSERT_NE(ctime_r(&t, lib), nullptr);
      lib[std::strcspn(lib, "\n")] = '\0';
      EXPECT_STREQ(consoleTimeWithoutLocks(ours, t), lib) << tz << " " << (long)t;
    }
  }
  if (savedTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Console, TraceCopyOnlyWhenBasicIsOn)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = TraceDevHandle;
  TraceDevHandle = fds[1];
  TraceFlagsP[TRACE_BASIC] = 0;
  printToString(true, "quiet\n");
  TraceFlagsP[TRACE_BASIC] = 1;
  printToString(false, "untraced\n");
  printToString(true, "traced line\n");
  TraceFlagsP[TRACE_BASIC] = 0;
  TraceDevHandle = saved;
  // With the write end closed, the read below returns 0 instead of blocking if nothing was traced.
  close(fds[1]);

  uint8_t rec[TraceFormat::MAX_RECORD * 4];
  ssize_t n = read(fds[0], rec, sizeof rec);
  close(fds[0]);
  ASSERT_GE(n, 8);
  TraceFormat::Header h = TraceFormat::decodeHeader(rec);
  EXPECT_EQ(h.hook, 0x30700809u);
  EXPECT_EQ(h.stringPos, 0);
  EXPECT_EQ(h.wordCount, 0);
  EXPECT_EQ((size_t)n, TraceFormat::recordLength(h));   // exactly one record
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 8), "traced line\n");
}
