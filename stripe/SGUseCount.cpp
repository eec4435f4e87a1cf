// Uses of a file system: BeginUse and EndUse, the shutdown that the last
// use runs (kernel users, then the steps that the file layer, the log, the
// manager and the metadata controller register), the cleanup back to the
// constructed state, and the counts of uses by thread kind.  Every count
// here is guarded by the table mutex.
#include <cstdlib>
#include <cstring>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/VrcMsgNames.h"
#include "classes/basic/WaitReasons.h"
#include "disk/Disk.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/SharedHashTab.h"
#include "lockmgr/TokenDomains.h"
#include "logger/Assert.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Cleanup.h"
#include "tasking/CurrentThreadName.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"
#include "tasking/linux/KernelCalls.h"

namespace {

constexpr int BusyErr = 16;
TriggerPoint* useCountIsZeroTP = nullptr;
// One slot per step, filled by sgOnLastUse; a later registration for the same step replaces the
// earlier one, and a step reached with an empty slot stops at the assertion in lastUse.
SGLastUseFn lastUseSteps[sgLastUseMax];
// The file layer's tables of cached objects (none without it).
SGCacheTableFn cacheTable;
int nCacheTables;

Errno lastUse(SGLastUseStep step, StripeGroup* sg, int arg)
{
  ASSERT(lastUseSteps[step] != nullptr);
  return lastUseSteps[step](sg, arg);
}

// A thread serving a kernel request: a mailbox handler of a kernel class.
bool servingKernelRequest()
{
  Thread* thP = Thread::currentThP();
  // A current thread whose class word is all ones, or no thread object at all, counts as not
  // serving a kernel request.
  return thP != nullptr && thP->perThreadWord[PTW_MAILBOX_CLASS] != uintptr_t(-1);
}

// The back-off while kernel users remain: 0.1 second for rounds 1-5, one
// second for rounds 6-10, then five seconds.
HiResTime vfsUserDelay(int round)
{
  // Rounds 1-10 add up to 5.5 seconds of waiting (5 x 0.1 + 5 x 1) before the five-second rounds
  // begin.
  return HiResTime(round <= 5 ? 0.1 : round <= 10 ? 1.0 : 5.0);
}

}  // namespace

void sgOnLastUse(SGLastUseStep order, SGLastUseFn fn)
{
  ASSERT(order >= 0 && order < sgLastUseMax);
  lastUseSteps[order] = fn;
}

void sgRegisterCacheTables(SGCacheTableFn fn, int n)
{
  cacheTable = fn;
  // A null function forces the count to 0, so the loop in shutdownStep never calls through a null
  // pointer.
  nCacheTables = fn != nullptr ? n : 0;
}

void sgUseCountInit()
{
  if (useCountIsZeroTP == nullptr)
    useCountIsZeroTP = new TriggerPoint("useCountIsZero", "Assert when filesystem useCount is 0");
}

void sgUseCountTerm()
{
  delete useCountIsZeroTP;
  useCountIsZeroTP = nullptr;
}

void TrackSGUseCount::init()
{
  std::memset(threadCounts, 0, sizeof threadCounts);
  std::memset(msgCounts, 0, sizeof msgCounts);
}

// Maps a thread name to its slot. Names below 256 index threadCounts, negative ones sharing slot
// 0. Higher names are split: 773 (0x305) gives service 773 & 0xFF = 5 and message type (773 - 256)
// >> 8 = 2, hence msgCounts[5][2].
int16_t* TrackSGUseCount::counter(int name)
{
  if (name < NThreadNames)
    return &threadCounts[name < 0 ? 0 : name];
  int svcNo = name & 0xFF;
  int msgType = (name - NThreadNames) >> 8;
  ASSERT(svcNo < 18);
  ASSERT(msgType < 32);
  return &msgCounts[svcNo][msgType];
}

// A thread without a thread object counts under name 0.
void TrackSGUseCount::add(short delta)
{
  int name = currentThreadName();
  add2th(name < 0 ? 0 : name, delta);
}
void TrackSGUseCount::add2th(int name, short delta) { *counter(name) += delta; }
int TrackSGUseCount::getThCount(int name) const
{
  return *const_cast<TrackSGUseCount*>(this)->counter(name);
}

