// The thread-stack area and every way a thread sleeps outside the lock
// system: suspend and resume, delays, cede, select and poll on one
// descriptor.  Waits are recorded in the thread's record for dumps.
#include <errno.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "logger/Assert.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/KernelCalls.h"

// Provides the memory that thread stacks are cut from and the calls in which a thread sleeps.
// saveStackStorage must succeed before get_next_stack_frame can hand out stack tops, since it sets
// the pointers that the latter advances. suspend and resume meet through a counter in the thread's
// record under TH.suspendMutex, while delays and descriptor waits involve only the calling thread.
// delayUntil, select and poll note their wait in that thread's record and clear it on return, and
// they also work for a caller without a record.
char* KernelBoundary;
char* stack_first;
// Top of the stack handed out last, or the area's base before the first one.
char* stack_current;
char* StackAreaEndP;
char* LinuxPoolUpperBoundary;

constexpr size_t STACK_AREA_SIZE = 0x8000000;        // 128 MB
// 0x200000 more than the area's size, which leaves a gap of 2 MB between the area's end and the
// kernel boundary.
constexpr size_t STACK_AREA_BELOW_BOUNDARY = 0x8200000;
// The host's kernel boundary, used while the device is not open.
constexpr uintptr_t DEFAULT_KERNEL_BOUNDARY = KernelBoundaryAddr;

