// Interim lock and condition of the page pool's buffer states (bufmgr/).
// The storage pools, subpools and the heap use the system's own mutex and
// condition variable.  These are small spin locks on one word, which work in
// memory that several processes map.
#pragma once

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"

class PoolMutex {
 public:
  // A statically zeroed PoolMutex is usable (unlocked) before init.
  void init(const char* name);
  // The acquire that can fail; 0 when the mutex is held.
  Errno acquire();
  void release();
  const char* getName() const { return name; }

 private:
  std::atomic<uint32_t> word;   // 0 free, 1 held
  uint32_t unused;
  const char* name;
};

// The condition a subpool's expanding thread broadcasts.  Waiting releases
// the mutex, lets other threads run and takes the mutex again.
class PoolCond {
 public:
  void init(const char* name) { this->name = name; }
  Errno wait(PoolMutex* mutex, const char* reason);
  void broadcast() {}

 private:
  const char* name;
  uintptr_t unused;
};
