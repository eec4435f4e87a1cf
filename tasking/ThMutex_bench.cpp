// Micro-benchmark of the daemon's mutexes: uncontended acquire/release, and
// contended acquire/release among daemon threads on a segment mutex (sleeps
// in the host) and on a private one (sleeps on futexes).
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "tasking/TaskingTestEnv.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"

namespace {

// The timings run inside bench, which classInit calls as the daemon's main routine. It first loops
// on one thread, then has contended run contend on 2, 4 and 8 threads, first on a Shared record in
// the segment and then on one in private memory. All runs of a group reuse one record, so
// contended resets its fields before the threads start.
struct Shared {
  ThMutex m{20};
  long counter = 0;
  std::atomic<int> started{0};
  int n = 0;
  int iterations = 0;
};

double nsSince(const HiResTime& start, long ops)
{
  HiResTime d = HiResTime::now() - start;
  return (d.seconds * 1e9 + d.nanoseconds) / (double)ops;
}

void contend(int, void* arg)
{
  Shared* s = (Shared*)arg;
  s->started++;
  // A start barrier: threads spin until all n have arrived, so that early starters do not run part
  // of their loop uncontended.
  while (s->started < s->n)
    sched_yield();
  for (int i = 0; i < s->iterations; i++) {
    s->m.acquire();
    s->counter++;
    s->m.release();
  }
}

void contended(const char* what, Shared* s, int threads, int iterations)
{
  s->n = threads;
  s->iterations = iterations;
  // Without this reset the count left by the previous run would already satisfy the barrier in
  // contend.
  s->started = 0;
  s->counter = 0;
  uint64_t general = ThreadStatsP->counter[tsAcqGeneralD];
  HiResTime start = HiResTime::now();
  runOnThreads(threads, contend, s);
  // Elapsed time is divided by the operations of all threads together: 8 threads at 20000 make
  // 160000, and 40000 counted general acquires would print as 25.0%.
  long ops = (long)threads * iterations;
  std::printf("%-44s %2d threads %8.0f ns per acquire/release, %5.1f%% slept\n", what, threads,
              nsSince(start, ops),
              100.0 * (ThreadStatsP->counter[tsAcqGeneralD] - general) / ops);
}

void bench(void*)
{
  Shared* seg = new (testSegmentArea(sizeof(Shared))) Shared;
  const long N = 20000000;
  HiResTime start = HiResTime::now();
  for (long i = 0; i < N; i++) {
    seg->m.acquire();
    seg->m.release();
  }
  std::printf("%-44s            %8.1f ns per acquire/release\n", "uncontended (daemon)",
              nsSince(start, N));
  for (int t : {2, 4, 8})
    contended("contended daemon-daemon, segment mutex", seg, t, 20000);
  Shared* priv = new Shared;
  for (int t : {2, 4, 8})
    contended("contended daemon-daemon, private mutex", priv, t, 200000);
  testEnvironmentEnd(0);
}

}  // namespace

int main()
{
  testEnvironmentStart();
  Thread::classInit(bench, nullptr);
}
