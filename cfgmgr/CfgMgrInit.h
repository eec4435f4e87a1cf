// Start-up entry points of the configuration manager, the file-system
// manager's queues and traversal, and the command service's events exporter
// and watchdog (their own headers).  The bodies of the queues and the
// traversal come with those subsystems; until then each is the least that
// succeeds.
#pragma once

#include "classes/basic/Errno.h"

#include "cfgmgr/DiskLease.h"
#include "cfgmgr/EEWatchDog.h"
#include "cfgmgr/EventsExporter.h"
#include "cfgmgr/Pinger.h"

class AllocMsgQueues {
 public:
  // Interim: nothing.
  static void init();
};

// Parallel inode traversal.  Interim: nothing.
void PIT_init();

