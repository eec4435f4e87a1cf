// The daemon's side of the revoke tables: their creation, the revoke
// workers (started on demand, at most 20 in all) and the dump.
#include "lockmgr/RevokeTab.h"

#include <new>

#include "classes/basic/ThreadNames.h"
#include "logger/ErrorLog.h"
#include "lockmgr/ObjRegistry.h"
#include "lockmgr/SharedHashTab.h"
#include "pagemgr/SharedAlloc.h"
#include "tasking/DebugOutput.h"
#include "karvd/ConfigSettings.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"

// Counts the workers of all tables together and changes under the revoke mutex, while
// nRevokeWorkers counts one table's. The two high marks below only rise.
int RevokeTab::nRevokeWorkersTotal = 0;
int RevokeTab::highRevokeWorkers = 0;
int RevokeTab::highRevokeWorkersTotal = 0;

namespace {

// The worker's thread name by object type (0: no whole-object worker).
const ThreadName workerNameTab[objTypeMax] = {
  (ThreadName)0, (ThreadName)45, (ThreadName)46, (ThreadName)50, (ThreadName)162, (ThreadName)196,
  (ThreadName)197, (ThreadName)0, (ThreadName)0, (ThreadName)0, (ThreadName)48, (ThreadName)49,
  (ThreadName)0,
};

// A type whose entry is 0, such as 7 or 12, reports failure here; if its table has pending work
// and no worker, startRevokeWorkerMutexHeld then shuts the daemon down.
bool poolStarter(RevokeTab* rtP, void (*body)(void*))
{
  ThreadName n = workerNameTab[rtP->objType];
  return n != 0 && newThread(n, body, rtP) != nullptr;
}

}  // namespace

RevokeTab::WorkerStarter RevokeTab::starter = poolStarter;

void* RevokeTab::operator new(size_t s) noexcept { return shAlloc((int)s, 1, 0, nullptr, "RevokeTab"); }
void RevokeTab::operator delete(void* p) { shFree(p, 0); }
// Requests live in shared memory because the kernel module's releases hand them back through the
// same queue code.
void* RevokeRequest::operator new(size_t s) noexcept
{
  return shAlloc((int)s, 1, 0, nullptr, "RevokeRequest");
}
void RevokeRequest::operator delete(void* p) { shFree(p, 0); }

// revokeCond is bound to the mutex that revokeMutexP names at this moment, so Initialize must have
// run before.
RevokeTab::RevokeTab(SharedHashTab* h, unsigned short type)
    : htP(h), objType(type), revokeCond(revokeMutexP, cvRevokeTable), readyHeadP(nullptr),
      readyTailP(nullptr), nRevokePending(0), nRevokeReady(0), nRevokeProcessing(0), nRevokeWaiting(0),
      nRevokeWorkers(0)
{
  ASSERT(0 < type && type < objTypeMax);
}

// Places the mutex in shared memory and passes its address to the kernel module, so that both
// sides lock the same one.
Errno RevokeTab::Initialize()
{
  void* p = shAlloc((int)sizeof(StaticThMutex), 1, 0, nullptr, "RevokeTab StaticThMutex");
  if (p == nullptr) return E_NOMEM;
  StaticThMutex* mP = new (p) StaticThMutex;
  mP->init(mtxRevokeTable);
  revokeMutexP = mP;
  kxInitializeRevokeTab(mP);
  if (multiNode) Thread::changeThreadPoolSize(ThPoolRevokeWorkers, 33);
  return 0;
}

// Does nothing without a segment or when the type already has its table, so repeated calls do no
// harm.
void RevokeTab::createFor(SharedHashTab* h, int type)
{
  SharedSeg* seg = lockSegment();
  if (seg == nullptr || seg->revokeTables[type] != nullptr) return;
  // The mutex lives in the segment: the segment's first table makes it.
  bool first = true;
  for (RevokeTab* p : seg->revokeTables) first = first && p == nullptr;
  // revokeMutexP belongs to the process and may still be set from an earlier segment; an empty
  // table array forces a new mutex even then.
  if ((revokeMutexP == nullptr || first) && Initialize() != 0) LOGSHUTDOWN(E_NOMEM, 0);
  RevokeTab* rtP = new RevokeTab(h, (unsigned short)type);
  if (rtP == nullptr) LOGSHUTDOWN(E_NOMEM, 0);
  seg->revokeTables[type] = rtP;
}

// Gives nullptr for a missing segment, a type out of range (0 included) or a table not made yet;
// callers must test for it.
RevokeTab* RevokeTab::of(int type)
{
  SharedSeg* seg = lockSegment();
  return seg != nullptr && type > 0 && type < NumRevokeTabs ? seg->revokeTables[type] : nullptr;
}

// A pending request is counted as exactly one of ready, processing or waiting. Call with the
// revoke mutex held, as the counts change one after another.
void RevokeTab::checkCounts() const
{
  ASSERT(nRevokePending == nRevokeReady + nRevokeProcessing + nRevokeWaiting);
}

void RevokeTab::startRevokeWorker()
{
  revokeMutexP->acquire();
  startRevokeWorkerMutexHeld();
  revokeMutexP->release();
}

