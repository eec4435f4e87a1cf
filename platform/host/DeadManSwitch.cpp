// The host's dead-man switch: a timer that the daemon re-arms at every disk
// lease renewal.  When it runs out, the node's disk I/O stops, the daemon is
// ended and the host ends too, so the mounts answer as a lost connection and
// no I/O of this node can outlive its lease.  The keeper of the host's
// connections holds the deadline too, and ends the node in its stead when the
// host cannot act (it is stopped).
#include "platform/host/Host.h"
#include "platform/host/MountService.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/host/Cxi.h"

volatile int cxiDiskIOStopped = 0;

namespace {
std::mutex dmsMx;
std::condition_variable dmsCv;
bool armed = false;
bool shutdownAsked = false;
std::chrono::steady_clock::time_point deadline;
int (*ioCount)() = nullptr;
int daemonPidOf = 0;
// The armed daemon as a process descriptor, taken when it arms: the switch
// often runs out after that daemon has ended, and its bare pid may by then
// name any process of the machine.  -1 when the daemon was gone already.
int daemonPidFd = -1;
std::thread* timer = nullptr;

void holdDaemon(int pid)
{
  if (pid == daemonPidOf && daemonPidFd >= 0)
    return;
  if (daemonPidFd >= 0)
    close(daemonPidFd);
  daemonPidOf = pid;
  daemonPidFd = pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
}

// Stops the node: no new disk I/O, then the daemon (whose threads make the
// file-driver transfers) and the host end.
[[noreturn]] void fire(int fd, int ios)
{
  cxiDiskIOStopped = 1;
  fprintf(stderr, "karv: dead-man switch expired with %d disk I/Os in progress; ending the node\n",
          ios);
  host::endProcess(fd, std::chrono::seconds(1));
  host::abortOwnConnections();
  _exit(134);
}

// A daemon that missed its re-arming may have I/O queued or about to start
// that the count cannot see, so any expiry ends the node; the count is
// reported.
void timerLoop()
{
  std::unique_lock<std::mutex> g(dmsMx);
  while (!shutdownAsked) {
    if (!armed) {
      dmsCv.wait(g);
      continue;
    }
    if (dmsCv.wait_until(g, deadline) == std::cv_status::timeout && armed && !shutdownAsked &&
        std::chrono::steady_clock::now() >= deadline)
      fire(daemonPidFd, ioCount ? ioCount() : -1);
  }
}
}  // namespace

void cxiInitDMS()
{
  std::lock_guard<std::mutex> g(dmsMx);
  shutdownAsked = false;
  armed = false;
  if (!timer)
    timer = new std::thread(timerLoop);
}

int cxiStartDMS(long delay, int (*nIOs)(), int daemonPid)
{
  std::lock_guard<std::mutex> g(dmsMx);
  if (!timer)
    timer = new std::thread(timerLoop);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
  ioCount = nIOs;
  holdDaemon(daemonPid);
  armed = true;
  host::keeperSwitch(true, daemonPidFd, deadline);
  dmsCv.notify_all();
  return 0;
}

void cxiStopDMS()
{
  std::lock_guard<std::mutex> g(dmsMx);
  armed = false;
  host::keeperSwitch(false, -1, {});
  dmsCv.notify_all();
}

void cxiShutdownDMS()
{
  std::thread* t;
  {
    std::lock_guard<std::mutex> g(dmsMx);
    shutdownAsked = true;
    armed = false;
    host::keeperSwitch(false, -1, {});
    t = timer;
    timer = nullptr;
    dmsCv.notify_all();
  }
  if (t) {
    t->join();
    delete t;
  }
}
