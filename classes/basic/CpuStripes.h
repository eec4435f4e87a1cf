// Counters that every thread adds to, kept in one copy per CPU (modulo a
// small number of copies) so that threads on different CPUs do not pass one
// cache line between them on each count; a reader sums the copies.  A
// thread that moves to another CPU between choosing its copy and adding to
// it still adds atomically, so no count is lost.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>

constexpr int CPU_STRIPES = 16;
constexpr int CACHE_LINE_BYTES = 64;

// The copy of the calling thread's CPU (the first when it is not known).
inline int cpuStripe()
{
  int cpu = sched_getcpu();
  return cpu > 0 ? cpu % CPU_STRIPES : 0;
}

// One copy of T per stripe, each on cache lines of its own.
template <typename T>
struct CpuStriped {
  struct alignas(CACHE_LINE_BYTES) Copy {
    T v;
  };
  Copy copies[CPU_STRIPES];

  T& mine() { return copies[cpuStripe()].v; }
  T& copy(int i) { return copies[i].v; }
  const T& copy(int i) const { return copies[i].v; }
};

// Asks for the cache lines of [p, p + n) with the intent to write them, so
// that a short section under a mutex that every CPU takes finds the lines
// that other CPUs wrote last at hand, instead of missing on each in turn
// while others wait for the mutex.  It never faults, whatever p is.
inline void prefetchLinesForWrite(const void* p, size_t n)
{
  uintptr_t a = (uintptr_t)p & ~uintptr_t(CACHE_LINE_BYTES - 1);
  for (uintptr_t end = (uintptr_t)p + n; a < end; a += CACHE_LINE_BYTES)
    __builtin_prefetch((const void*)a, 1, 3);
}
