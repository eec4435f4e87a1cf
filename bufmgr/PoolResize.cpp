// Page-pool administration: changing the pool size and its minimum while the
// daemon runs (in 1 MB primary steps), and the once-per-sync check that
// reports a lasting shortage of pool memory.
#include <cstdio>

#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "logger/Assert.h"

namespace {
constexpr int PrimaryKB = 1024;
constexpr int StealPassesPerRound = 3;
// With three passes a round this allows 400 rounds and 399 sleeps of 50 ms, about 20 seconds for
// one primary.
constexpr int ShrinkPassLimit = 1200;
constexpr Errno PoolSizeBelowMinimum = 215;
}

// Takes one primary buffer out of the pool (mutex held, dropped between
// rounds): false when none could be stolen within the pass limit.
bool PageAllocator::shrinkOnePrimary()
{
  for (int pass = 0;; pass++) {
    if (Buffer* b = stealEngine(0, PrimaryDescAllocBytes, false, pass)) {
      cxiPutUnuseableDesc(unassignBufferHeader(b));
      return true;
    }
    if ((pass + 1) % StealPassesPerRound != 0)
      continue;
    if (pass >= ShrinkPassLimit - 1)
      return false;
    // The mutex is dropped while sleeping so that other threads can release buffers, and taken
    // again before the next pass. Both returns leave it held.
    releaseAndUnpin();
    PoolPlatformP->delayMs(50, "stealEngine loop wrapping");
    mutex.acquire();
  }
}

Errno PageAllocator::changePoolSize(int* kbytes)
{
  mutex.acquire();
  int memoryBytes = PrimaryDescAllocBytes, index;
  AllocSizeToIndex(&memoryBytes, &index);
  ASSERT(memoryBytes == PrimaryDescAllocBytes);
  int cur = totalPages * 4;
  int want = *kbytes;
  if (want / 4 > totalPages) {
    // Growth may fall short, down to 0 when no mapping entry is left, so cur advances by what was
    // obtained.
    cur += allocatePoolMemory(want - cur, PrimaryDescAllocBytes, 8);
  } else if (want / 4 < minPages) {
    mutex.release();
    return PoolSizeBelowMinimum;
  } else {
    // Only whole primaries are given back. From 4096 KB, a request for 3000 steals one and stops
    // at 3072, while 3500 steals none.
    while (want <= cur - PrimaryKB && shrinkOnePrimary())
      cur -= PrimaryKB;
  }
  totalPages = cur / 4;
  *kbytes = cur;
  maxPrefetchPages = totalPages * curPrefetchPct / 100;
  maxHotListPages = totalPages * curHotListPct / 100;
  PoolPlatformP->setNPagesAvailable(totalPages / 2);
  // Unpins put off while the mutex was held are made once it is released.
  releaseAndUnpin();
  return 0;
}

Errno PageAllocator::changePoolLimits(int* kbytes)
{
  Errno rc = 0;
  if (*kbytes / 4 > totalPages)
    rc = changePoolSize(kbytes);
  mutex.acquire();
  // Uses the size changePoolSize wrote back, so a partial growth also lowers the new minimum.
  minPages = *kbytes / 4;
  mutex.release();
  return rc;
}

int PageAllocator::checkBufferStarvation(HiResTime now)
{
  mutex.acquire();
  // The test for zero keeps an idle interval, with no waits and no allocations, from counting as
  // starved.
  if (waitsAfterAllQueuesExamined != 0 &&
      waitsAfterAllQueuesExamined >= 0.15 * (double)bufferAllocs)
    consecutiveSyncsWithWaits++;
  else
    consecutiveSyncsWithWaits = 0;
  waitsAfterAllQueuesExamined = 0;
  bufferAllocs = 0;
  int report = 0;
  // The tenth starved interval in a row qualifies. Within an hour of the last report the run is
  // kept, not reset.
  if (consecutiveSyncsWithWaits > 9 && (now - lastStarvationReport).seconds > 3600) {
    lastStarvationReport = HiResTime::now();
    consecutiveSyncsWithWaits = 0;
    report = 1;
  }
  mutex.release();
  return report;
}

void reportBufferStarvation(HiResTime now)
{
  if (PagePoolP != nullptr && PagePoolP->checkBufferStarvation(now))
    consprintf(stderr, "%s",
               CatGets(8, 132,
                       "Zelt is experiencing a shortage of pagepool.\n"
                       "This message will not be repeated for at least one hour.\n"));
}
