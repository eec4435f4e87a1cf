// Micro-benchmark of the kernel side of the shared mutexes, on host threads
// acting as kernel threads: uncontended, contended among kernel threads, and
// contended between kernel threads and the threads of a daemon process (the
// tasking tests in their peer role) that sleep here through the device.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/KernelSynch.h"
#include "platform/host/Cxi.h"
#include "platform/host/Host.h"
#include "tasking/SyncPeerArea.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/FutexPingPong.h"

extern "C" int init_module();
extern "C" void cleanup_module();

namespace {

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

alignas(64) NotGlobalMutexClass m;
long counter;

void loop(int n)
{
  for (int i = 0; i < n; i++) {
    m.kAcquire();
    counter++;
    m.release();
  }
}

void kernelOnly()
{
  m.init(20);
  const int N = 20000000;
  double t = now();
  loop(N);
  std::printf("%-44s            %8.1f ns per acquire/release\n", "uncontended (kernel)",
              (now() - t) / N);
  for (int threads : {2, 4, 8}) {
    const int n = 100000;
    uint64_t general = ThreadStatsP->counter[tsAcqGeneralK];
    t = now();
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
      ts.emplace_back(loop, n);
    for (auto& x : ts)
      x.join();
    std::printf("%-44s %2d threads %8.0f ns per acquire/release, %5.1f%% slept\n",
                "contended kernel-kernel", threads, (now() - t) / (threads * n),
                100.0 * (ThreadStatsP->counter[tsAcqGeneralK] - general) / (threads * n));
  }
}

void kernelIncrements(SyncPeerArea* a)
{
  for (int i = 0; i < SYNC_PEER_INCREMENTS; i++) {
    a->mutex.kAcquire();
    a->counter++;
    a->mutex.release();
  }
}

// Starts the daemon's half (a test of the tasking tests in its peer role)
// and waits until it has built the shared records.
pid_t startPeer(const char* filter)
{
  pid_t peer = fork();
  if (peer == 0) {
    setenv("KARV_TEST_DEVICE", host::devicePath().c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(KARV_TASKING_TESTS, "karv_tasking_tests", "--gtest_also_run_disabled_tests",
          filter, (char*)nullptr);
    _exit(127);
  }
  SyncPeerArea* a = (SyncPeerArea*)SYNC_PEER_AREA;
  while (!cxiSharedMemoryContains(SYNC_PEER_AREA, sizeof *a) || !a->ready)
    usleep(100);
  return peer;
}

void endPeer(pid_t peer)
{
  ((SyncPeerArea*)SYNC_PEER_AREA)->kernelDone = 1;
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
}

void daemonAndKernel()
{
  pid_t peer = startPeer("--gtest_filter=SyncPeer.DISABLED_Increment*");
  SyncPeerArea* a = (SyncPeerArea*)SYNC_PEER_AREA;
  double t = now();
  a->start = 1;
  std::vector<std::thread> ts;
  for (int i = 0; i < SYNC_PEER_KERNEL_THREADS; i++)
    ts.emplace_back(kernelIncrements, a);
  for (auto& x : ts)
    x.join();
  while (!a->daemonDone)
    usleep(100);
  double total = double(SYNC_PEER_INCREMENTS) * (SYNC_PEER_DAEMON_THREADS + SYNC_PEER_KERNEL_THREADS);
  std::printf("%-44s %2d threads %8.0f ns per acquire/release (%ld of %.0f)\n",
              "contended daemon-host (mixed)", SYNC_PEER_DAEMON_THREADS + SYNC_PEER_KERNEL_THREADS,
              (now() - t) / total, a->counter, total);
  endPeer(peer);
}

// One daemon thread and one kernel thread pass the mutex back and forth;
// each acquire sleeps until the other side's release wakes it.
void handOff()
{
  pid_t peer = startPeer("--gtest_filter=SyncPeer.DISABLED_HandOff*");
  SyncPeerArea* a = (SyncPeerArea*)SYNC_PEER_AREA;
  a->mutex.kAcquire();
  double t = now();
  for (long i = 0; i < SYNC_PEER_HANDOFF_ROUNDS; i++) {
    a->releaseToWaiter();
    a->awaitHandOff(2 * i + 1);
    a->mutex.kAcquire();
    a->handOffs++;
  }
  double each = (now() - t) / 1000 / (2.0 * SYNC_PEER_HANDOFF_ROUNDS);
  a->mutex.release();
  endPeer(peer);
  double ref = futexPingPongMicros(SYNC_PEER_HANDOFF_ROUNDS);
  std::printf("%-44s            %8.1f us per hand-off\n", "contended daemon-host hand-off", each);
  std::printf("%-44s            %8.1f us per round trip (hand-off %.1fx, goal 3x)\n",
              "reference: two-process futex ping-pong", ref, each / ref);
}

// Runs body in a child process of its own with a host layer of its own: a
// daemon peer that ended leaves its registration and segment behind.
void withOwnHost(void (*body)())
{
  pid_t child = fork();
  if (child == 0) {
    std::string path = "/tmp/karv-ksynch-bench-" + std::to_string(getpid()) + ".qd";
    host::setDevicePath(path);
    if (init_module() != 0)
      _exit(1);
    kxThreadInitOrTerm(0);
    body();
    cleanup_module();
    unlink(path.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

}  // namespace

int main()
{
  withOwnHost([] {
    kernelOnly();
    daemonAndKernel();
  });
  withOwnHost(handOff);
  return 0;
}