// A table with pending requests and no worker always gets one.  When no
// further worker can be started the running ones drain the queue; only a
// table left without any worker is fatal.
void RevokeTab::startRevokeWorkerMutexHeld()
{
  for (;;) {
    bool mustHave = nRevokePending > 0 && nRevokeWorkers == 0;
    // With 30 ready requests and no worker the loop starts 20: at a total of 19 the limit test 19
    // > 19 still passes, at 20 it stops. Another table with one request and no worker then gets
    // its own through mustHave, making 21.
    if (!mustHave && (nRevokeReady == 0 || nRevokeReady + nRevokeProcessing <= nRevokeWorkers ||
                      nRevokeWorkersTotal > maxRevokeWorkers - 1))
      return;
    // Counted before the start, so that the new worker sees itself.
    nRevokeWorkers++;
    nRevokeWorkersTotal++;
    if (!starter(this, RevokeWorkerThread)) {
      nRevokeWorkers--;
      nRevokeWorkersTotal--;
      if (nRevokeWorkers == 0) LOGSHUTDOWN(E_NOMEM, 0);
      return;
    }
    if (nRevokeWorkers > highRevokeWorkers) highRevokeWorkers = nRevokeWorkers;
    if (nRevokeWorkersTotal > highRevokeWorkersTotal) highRevokeWorkersTotal = nRevokeWorkersTotal;
  }
}

// The mutex taken here is held when RevokeWorker returns and is released by RevokeWorkerExit.
void RevokeTab::RevokeWorkerThread(void* argP)
{
  RevokeTab* rtP = (RevokeTab*)argP;
  revokeMutexP->acquire();
  rtP->RevokeWorker();
  RevokeWorkerExit(rtP);
}

void RevokeTab::RevokeWorkerExit(void* argP)
{
  RevokeTab* rtP = (RevokeTab*)argP;
  // The counts drop under the same hold of the mutex in which the worker decided to leave, so a
  // start decision never counts on a worker that is going.
  rtP->nRevokeWorkers--;
  nRevokeWorkersTotal--;
  ASSERT(rtP->nRevokeWorkers >= 0 && nRevokeWorkersTotal >= 0);
  revokeMutexP->release();
}

// Runs with the revoke mutex held between requests.
void RevokeTab::RevokeWorker()
{
  bool registered = Thread::currentThP() != nullptr;
  for (;;) {
    // Surplus workers leave, but the last one stays while anything is pending. With one request
    // waiting, none ready and three workers, two return and the third sleeps below until a release
    // hands the request back.
    if (nRevokePending == 0 || (nRevokeWorkers > 1 && nRevokeWorkers > nRevokeReady + nRevokeProcessing))
      return;
    // Tested again after each wake-up, since another worker may have taken the request that was
    // signalled.
    while (readyHeadP == nullptr) {
      if (registered) Thread::setStatus(statIdle);
      revokeCond.wait(4098, "RevokeWorkerThread waiting for revoke or unlock");
      if (registered) Thread::setStatus(statRunning);
      if (nRevokePending == 0) return;
    }
    RevokeRequest* rP = readyHeadP;
    ASSERT(nRevokeReady > 0);
    ASSERT(rP->state == rrNew || rP->state == rrUnlocked);
    readyHeadP = rP->nextP;
    // Without this the next appendReady would link its request behind one that has left the list.
    if (readyHeadP == nullptr) readyTailP = nullptr;
    rP->nextP = nullptr;
    rP->state = rrProcessing;
    nRevokeReady--;
    nRevokeProcessing++;
    startRevokeWorkerMutexHeld();
    // handle() takes the object's mutex and then the revoke mutex, so the revoke mutex must be
    // dropped before any object mutex is taken, here and at the release below.
    revokeMutexP->release();
    int finished = rP->handle(this);
    // finished is tested first: a parked request may already be in another worker's hands, so rP
    // must not be read when it is 0.
    if (finished && rP->state == rrDone) {
      CacheObj* cP = rP->cP;
      cP->mutex.acquire();
      // Gives back the hold that TokenRevokeHandler's look-up passed to the request.
      cP->cacheObjReleM();
      delete rP;
      revokeMutexP->acquire();
      nRevokePending--;
      nRevokeProcessing--;
      ASSERT(nRevokePending >= 0 && nRevokeProcessing >= 0);
      checkCounts();
    } else {
      // Parking has already moved the request from processing to waiting, so no count changes
      // here.
      revokeMutexP->acquire();
    }
  }
}

// Lists the ready requests one by one; processing and waiting ones appear in the counts alone. In
// the worker line the second number covers all tables.
void RevokeTab::dump(unsigned int) const
{
  dprintf("\n  Revoke table for object type %d '%s':\n", objType, ObjTypeNameTab[objType]);
  dprintf("    revoke requests: pending %d (ready %d, processing %d, waiting %d)\n", nRevokePending, nRevokeReady,
          nRevokeProcessing, nRevokeWaiting);
  dprintf("    revoke workers: %d of %d active (max %d)\n", nRevokeWorkers, nRevokeWorkersTotal, maxRevokeWorkers);
  for (RevokeRequest* rP = readyHeadP; rP != nullptr; rP = rP->nextP) rP->dump("  ");
}
