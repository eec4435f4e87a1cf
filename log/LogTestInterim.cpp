// Interim entry point of the recovery log for the console's test
// subcommands (see the header); weak, so that the real one replaces it.
#include "log/LogTestInterim.h"

__attribute__((weak)) Errno logForceWrap(LogFile*) { return E_NOSYS; }
