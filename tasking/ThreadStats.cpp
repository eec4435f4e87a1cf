// The thread statistics record: a dummy until the shared segment holds it.
#include "tasking/ThreadStats.h"


static ThreadStats DummyThreadStats;
ThreadStats* ThreadStatsP = &DummyThreadStats;

void ThreadStatsUseSegment(char* segBase)
{
  ThreadStatsP = segBase ? reinterpret_cast<ThreadStats*>(segBase + THREAD_STATS_SEG_OFFSET)
                         : &DummyThreadStats;
}
