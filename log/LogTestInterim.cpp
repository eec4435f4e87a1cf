// Interim entry points of the recovery log for the console's test
// subcommands (see the header); weak, so that the real ones replace them.
#include "log/LogTestInterim.h"

__attribute__((weak)) Errno logForceWrap(LogFile*) { return E_NOSYS; }
__attribute__((weak)) void TestLog(const char*) {}
