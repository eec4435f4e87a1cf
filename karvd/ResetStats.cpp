// The console's "resetstats": every statistics counter of the daemon starts
// again from zero.  The counters are zeroed without the locks of what holds
// them, so an update at the same moment may survive the reset.
#include <cstdlib>

#include "bufmgr/PageAllocator.h"
#include "classes/perfmon/PerfMonTable.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "fs/cache/FsDump.h"
#include "fs/cache/GlobalFS.h"
#include "lockmgr/LkObj.h"
#include "log/LogFile.h"
#include "pagemgr/StorageSubpool.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/ConsoleDebug.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/ThMutex.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/KernelCalls.h"
#include "tm/PointerArrayAlloc.h"
#include "tm/TmStorage.h"

namespace {

// The kernel's request numbers: the no-op that marks the reset in its
// trace, and the VFS statistics' reset.
constexpr long NOOP_STATS_RESET = 1;
constexpr long VFS_STATS_RESET = 4;

void zero(PerfMonEntry* e, bool wide)
{
  if (e == nullptr)
    return;
  if (wide)
    e->value.i64 = 0;
  else
    e->value.i32 = 0;
}

void resetFileSystems()
{
  StripeGroup** all = nullptr;
  int n = 0;
  StripeGroupCfg::takeSGTableSnapshot(&all, &n);
  for (int i = 0; i < n; i++) {
    StripeGroup* sg = all[i];
    zero(sg->bytesReadP, true);
    zero(sg->bytesWrittenP, true);
    zero(sg->bytesCacheP, true);
    zero(sg->pmonReadsP, false);
    zero(sg->pmonWritesP, false);
    for (int d = 0; d < sg->getNDisks() && d < MaxSGDisks; d++)
      if (sg->diskP[d] != nullptr)
        sg->diskP[d]->resetStats();
    sg->EndUse();
  }
  std::free(all);
}

void resetPools()
{
  SharedSeg* seg = SharedSegmentBase;
  if (!SharedSegmentValid || seg == nullptr)
    return;
  seg->unpinnedMallocPool.resetStats();
  seg->tmMallocPool.resetStats();
  for (StorageSubpool* s : {pseudoIndBlockSubpoolP, diskAddrBuffSubpoolP})
    if (s != nullptr)
      s->spResetStats();
  if (PagePoolP != nullptr)
    PagePoolP->bufferSubpool.spResetStats();
  tmSubpoolResetStats();
}

}  // namespace

void resetAllStats()
{
  (void)kxNoOp(NOOP_STATS_RESET, 0);
  resetFileSystems();
  DiskSched::resetIOCountDetail();
  if (GlobalFS* g = gblFS()) {
    for (int32_t& c : g->daBuffCompact)
      c = 0;
    for (int32_t& c : g->daBuffExpand)
      c = 0;
  }
  (void)kxVFSStatCtl(VFS_STATS_RESET, 0, 0);
  Mailbox::resetStats();
  resetPools();
  KVLResetStatsFS();
  LogFile::resetStatsAll();
  if (PagePoolP != nullptr)
    PagePoolP->resetCounters();
  BaseMutexClass::resetLockStat();
  LkObj::resetLockStat();
  ThreadStats::resetStats();
  PAA.paaResetStats();
}
