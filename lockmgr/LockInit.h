// Start-up entry points of the lock layer: shared hash tables, byte-range
// locks, byte-range lock classes and fcntl record locks.  The byte-range and
// record-lock bodies are not built yet: each of their entry points is the
// least that succeeds.
#pragma once

#include "classes/basic/Errno.h"
#include "lockmgr/SharedHashTab.h"


class BRL {
 public:
  // Byte-range lock start-up.  Interim: 0.
  static Errno Initialize();
};

class BRLock {
 public:
  // Byte-range lock classes.  Interim: 0.
  static Errno brClassInit();
};

// Fcntl record locks.  Interim: 0.
Errno RecLockInitialize();
