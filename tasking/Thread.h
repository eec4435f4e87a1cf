// Pooled daemon threads.  Interim form, until the thread system exists: no
// thread can be started (newThread gives none), and the calling thread's
// status and name are not recorded.
#pragma once

typedef int ThreadName;
typedef int ThreadPoolName;

// Thread names of the daemon's life cycle.
enum : ThreadName {
  MsgQueueWorkerThread = 5,     // "Msg queue worker"
  DaemonShutdownThread = 56,    // "Daemon shutdown"
  CmdMsgHandlerThread = 57,     // "Command msg handler"
};

enum ThreadStatus { statCreating = 0, statRunning = 1, statIdle = 2, statDestroying = 3 };

class Thread {
 public:
  // Renames the calling thread.
  static void changeName(ThreadName name);
  // Sets the calling thread's status.
  static void setStatus(ThreadStatus status);
};

// Starts body(parm) on a pooled thread (pool 0: the name's default pool);
// null when no thread can be started.
Thread* newThread(ThreadName name, void (*body)(void*), void* parm, ThreadPoolName pool = 0);
