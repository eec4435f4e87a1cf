// The stripe-group table: its statics, finding and pinning a file system by
// name, unique id or mount id (creating it on first use by name), removal
// after the last use, the snapshot of the table for work over all file
// systems, and two small queries of a file system.
#include "stripe/StripeGroupTable.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CmdLineMsg.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ParseStr.h"
#include "classes/basic/ThreadNames.h"
#include "fs/cache/FileLayerCalls.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "pagemgr/SharedAlloc.h"
#include "pagemgr/StoragePool.h"
#include "stripe/SGLockCalls.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/Thread.h"
#include "tasking/TriggerPoint.h"
#include "tasking/linux/KernelCalls.h"

// Keeps the node's file systems in one packed array and hands out counted uses of them under a
// single mutex. A lookup either pins an entry, creates one at the end, or sleeps on the table's
// condition until a cleanup lets it try again. The use count taken under the mutex is what holds
// off removal, which demands a count of zero before it closes the gap and frees the object.
// Start-up must run first, since it builds the mutex and condition and connects the trigger points
// and the failure-count hook.
void sgUseCountInit();
void sgUseCountTerm();
void sgReplicatedIOInit();
void sgReplicatedIOTerm();

// Slots 0 to nStripeGroups - 1 are filled without gaps and the rest are null; the loops here rely
// on it and test no slot for null.
StripeGroup* StripeGroupCfg::stripeGroupP[MaxStripeGroups];
int StripeGroupCfg::nStripeGroups = 0;
StaticThMutex StripeGroupCfg::SGTableMutex;
StaticThCond StripeGroupCfg::SGTableCond;
int StripeGroupCfg::minBlockSize = 0x7FFFFFFF;
int StripeGroupCfg::maxBlockSize = 0;
int StripeGroupCfg::minDataBytesPerFullBlock = 0x7FFFFFFF;
int StripeGroupCfg::maxDataBytesPerFullBlock = 0;
// The deferred end of a use is this layer's own; the other kinds' handlers
// are registered by the manager and the log.
constinit SGExceptionTab StripeGroupCfg::SGExceptionTabP[sgExceptionMax] = {
    {0, thnSGExceptionLocalPanic, nullptr, nullptr},
    {0, thnSGExceptionForcedUnmount, nullptr, nullptr},
    {0, thnSGExceptionRemoteFailure, nullptr, nullptr},
    {0, thnSGExceptionQuiesceResign, nullptr, nullptr},
    {0, thnSGExceptionQuiesceQuota, nullptr, nullptr},
    {0, thnSGExceptionEndUse, [](StripeGroup* sg) { sg->EndUse(); }, nullptr},
    {0, thnSGExceptionLogAlmostFull, nullptr, nullptr},
    {0, thnSGExceptionLogBufferFull, nullptr, nullptr},
};

void sgRegisterExceptionHandler(SGException kind, SGExceptionHandler fn)
{
  ASSERT(kind >= 0 && kind < sgExceptionMax);
  StripeGroupCfg::SGExceptionTabP[kind].handler = fn;
}

void sgRegisterExceptionFollowUp(SGException kind, SGExceptionHandler fn)
{
  ASSERT(kind >= 0 && kind < sgExceptionMax);
  StripeGroupCfg::SGExceptionTabP[kind].followUp = fn;
}

namespace {

constexpr int FullFilesToCachePct = 100;
constexpr int LongLived = 2;

struct TriggerDef {
  const char* name;
  const char* description;
};
const TriggerDef deleteDiskTriggers[] = {
    {"completeDeleteDisksBeforeforce", "Kill daemon before force in completeDeleteDisks routine"},
    {"completeDeleteDisksAfterforce", "Kill daemon after force in completeDeleteDisks routine"},
    {"compDelDisksAfterBeingDeleted",
     "Exit with error after changing disk state to BeingDeleted in completeDeleteDisks routine"},
    {"compDelDisksStopAfterBeingDeleted",
     "Kill daemon after changing disk state to BeingDeleted in completeDeleteDisks routine"},
};
// Parallel to deleteDiskTriggers by index; filled by init and emptied by term.
TriggerPoint* deleteDiskTP[4];

// The first key given decides: a non-null name, else a non-null uidP, else mountId. Takes no use,
// so the result stays good only while the table mutex or a use protects it.
StripeGroup* findSG(const char* name, const DiskUID* uidP, int mountId)
{
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (name != nullptr ? std::strcmp(sg->nameP, name) == 0
                        : uidP != nullptr ? sg->uid == *uidP : sg->mountId == mountId)
      return sg;
  }
  return nullptr;
}

