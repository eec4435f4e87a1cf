// The publishers' side of the events exporter: a line already formatted is
// queued for every monitoring client (EventsExporterAnchor::appendExporterEvent
// on theEventsExporterAnchor), and nothing happens while no exporter runs.
#pragma once

// True while a monitoring exporter runs (theEventsExporterAnchor set).
bool eventsExporterRunning();
// Queues one event line for the monitoring clients.
void appendExporterEvent(const char* line);
