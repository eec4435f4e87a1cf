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

char* consoleTime(char* buf)
{
  time_t now = std::time(nullptr);
  if (ctime_r(&now, buf) == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  char* nl = std::strchr(buf, '\n');
  if (nl)
    *nl = '\0';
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
