// What the configuration manager asks of the events exporter, which is not
// part of the daemon yet: no exporter runs, so no event line is queued.
#pragma once

// True while a monitoring exporter runs (theEventsExporterAnchor set).
bool eventsExporterRunning();
// Queues one event line for the monitoring clients.
void appendExporterEvent(const char* line);
