// The module's own copies of daemon-side names that the shared error-log,
// traceback and synchronisation code reaches.  The kernel side has no daemon
// process to clean up and no other thread's registers to fetch: its flags
// stay clear, there are no cleanup steps, and debug text goes to the
// console (standard error of the host).
#include <cstdarg>
#include <cstdio>

#include "classes/basic/Errno.h"
#include "tasking/Cleanup.h"

int DaemonShuttingDown = 0;
char DumpBanner[DUMP_BANNER_SIZE];

int kxSaveThreadInfo(int, void*)
{
  return E_NOSYS;
}

int dprintf(const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int n = std::vfprintf(stderr, format, ap);
  va_end(ap);
  return n;
}
