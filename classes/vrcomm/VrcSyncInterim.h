// Interim: the mutexes, condition variables and threads of the RPC layer.
// The layer is written against this small interface; until the daemon's own
// thread system (pooled threads, ThMutex and ThCond over the control device)
// runs in every process that uses the layer, these are plain process-local
// primitives.  This is the one place to switch over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

class VrcMutex {
 public:
  explicit VrcMutex(const char* n = "") : name(n) {}
  void lock() { m.lock(); }
  void unlock() { m.unlock(); }
  bool tryLock() { return m.try_lock(); }
  const char* name;
  std::mutex m;
};

class VrcCond {
 public:
  explicit VrcCond(const char* n = "") : name(n) {}
  // The wait text says what the thread waits for in thread dumps.
  void wait(VrcMutex& mx, const char* waitText);
  // As wait, at most ms milliseconds; false on time-out.
  bool waitFor(VrcMutex& mx, int ms, const char* waitText);
  void signal() { cv.notify_one(); }
  void broadcast() { cv.notify_all(); }
  const char* name;
  std::condition_variable_any cv;
};

// Where the debug output of the layer's threads goes (null: nowhere).
extern FILE* vrcThreadOutput;
// Starts a detached thread running body(arg); false when none can be had.
bool vrcStartThread(const char* name, void (*body)(void*), void* arg);
void vrcDelayMs(int ms);
void vrcCede();
// What the calling thread waits for, for thread dumps ("" when running).
const char* vrcCurrentWait();

// The calling thread's name number while it runs a handler (256 + message
// id), restored when the scope ends.
int& vrcThreadNameNumber();
struct VrcThreadNameScope {
  explicit VrcThreadNameScope(int n) : saved(vrcThreadNameNumber()) { vrcThreadNameNumber() = n; }
  ~VrcThreadNameScope() { vrcThreadNameNumber() = saved; }
  int saved;
};
