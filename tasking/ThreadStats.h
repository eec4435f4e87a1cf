// ThreadStats: the thread system's statistics record, kept in the shared
// segment (byte 452) so that the daemon and the kernel module count into the
// same counters, without locks; lost increments are accepted.
#pragma once

#include <cstdint>

// Positions of the plain counters of the record.
enum ThreadStatCounter : int {
  tsCede = 0, tsSuspend, tsResume, tsDelay, tsSelect, tsMsgReceived,
  tsChangeName, tsThreadReused,
  tsMutexCreatedD = 8, tsMutexDestroyedD, tsMutexCreatedK, tsMutexDestroyedK,
  tsAcqFastWaitingD = 12, tsAcqFastD, tsAcqGeneralD,
  tsAcqFastWaitingK, tsAcqFastK, tsAcqGeneralK,
  tsTryOkD = 18, tsTryFailD, tsTryOkK, tsTryFailK,
  tsRelFastD = 22, tsRelGeneralD, tsRelFastK, tsRelGeneralK,
  tsCondCreatedD = 26, tsCondDestroyedD, tsCondCreatedK, tsCondDestroyedK,
  tsWaitD = 30, tsWaitK, tsSignalD, tsSignalK, tsBroadcastD, tsBroadcastK,
  tsEventWordsAlloc = 36, tsEventWordsFreed,
  tsSXCreated = 38, tsSXDestroyed, tsSXSharedD, tsSXSharedK, tsSXWeakExcl,
  tsSXExcl, tsSXTryExclD, tsSXTryExclK, tsSXUpgrade,
  N_THREAD_STAT_COUNTERS = 47
};

constexpr int N_STAT_MUTEX_NAMES = 178;
constexpr int N_STAT_CONDVAR_NAMES = 128;

struct MutexNameStats {
  uint64_t acquires;
  uint64_t misses;
  uint64_t sleeps;   // counted by the kernel module
};

struct ThreadStats {
  uint64_t counter[N_THREAD_STAT_COUNTERS];
  MutexNameStats mutexStat[N_STAT_MUTEX_NAMES];     // from byte 376
  uint64_t condvarSleeps[N_STAT_CONDVAR_NAMES];     // from byte 4648

#ifndef KARV_KERNEL
  // Zeroes the whole record (and the atomic-variable access count).
  static void resetStats();
  static void dumpStats();
#endif
};
static_assert(sizeof(ThreadStats) == 5672);
static_assert(__builtin_offsetof(ThreadStats, mutexStat) == 376);
static_assert(__builtin_offsetof(ThreadStats, condvarSleeps) == 4648);

// The record counted into: a private dummy until the thread system starts,
// then the one in the shared segment.
extern ThreadStats* ThreadStatsP;
// Points ThreadStatsP at the record of the shared segment at segBase (its
// threadStats field; null: the dummy).
void ThreadStatsUseSegment(char* segBase);

inline void threadStat(int i) { ThreadStatsP->counter[i]++; }
inline MutexNameStats& mutexNameStat(int name)
{
  unsigned n = (unsigned)name < N_STAT_MUTEX_NAMES ? name : 0;
  return ThreadStatsP->mutexStat[n];
}
inline void condvarNameSleep(int name)
{
  unsigned n = (unsigned)name < N_STAT_CONDVAR_NAMES ? name : 0;
  ThreadStatsP->condvarSleeps[n]++;
}
