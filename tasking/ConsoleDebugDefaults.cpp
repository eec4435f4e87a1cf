// The statistics reset of the console's "resetstats" for programs that run
// the console without the daemon's layers: there is nothing to reset.  Weak,
// so that the daemon's own (karvd/ResetStats.cpp) replaces it.
#include "tasking/ConsoleDebug.h"

__attribute__((weak)) void resetAllStats() {}
