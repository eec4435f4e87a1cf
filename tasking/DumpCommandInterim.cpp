// Interim body of dumpCommand (DumpCommandInterim.h).
#include "tasking/DumpCommandInterim.h"

__attribute__((weak)) void dumpCommand(const char*, const void*, void*) {}
