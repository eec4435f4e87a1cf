// The portability layer's tables, its initialisation and clean-up, the module
// use count, the daemon-death watch and the smaller services (pinned memory,
// pinned I/O buffers, page-out marks, limits, console).
#include "platform/host/Cxi.h"
#include "platform/host/FileServer.h"
#include "platform/host/Host.h"
#include "platform/host/KernelThread.h"
#include "platform/host/MountService.h"
#include "platform/host/QdServer.h"

#include "classes/basic/Errno.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/HostFileServer.h"
#include "tasking/linux/HostMount.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

cxiOpFunc zelt_ops[ZELT_OPS_SLOTS];
cxiOpFunc qd_ioctl_op[QD_IOCTL_SLOTS];

namespace host {
namespace {

std::string qdPath = "/dev/qd0";
QdServer server;
std::atomic<int> useCount{0};
void* exportedModule = nullptr;

int dispatch(unsigned code, unsigned long arg)
{
  if (code == HOST_MOUNT_CODE || code == HOST_UNMOUNT_CODE)
    return serveMountCall(code, arg);
  if (code >= HOST_FS_FIRST && code <= HOST_FS_LAST)
    return serveFileServerCall(code, arg);
  cxiOpFunc f = qd_ioctl_op[0];
  if (!f)
    return -1;
  return reinterpret_cast<int (*)(unsigned, unsigned long)>(f)(code, arg);
}

int callPhase(int cmd)
{
  cxiOpFunc f = zelt_ops[0];
  return f ? reinterpret_cast<int (*)(int)>(f)(cmd) : E_NOSYS;
}

}  // namespace

void setDevicePath(const std::string& path)
{
  qdPath = path;
}

const std::string& devicePath()
{
  return qdPath;
}

int moduleUseCount()
{
  return useCount;
}

}  // namespace host

int zelt_init()
{
  int rc = host::server.open(host::qdPath);
  if (rc) {
    printk("karv: cannot create the control device %s: %s\n", host::qdPath.c_str(),
           std::strerror(rc));
    return rc;
  }
  rc = host::callPhase(1);
  if (rc) {
    printk("karv: module start failed with %d\n", rc);
    host::server.close();
    return rc;
  }
  rc = host::server.serve(host::dispatch);
  if (rc) {
    printk("karv: cannot serve the control device %s: %s\n", host::qdPath.c_str(),
           std::strerror(rc));
    host::server.close();
    host::callPhase(2);
  }
  return rc;
}

void zelt_clean()
{
  host::server.close();
  host::callPhase(2);
}

void reset_zelt_operations()
{
  for (cxiOpFunc& f : zelt_ops)
    f = nullptr;
}

void cxiExportModuleStruct(void* module)
{
  host::exportedModule = module;
}

void cxiIncModuleCounter(int up)
{
  if (up)
    host::useCount++;
  else if (host::useCount > 0)
    host::useCount--;
}

// ---- daemon death --------------------------------------------------------

namespace {
std::atomic<int> watchedDaemon{0};
// How long the module's daemon-death path may take once the daemon is gone.
constexpr auto kDeathPathWait = std::chrono::seconds(10);
// A copy of the watched daemon's process descriptor, by which the host's
// end signals that very process (its bare pid may name another once it has
// ended); the watch's end is told under the lock.
std::mutex watchLock;
std::condition_variable watchEnded;
int watchedPidFd = -1;
// The daemon whose death path is running (0: none).  It is no longer the
// watched one, yet the module still holds what it used until the path
// returns, so the host's end waits for both.
int dyingDaemon = 0;

bool signalProcess(int pidfd, int sig)
{
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

bool awaitProcessEnd(int pidfd, std::chrono::milliseconds wait)
{
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, int(std::max<long long>(left.count(), 0)));
    if (n >= 0 || errno != EINTR)
      return n > 0;
  }
}

// The dead daemon passes from watched to dying in one step, so that no
// waiter sees it as neither while its death path has yet to run.
bool claimDeadDaemon(int pid)
{
  std::lock_guard<std::mutex> g(watchLock);
  int expected = pid;
  if (!watchedDaemon.compare_exchange_strong(expected, 0))
    return false;
  dyingDaemon = pid;
  return true;
}

}  // namespace

void cxiRegisterCleanup(int pid)
{
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  {
    std::lock_guard<std::mutex> g(watchLock);
    watchedDaemon = pid;
    if (watchedPidFd >= 0)
      ::close(watchedPidFd);
    watchedPidFd = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  }
  std::thread([pid, pidfd] {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
    } else {
      while (!(::kill(pid, 0) != 0 && errno == ESRCH))
        ::usleep(100000);
    }
    // Only the death of the latest registered daemon reaches the module.
    cxiOpFunc f = zelt_ops[57];
    bool claimed = f && claimDeadDaemon(pid);
    if (claimed) {
      reinterpret_cast<int (*)()>(f)();
      host::dropRightPins();
    }
    std::lock_guard<std::mutex> g(watchLock);
    if (claimed)
      dyingDaemon = 0;
    watchEnded.notify_all();
  }).detach();
}

