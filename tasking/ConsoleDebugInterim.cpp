// The console verb whose subsystem is not built yet: the statistics reset
// does nothing.  Weak, so that its subsystem's own replaces it.
#include "tasking/ConsoleDebug.h"

__attribute__((weak)) void resetAllStats() {}
