// Start-up entry points of the configuration manager, the file-system
// manager's traversal, and the command service's events exporter
// and watchdog.  Their bodies come with those subsystems; until then each is
// the least that succeeds.
#pragma once

#include "classes/basic/Errno.h"

#include "cfgmgr/DiskLease.h"
#include "cfgmgr/Pinger.h"

// Parallel inode traversal.  Interim: nothing.
void PIT_init();

class EventsExporterAnchor {
 public:
  // Interim: nothing.
  static void init();
};

class EEWatchDog {
 public:
  // Interim: nothing.
  static void classInit();
};