void TrackSGUseCount::dump() const
{
  dprintf("  Use count contribution by thread type:\n");
  for (int i = 0; i < NThreadNames; i++)
    if (threadCounts[i] != 0)
      dprintf("    %s %d\n", StdThreadToString(i), threadCounts[i]);
  for (int s = 0; s < NServices; s++)
    for (int m = 0; m < NMsgTypes; m++)
      if (msgCounts[s][m] != 0)
        dprintf("    %s %d\n", vrcMsgToString(vrcMsgId(s, m)), msgCounts[s][m]);
}

void StripeGroup::BeginUse()
{
  StripeGroupCfg::SGTableMutex.acquire();
  // A count of 0 may rise again only on an object marked keepObject; any other object is removed
  // from the table after its last use.
  ASSERT(useCount > 0 || keepObject);
  useCount++;
  useTracker.add(1);
  TRACE_X(TRACE_DISK, 3, HookSGUse, "BeginUse: devId %08X useCount %d\n", devId, useCount);
  StripeGroupCfg::SGTableMutex.release();
}

void StripeGroup::EndUse()
{
  StripeGroupCfg::SGTableMutex.acquire();
  endUseInternal();
  StripeGroupCfg::SGTableMutex.release();
}

void StripeGroup::xferUseCount(int threadName)
{
  StripeGroupCfg::SGTableMutex.acquire();
  xferUseCountMutex(threadName);
  StripeGroupCfg::SGTableMutex.release();
}

void StripeGroup::xferUseCountMutex(int threadName)
{
  // Only the attribution moves, from the calling thread to threadName; useCount itself stays the
  // same.
  useTracker.add2th(threadName, 1);
  useTracker.add(-1);
}

int StripeGroup::getThUseCount(int threadName)
{
  StripeGroupCfg::SGTableMutex.acquire();
  int n = useTracker.getThCount(threadName);
  StripeGroupCfg::SGTableMutex.release();
  return n;
}

// One pass of steps c and d of the shutdown, with the table mutex held on
// entry and on return.  False when a new use appeared (the caller returns);
// *retryP asks for another pass.
bool StripeGroup::shutdownStep(Errno* closeRcP, bool* retryP)
{
  StaticThMutex& m = StripeGroupCfg::SGTableMutex;
  *closeRcP = E_OK;
  *retryP = false;
  if (fsP != nullptr) {
    // This temporary use keeps the count above 0 while the mutex is released. It bypasses
    // useTracker, so dump does not show it.
    useCount++;
    m.release();
    *closeRcP = lastUse(sgLastUseCloseFSPrepare, this, 0);
    m.acquire();
    if (--useCount > 0)
      return false;
    // Tested again because the mutex was released during the prepare step; the finish step runs
    // with the mutex held.
    if (fsP != nullptr) {
      Errno rc = lastUse(sgLastUseCloseFSFinish, this, 0);
      if (rc == BusyErr) {
        *retryP = true;
        return true;
      }
      ASSERT(rc == E_OK);
      ASSERT(fsP == nullptr);
    }
  }
  useCount++;
  m.release();
  if (PagePoolP != nullptr)
    PagePoolP->assignPrefetchPerMount(0);
  openCloseLock().acquireExclusive();
  // The file system may have been opened again before the lock was obtained; then the log and the
  // mount are left alone, and endUseInternal sees fsP set and makes another pass.
  if (fsP == nullptr) {
    // The close-log step receives the prepare step's result and its own result replaces it;
    // without a log the prepare result decides between panic and unmount.
    Errno closeRc = *closeRcP;
    if (lfP != nullptr)
      closeRc = lastUse(sgLastUseCloseLog, this, closeRc);
    if (closeRc != E_OK)
      SGPanic(__FILE__, __LINE__, closeRc, 0, 0);
    else if (sgDesc.curFmtVersion != 0)
      lastUse(sgLastUseUmount, this, 1);
    // Objects of this file system still held in a cache table do not fail the shutdown: they
    // request another pass after a 0.2 second pause.
    for (int t = 0; t < nCacheTables; t++) {
      SharedHashTab* htP = cacheTable(t);
      Errno rc = htP != nullptr ? htP->verifyAllGone(this) : E_OK;
      ASSERT(rc == E_OK || rc == BusyErr);
      if (rc == BusyErr)
        *retryP = true;
    }
    if (*retryP)
      Thread::delayFor(HiResTime(0.2), 0, "StripeGroup::EndUse waiting for CacheObj holds");
  }
  openCloseLock().releaseExclusive();
  m.acquire();
  --useCount;
  TRACE_X(TRACE_DISK, 3, HookSGUse, "EndUse: close pass done, useCount %d\n", useCount);
  return useCount == 0;
}

