// Benchmark of the module's cached lookups and attribute reads: a name in a
// cached directory block resolved and its node found, and the attributes of
// the node read, alone and with other host threads doing the same on the
// same directory.  The reference, measured in the same run, is stat() of a
// file on tmpfs.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "kernext/linux/KernelLookupTestEnv.h"

using namespace lookupenv;

namespace {

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

constexpr int ROUNDS = 200000;

// One lookup of the child and one attribute read of its node: 0 or errno.
Errno lookupAndStat(LookupEnv& env)
{
  void* os;
  zeltNode_t* n;
  KernelOperation kop;
  kop.sgP = env.kop.sgP;
  kop.context = env.kop.context;
  Errno rc = zeltNode_t::lookup(&kop, &env.mount, env.dirNode, env.dirOs, "child",
                                &env.user.c, &os, &n, nullptr);
  if (rc != E_OK)
    return rc;
  cxiVattr_t va;
  rc = kKVLGetattr(&kop, &env.mount, n, 0, 0, &va);
  cxiPutOSNode(os);
  return rc;
}

// Rounds per second of nThreads host threads, each ROUNDS rounds.
double rate(LookupEnv& env, int nThreads)
{
  std::atomic<int> failures{0}, lastError{0};
  double t0 = now();
  std::vector<std::thread> ts;
  for (int i = 0; i < nThreads; i++)
    ts.emplace_back([&] {
      kxThreadInitOrTerm(0);
      for (int r = 0; r < ROUNDS; r++)
        if (Errno e = lookupAndStat(env); e != E_OK) {
          failures++;
          lastError = e;
        }
    });
  for (auto& t : ts)
    t.join();
  double dt = now() - t0;
  if (failures != 0)
    std::printf("  (%d rounds failed, the last with %d)\n", failures.load(), lastError.load());
  return nThreads * (double)ROUNDS / dt;
}

double tmpfsStatRate(int nThreads)
{
  char path[] = "/dev/shm/karv-lookup-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return 0;
  close(fd);
  double t0 = now();
  std::vector<std::thread> ts;
  for (int i = 0; i < nThreads; i++)
    ts.emplace_back([&] {
      struct stat st;
      for (int r = 0; r < ROUNDS; r++)
        stat(path, &st);
    });
  for (auto& t : ts)
    t.join();
  double dt = now() - t0;
  unlink(path);
  return nThreads * (double)ROUNDS / dt;
}

}  // namespace

int main()
{
  if (!LookupEnv::startModule("klookup-bench")) {
    std::printf("the module did not start\n");
    return 1;
  }
  LookupEnv::registerTypes();
  static LookupEnv env;
  if (!env.setUp()) {
    std::printf("the segment could not be laid out\n");
    return 1;
  }
  unsigned cpus = std::thread::hardware_concurrency();
  int contended = cpus >= 8 ? 4 : 2;
  for (int n : {1, contended}) {
    double mod = rate(env, n);
    double ref = tmpfsStatRate(n);
    std::printf("%d thread(s): module lookup+stat %9.0f /s   tmpfs stat() %9.0f /s   ratio %.2f\n",
                n, mod, ref, ref > 0 ? mod / ref : 0.0);
  }
  int left = env.tearDown();
  cleanup_module();
  unlink(host::devicePath().c_str());
  return left == 0 ? 0 : 1;
}
