// File-system panics and exceptions: SGPanic reports the first panic once
// (console, error log, optional state dump) and raises the two exceptions
// that unmount the file system; raising an exception takes a use that the
// exception's thread drops after running the kind's registered handler.
#include <cstdio>
#include <cstring>

#include "cfgmgr/CmdLineMsg.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Cleanup.h"
#include "tasking/InternalDump.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

namespace {

constexpr uint32_t UnrecoverableFSErrorId = 0xC954F85D;
constexpr int PanicBannerMax = 512;
constexpr const char* DefaultPanicDumpDir = "/tmp/karv";

// The console banner of the dump of the daemon's state at a panic.
void dumpOnPanic(const StripeGroup* sg, int oldReason, Errno rc, int reason, int line,
                 const char* fileP)
{
  bool setHere = DumpBanner[0] == '\0';
  if (setHere)
    std::snprintf(DumpBanner, PanicBannerMax,
                  "\nSGPanic(devId %08lX, reason %d): rc %d, reason %d, at line %d in %s\n",
                  (unsigned long)sg->devId, oldReason, rc, reason, line, fileP);
  const char* dir = DumpDataStructuresOnSGPanicDir[0] ? DumpDataStructuresOnSGPanicDir
                                                      : DefaultPanicDumpDir;
  PrintInternalDataStructures(nullptr, "SGPanic", dir, nullptr);
  if (setHere)
    DumpBanner[0] = '\0';
}

}  // namespace

void StripeGroup::SGPanic(const char* fileP, int line, Errno rc, int reason, panicMsgList msgs)
{
  bool first = !panicked;
  int oldReason = panicReason;
  panicked = 1;
  if (oldReason == 0)
    panicReason = reason != 0 ? reason : rc;
  TRACE_X(TRACE_DISK, 0, HookSGState, "SGPanic: devId %08X first %d oldReason %d rc %d reason %d line %d %s\n",
          devId, first, oldReason, rc, reason, line, fileP);
  if (first && msgs == 1) {
    consprintf(stderr, CatGets(28, 76, "Recovery Log I/O Failed, Unmounting file system %s\n"), nameP);
    printErrnoMsg(2, rc, this);
  }
  if (rc != E_PANIC) {
    if (!first)
      return;
    consprintf(stderr, CatGets(28, 75, "File System %s unmounted by the system with return code %d reason code %d\n"),
               nameP, rc, reason);
    printErrnoMsg(2, rc, this);
    panicMsgPrinted = 1;
    LOGSPECIFIC(0, UnrecoverableFSErrorId, 0,
                "Unrecoverable file system operation error.  Status code %d.  Volume %64s", rc, nameP);
    if (DumpDataStructuresOnSGPanic)
      dumpOnPanic(this, oldReason, rc, reason, line, fileP);
  }
  if (first && rc != E_PANIC_QUIET) {
    StripeGroupCfg::SGTableMutex.acquire();
    raiseException(sgExceptionLocalPanic);
    raiseException(sgExceptionForcedUnmount);
    StripeGroupCfg::SGTableMutex.release();
  }
}

void StripeGroup::SGRaiseException(SGException which)
{
  StripeGroupCfg::SGTableMutex.acquire();
  raiseException(which);
  StripeGroupCfg::SGTableMutex.release();
}

void StripeGroup::raiseException(SGException which)
{
  ASSERT(which < sgExceptionMax);
  ASSERT(StripeGroupCfg::SGExceptionTabP[which].handler != nullptr);
  TRACE_X(TRACE_DISK, 1, HookSGState, "raiseException %s needed %d running %d\n",
          SGExceptionToString(which), exceptionNeeded[which], exceptionRunning[which]);
  if (exceptionNeeded[which])
    return;   // the pending run handles it
  useCount++;
  useTracker.add(1);
  exceptionNeeded[which] = 1;
  SGExceptionTab& kind = StripeGroupCfg::SGExceptionTabP[which];
  xferUseCountMutex(kind.threadName);
  if (exceptionRunning[which])
    return;
  ThreadPoolName pool = kind.nRunning == 0 ? ThPoolSGException : ThPoolNonCritical;
  void* arg = reinterpret_cast<void*>(intptr_t(which));
  if (newThread(ThreadName(kind.threadName), StripeGroupCfg::exceptionHandlerBody, arg, pool)) {
    kind.nRunning++;
  } else if (pool == ThPoolSGException) {
    // Without this thread the file system could never be unmounted.
    LOGSHUTDOWN(E_NOMEM, 0);
  }
}

namespace {

// The owner's handler of a kind, then the other layer's part.
void runKind(const SGExceptionTab& kind, StripeGroup* sg)
{
  ASSERT(kind.handler != nullptr);
  kind.handler(sg);
  if (kind.followUp != nullptr)
    kind.followUp(sg);
}

}  // namespace

// The kind's handler for every file system that needs it, one at a time
// per file system and kind; each run drops the use that raising took.
void StripeGroupCfg::exceptionHandlerBody(void* arg)
{
  int which = int(reinterpret_cast<intptr_t>(arg));
  SGExceptionTab& kind = SGExceptionTabP[which];
  SGTableMutex.acquire();
  for (;;) {
    StripeGroup* sg = nullptr;
    for (int i = 0; i < nStripeGroups && sg == nullptr; i++)
      if (stripeGroupP[i]->exceptionNeeded[which] && !stripeGroupP[i]->exceptionRunning[which])
        sg = stripeGroupP[i];
    if (sg == nullptr)
      break;
    sg->exceptionRunning[which] = 1;
    sg->exceptionNeeded[which] = 0;
    SGTableMutex.release();
    runKind(kind, sg);
    SGTableMutex.acquire();
    sg->exceptionRunning[which] = 0;
    sg->endUseInternal();
  }
  kind.nRunning--;
  SGTableMutex.release();
}

// The kinds' handlers by their own names, as the owning layers registered them.
void StripeGroup::runExceptionHandler(SGException which)
{
  runKind(StripeGroupCfg::SGExceptionTabP[which], this);
}
void StripeGroup::handleLocalSGPanic() { runExceptionHandler(sgExceptionLocalPanic); }
void StripeGroup::handleForceUnmount() { runExceptionHandler(sgExceptionForcedUnmount); }
void StripeGroup::handleNodeFailureOrPanic() { runExceptionHandler(sgExceptionRemoteFailure); }
void StripeGroup::handleQuiesceResign() { runExceptionHandler(sgExceptionQuiesceResign); }
void StripeGroup::handleQuiesceQuota() { runExceptionHandler(sgExceptionQuiesceQuota); }
void StripeGroup::handleLogAlmostFull() { runExceptionHandler(sgExceptionLogAlmostFull); }
void StripeGroup::handleLogBufferFull() { runExceptionHandler(sgExceptionLogBufferFull); }