void StripeGroup::endUseInternal()
{
  StaticThMutex& m = StripeGroupCfg::SGTableMutex;
  if (useCount == 1) {
    if (useCountIsZeroTP != nullptr && useCountIsZeroTP->fires())
      ASSERT_FAIL("Filesystem useCount is 0");
    // Such a thread must not enter the wait for kernel users below. It returns before the
    // decrement, so the use stays counted when the end-use exception is raised.
    if (servingKernelRequest() && vfsUsers != 0) {
      TRACE_X(TRACE_DISK, 3, HookSGUse, "EndUse: %d vfs users, deferred\n", vfsUsers);
      raiseException(sgExceptionEndUse);
      return;
    }
  }
  if (!DaemonShuttingDown)
    ASSERT(useCount > 0);
  useCount--;
  useTracker.add(-1);
  TRACE_X(TRACE_DISK, 3, HookSGUse, "EndUse: devId %08X useCount %d\n", devId, useCount);
  if (useCount > 0)
    return;

  cleanupInProgress = 1;
  for (;;) {
    for (int round = 1; vfsUsers != 0; round++) {
      useCount++;
      m.release();
      Thread::delayFor(vfsUserDelay(round), 0, "StripeGroup::EndUse waiting for vfsUsers");
      m.acquire();
      // Someone took a use while the mutex was free. This thread stops here, and whoever ends that
      // use as the last one runs the shutdown from the start.
      if (--useCount > 0)
        return;
    }
    kxCleanupVinfo(long(this), -1);
    Errno closeRc;
    bool retry;
    if (!shutdownStep(&closeRc, &retry))
      return;
    // Starts over at the wait for kernel users, since new ones may have come while the mutex was
    // released.
    if (retry || fsP != nullptr)
      continue;
    if (stcP != nullptr) {
      DeleteTMDomain(stcP);
      stcP = nullptr;
    }
    // A kept object stays manager; otherwise the manager role is resigned before the cleanup.
    if (keepObject || !isSGMgr())
      break;
    useCount++;
    m.release();
    lastUse(sgLastUseResignMgr, this, formatted ? 19 : 253);
    m.acquire();
    if (--useCount > 0)
      return;
    // A file system opened while the mutex was free for the resignation needs the whole close
    // sequence again.
    if (fsP == nullptr)
      break;
  }

  // cleanup runs without the table mutex and with a count of 0, which it asserts; the flag marks
  // this stretch.
  finalCleanupInProgress = 1;
  m.release();
  cleanup();
  m.acquire();
  finalCleanupInProgress = cleanupInProgress = 0;
  // After this call only table-wide state is touched, so nothing here relies on the object still
  // existing.
  if (!keepObject)
    StripeGroupCfg::removeSG(this);
  StripeGroupCfg::SGTableCond.broadcast(0);
}

void StripeGroup::cleanup()
{
  // The destructor also calls this, possibly after an earlier cleanup, so each pointer freed here
  // is tested first and nulled afterwards. It also means that destroying a fully built object
  // needs the manager-cleanup step registered.
  ASSERT(useCount == 0);
  ASSERT(fsP == nullptr && lfP == nullptr);
  freeDisks();
  lastUse(sgLastUseMgrCleanup, this, 0);
  ASSERT(useCount == 0);
  // The two strings come from different allocators: the options from the C heap, the mount point
  // from the shared segment. Each must go back to its own.
  if (mountOptionsP != nullptr)
    std::free(mountOptionsP);
  if (mountPointP != nullptr)
    shFree(mountPointP, muGeneral);
  mountOptionsP = mountPointP = nullptr;
  // The descriptor is recycled first because resetState then writes defaults into it, such as
  // 512-byte sectors and an I/O parallelism of 1.
  sgDesc.recycle();
  resetState();
  if (mevMdcConfigP != nullptr) {
    TRACE_X(TRACE_DISK, 1, HookSGUse, "cleanup: mevMdcConfig destroyed\n");
    lastUse(sgLastUseMdcConfigDestroy, this, 0);
    mevMdcConfigP = nullptr;
  }
  // Export ends only here; setMevrolaExport asserts that it is not switched off while active.
  MevrolaExport = 0;
  ASSERT(fcvP == nullptr);
}
