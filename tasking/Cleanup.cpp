// PreClean and CleanupState: the two stages of every shutdown (see
// Cleanup.h).  The cleanup never stops on an error: the kernel calls'
// results are ignored except the queue removal, whose failure keeps the id.
#include "tasking/Cleanup.h"

#include <spawn.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "logger/ErrorLog.h"
#include "logger/ErrorLogSegment.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"
#include "tasking/Trace.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/MsgQueue.h"
#include "tasking/linux/QdDevice.h"

// The membership layer's parts of the shutdown, present in the daemon (the
// console's cleanup has no group-services session and no two-node role).
void zupts_term() __attribute__((weak));
void do_twoNode_cleanup() __attribute__((weak));

namespace {

const unsigned HOOK_PRECLEAN = 0x30703301;
const unsigned HOOK_CLEANUP_STEP = 0x30703302;
const unsigned HOOK_CLEANUP = 0x30703303;
const unsigned HOOK_CLEANUP_QUEUE = 0x30703304;
const unsigned HOOK_EXIT = 0x30703305;

void preTrace(const char* text)
{
  TRACE_X(TRACE_CLEANUP, 0, HOOK_PRECLEAN, "%s", text);
}

// Forks the down script without recording the child; the daemon does not
// wait for it.
void runDownScript(const SharedSeg* seg)
{
  // The directory's copy lies in the unpinned pool; a process that attached
  // only the header of an earlier daemon's segment cannot read it.
  const char* dir = seg->configDirP;
  if (dir == nullptr || !QdDevice::isSharedWithHost(dir))
    return;
  char path[1024];
  if (std::snprintf(path, sizeof path, "%s/karvdown.scr", dir) >= (int)sizeof path)
    return;
  if (access(path, X_OK) != 0)
    return;
  char* argv[] = {path, nullptr};
  int rc = spawnUnwaited(argv);
  TRACE_X(TRACE_CLEANUP, 0, HOOK_CLEANUP_STEP, "cleanup: down script rc %d", rc);
}

void removeQueue(SharedSeg* seg)
{
  if (seg->queueId == -1)
    return;
  int rc = msgctl(seg->queueId, IPC_RMID, nullptr) == 0 ? 0 : errno;
  TRACE_X(TRACE_CLEANUP, 0, HOOK_CLEANUP_QUEUE, "cleanup: queue id %d removal rc %d",
          seg->queueId, rc);
  if (rc == 0) {
    if (msgQueueSegFields()->msgQueueId == seg->queueId)
      msgQueueSegFields()->msgQueueId = -1;
    seg->queueId = -1;
  }
}

// Waits until no other process maps the segment, telling every 31 seconds.
void waitForOtherUsers()
{
  for (;;) {
    sleep(1);
    int users = kxGetMapCount();
    if (users < 1)
      return;
    shutdownMessage(CatGets(18, 23, "Waiting for %d user(s) of shared segment to release it.\n"),
                    users);
    for (int i = 0; i < 30 && kxGetMapCount() >= 1; i++)
      sleep(1);
  }
}

}  // namespace

// The logged shutdown of the error log runs these two stages.
static const int HooksSet = (LogShutdownPreCleanP = PreClean, LogShutdownCleanupP = CleanupState, 1);

void TraceCleanup(const char* step)
{
  const SharedSeg* seg = SharedSegmentBase;
  bool valid = SharedSegmentValid && seg != nullptr;
  TRACE_X(TRACE_CLEANUP, 1, HOOK_CLEANUP_STEP, "cleanup: seg valid %d magic ok %d version %d: %s",
          valid, valid && seg->magic == SharedSegMagic, valid ? (int)seg->version : -1, step);
}

void PutThreadsToSleep()
{
  // Without the daemon's handlers (a program that never installed them)
  // SIGUSR1 would end the process instead of parking a thread.
  if (!DaemonEndsByLoggedShutdown)
    return;
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  preTrace("PutThreadsToSleep: sending SIGUSR1 to all threads");
  // A process-directed signal reaches one thread only: each thread with a
  // record (other than the caller and the initial thread) gets its own.
  pthread_t self = pthread_self();
  for (Thread* t = TH.allHeadP; t != nullptr; t = t->nextP)
    if (t->status != statCreating && t->kThread != -1 && !pthread_equal(t->pthreadId, self) &&
        !pthread_equal(t->pthreadId, MainThreadID))
      pthread_kill(t->pthreadId, SIGUSR1);
}

