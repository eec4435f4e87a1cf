// The dump command: the daemon's internal state, section by section, on the
// calling thread's debug output, for the console's "dump" and "saferdump"
// and for the internal dump file.
#pragma once

#include "classes/basic/HiResTime.h"

// Runs the sections that `what` selects (null, empty or "all": every
// section, framed by headers and ending with the "complete" header).
// Returns non-zero when a section ran.
int DoDumpCommand(const char* what, const void* context, int safe, int dmFlag);

// Time of the last statistics reset (zero until the first).
extern HiResTime statsResetTime;
// The counter tables' display, installed when their first table is built
// (the tables live above tasking).
extern void (*perfMonDisplayRoutine)();
// The "config" section, installed by the daemon's configuration dump.
extern void (*configDumpRoutine)();
// The "cfgmgr" section, installed by the cluster configuration.
extern void (*cfgmgrDumpRoutine)();
// The page pool's section, installed when the pool is created.
extern void (*pageAllocDumpRoutine)(unsigned int takeLock);
// The disk sections, installed by the disk scheduler: every disk of every
// file system ("disk", after the stamp) or one I/O line per file system
// ("diskIO"); and the scheduler's I/O count detail ("iocounters").
extern void (*diskDumpRoutine)(const char* word, const char* stamp);
extern void (*ioCountDetailRoutine)();
