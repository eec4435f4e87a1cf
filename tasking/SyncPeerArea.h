// The records that the cross-process synchronisation test shares between a
// daemon process and the host's kernel threads, at a fixed place of the
// daemon's shared segment.
#pragma once

#include <atomic>
#include <cstdint>

#include "tasking/TaskingTestEnv.h"
#include "tasking/ThMutex.h"

constexpr uint64_t SYNC_PEER_SEGMENT = TEST_SEGMENT_ADDR;
constexpr uint64_t SYNC_PEER_AREA = SYNC_PEER_SEGMENT + 8192;   // above the statistics
constexpr int SYNC_PEER_INCREMENTS = 1000;
constexpr int SYNC_PEER_DAEMON_THREADS = 6;
constexpr int SYNC_PEER_KERNEL_THREADS = 6;
constexpr int SYNC_PEER_HANDOFF_ROUNDS = 2000;

struct SyncPeerArea {
  ThMutex mutex;
  ThCond cond;
  long counter;
  std::atomic<int> ready;        // the daemon built the records
  std::atomic<int> start;        // the host lets the daemon's threads begin
  std::atomic<int> daemonDone;   // its threads finished their increments
  std::atomic<int> kernelDone;   // the host's threads finished theirs
  std::atomic<long> handOffs;    // hand-offs of the mutex between the two sides
  std::atomic<int> go;           // a kernel thread signalled the daemon's waiter
  std::atomic<int> woken;        // that waiter woke and saw it

  // The holder passes the mutex on once the other side sleeps for it.
  void releaseToWaiter()
  {
    while (!(lockWordRead(&mutex.lockWord) & LW_WAITERS))
      __builtin_ia32_pause();
    mutex.release();
  }
  // Waits until the other side holds the mutex after hand-off n.
  void awaitHandOff(long n)
  {
    while (handOffs.load() < n)
      __builtin_ia32_pause();
  }

  SyncPeerArea() : mutex(25), cond(&mutex, 45), counter(0), ready(0), start(0), daemonDone(0), kernelDone(0), handOffs(0), go(0), woken(0) {}
};
