// Interim bodies of ShutdownInterim.h.
#include "tasking/ShutdownInterim.h"

// A program that links no strong definitions gets a zero flag, an empty banner and steps that do
// nothing.
__attribute__((weak)) int DaemonShuttingDown = 0;
__attribute__((weak)) void PreClean(unsigned int) {}
__attribute__((weak)) void CleanupState(const char*) {}
__attribute__((weak)) void CloseFS(void*) {}
__attribute__((weak)) char DumpBanner[DUMP_BANNER_SIZE];
