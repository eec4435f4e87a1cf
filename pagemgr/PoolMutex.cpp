// Interim locks of the pools and the heap (see PoolMutex.h).
#include "pagemgr/PoolMutex.h"

#include <sched.h>

void PoolMutex::init(const char* name)
{
  word.store(0, std::memory_order_relaxed);
  unused = 0;
  this->name = name;
}

Errno PoolMutex::acquire()
{
  for (;;) {
    // A failed exchange overwrites expected with the word's value, so it is reset on each pass.
    uint32_t expected = 0;
    if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire))
      return E_OK;
    while (word.load(std::memory_order_relaxed) != 0)
      sched_yield();
  }
}

void PoolMutex::release()
{
  word.store(0, std::memory_order_release);
}

// Returns after one yield whether or not anything changed, so callers must test their condition
// again.
Errno PoolCond::wait(PoolMutex* mutex, const char* reason)
{
  mutex->release();
  sched_yield();
  return mutex->acquire();
}
