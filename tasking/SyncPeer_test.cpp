// The daemon's half of the host's cross-process synchronisation test (run by
// that test only): daemon threads increment under a segment mutex while the
// host's kernel threads do too, then one waits on a condition variable until
// a kernel thread signals it and again until the host's test ends this
// process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <new>

#include "tasking/SyncPeerArea.h"
#include "tasking/TaskingTestEnv.h"
#include "tasking/Thread.h"

namespace {

void increment(int, void* arg)
{
  SyncPeerArea* a = (SyncPeerArea*)arg;
  for (int i = 0; i < SYNC_PEER_INCREMENTS; i++) {
    a->mutex.acquire();
    long v = a->counter;
    if (i % 8 == 0)
      sched_yield();
    a->counter = v + 1;
    a->mutex.release();
  }
}

TEST(SyncPeer, DISABLED_IncrementBesideTheHostsThreads)
{
  SyncPeerArea* a = new ((void*)SYNC_PEER_AREA) SyncPeerArea;
  a->ready = 1;
  while (!a->start)
    usleep(100);
  runOnThreads(SYNC_PEER_DAEMON_THREADS, increment, a);
  a->daemonDone = 1;
  while (!a->kernelDone)
    usleep(1000);
  // One waiter: first until a kernel thread signals it (its wake-up
  // noted), then until the host ends this process.
  a->mutex.acquire();
  while (!a->go)
    a->cond.wait(0, "until a kernel thread signals");
  a->woken = 1;
  for (;;)
    a->cond.wait(0, "until the host ends this process");
}

// The daemon's side of the hand-off benchmark: the host's kernel thread holds
// the mutex first; each side takes it when the other lets it go, so every
// acquire sleeps and every release wakes the other process.
void handOffs(int, void* arg)
{
  SyncPeerArea* a = (SyncPeerArea*)arg;
  for (long i = 0; i < SYNC_PEER_HANDOFF_ROUNDS; i++) {
    a->mutex.acquire();
    a->handOffs++;
    a->releaseToWaiter();
    a->awaitHandOff(2 * i + 2);
  }
}

TEST(SyncPeer, DISABLED_HandOffWithTheHost)
{
  SyncPeerArea* a = new ((void*)SYNC_PEER_AREA) SyncPeerArea;
  a->ready = 1;
  while (a->handOffs.load() == 0 && !a->mutex.isLocked())
    usleep(100);
  runOnThreads(1, handOffs, a);
  a->daemonDone = 1;
  while (!a->kernelDone)
    usleep(1000);
}

}  // namespace
