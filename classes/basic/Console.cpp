// Console output: "<local time>: " followed by the message.  The prefix and
// the message are two stream calls, so lines of different threads may mix
// between them; the trace copy is one record.
#include "classes/basic/Console.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tasking/Trace.h"

namespace {
constexpr unsigned HOOK_CONSPRINTF = 0x30700809;
constexpr int CONS_TRACE_BUF = 2048;

void traceConsoleText(const char* format, va_list ap)
{
  char* buf = static_cast<char*>(std::malloc(CONS_TRACE_BUF));
  if (buf == nullptr)
    return;
  std::vsnprintf(buf, CONS_TRACE_BUF - 1, format, ap);
  _STrace(HOOK_CONSPRINTF, 0, 0, buf);
  std::free(buf);
}

int vconsprintf(FILE* stream, bool withTrace, const char* format, va_list ap)
{
  char tbuf[32];
  std::fprintf(stream, "%s: ", consoleTime(tbuf));
  if (withTrace && TRACE_ON(TRACE_BASIC, 0)) {
    va_list copy;
    va_copy(copy, ap);
    traceConsoleText(format, copy);
    va_end(copy);
  }
  return std::vfprintf(stream, format, ap);
}
}  // namespace

namespace {
const char* const DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The zone's offset from UTC when the C library last converted a console
// time; the conversion without its locks uses it.
long lastZoneOffset;

// The ctime form of t without its newline, in the caller's 26 bytes.
void ctimeForm(const struct tm& t, char* buf)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", DayNames[t.tm_wday],
                MonthNames[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  size_t n = strnlen(text, 25);
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

long floorDiv(long a, long b)
{
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The calendar date of a day counted from 1970-01-01 (proleptic Gregorian,
// in eras of 400 years that begin on 1 March).
void civilDate(long days, struct tm* t)
{
  long z = days + 719468;
  long era = floorDiv(z, 146097);
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  t->tm_mday = int(doy - (153 * mp + 2) / 5 + 1);
  t->tm_mon = int(mp < 10 ? mp + 2 : mp - 10);
  t->tm_year = int(yoe + era * 400 + (t->tm_mon < 2) - 1900);
  t->tm_wday = int(days + 4 - floorDiv(days + 4, 7) * 7);   // 1970-01-01 was a Thursday
}
}  // namespace

char* consoleTime(char* buf)
{
  time_t now = std::time(nullptr);
  struct tm t;
  if (localtime_r(&now, &t) == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  __atomic_store_n(&lastZoneOffset, t.tm_gmtoff, __ATOMIC_RELAXED);
  ctimeForm(t, buf);
  return buf;
}

char* consoleTimeWithoutLocks(char* buf, time_t when)
{
  long local = long(when) + __atomic_load_n(&lastZoneOffset, __ATOMIC_RELAXED);
  long days = floorDiv(local, 86400), second = local - days * 86400;
  struct tm t{};
  t.tm_hour = int(second / 3600);
  t.tm_min = int(second / 60 % 60);
  t.tm_sec = int(second % 60);
  civilDate(days, &t);
  ctimeForm(t, buf);
  return buf;
}

int consprintf(FILE* stream, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vconsprintf(stream, true, format, ap);
  va_end(ap);
  return rc;
}

int consprintf_notrace(FILE* stream, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = vconsprintf(stream, false, format, ap);
  va_end(ap);
  return rc;
}
