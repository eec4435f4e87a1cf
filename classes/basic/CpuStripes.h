// Counters that every thread adds to, kept in one copy per CPU (modulo a
// small number of copies) so that threads on different CPUs do not pass one
// cache line between them on each count; a reader sums the copies.  A
// thread that moves to another CPU between choosing its copy and adding to
// it still adds atomically, so no count is lost.
#pragma once

#include <sched.h>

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
