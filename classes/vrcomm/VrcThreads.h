// The RPC layer's threads.  In the daemon they are the thread system's own
// pooled threads, named from the thread-name table and shown in its dumps;
// the node drivers and unit tests that run the layer without the thread
// system get plain threads.  The layer's mutexes and condition variables are
// the daemon's ThMutex and ThCond everywhere.
#pragma once

#include <cstdio>

#include "classes/basic/ThreadNames.h"
#include "tasking/ThMutex.h"

// Where the debug output of plain threads goes (null: nowhere).
extern FILE* vrcThreadOutput;

// Starts body(arg) on a thread of its own; false when none can be had.  A
// pool of ThPoolNone is the name's default pool.
bool vrcStartThread(ThreadName name, void (*body)(void*), void* arg,
                    ThreadPoolName pool = ThPoolNone);
// Sizes the receive workers' pool (the daemon's thread system only).
void vrcSizeWorkerPool(int maxWorkers);
void vrcDelayMs(int ms);
void vrcCede();

// The calling thread wears the name of the RPC message it serves (256 +
// service + 256 * message type) while the scope lasts.
struct VrcThreadNameScope {
  explicit VrcThreadNameScope(int name);
  ~VrcThreadNameScope();
  int saved;
};
