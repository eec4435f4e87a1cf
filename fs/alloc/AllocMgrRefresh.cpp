// A statfs marks its file system (the statfs request); within a tenth of a
// second this thread flushes the frees waiting in its deallocation queue and
// runs the segment exchange with the allocation manager, which clears the
// mark and brings the manager's free figures here, for which the statfs
// waits.  So df follows this node's frees and the other nodes' allocations
// and frees without waiting for the periodic sync, and a node nobody asks
// sends nothing more than before.
#include "fs/alloc/AllocMgrRefresh.h"

#include "classes/basic/ThreadNames.h"
#include "fs/alloc/AllocMgr.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/cache/FileSystem.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"

namespace {

constexpr int StatfsRefreshNanoseconds = 100000000;
int refreshStarted = 0;

void refreshOne(StripeGroup* sg)
{
  if (__atomic_load_n(&sg->statfsRequest, __ATOMIC_ACQUIRE) == 0)
    return;
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr || fs->blockAllocMapP == nullptr || sg->isBeingFormatted() || sg->panicked)
    return;
  auto* m = static_cast<SGAllocMap*>(fs->blockAllocMapP);
  if (m->almsvP == nullptr)
    return;
  // Frees still in the deallocation queue (a truncate's) count only once
  // the queue is flushed, which the periodic sync does: asked for the
  // figures, the queue is flushed now, and its flush reports.
  if (m->hasQueuedFrees())
    (void)m->flushDeallocQueue(SGAllocMap::flushOnDemand);
  // The request makes the report due even with nothing else to tell; a
  // report that fails leaves the figures as they were until the next ask.
  (void)allocMgrSegmentsInfo(m, -1, 0, 0);
}

void StatfsRefreshMain(void*)
{
  for (;;) {
    Thread::setStatus(statIdle);
    Thread::delayFor(HiResTime(StatfsRefreshNanoseconds), 0, "statfs refresh");
    Thread::setStatus(statRunning);
    for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
      StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
      if (sg == nullptr || !sg->isMounted() || sg->getFsP() == nullptr ||
          __atomic_load_n(&sg->statfsRequest, __ATOMIC_ACQUIRE) == 0)
        continue;
      sg->BeginUse();
      if (sg->isMounted())
        refreshOne(sg);
      sg->EndUse();
    }
  }
}

}  // namespace

void startStatfsRefresh()
{
  if (__atomic_exchange_n(&refreshStarted, 1, __ATOMIC_ACQ_REL))
    return;
  if (newThread(thnStatfsHandler, StatfsRefreshMain, nullptr, ThPoolNonCritical) == nullptr)
    __atomic_store_n(&refreshStarted, 0, __ATOMIC_RELEASE);
}
