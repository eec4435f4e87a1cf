// Formatting for DumpOut: one formatted piece at a time, in a stack buffer
// when it fits, else in a heap buffer of the exact size.
#include "classes/basic/DumpOut.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tasking/DebugOutput.h"

static void toDebugOutput(void* arg, const char* text)
{
  dprintf("%s", text);
}

static void toChannel(void* arg, const char* text)
{
  dcprintf(static_cast<int>(reinterpret_cast<intptr_t>(arg)), "%s", text);
}

DumpOut DumpOut::debugOutput()
{
  return DumpOut(toDebugOutput, nullptr);
}

DumpOut DumpOut::channel(int socket)
{
  return DumpOut(toChannel, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
}

void DumpOut::printf(const char* format, ...) const
{
  char local[256];
  va_list ap;
  va_start(ap, format);
  int len = std::vsnprintf(local, sizeof local, format, ap);
  va_end(ap);
  if (len < 0)
    return;
  if (static_cast<size_t>(len) < sizeof local) {
    sink(arg, local);
    return;
  }
  char* big = static_cast<char*>(std::malloc(len + 1));
  if (big == nullptr)
    return;
  va_start(ap, format);
  std::vsnprintf(big, len + 1, format, ap);
  va_end(ap);
  sink(arg, big);
  std::free(big);
}
