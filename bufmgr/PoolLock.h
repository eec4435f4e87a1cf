// The page-pool mutex.  Daemon threads and the kernel module's threads take
// it on the same shared word, through the same inline code in both builds.
// Until the shared ThMutex can sleep without the kernel module in every
// process that uses the pool, this is a lock word that spins and yields,
// with the holder recorded so that "caller holds the mutex" can be checked.
#pragma once

#include <sched.h>

#include <cstdint>

class PagePoolMutex {
 public:
  void init(int name)
  {
    __atomic_store_n(&word, 0, __ATOMIC_RELEASE);
    mutexName = name;
  }
  void acquire()
  {
    uintptr_t me = self();
    for (;;) {
      uintptr_t expect = 0;
      if (__atomic_compare_exchange_n(&word, &expect, me, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED))
        return;
      for (int spin = 0; __atomic_load_n(&word, __ATOMIC_RELAXED) != 0; spin++)
        if (spin > 64)
          sched_yield();
    }
  }
  void release() { __atomic_store_n(&word, 0, __ATOMIC_RELEASE); }
  bool isLockedBySelf() const { return __atomic_load_n(&word, __ATOMIC_RELAXED) == self(); }

 private:
  // Any address unique to the calling thread.
  static uintptr_t self()
  {
    static thread_local char marker;
    return reinterpret_cast<uintptr_t>(&marker);
  }
  uintptr_t word;
  int32_t mutexName;
  int32_t spare;
};
