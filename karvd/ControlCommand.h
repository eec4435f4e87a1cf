// The control command (code 26, from vrctl): shows one configuration value,
// changes the values that may change while the daemon runs, reports the
// quorum state and has the network shared disks re-read their configuration.
#pragma once

#include "classes/basic/Errno.h"

// The control command's handler, which the command service runs for code 26.
Errno runVRControl(int fd, int argc, char** argv);

// The console's showCfgValue: prints one value through dprintf: 0, or 22 for
// a name not shown.
int showConfig(const char* name);
// Pairs of keyword and value from argv[2] on: 0 or the last error.
Errno setConfig(int argc, char** argv);
// Every setting and the trace levels, through dprintf (the dump's "config").
void dumpConfig();
// The configured cluster type's name ("single", ...; "??" for none known).
const char* clusterTypeName();
