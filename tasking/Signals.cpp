// The daemon's signal handlers: shutdown signals become a shutdown message
// on the daemon's own queue (a second one ends the daemon at once with 108),
// SIGUSR1 parks a thread during shutdown, fatal signals print the registers
// and a traceback and end the daemon with 109 from the initial thread.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "logger/ErrorLog.h"
#include "logger/Traceback.h"
#include "tasking/Cleanup.h"
#include "tasking/InternalDump.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/linux/MsgQueue.h"

// The configured dump on error, when the program has the configuration.
extern int DumpDataStructuresOnError __attribute__((weak));
extern char DumpDataStructuresOnErrorDir[] __attribute__((weak));

namespace {

const unsigned HOOK_SIGNAL = 0x30703311;

void SignalError(int sig)
{
  TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "SignalError: signal %d errno %d", sig, errno);
}

void ShutdownHandler(int sig, siginfo_t* info, void*)
{
  TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "ShutdownHandler: signal %d from process %d", sig,
          info != nullptr ? (int)info->si_pid : -1);
  // One exchange both tests and sets the flag: a second shutdown signal,
  // whether it interrupts this handler or runs beside it on another thread,
  // sees the first and takes the repeated path instead of a second message.
  if (__atomic_exchange_n(&HaveEnteredShutdownHandler, 1, __ATOMIC_SEQ_CST) != 0 ||
      DaemonShuttingDown) {
    ShutdownSignalRepeated = 1;
    CleanupState("Shutdown signal handler entered again");
    DaemonShuttingDown = 1;
    linux_exit(EXIT_SHUTDOWN_REPEATED);
  }
  MessageHeader msg = {MsgShutdown, 0, 0, 0};
  if (SendMessage(&msg, sizeof msg) != 0) {
    CleanupState("Error in shutdown");
    DaemonShuttingDown = 1;
    linux_exit(123);
  }
  if (SharedSegmentValid && SharedSegmentBase != nullptr) {
    SharedSegmentBase->ready = 0;
    SharedSegmentBase->starting = 0;
  }
}

[[noreturn]] void park(Thread* thP, void* context)
{
  thP->savedContextP = static_cast<ucontext_t*>(context);
  for (int i = 0; i < ParkedThreadSteps; i++)
    sleep(5);
  endParkedThread();
}

void SigUsr1Handler(int sig, siginfo_t*, void* context)
{
  Thread* thP = Thread::currentThP();
  if ((!DaemonShuttingDown && !DaemonPrecleaning) || thP == nullptr) {
    TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "SigUsr1Handler: signal %d ignored", sig);
    return;
  }
  if (ParkDeferred::ParkDeferDepth > 0) {
    ParkDeferred::ParkPending = 1;
    return;
  }
  park(thP, context);
}

// The end of a stretch that deferred the signal; no signal context is left.
void parkNow()
{
  park(Thread::currentThP(), nullptr);
}

}  // namespace

void endParkedThread()
{
  shutdownMessage("The cleanup did not finish within %d seconds; ending the daemon.\n",
                  ParkedThreadSteps * 5);
  linux_exit(EXIT_CLEANUP_HUNG);
}

namespace {

void NoopDDA(int sig)
{
  TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "NoopDDA: signal %d", sig);
}

bool shutdownOrdered() { return ShutdownOrderedByMaster || ShutdownOrderedByNonMaster; }

void SignalHandler(int sig, siginfo_t*, void* context)
{
  uintptr_t ia = 0, link = 0;
  GetIARegisters(context, &ia, &link);
  TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "SignalHandler: signal %d at 0x%lX link 0x%lX", sig,
          (unsigned long)ia, (unsigned long)link);
  // On the initial thread after a fault elsewhere, the other threads are
  // parked already.
  shutdownMessage("Signal %d at location 0x%lX in process %d, link reg 0x%lX.\n", sig,
                  (unsigned long)ia, (int)getpid(), (unsigned long)link);
  if (DumpBanner[0] == '\0')
    std::snprintf(DumpBanner, sizeof DumpBanner, "Signal %d at location 0x%lX, link reg 0x%lX\n",
                  sig, (unsigned long)ia, (unsigned long)link);
  bool fault = sig == SIGILL || sig == SIGFPE || sig == SIGSEGV ||
               (sig == SIGABRT && !shutdownOrdered());
  if (fault && !TracebackPrinted) {
    TracebackPrinted = 1;
    TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "calling PrintRegisters");
    PrintRegisters(context);
    TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "calling PrintTraceback");
    PrintTraceback(context, nullptr, Thread::currentThP(), 0, 1, 0);
    PreClean(0);
    if (&DumpDataStructuresOnError != nullptr && DumpDataStructuresOnError) {
      TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "calling PrintInternalDataStructures");
      PrintInternalDataStructures(context, "signal", DumpDataStructuresOnErrorDir, nullptr);
    }
    flushStandardStreams();
    fsync(2);
    fsync(1);
  }
  if (!pthread_equal(pthread_self(), MainThreadID)) {
    if (!shutdownOrdered()) {
      ShutdownOrderedByNonMaster = 1;
      if (pthread_kill(MainThreadID, SIGABRT) != 0)
        SignalError(SIGABRT);
    }
    pthread_exit(nullptr);
  }
  if (!shutdownOrdered())
    ShutdownOrderedByMaster = 1;
  CleanupState("Signal handler entered");
  TRACE_X(TRACE_TASKING, 0, HOOK_SIGNAL, "calling exit(PELOR_EXIT_SIGNALLED)");
  DaemonShuttingDown = 1;
  linux_exit(PELOR_EXIT_SIGNALLED);
}

void install(int sig, void (*action)(int, siginfo_t*, void*), void (*plain)(int), int flags)
{
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGUSR1);
  if (action != nullptr) {
    sa.sa_sigaction = action;
    sa.sa_flags = flags | SA_SIGINFO;
  } else {
    sa.sa_handler = plain;
    sa.sa_flags = flags;
  }
  if (sigaction(sig, &sa, nullptr) != 0)
    SignalError(sig);
}

}  // namespace

void EstablishSignals()
{
  MainThreadID = pthread_self();
  DaemonEndsByLoggedShutdown = true;
  for (int s : {SIGINT, SIGTERM, SIGUSR2})
    install(s, ShutdownHandler, nullptr, 0);
  ParkDeferred::ParkNowP = parkNow;
  install(SIGUSR1, SigUsr1Handler, nullptr, 0);
  for (int s : {SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV})
    install(s, SignalHandler, nullptr, 0);
  for (int s : {SIGHUP, SIGPIPE})
    install(s, nullptr, NoopDDA, 0);
}
