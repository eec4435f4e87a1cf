// The mutexes and condition variables of the cluster configuration.  They
// follow the RPC layer's primitives (a process-local mutex that also
// remembers its holder, so that operations can check that their caller
// holds it); the configuration is only taken by daemon threads.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

class CfgMutex {
 public:
  explicit CfgMutex(const char* n) : name(n) {}
  void acquire()
  {
    m.lock();
    holder = pthread_self();
    held = true;
  }
  void release()
  {
    held = false;
    m.unlock();
  }
  // The calling thread holds the mutex.
  bool isLockedBySelf() const { return held && pthread_equal(holder, pthread_self()); }
  // For std::condition_variable_any.
  void lock() { acquire(); }
  void unlock() { release(); }

  const char* name;

 private:
  std::mutex m;
  pthread_t holder{};
  volatile bool held = false;
};

class CfgCond {
 public:
  explicit CfgCond(const char* n) : name(n) {}
  // waitText says what the thread waits for (thread dumps).
  void wait(CfgMutex& mx, const char* waitText)
  {
    (void)waitText;
    cv.wait(mx);
  }
  // The same, waking after ms milliseconds at the latest; false then.
  bool waitMs(CfgMutex& mx, int ms, const char* waitText)
  {
    (void)waitText;
    return cv.wait_for(mx, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
  }
  void signal() { cv.notify_one(); }
  void broadcast() { cv.notify_all(); }

  const char* name;

 private:
  std::condition_variable_any cv;
};
