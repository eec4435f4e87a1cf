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

void daemonAndKernel()
{
  pid_t peer = fork();
  if (peer == 0) {
    setenv("KARV_TEST_DEVICE", host::devicePath().c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(KARV_TASKING_TESTS, "karv_tasking_tests", "--gtest_also_run_disabled_tests",
          "--gtest_filter=SyncPeer.*", (char*)nullptr);
    _exit(127);
  }
  SyncPeerArea* a = (SyncPeerArea*)SYNC_PEER_AREA;
  while (!cxiSharedMemoryContains(SYNC_PEER_AREA, sizeof *a) || !a->ready)
    usleep(100);
  double t = now();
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
  a->kernelDone = 1;
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
}

}  // namespace

int main()
{
  std::string path = "/tmp/karv-ksynch-bench-" + std::to_string(getpid()) + ".qd";
  host::setDevicePath(path);
  if (init_module() != 0)
    return 1;
  kxThreadInitOrTerm(0);
  kernelOnly();
  daemonAndKernel();
  cleanup_module();
  unlink(path.c_str());
  return 0;
}