void PreClean(unsigned int orderly)
{
  preTrace("PreClean entered");
  if (DaemonPrecleaning) {
    preTrace("PreClean exitting early");
    return;
  }
  DaemonPrecleaning = 1;
  preTrace("PreClean calling kxRegisterKARVDaemon(-2)");
  kxRegisterKARVDaemon(-2);
  if (!DaemonShuttingDown && (!HaveEnteredShutdownHandler || orderly == 1))
    PutThreadsToSleep();
  DaemonShuttingDown = 1;
  preTrace("PreClean calling zupts_term");
  if (zupts_term)
    zupts_term();
  kxMmapControl(2, 0);
  preTrace("PreClean returning");
}

namespace {

int CleanupRunning;
thread_local bool CleaningUpHere;

void cleanUp(const char* reason);

}  // namespace

void CleanupState(const char* reason)
{
  // One cleanup at a time: a second one (a repeated shutdown signal while
  // the orderly shutdown cleans up) would release the same resources beside
  // the first.  It waits for the first to end instead, and its caller then
  // exits; a call from inside the cleanup (a fault there) returns at once.
  if (CleaningUpHere)
    return;
  if (__atomic_exchange_n(&CleanupRunning, 1, __ATOMIC_SEQ_CST) != 0) {
    TRACE_X(TRACE_CLEANUP, 0, HOOK_CLEANUP, "CleanupState: %s: waiting for the cleanup that runs",
            reason);
    while (__atomic_load_n(&CleanupRunning, __ATOMIC_ACQUIRE) != 0)
      usleep(10000);
    return;
  }
  CleaningUpHere = true;
  cleanUp(reason);
  CleaningUpHere = false;
  __atomic_store_n(&CleanupRunning, 0, __ATOMIC_RELEASE);
}

namespace {

void cleanUp(const char* reason)
{
  TRACE_X(TRACE_CLEANUP, 0, HOOK_CLEANUP, "CleanupState: %s", reason);
  DaemonShuttingDown = 1;
  TraceCleanup("setting priority");
  setpriority(PRIO_PGRP, 0, 0);
  SharedSeg* seg = SharedSegmentBase;
  if (!SharedSegmentValid || seg == nullptr)
    return;
  TraceCleanup("calling kxRegisterKARVDaemon(-2)");
  kxRegisterKARVDaemon(-2);
  bool known = (seg->magic == SharedSegMagic || seg->magic == SharedSegDeletedMagic) &&
               seg->version == SharedSegVersion;
  if (known) {
    TraceCleanup("copying trace flags");
    std::memcpy(PrivateTraceFlagsArray, seg->traceLevels, NumTraceClasses);
    TraceCleanup("pointing to private trace flags");
    TraceFlagsP = PrivateTraceFlagsArray;
  }
  int watchdogPid = -1;
  if (seg->magic != SharedSegMagic || seg->version != SharedSegVersion) {
    DetachUnknownSeg();
  } else {
    WriteOldsegbuf();
    TraceCleanup("disabling server messages");
    seg->ready = 0;
    seg->starting = 0;
    TraceCleanup("calling kxRegisterKARVSessionId(-2)");
    kxRegisterKARVSessionId(-2);
    TraceCleanup("calling kxRecLockReset");
    kxRecLockReset();
    if (seg->daemonPid > 0 && seg->processGroup != getpgrp()) {
      TraceCleanup("killing old daemon");
      kill(seg->daemonPid, SIGKILL);
      seg->daemonPid = SegDaemonRetired;
    }
    TraceCleanup("writing shutdown message");
    shutdownMessage(CatGets(18, 2, "%s is shutting down.\n"), seg->programName);
    shutdownMessage("Reason for shutdown: %s\n", reason);
    TraceCleanup("pointing to dummy thread stats");
    ThreadStatsUseSegment(nullptr);
    TraceCleanup("calling Mailbox::terminateAll");
    Mailbox::terminateAll();
    TraceCleanup("calling kxThreadInitOrTerm(1)");
    kxThreadInitOrTerm(1);
    TraceCleanup("calling Mailbox::waitForTermination");
    Mailbox::waitForTermination();
    kxStopDMS();
    kxOplockTerm();
    TraceCleanup("calling kxSetDumpInfo");
    kxSetDumpInfo(0, 0);
    TraceCleanup("calling kxRegisterKARVSeg");
    kxRegisterKARVSeg(0);
    TraceCleanup("running shutdown script");
    runDownScript(seg);
    TraceCleanup("Last node cleanup");
    if (do_twoNode_cleanup)
      do_twoNode_cleanup();
    TraceCleanup("destroying message queues");
    removeQueue(seg);
    TraceCleanup("calling kxSetCommState");
    kxSetCommState(0);
    TraceCleanup("calling kxMmapControl");
    kxMmapControl(1, 0);
    TraceCleanup("waiting for kxGetMapCount to reach 0");
    waitForOtherUsers();
    kxUnpinAllKernelIOBuffers();
    TraceCleanup("calling kxThreadInitOrTerm(2)");
    kxThreadInitOrTerm(2);
    TraceCleanup("calling kxAtomvarInit(NULL)");
    kxAtomvarInit(nullptr);
    TraceCleanup("calling kxFreeMailboxStorage");
    kxFreeMailboxStorage();
    TraceCleanup("calling kxCleanupVinfo");
    kxCleanupVinfo(0, -1);
    watchdogPid = seg->watchdogPid;
    TRACE_X(TRACE_CLEANUP, 0, HOOK_CLEANUP, "CleanupState: watchdog pid %d", watchdogPid);
    TraceCleanup("destroying shared segments");
    ELogSegP = nullptr;   // the error-log words go with the segment
    cxiDeleteSharedMemory();
    SharedSegmentValid = 0;
  }
  if (watchdogPid > 0)
    kill(watchdogPid, SIGTERM);
  TraceCleanup("calling kxRegisterKARVSessionId(-1)");
  kxRegisterKARVSessionId(-1);
  TRACE_X(TRACE_CLEANUP, 0, HOOK_CLEANUP, "CleanupState: done: %s", reason);
}

}  // namespace

