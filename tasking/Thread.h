// Pooled daemon threads.  Interim form, until the thread system exists: no
// thread can be started (newThread gives none), and the calling thread's
// status and name are not recorded.
#pragma once

#include "classes/basic/ThreadNames.h"

enum ThreadStatus { statCreating = 0, statRunning = 1, statIdle = 2, statDestroying = 3 };

class Thread {
 public:
  // Renames the calling thread.
  static void changeName(ThreadName name);
  // Sets the calling thread's status.
  static void setStatus(ThreadStatus status);
};

// Starts body(parm) on a pooled thread (pool ThPoolNone: the name's default
// pool); null when no thread can be started.
Thread* newThread(ThreadName name, void (*body)(void*), void* parm,
                  ThreadPoolName pool = ThPoolNone);