// A new object at the end of the table (table mutex held).
Errno createSG(const char* name, int localId, StripeGroup** sgPP)
{
  if (StripeGroupCfg::nStripeGroups >= MaxStripeGroups)
    return E_TOO_MANY_SG;
  void* p = shAlloc(int(sizeof(StripeGroup)), LongLived, muGeneral, nullptr, "StripeGroup");
  if (p == nullptr)
    return E_NOMEM;
  Errno rc = E_OK;
  StripeGroup* sg = new (p) StripeGroup(name, &rc);
  // The constructor reports failure through rc. The object is not in the table yet, so undoing it
  // takes only the destructor call and shFree, the counterparts of placement new and shAlloc.
  if (rc != E_OK) {
    sg->~StripeGroup();
    shFree(p, muGeneral);
    return rc;
  }
  StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = sg;
  // Any other localId is stored by useStripeGroup once this returns.
  if (localId == -1)
    sg->localId = kxGetLocalSGIdCounter(name);
  *sgPP = sg;
  return E_OK;
}

}  // namespace

Errno StripeGroupCfg::init()
{
  // The mutex comes first because the condition is bound to it.
  SGTableMutex.init(mtxStripeGroupTable);
  SGTableCond.init(&SGTableMutex, cvStripeGroupTable);
  // One thread of each exception kind in its own pool; further ones of a
  // kind run in the non-critical pool.
  Thread::changeThreadPoolSize(ThPoolSGException, sgExceptionMax);
  for (int i = 0; i < 4; i++)
    deleteDiskTP[i] = new TriggerPoint(deleteDiskTriggers[i].name, deleteDiskTriggers[i].description);
  sgUseCountInit();
  sgReplicatedIOInit();
  sgNodeFailurePlusSGPanicCountHook = [](const StripeGroup* sg, int node) {
    return sg->getNodeFailurePlusSGPanicCount(node);
  };
  return E_OK;
}

void StripeGroupCfg::term()
{
  for (TriggerPoint*& tp : deleteDiskTP) {
    delete tp;
    tp = nullptr;
  }
  sgUseCountTerm();
  sgReplicatedIOTerm();
  sgNodeFailurePlusSGPanicCountHook = nullptr;
}

// On success the caller owns one use and must end it; on any error *sgPP is null.
Errno StripeGroupCfg::useStripeGroup(StripeGroup** sgPP, const char* name, const DiskUID* uidP,
                                     int mountId, int flags, int localId)
{
  ASSERT(name != nullptr || uidP != nullptr || mountId != 0);
  char* bare = nullptr;
  if (name != nullptr) {
    // Works on a private copy because name may point into it after the prefix is skipped; it is
    // therefore freed only after the search loop.
    bare = strdup(name);
    if (bare == nullptr)
      return E_NOMEM;
    name = bypassDevPrefix(bare);
  }
  SGTableMutex.acquire();
  Errno rc = E_OK;
  StripeGroup* sg = nullptr;
  for (;;) {
    sg = findSG(name, uidP, mountId);
    if (sg == nullptr)
      rc = (flags & SG_USE_CREATE) ? createSG(name, localId, &sg) : E_NODEV;
    if (rc != E_OK)
      break;
    if (localId != -1)
      sg->localId = localId;
    // A panicked file system that this node still has mounted is cleaned
    // up only after its mount is unmounted, which may never come: waiting
    // for it would hang the caller, so the panic is the answer.
    if ((flags & SG_USE_WAIT_PANIC) && sg->panicked && sg->isMounted()) {
      rc = E_PANIC;
      break;
    }
    // The first two waits happen only if the caller's flags ask for them, but a final cleanup is
    // waited out regardless: no new use may start on an object about to go.
    if (((flags & SG_USE_WAIT_CLEANUP) && sg->cleanupInProgress) ||
        ((flags & SG_USE_WAIT_PANIC) && sg->panicked) || sg->finalCleanupInProgress) {
      SGTableCond.wait(0, "waiting for SG cleanup");
      // The object may have been removed during the wait, so sg is stale and the search starts
      // over; with SG_USE_CREATE a fresh object can then take its place.
      continue;
    }
    sg->useCount++;
    sg->useTracker.add(1);
    break;
  }
  *sgPP = rc == E_OK ? sg : nullptr;
  SGTableMutex.release();
  std::free(bare);
  return rc;
}

