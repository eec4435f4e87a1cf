// The environment of the tasking tests and benchmarks: a host of their own,
// this process registered as its daemon, a shared segment mapped in both.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernext/MemoryMapping.h"
#include "tasking/SharedSeg.h"
#include "tasking/TaskingTestEnv.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/QdDevice.h"

extern char* ThreadSegmentBase;

namespace {

constexpr uint64_t SEG_ADDR = TEST_SEGMENT_ADDR;
constexpr uint32_t SEG_KB = 4096;
constexpr size_t SEG_FIRST_FREE = 16384;   // above the header and statistics
size_t segUsed = SEG_FIRST_FREE;
pid_t hostPid = -1;
std::string devicePath;

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "tasking tests: %s\n", what);
  if (hostPid > 0)
    kill(hostPid, SIGTERM);
  _exit(2);
}

void startHost()
{
  // A host's test may run these tests as its daemon.
  if (const char* given = getenv("KARV_TEST_DEVICE")) {
    devicePath = given;
    QdDevice::setPath(given);
    if (kxOpenZELT() < 0)
      fail("the given device does not answer");
    return;
  }
  devicePath = "/tmp/karv-tasking-test-" + std::to_string(getpid()) + ".qd";
  unlink(devicePath.c_str());
  // A keeper process runs the host and, once this process has gone (a death
  // test's child ends with _exit), stops it and removes the device path.
  pid_t self = getpid();
  hostPid = fork();
  if (hostPid == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    pid_t host = fork();
    if (host == 0) {
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(KARVHOST_PATH, "karvhost", "--device", devicePath.c_str(), "--module",
            KARV_MODULE_PATH, (char*)nullptr);
      _exit(127);
    }
    int sig = 0;
    while (getppid() == self && sig != SIGTERM)
      sigwait(&set, &sig);
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    unlink(devicePath.c_str());
    _exit(0);
  }
  QdDevice::setPath(devicePath.c_str());
  for (int i = 0; i < 500; i++) {
    if (kxOpenZELT() >= 0)
      return;
    usleep(10000);
  }
  fail("the host did not come up");
}

void mapSegment()
{
  if (kxRegisterKARVDaemon(getpid()) != 0)
    fail("registration as daemon refused");
  cxiMemoryMapping_t d;
  InitMemoryMapping(&d);
  d.address = SEG_ADDR;
  d.size = SEG_KB;
  if (kxAllocSharedMemory((long)&d, 1, 1) != 0 || d.address != SEG_ADDR)
    fail("no shared segment");
  uint32_t* hdr = (uint32_t*)SEG_ADDR;
  hdr[0] = 0x62F30B4C;
  hdr[1] = 7;
  uint64_t word = 0;
  if (kxDefineShSeg((long)SEG_ADDR, (long)&word) != 0 || kxRegisterKARVSeg(1) != 0)
    fail("the segment was not registered");
  ThreadSegmentBase = (char*)SEG_ADDR;
  // The mutex lists' heads, where the segment's header keeps them.
  SharedSeg* seg = (SharedSeg*)SEG_ADDR;
  BaseMutexClass* heads = (BaseMutexClass*)seg->mutexLists;
  static_assert(sizeof seg->mutexLists >= 2 * sizeof(BaseMutexClass));
  BaseMutexClass::initMutexLists(&heads[0], &heads[1], (char*)SEG_ADDR,
                                 (char*)SEG_ADDR + (size_t)SEG_KB * 1024);
}

}  // namespace

void testEnvironmentStart()
{
  ThreadRegisterMain();
  startHost();
  mapSegment();
  if (saveStackStorage() != 0)
    fail("no thread stack area");
}

[[noreturn]] void testEnvironmentEnd(int rc)
{
  if (hostPid > 0) {
    kill(hostPid, SIGTERM);
    waitpid(hostPid, nullptr, 0);
  }
  std::fflush(nullptr);
  _exit(rc);
}

char* testSegmentArea(size_t bytes)
{
  char* p = (char*)SEG_ADDR + segUsed;
  segUsed += (bytes + 63) & ~(size_t)63;
  if (segUsed > (size_t)SEG_KB * 1024)
    fail("test segment full");
  std::memset(p, 0, bytes);
  return p;
}
