// The thread statistics record: a dummy until the shared segment holds it.
#include "tasking/ThreadStats.h"

#include <cstddef>

#include "tasking/SharedSeg.h"


static ThreadStats DummyThreadStats;
ThreadStats* ThreadStatsP = &DummyThreadStats;

static_assert(sizeof(((SharedSeg*)nullptr)->threadStats) == sizeof(ThreadStats));

void ThreadStatsUseSegment(char* segBase)
{
  ThreadStatsP = segBase ? reinterpret_cast<ThreadStats*>(
                               &reinterpret_cast<SharedSeg*>(segBase)->threadStats)
                         : &DummyThreadStats;
}
