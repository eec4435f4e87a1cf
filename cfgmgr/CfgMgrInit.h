// Start-up entry points of the configuration manager, the file-system
// manager's traversal, and the command service's events exporter and
// watchdog (their own headers).
#pragma once

#include "classes/basic/Errno.h"

#include "cfgmgr/DiskLease.h"
#include "cfgmgr/EEWatchDog.h"
#include "cfgmgr/EventsExporter.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/Pinger.h"


