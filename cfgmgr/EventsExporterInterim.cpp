// Interim events exporter (see the header); weak, so that the exporter's
// own definitions replace them.
#include "cfgmgr/EventsExporterInterim.h"

__attribute__((weak)) bool eventsExporterRunning() { return false; }
__attribute__((weak)) void appendExporterEvent(const char*) {}
