// The flush of an opened file system's deallocation queue that its sync,
// its close and the per-mount object ask for.  A file of its own, so that
// test programs whose maps free at once can give their own.
#include "fs/cache/FsOpenCalls.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/alloc/AllocMgr.h"
#include "stripe/StripeGroup.h"

Errno sgAllocMapFlushDeallocQueue(BaseAllocMap* mapP, int options)
{
  // An opened file system's block map is always an SGAllocMap.
  auto* m = static_cast<SGAllocMap*>(mapP);
  // A file system being formatted frees nothing, and its map's records are
  // written by the format: as at the map's start, nothing goes to the
  // allocation manager before then.
  if (m == nullptr || m->sgP->isBeingFormatted())
    return E_OK;
  Errno e = m->flushDeallocQueue(options);
  // A sync also reports what the manager has not heard yet (a statistics
  // request, changes left from a failed report), so that the free figures
  // of an idle node follow the others'.
  // A flush on demand (a lack of space among them) hears the manager's
  // figures anew whatever it had to tell.
  if (options == ALLOC_FLUSH_SYNC && m->almsvP != nullptr)
    allocMgrSegmentsInfo(m, -1, 0, 0);
  else if (options == ALLOC_FLUSH_FAKE_SYNC && m->almsvP != nullptr) {
    __atomic_store_n(&m->sgP->statfsRequest, 1, __ATOMIC_RELEASE);
    allocMgrSegmentsInfo(m, -1, 0, 0);
  }
  return e;
}

// Before the allocation manager is set up (a check's deferred deletions)
// the queue waits for the flush that follows.
void sgAllocMapKickDeallocQueue(BaseAllocMap* mapP)
{
  auto* m = static_cast<SGAllocMap*>(mapP);
  if (m != nullptr && m->almsvP != nullptr && !m->sgP->isBeingFormatted())
    m->kickDeallocQueue();
}
