// Failed assertions: logged as a generic error, reported with a symbolised
// traceback on standard error, then ended: in the daemon through the logged
// shutdown with exit 109, elsewhere through the standard assertion failure.
#include "logger/Assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger/ErrorLog.h"
#include "logger/Traceback.h"
#include "tasking/Trace.h"

// The C library's assertion failure; its declaration in <assert.h> is
// hidden in builds with NDEBUG.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

namespace {
constexpr unsigned HOOK_ASSERT = 0x30701301;
constexpr size_t ASSERT_TAIL = 226;

const char* lastChars(const char* s, size_t n)
{
  size_t len = std::strlen(s);
  return len > n ? s + len - n : s;
}

// An assertion inside the assertion path (the traceback's own checks) must
// not recurse.
thread_local bool inAssertion;

// The first failed assertion ends the process; a thread that fails after it
// (several threads often fail at once when a common resource is gone) only
// says so in one line and waits to be ended with the others.
std::atomic<int> assertionsEntered{0};

[[noreturn]] void waitForFirstAssertion(const char* expression, const char* file, int line)
{
  std::fprintf(stderr, "*** Assert exp(%s) in line %d of file %s (after an earlier one)\n",
               expression, line, file);
  for (;;)
    ::pause();
}
}  // namespace

void logAssertFailed(unsigned flags, const char* file, int line, int returnCode,
                     int reasonCode, int tag, const char* extraText,
                     const char* expression)
{
  if (expression == nullptr)
    expression = "";
  if (file == nullptr)
    file = "";
  if (inAssertion) {
    std::fprintf(stderr, "*** Assert exp(%s) in line %d of file %s\n", expression, line, file);
    std::abort();
  }
  inAssertion = true;
  if (assertionsEntered.fetch_add(1) != 0)
    waitForFirstAssertion(expression, file, line);
  _STrace(HOOK_ASSERT, 1, 1, line, expression);
  logGenIF(flags, file, line, returnCode, reasonCode, extraText, expression, (uint32_t)tag);
  // No allocation here: the failing code may hold the heap's lock.
  static char text[2 * ASSERT_TAIL + 4];
  if (extraText)
    std::snprintf(text, sizeof text, "%s\n%s\n", lastChars(expression, ASSERT_TAIL),
                  lastChars(extraText, ASSERT_TAIL));
  else
    std::snprintf(text, sizeof text, "%s", expression);
  dump_trace_back(text, file, line);
  std::fflush(stderr);
  if (DaemonEndsByLoggedShutdown)
    logShutdownForAssertion(flags, file, line, returnCode, reasonCode, (uint32_t)tag);
  __assert_fail(text, file, line, __PRETTY_FUNCTION__);
}
