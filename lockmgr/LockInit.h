// Start-up entry points of the lock layer: shared hash tables, byte-range
// locks, byte-range lock classes and fcntl record locks.  The layer's
// bodies are not built yet: each entry point is the least that succeeds.
#pragma once

#include "classes/basic/Errno.h"

class SharedHashTab {
 public:
  // Registers the kernel hash-request mailbox handlers (lookup, fetch,
  // oplock token, release).  Interim: registers none.
  static void registerMBHandlers();
  // Creates the shared hash tables of every object class.  Interim: 0.
  static Errno Initialize();
};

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
