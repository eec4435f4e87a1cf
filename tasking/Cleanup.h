// Every way out of the daemon: the shutdown flags, the signal handlers that
// turn signals into a shutdown message or an abnormal end, PreClean (detach
// from the kernel module, park every other thread) and CleanupState (release
// the kernel resources in order, run the down script, remove the message
// queue, wait for the segment's other users and delete it).  The console
// runs the same CleanupState.
#pragma once

#include <pthread.h>

// Set to 1 before every exit and by the cleanup path.
extern int DaemonShuttingDown;
extern int DaemonPrecleaning;
extern int HaveEnteredShutdownHandler;
extern int ShutdownOrderedByMaster;
extern int ShutdownOrderedByNonMaster;
extern int TracebackPrinted;
// A second shutdown signal arrived: the daemon ends with 108, whichever
// cleanup finishes first.
extern int ShutdownSignalRepeated;
constexpr int EXIT_SHUTDOWN_REPEATED = 108;
// The initial thread, recorded when the handlers are installed.
extern pthread_t MainThreadID;

constexpr int PELOR_EXIT_SIGNALLED = 109;

// First stage of every shutdown (1 from the orderly path); runs once.
void PreClean(unsigned int orderly);
// Final cleanup; returns to its caller, which then exits.
void CleanupState(const char* reason);
// The orderly shutdown, body of the thread "Daemon shutdown"; never returns.
// It belongs to the daemon (it unmounts the file systems); other programs
// that link the message queue have none (the queue refers to it weakly).
void CloseFS(void* arg);
// Parks every other thread of the daemon with SIGUSR1.
void PutThreadsToSleep();
// Restores the default signal actions and ends the process.
[[noreturn]] void linux_exit(int status);
// A "cleanup" trace record of one step.
void TraceCleanup(const char* step);
// Installs the signal handlers; records the calling thread as the initial one.
void EstablishSignals();

// Banner of internal dumps, filled by the first fatal event.
constexpr int DUMP_BANNER_SIZE = 2048;
extern char DumpBanner[DUMP_BANNER_SIZE];

// Seconds a thread parked at shutdown sleeps, in 5-second steps, before it
// ends the process itself (a cleanup that hangs still ends).
constexpr int ParkedThreadSteps = 60;
// A cleanup that hangs is a failed shutdown, whatever its cause was: the
// parked thread that ends the process says so and exits with the abnormal
// end's code, never 0.
constexpr int EXIT_CLEANUP_HUNG = PELOR_EXIT_SIGNALLED;
[[noreturn]] void endParkedThread();

// A stretch in which SIGUSR1 does not park the calling thread, for a lock
// that the cleanup takes itself: a thread parked holding it would hold the
// cleanup for good.  A signal that comes meanwhile parks the thread as the
// stretch ends (declare it before the lock's guard, so that it ends after).
class ParkDeferred {
 public:
  ParkDeferred() { ParkDeferDepth = ParkDeferDepth + 1; }
  ~ParkDeferred();
  ParkDeferred(const ParkDeferred&) = delete;
  ParkDeferred& operator=(const ParkDeferred&) = delete;
  static thread_local volatile int ParkDeferDepth;
  static thread_local volatile int ParkPending;
  // The parking itself, where the daemon's handlers are installed.
  static void (*ParkNowP)();
};

// The shutdown's own output.  Threads are parked wherever SIGUSR1 finds
// them, perhaps inside a stream's lock, so the messages go to descriptor 2
// without stdio, and a standard stream whose lock is not free within a
// second is left unflushed.
void shutdownMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A console line (the local-time prefix, then the text) written the same way
// to descriptor fd (1 or 2).
void shutdownConsoleMessage(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void flushStandardStreams();
// Starts argv[0] with argv and an empty signal mask, without waiting for it
// and without fork; posix_spawn's result.
int spawnUnwaited(char* const argv[]);
