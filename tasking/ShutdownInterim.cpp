// Interim bodies of ShutdownInterim.h.
#include "tasking/ShutdownInterim.h"

__attribute__((weak)) int DaemonShuttingDown = 0;
__attribute__((weak)) void PreClean(unsigned int) {}
__attribute__((weak)) void CleanupState(const char*) {}