Errno saveStackStorage()
{
  uintptr_t boundary = 0;
  if (kxGetKernelBoundary(&boundary) != 0 || boundary == 0)
    boundary = DEFAULT_KERNEL_BOUNDARY;
  KernelBoundary = (char*)boundary;
  char* wantP = KernelBoundary - STACK_AREA_BELOW_BOUNDARY;
  // A taken range is a start-up error of its own, not a crash.
  void* p = mmap(wantP, STACK_AREA_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint and may map
  // elsewhere, so a successful result must also be compared with wantP and unmapped if it differs.
  if (p == MAP_FAILED || p != wantP) {
    if (p != MAP_FAILED)
      munmap(p, STACK_AREA_SIZE);
    std::fprintf(stderr, "thread stack area at 0x%lX (%lu bytes) is not available\n",
                 (unsigned long)wantP, (unsigned long)STACK_AREA_SIZE);
    return E_NOMEM;
  }
  stack_first = stack_current = wantP;
  StackAreaEndP = wantP + STACK_AREA_SIZE;
  LinuxPoolUpperBoundary = wantP - 4096;
  return E_OK;
}

// The next stack's top; the area yields 511 stacks.
char* get_next_stack_frame()
{
  if (stack_current == nullptr)
    return nullptr;
  char* next = stack_current + THREAD_STACK_SIZE;
  // The area divides into 0x8000000 / 0x40000 = 512 regions, but a top equal to the area's end is
  // refused, so the last one granted is base + 511 * 0x40000.
  if (next >= StackAreaEndP)
    return nullptr;
  stack_current = next;
  return next;
}

void Thread::suspend(int reasonCode, const char* reason)
{
  threadStat(tsSuspend);
  Thread* thP = currentThP();
  ASSERT(thP != NULL);
  TH.suspendMutex.acquire();
  // From 0 the count becomes 1 and the thread waits until resume brings it back to 0. If resume
  // came first, the count goes from -1 to 0 and the loop is skipped, so that wakeup is not lost.
  thP->suspendCount++;
  ASSERT(thP->suspendCount <= 1);
  thP->reason = reason;
  while (thP->suspendCount > 0)
    thP->suspendCond.wait(reasonCode, reason);
  thP->reason = "";
  TH.suspendMutex.release();
}

void Thread::resume(Thread* thP)
{
  threadStat(tsResume);
  TH.suspendMutex.acquire();
  thP->suspendCount--;
  // Only one resume can be stored ahead of a suspend; a second one would reach -2 and fail here.
  ASSERT(thP->suspendCount >= -1);
  if (thP->suspendCount == 0)
    thP->suspendCond.signal();
  TH.suspendMutex.release();
}

// nanosleep writes the unslept rest back into ts, so a signal does not lengthen the sleep.
static void sleepFor(const HiResTime& t)
{
  struct timespec ts = {(time_t)t.seconds, (long)t.nanoseconds};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void Thread::delayUntil(HiResTime until, int reasonCode, const char* reason,
                        const HiResTime* nowP)
{
  Thread* thP = currentThP();
  HiResTime now = nowP ? *nowP : HiResTime::now();
  if (thP) {
    thP->delayEnd = until;
    thP->waitStart = now;
    thP->reason = reason;
  }
  threadStat(tsDelay);
  // An endless delay has no difference to compute; it repeats 2000-second steps and does not
  // return.
  bool never = until == *HiResTime::neverP;
  while (never || until > now) {
    // Steps are capped at 2000 seconds, so the clock is read again at least that often: 4900
    // seconds are slept as 2000, 2000 and 900.
    HiResTime step = never ? HiResTime(2000u, 0u) : until - now;
    if (step > HiResTime(2000u, 0u))
      step = HiResTime(2000u, 0u);
    // Microsecond resolution, as the platform's sleep has.
    step = HiResTime(step.seconds, step.nanoseconds / 1000 * 1000);
    // A rest below 1000 ns has been cut to a step of 0, so the loop then just rereads the clock
    // until the end has passed.
    sleepFor(step);
    // If the clock reads 20 after a 50-second step from 100, now becomes 150 rather than 20.
    HiResTime later = HiResTime::now();
    // A clock set back must not prolong the delay.
    now = later < now ? now + step : later;
  }
  if (thP) {
    thP->reason = "";
    thP->delayEnd = *HiResTime::neverP;
  }
}

void Thread::delayFor(HiResTime interval, int reasonCode, const char* reason)
{
  // The same reading serves as the base of the end time and as the start of the wait.
  HiResTime now = HiResTime::now();
  delayUntil(now + interval, reasonCode, reason, &now);
}

void Thread::cede(int reasonCode, const char* reason)
{
  if (DaemonShuttingDown)
    return;
  threadStat(tsCede);
  // Even a zero-length sleep enters the kernel, which gives other threads a chance to run.
  sleepFor(HiResTime(0u, 0u));
}

int Thread::select(int fd, int eventType, const HiResTime* deadline)
{
  fd_set* set = (fd_set*)std::malloc(sizeof(fd_set));
  if (set == nullptr)
    return ENOMEM;
  // FD_SET on a descriptor of 1024 or more would write beyond the set.
  ASSERT(fd >= 0 && fd < 1024);
  Thread* thP = currentThP();
  if (thP)
    thP->selectFd = fd;
  threadStat(tsSelect);
  int result = 0;
  for (;;) {
    // The system call overwrites the set with its result, so it is rebuilt for each round.
    FD_ZERO(set);
    FD_SET(fd, set);
    fd_set* r = nullptr;
    fd_set* w = nullptr;
    fd_set* x = nullptr;
    if (eventType == 1)
      r = set;
    else if (eventType == 2)
      w = set;
    else if (eventType == 3)
      x = set;
    else
      ASSERT_FAIL("\"bad\" == \"eventType\"");
    struct timeval tv;
    struct timeval* tvP = nullptr;
    if (deadline) {
      HiResTime now = HiResTime::now();
      // A deadline that has already passed gives ETIMEDOUT without looking at the descriptor. A
      // null deadline waits without limit.
      if (*deadline <= now) {
        result = ETIMEDOUT;
        break;
      }
      // The remaining time is recomputed each round, so interruptions do not extend the wait. A
      // rest of 700 ns becomes a timeout of 0, and the loop polls until the deadline is reached.
      HiResTime left = *deadline - now;
      tv.tv_sec = left.seconds;
      tv.tv_usec = left.nanoseconds / 1000;
      tvP = &tv;
    }
    int n = ::select(1024, r, w, x, tvP);
    if (n > 0)
      break;
    if (n == 0)
      continue;   // the deadline is tested at the top
    if (errno == EINTR)
      continue;
    if (errno == EBADF) {
      result = EBADF;
      break;
    }
    // A transient shortage is waited out rather than ending the daemon.
    if (errno == ENOMEM) {
      // Waits 1 ms before the next attempt, so the shortage does not turn into a busy loop.
      sleepFor(HiResTime(0u, 1000000u));
      continue;
    }
    ASSERT(errno == EINTR || errno == EBADF);
  }
  if (thP)
    thP->selectFd = -1;
  std::free(set);
  return result;
}

int Thread::poll(int fd, int eventType)
{
  ASSERT(fd >= 0 && fd < 1024);
  ASSERT(eventType == 0x001 || eventType == 0x004);
  threadStat(tsSelect);
  Thread* thP = currentThP();
  if (thP) {
    // The text lives in the thread's record because outsideWaitText keeps pointing at it while
    // other threads may print it.
    std::snprintf(thP->bufP[1], THREAD_BUF_SIZE, "poll on fd %d", fd);
    thP->outsideWaitText = thP->bufP[1];
    thP->waitStart = HiResTime::now();
  }
  struct pollfd p = {fd, (short)eventType, 0};
  int result;
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR)
      continue;
    // Error and hang-up bits win over readiness: a descriptor that is readable and also hung up
    // returns 233.
    if (n < 0)
      result = errno;
    else
      result = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? 233 : 0;
    break;
  }
  if (thP) {
    thP->outsideWaitText = nullptr;
    thP->prevOutsideWaitKind = thP->outsideWaitKind;
    thP->outsideWaitKind = owNone;
  }
  return result;
}
