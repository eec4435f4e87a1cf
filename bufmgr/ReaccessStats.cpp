// Reaccess statistics per size class and the steal order learned from them,
// the interval reset, and the helper threads that start a new interval and
// reassign the prefetch shares.
#include <limits>

#include "bufmgr/KeyHistory.h"
#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

// The index moves up in front of the first entry of smaller value, or down
// behind the last entry of greater value; the entries it passes shift by one
// and keep their relative order.
int sortOneIndex(int n, int index, int* order, double* value)
{
  int old = 0;
  while (old < n && order[old] != index)
    old++;
  ASSERT(old < n);
  // Only a strictly smaller value is passed, so ties keep their places. With order 0,2,3,1 and
  // values 5,9,4,3, index 1 moves to the front, giving 1,0,2,3 and a return of 1.
  for (int p = 0; p < old; p++) {
    if (value[index] > value[order[p]]) {
      for (int k = old; k > p; k--)
        order[k] = order[k - 1];
      order[p] = index;
      return 1;
    }
  }
  // Reached when the index did not rise. Scanning from the end finds the last greater value: order
  // 0,1,2,3 with values 5,1,4,3 becomes 0,2,3,1, and the result is still 0.
  for (int p = n - 1; p > old; p--) {
    if (value[order[p]] > value[index]) {
      for (int k = old; k < p; k++)
        order[k] = order[k + 1];
      order[p] = index;
      break;
    }
  }
  return 0;
}

// stealBuffer calls this under the pool mutex when an owner refuses and hands back the sequence
// its block was stolen with. The distance to the class's current sequence shows how soon the block
// came back.
void PageAllocator::updateReaccessStats(int index, unsigned short stolenSeq)
{
  ASSERT(index >= 0 && index < 9);
  ReaccessStats& s = curStats;
  s.reaccesses[index]++;
  int diff = int(reaccessSeq[index]) - int(stolenSeq);
  if (reaccessSeq[index] < stolenSeq)
    diff += 65535;   // one less than the 16-bit wrap
  s.totalDiff[index] += diff;
  // Integer division: one reaccess at distance 2 gives average 2 and importance 0.5; a second at
  // distance 3 gives 5 / 2 = 2 and importance 1.0.
  s.avgDiff[index] = s.totalDiff[index] / s.reaccesses[index];
  s.importance[index] = s.avgDiff[index] == 0
                            ? std::numeric_limits<double>::infinity()
                            : double(s.reaccesses[index]) / double(s.avgDiff[index]);
  sortOneIndex(NumSizeClasses, index, s.stealOrder, s.importance);
}

static void clearStats(ReaccessStats* s, bool order)
{
  s->interval = 0;
  for (int i = 0; i < NumSizeClasses; i++) {
    s->reaccesses[i] = s->totalDiff[i] = s->avgDiff[i] = 0;
    s->importance[i] = 0.0;
    // A learned order can outlive the reset: with every importance back at 0 it still counts as
    // descending, and later updates move one class at a time.
    if (order)
      s->stealOrder[i] = i;
  }
}

int PageAllocator::resetReaccessStats(unsigned int all)
{
  if (all) {
    clearStats(&curStats, true);
    clearStats(&prevStats, true);
    return 0;
  }
  int next = curStats.interval + 1;
  if (next < 0)
    next = 0;
  bool any = false;
  for (int i = 0; i < NumSizeClasses; i++)
    any = any || curStats.reaccesses[i] != 0;
  // An interval without reaccesses leaves prevStats alone, so it keeps the last interval that had
  // some. The copy has to precede the clearing below.
  if (any)
    prevStats = curStats;
  clearStats(&curStats, false);
  curStats.interval = next;
  return next;
}

void PageAllocator::forgetKey(uint32_t key)
{
  // Key 0 means the buffer has no key. The 1 makes find drop the entry it matches.
  if (key != 0 && keyHistoryP != nullptr)
    keyHistoryP->find(key, 1, nullptr);
}

double PageAllocator::rebalance(double)
{
  mutex.acquire();
  assignPrefetchPerMount(1);
  resetReaccessStats(0);
  mutex.release();
  // Seconds until the next round; BufMgrThreadBody turns them into 60000 ms.
  return 60.0;
}

void PageAllocator::newHelperThread(unsigned int isHelper)
{
  void* threadP = PoolPlatformP->startHelperThread(isHelper);
  TRACE_X(TRACE_PGALLOC, 1, 0x30712301, "newHelperThread: helper %u thread 0x%lX\n", isHelper,
          (unsigned long)threadP);
  // Only the lasting helper has to start and is remembered; the one-shot thread's pointer is just
  // traced.
  if (isHelper) {
    ASSERT(threadP != NULL);
    helperThreadP = static_cast<Thread*>(threadP);
  }
}

void BufMgrThreadBody(void* isHelper)
{
  if (isHelper == nullptr) {
    PagePoolP->rebalance(0.0);
    return;
  }
  double interval = 60.0;
  for (;;) {
    Thread::setStatus(statIdle);
    PoolPlatformP->delayMs(int(interval * 1000), "delayed");
    Thread::setStatus(statRunning);
    interval = PagePoolP->rebalance(interval);
  }
}

void dumpReaccessStats(PageAllocator* pa, ReaccessStats* s)
{
  bool first = true;
  for (int e = 0; e < NumSizeClasses; e++) {
    int c = s->stealOrder[e];
    if (s->reaccesses[c] == 0)
      continue;
    if (first) {
      dprintf("\n");
      dprintf("  Interval %d: Stolen buffer reaccess stats\n", s->interval);
      dprintf("  -------------------------------------------------\n");
      first = false;
    }
    dprintf("\n");
    dprintf("    buffer size in KB...................................%d\n", IndexToAllocSize(c) / 1024);
    dprintf("    number of reaccesses................................%d\n", s->reaccesses[c]);
    dprintf("    total reaccess diff (reaccess time - stolen time)...%d\n", s->totalDiff[c]);
    dprintf("    average reaccess diff (total diff / reaccesses).....%d\n", s->avgDiff[c]);
    dprintf("    importance ratio (reaccesses / average diff)........%.2f\n", s->importance[c]);
    // Read from the live pool, not from the record, so a dump of an earlier interval shows today's
    // sequence here.
    dprintf("    current reaccess sequence for this buffer size......%d\n", pa->reaccessSeq[c]);
  }
  dprintf("\n");
  dprintf("  Interval %d: Buffer steal order (high to low steal priority)\n", s->interval);
  dprintf("  --------------------------------------------------------------------\n");
  dprintf("  KB: ");
  // Entry 8 is stolen from first, hence the walk from the end.
  for (int e = 8; e >= 0; e--)
    dprintf("  (%d)", IndexToAllocSize(s->stealOrder[e]) / 1024);
  dprintf("\n");
}
