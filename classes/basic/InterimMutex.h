// A process-local mutex for the few static locks of the basic classes
// (random numbers, disk ids, the atomic-variable lock).  It carries a mutex
// name and the magic of the system's mutexes, is invalid until init() and
// knows its holder, so that it can be replaced by the shared ThMutex once
// that is in place without changing its callers.
#pragma once

#include <pthread.h>

#include <atomic>

#include "classes/basic/MutexNames.h"

class InterimMutex {
 public:
  static constexpr unsigned int magicValid = 0x59C042B8;
  static constexpr unsigned int magicInvalid = 0x59C0DEAD;

  InterimMutex();
  ~InterimMutex();
  InterimMutex(const InterimMutex&) = delete;
  InterimMutex& operator=(const InterimMutex&) = delete;

  void init(MutexName name);
  void acquire();
  void release();
  bool isLockedBySelf() const;

  bool isValid() const { return magic == magicValid; }
  MutexName getName() const { return name; }

 private:
  unsigned int magic;
  MutexName name;
  pthread_mutex_t mutex;
  std::atomic<bool> held;
  std::atomic<pthread_t> holder;
};
