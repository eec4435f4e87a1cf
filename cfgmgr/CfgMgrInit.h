// Start-up entry points of the configuration manager, the file-system
// manager's traversal, and the command service's events exporter and
// watchdog (their own headers).  The traversal's body comes with its
// subsystem; until then it is the least that succeeds.
#pragma once

#include "classes/basic/Errno.h"

#include "cfgmgr/DiskLease.h"
#include "cfgmgr/EEWatchDog.h"
#include "cfgmgr/EventsExporter.h"
#include "cfgmgr/Pinger.h"

// Parallel inode traversal.  Interim: nothing.
void PIT_init();