Errno StripeGroupCfg::useAndVerifyStripeGroup(StripeGroup** sgPP, const char* name, int cmdFd,
                                              int flags)
{
  Errno rc = useStripeGroup(sgPP, name, nullptr, 0, flags | SG_USE_CREATE, -1);
  if (rc != E_OK) {
    printErrnoMsg(cmdFd, rc, nullptr);
    return rc;
  }
  StripeGroup* sg = *sgPP;
  // On success the use passes to the caller and keepObject bars removal even after that use ends.
  // On failure the use is given back here, so the caller has nothing to release.
  if ((rc = sg->cacheMountOptions(cmdFd, 0)) == E_OK) {
    sg->keepObject = 1;
  } else {
    sg->EndUse();
    *sgPP = nullptr;
  }
  return rc;
}

StripeGroup* StripeGroupCfg::getStripeGroup(DiskUID uid) { return findSG(nullptr, &uid, 0); }

// A null name is answered here because findSG would go on to match mount id 0.
StripeGroup* StripeGroupCfg::getStripeGroup(const char* name)
{
  return name != nullptr ? findSG(name, nullptr, 0) : nullptr;
}

void StripeGroupCfg::removeSG(StripeGroup* sgP)
{
  ASSERT(sgP->useCount == 0 && !sgP->keepObject);
  int i = 0;
  while (i < nStripeGroups && stripeGroupP[i] != sgP)
    i++;
  if (i == nStripeGroups) {
    ASSERT(sgP->isFormatted() == false);
    return;
  }
  // Shifts later entries down to keep creation order. Removing B from A, B, C moves C to slot 1,
  // clears slot 2 and leaves a count of 2.
  for (; i + 1 < nStripeGroups; i++)
    stripeGroupP[i] = stripeGroupP[i + 1];
  stripeGroupP[--nStripeGroups] = nullptr;
  sgP->~StripeGroup();
  shFree(sgP, muGeneral);
}

// Each object in the array carries a use that the caller must end, and the malloc'ed array is the
// caller's to free. Objects in final cleanup are left out, so the count can be below
// nStripeGroups.
void StripeGroupCfg::takeSGTableSnapshot(StripeGroup*** arrayP, int* countP)
{
  SGTableMutex.acquire();
  // The extra element keeps the size above zero, as malloc(0) may return null and an empty table
  // would then look like a lack of memory.
  StripeGroup** a = static_cast<StripeGroup**>(std::malloc(sizeof(StripeGroup*) * (nStripeGroups + 1)));
  if (a == nullptr)
    LOGSHUTDOWN(E_NOMEM, 0);
  int n = 0;
  for (int i = 0; i < nStripeGroups; i++) {
    StripeGroup* sg = stripeGroupP[i];
    if (sg->finalCleanupInProgress)
      continue;
    sg->useCount++;
    sg->useTracker.add(1);
    a[n++] = sg;
  }
  SGTableMutex.release();
  *arrayP = a;
  *countP = n;
}

int StripeGroupCfg::getLowestMaxFilesToCache(int (*pctOf)(FileSystem* fsP))
{
  int lowest = FullFilesToCachePct;
  SGTableMutex.acquire();
  for (int i = 0; i < nStripeGroups; i++) {
    FileSystem* fsP = stripeGroupP[i]->fsP;
    int pct = fsP != nullptr ? pctOf(fsP) : -1;
    // Zero and negative answers do not count: shares of 70, 0, -1 and 40 give 40. pctOf runs with
    // the table mutex held.
    if (pct > 0 && pct < lowest)
      lowest = pct;
  }
  SGTableMutex.release();
  return lowest;
}

void StripeGroupCfg::dump()
{
  for (int i = 0; i < nStripeGroups; i++)
    stripeGroupP[i]->display();
}

bool StripeGroup::isMountableRW() const
{
  return formatted && isOpen && fsP != nullptr && lfP != nullptr;
}

// Empty slots are skipped too: five slots with one null and one DiskNotInUse give 3.
int StripeGroup::getNUndeletedDisks() const
{
  int n = 0;
  for (int i = 0; i < getNDisks(); i++)
    if (sgDesc.diskDataPP[i] != nullptr && sgDesc.diskDataPP[i]->status != DiskNotInUse)
      n++;
  return n;
}
