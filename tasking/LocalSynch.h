// Sleeping on mutexes and condition variables that the host cannot reach.
// The kernel module serves only records in memory shared with the host; a
// record in the daemon's private memory (the thread system's own mutexes,
// every thread's suspend condition variable, objects on daemon stacks and in
// its heap) is only ever taken by daemon threads, so its sleeps are served in
// the daemon with futexes on the record's own words.
#pragma once

#include <time.h>

#include "tasking/ThMutex.h"

// Whether the kernel module serves sleeps on obj.
bool syncServedByKernel(const void* obj);

// The contended acquire of a private mutex (the lock word stays holder |
// waiters bit; a woken thread takes it with the bit set, so that its release
// wakes the next sleeper).
void localAcquire(BaseMutexClass* m, uintptr_t me);
// The release of a private mutex whose waiters bit is set.
void localRelease(BaseMutexClass* m);
// A wait on a private condition variable: releases the mutex, sleeps until a
// signal or broadcast (or the relative timeout, E_TIMEDOUT), and returns the
// broadcast's error (the caller takes the mutex again).
Errno localWait(BaseCondvarClass* c, const struct timespec* timeout = nullptr);
void localSignal(BaseCondvarClass* c, bool all, Errno err);
