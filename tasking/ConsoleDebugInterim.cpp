// The console verbs whose subsystems are not built yet: the events exporter
// says so, and the statistics reset does nothing.  Weak, so that their
// subsystems' own replace them.
#include "tasking/ConsoleDebug.h"
#include "tasking/DebugOutput.h"

__attribute__((weak)) void DoEventsExporterCmd(int, const char*)
{
  dprintf("  Events exporter initialization not yet complete.\n");
}
__attribute__((weak)) void resetAllStats() {}