bool host::endProcess(int pidfd, std::chrono::milliseconds wait)
{
  if (pidfd < 0)
    return false;
  // A process that has ended already takes no signal.
  if (!signalProcess(pidfd, SIGTERM) || awaitProcessEnd(pidfd, wait))
    return true;
  signalProcess(pidfd, SIGKILL);
  return false;
}

bool host::endDaemon(std::chrono::milliseconds wait)
{
  int pid, pidfd;
  {
    std::lock_guard<std::mutex> g(watchLock);
    // One that ended by itself just before may still be in its death path.
    pid = watchedDaemon > 0 ? watchedDaemon.load() : dyingDaemon;
    if (pid <= 0)
      return true;
    pidfd = watchedPidFd >= 0 ? ::fcntl(watchedPidFd, F_DUPFD_CLOEXEC, 0) : -1;
  }
  if (pidfd >= 0 && !endProcess(pidfd, wait))
    std::fprintf(stderr, "karvhost: the daemon %d did not finish its shutdown within %lld s;"
                         " killed\n",
                 pid, (long long)std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  if (pidfd >= 0)
    ::close(pidfd);
  // The module's daemon-death path runs on the watch's thread once the
  // process is gone; a killed process is gone at once.  Only its return
  // gives back the session's use of the module.
  std::unique_lock<std::mutex> g(watchLock);
  return watchEnded.wait_for(g, kDeathPathWait,
                             [pid] { return watchedDaemon != pid && dyingDaemon != pid; });
}

// The node stops: the message goes to the console, the daemon this layer
// watches is killed and the host ends, as a panicked kernel would take both
// down.
void cxiPanic(const char* message)
{
  printk("karv: panic: %s\n", message);
  int pid = watchedDaemon.load();
  if (pid > 0)
    ::kill(pid, SIGKILL);
  // A thread of ours asleep in a notice would keep the mounts' connections,
  // and every process waiting on them, for ever.
  host::abortOwnConnections();
  ::_exit(134);
}

// ---- memory -----------------------------------------------------------------

namespace {
std::atomic<int> mallocFailCountdown{0};
std::mutex pinLock;
std::set<uint32_t> pinHandles;
uint32_t nextPinHandle = 1;
thread_local bool pageoutThread = false;
}  // namespace

namespace host {
thread_local bool kupdateThread = false;
}

bool cxiIsKupdateThread()
{
  return host::kupdateThread;
}

void* cxiMallocPinned(size_t n)
{
  int c = mallocFailCountdown.load();
  if (c > 0 && mallocFailCountdown.fetch_sub(1) == 1)
    return nullptr;
  return std::malloc(n ? n : 1);
}

void cxiFreePinned(void* p)
{
  std::free(p);
}

void cxiFailMallocPinnedAfter(int n)
{
  mallocFailCountdown = n;
}

int cxiCalcMaxSharedSegment(uint32_t limit, uint32_t* sizeP)
{
  // Memory files grow as needed; the limit itself is the largest size.
  *sizeP = limit;
  return 0;
}

uint64_t cxiGetKernelBoundary()
{
  // The lowest address the module's side keeps for itself: the daemon places
  // its thread-stack area below it.
  return KernelBoundaryAddr;
}

// Page-pool and segment memory is mapped in the host too, so pinning is
// bookkeeping only: a handle per pinned buffer.
int cxiKibdPin(void* addr, int len, uint32_t* handleP)
{
  if (!addr || len <= 0)
    return E_INVAL;
  std::lock_guard<std::mutex> g(pinLock);
  *handleP = nextPinHandle++;
  pinHandles.insert(*handleP);
  return 0;
}

int cxiKibdUnpin(uint32_t handle)
{
  std::lock_guard<std::mutex> g(pinLock);
  return pinHandles.erase(handle) ? 0 : E_INVAL;
}

void cxiKibdUnpinAll()
{
  std::lock_guard<std::mutex> g(pinLock);
  pinHandles.clear();
}

int host::pinnedHandleCount()
{
  std::lock_guard<std::mutex> g(pinLock);
  return int(pinHandles.size());
}

int cxiSetPageoutThread()
{
  pageoutThread = true;
  return 0;
}

int cxiClearPageoutThread()
{
  pageoutThread = false;
  return 0;
}

int cxiXmemXfer(void* buf, int len, int offset, uint32_t handle, int toUser)
{
  return E_NOSYS;  // cross-memory descriptors come with the disk I/O path
}

// ---- OS nodes, file systems, dead-man switch --------------------------------

void cxiAddOSNodeUnused() {}
void cxiRemoveOSNodeUnused() {}

int cxiInitVFS(void*)
{
  return 0;  // the FUSE bridge registers nothing until mounts are served
}



// ---- console -------------------------------------------------------------

void cxiSleep(int milliseconds)
{
  ::usleep(useconds_t(milliseconds) * 1000);
}

void cxiGetTOD(uint32_t* secondsP, uint32_t* nanosecondsP)
{
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  *secondsP = uint32_t(ts.tv_sec);
  *nanosecondsP = uint32_t(ts.tv_nsec);
}

int printk(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
  return n;
}