void linux_exit(int status)
{
  for (int s : {SIGINT, SIGTERM, SIGUSR2, SIGUSR1, SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV,
                SIGHUP, SIGPIPE, SIGCHLD})
    if (signal(s, SIG_DFL) == SIG_ERR)
      TRACE_X(TRACE_TASKING, 0, HOOK_EXIT, "linux_exit: signal %d: errno %d", s, errno);
  flushStandardStreams();
  _exit(status);
}

int spawnUnwaited(char* const argv[])
{
  // Not fork: it takes the allocator's and the streams' locks, which a
  // thread parked inside them keeps for good.  The child starts with an
  // empty signal mask.
  posix_spawnattr_t attr;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

namespace {

// The text, after the prefix, written to the descriptor from a stack buffer.
void writeMessage(int fd, const char* prefix, const char* format, va_list ap)
{
  char text[1536];
  int at = std::snprintf(text, sizeof text, "%s", prefix);
  int n = std::vsnprintf(text + at, sizeof text - at, format, ap);
  size_t left = n > 0 ? std::min((size_t)(at + n), sizeof text - 1) : (size_t)at;
  for (const char* p = text; left > 0;) {
    ssize_t done = ::write(fd, p, left);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return;
    p += done;
    left -= (size_t)done;
  }
}

}  // namespace

void shutdownMessage(const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  writeMessage(2, "", format, ap);
  va_end(ap);
}

void shutdownConsoleMessage(int fd, const char* format, ...)
{
  // What standard output holds already goes first, when its lock is free.
  if (fd == 1)
    flushStandardStreams();
  char prefix[32];
  consoleTimeWithoutLocks(prefix);
  std::strcat(prefix, ": ");
  va_list ap;
  va_start(ap, format);
  writeMessage(fd, prefix, format, ap);
  va_end(ap);
}

void flushStandardStreams()
{
  for (FILE* f : {stdout, stderr})
    for (int ms = 0; ms < 1000; ms++) {
      if (ftrylockfile(f) == 0) {
        fflush_unlocked(f);
        funlockfile(f);
        break;
      }
      usleep(1000);
    }
}
