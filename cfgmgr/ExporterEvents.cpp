// The publishers' side of the events exporter (see the header).  Alone in
// its file, so that a test that collects the lines itself defines these two
// in place of this file.
#include "cfgmgr/ExporterEvents.h"

#include "cfgmgr/EventsExporter.h"

bool eventsExporterRunning() { return theEventsExporterAnchor != nullptr; }

void appendExporterEvent(const char* line)
{
  if (EventsExporterAnchor* a = theEventsExporterAnchor)
    a->appendExporterEvent("%s", line);
}
