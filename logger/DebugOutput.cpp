// Interim debug output.  Per-thread dump streams and command-program
// channels come with the diagnostics layer; until then no thread has a
// destination, so output is refused as it is for such a thread.
#include "logger/DebugOutput.h"

#include <cerrno>

int dprintf(const char* format, ...)
{
  errno = ENOENT;
  return -1;
}

int dcprintf(int socket, const char* format, ...)
{
  errno = ENOENT;
  return -1;
}
