// Interim debug output (see the header).
#include "tasking/DebugOutput.h"

#include <cerrno>

int dprintf(const char* format, ...)
{
  errno = ENOENT;
  return -1;
}
