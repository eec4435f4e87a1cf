// Dumps of the synchronisation objects and the thread statistics, printed
// with dprintf: held or awaited mutexes, lock statistics per name, waited-on
// condition variables, held shared/exclusive locks, and every thread.
#include <cstring>
#include <initializer_list>

#include "classes/basic/Atomvar.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tasking/ThreadStats.h"
#include "tasking/linux/KernelCalls.h"

// Processor type (3 i386, 4 ia64, anything else unnamed) and the spin count,
// which is only shown: there is no spinning.
int ArchProcessorType = 0;
int ArchSpinCount = 100;

void InitAtomicOps() {}

// A null spinP sets the shown spin count to 1, not back to the initial 100. Both values are only
// kept for dumpStats to print.
void SetSysdepMutexValues(int value, int* spinP)
{
  ArchProcessorType = value;
  ArchSpinCount = spinP ? *spinP : 1;
}

// Indexed by the same number as ThreadStats::counter, so a label must sit at the position of its
// counter. A surplus label fails to compile, but a missing one leaves a null pointer at the end,
// which dumpStats would pass to a %s.
static const char* const ThreadStatLabel[N_THREAD_STAT_COUNTERS] = {
    "calls to Thread::cede",
    "calls to Thread::suspend",
    "calls to Thread::resume",
    "calls to Thread::delayUntil or Thread::delayFor",
    "calls to Thread::select or Thread::poll",
    "messages received",
    "calls to Thread::changeName",
    "threads reused in newThread",
    "Mutexes created from daemon",
    "Mutexes destroyed from daemon",
    "Mutexes created from kernel",
    "Mutexes destroyed from kernel",
    "Mutex acquisitions in daemon via fast path while threads waiting",
    "Mutex acquisitions in daemon via fast path",
    "Mutex acquisitions in daemon via general path",
    "Mutex acquisitions in kernel via fast path while threads waiting",
    "Mutex acquisitions in kernel via fast path",
    "Mutex acquisitions in kernel via general path",
    "Mutex tryAcquire in daemon succeeded",
    "Mutex tryAcquire in daemon failed",
    "Mutex tryAcquire in kernel succeeded",
    "Mutex tryAcquire in kernel failed",
    "Mutex releases in daemon via fast path",
    "Mutex releases in daemon via general path",
    "Mutex releases in kernel via fast path",
    "Mutex releases in kernel via general path",
    "ThConds created from daemon",
    "ThConds destroyed from daemon",
    "ThConds created from kernel",
    "ThConds destroyed from kernel",
    "waits on ThConds from daemon",
    "waits on ThConds from kernel",
    "signals of ThConds from daemon",
    "signals of ThConds from kernel",
    "broadcasts on ThConds from daemon",
    "broadcasts on ThConds from kernel",
    "synch event words allocated",
    "synch event words deallocated",
    "ThSXLocks created",
    "ThSXLocks destroyed",
    "ThSXLocks acquired in share mode in daemon",
    "ThSXLocks acquired in share mode in kernel",
    "ThSXLocks acquired in weak exclusive mode",
    "ThSXLocks acquired in exclusive mode",
    "ThSXLocks try-acquired in exclusive mode in daemon",
    "ThSXLocks try-acquired in exclusive mode in kernel",
    "ThSXLocks upgraded from share to weak exclusive mode",
};

void ThreadStats::dumpStats()
{
  const char* type = ArchProcessorType == 3 ? "i386" : ArchProcessorType == 4 ? "ia64" : "??";
  dprintf("Thread statistics:\n");
  dprintf("  Processor type %s LINUX maxspin %d\n", type, ArchSpinCount);
  for (int i = 0; i < N_THREAD_STAT_COUNTERS; i++) {
    dprintf("%14lld : %s\n", (long long)ThreadStatsP->counter[i], ThreadStatLabel[i]);
    // The Atomvar count lives outside the counter array, so it is slipped in after the last of the
    // mutex counters. It prints as 0 while AVP is null.
    if (i == tsRelGeneralK)
      dprintf("%14lld : Atomvar accesses\n", AVP ? AVP->accessCount : 0LL);
  }
}

void ThreadStats::resetStats()
{
  // This clears the whole record, so the mutex and condition variable counts per name that
  // dumpLockStat prints go to zero too. The kernel's blocking mutex table is left alone;
  // resetLockStat handles that one.
  std::memset(ThreadStatsP, 0, sizeof(ThreadStats));
  if (AVP)
    AVP->accessCount = 0;
}

// ---- mutexes ----

void BaseMutexClass::dump(int level)
{
  // The word is read once, so that the test, the holder and the printed value all describe the
  // same moment even if the mutex changes hands meanwhile.
  uintptr_t w = lockWordRead(&lockWord);
  // A word with nothing but LW_WAITERS set counts as not held. At level 1 such a mutex is skipped
  // if it also has no event word; at level 2 it is printed regardless.
  if (!(w & ~LW_WAITERS) && !mutexEventWordP && level < 2)
    return;
  dprintf("  '%s' at 0x%lX (0x%lX) :\n", MutexToString(mutexName), (unsigned long)this,
          (unsigned long)this);
  // Without its flag bits the lock word is an address on the holder's stack. LW_KERNEL tells
  // whether that stack belongs to a kernel thread or to a daemon thread, and so which lookup can
  // name the holder.
  uintptr_t holder = w & ~LW_FLAGS;
  if (holder && (w & LW_KERNEL)) {
    int tid = 0;
    // A failed lookup is shown as thread 0; the stack address beside it still identifies the
    // holder.
    if (kxStackAddrToThreadID(holder, &tid) != 0)
      tid = 0;
    dprintf("    held by kernel thread %d with stack at 0x%lX\n", tid, (unsigned long)holder);
  } else if (holder) {
    int distance;
    // Finds the thread whose stack contains the address. The distance is used only when a thread
    // was found, and is printed negated: 256 appears as offset -256.
    Thread* t = Thread::stack2ThP((const char*)holder, &distance);
    if (t)
      dprintf("    held by thread %d, '%s' at 0x%lX, stack offset %d\n", t->kThread,
              ThreadName2String(t->name, nullptr), (unsigned long)t, -distance);
    else
      dprintf("    held by unknown daemon thread with stack at 0x%lX\n", (unsigned long)holder);
  }
  dprintf("    lockWord 0x%08lX mutexEventWordP 0x%lX\n", (unsigned long)w,
          (unsigned long)mutexEventWordP);
}

void BaseMutexClass::dumpState(int level)
{
  dprintf(level <= 1 ? "\nDump of mutexes that are held or awaited:\n" : "\nDump of all mutexes:\n");
  // The daemon's list comes first, so its mutexes are already printed if the shared segment's list
  // turns out to be missing.
  for (BaseMutexClass* head : {daemonMutexList(), segmentMutexList()}) {
    if (head == nullptr) {
      dprintf("  Shared segment invalid, mutexes not dumped\n");
      return;
    }
    // The list is circular and head is only its anchor: the walk starts behind it and stops on
    // returning to it, so head itself is never dumped.
    for (BaseMutexClass* m = head->nextP; m != head; m = m->nextP)
      m->dump(level);
  }
}

// The position of a name is the row of the kernel's table that dumpLockStat prints beside it, so
// the order must not change. The table there has 48 rows, which these names must not outgrow.
static const char* const BlockingMutexNames[] = {
    "Page usage decl", "Rec lock", "Rec lock sleeper", "Pin table", "Vinfo access", "zeltNode",
    "vrBufLock", "NFS", "Mount list", "Shared segment", "Kernel synch state", "pagerLock",
    "Shared Memory Alloc/Delete", "zeltNode hash", "MMAP", "Direct I/O", "I/O", "MMAP kproc",
    "MemPool", "Rec lock sleep", "Vinfo list", "MMAP flush", "NFS kproc done", "Swapd",
    "MMAP free queue", ""};

void BaseMutexClass::dumpLockStat()
{
  dprintf("\nDump of mutex statistics:\n");
  dprintf("  Mutex name                       acquires     misses     sleeps \n");
  dprintf("  ------------------------------   --------     ------     ------ \n");
  // Index 0 is not printed. A name appears as soon as one of its three counts is nonzero.
  for (int n = 1; n < N_STAT_MUTEX_NAMES; n++) {
    MutexNameStats& s = ThreadStatsP->mutexStat[n];
    if (s.acquires || s.misses || s.sleeps)
      dprintf("  %-30s %10lld %10lld %10lld\n", MutexToString(n), (long long)s.acquires,
              (long long)s.misses, (long long)s.sleeps);
  }
  dprintf("\nDump of condition variable statistics:\n");
  dprintf("  Condition variable name                                  sleeps\n");
  dprintf("  ----------------------------------------                 ------\n");
  for (int n = 1; n < N_STAT_CONDVAR_NAMES; n++)
    if (ThreadStatsP->condvarSleeps[n])
      dprintf("  %-52s %10d\n", CondvarToString(n), (int)ThreadStatsP->condvarSleeps[n]);
  dprintf("\nDump of kernel blocking mutex statistics:\n");
  dprintf("  Blocking mutex name              acquires             conflicts\n");
  dprintf("  ------------------------------   --------             ---------\n");
  uint32_t table[48][2];
  // Rows that the kernel does not fill stay zero and are then left out of the listing.
  std::memset(table, 0, sizeof table);
  // Command 1 reads the table, while resetLockStat passes 0 with no buffer.
  int rc = kxBlockingMutexStatsCtl(1, table, sizeof table);
  if (rc != 0) {
    dprintf("  Error %d reading table\n", rc);
    return;
  }
  for (int i = 1; BlockingMutexNames[i][0]; i++)
    if (table[i][0] || table[i][1])
      dprintf("  %-30s %10d            %10d\n", BlockingMutexNames[i], table[i][0], table[i][1]);
}

void BaseMutexClass::resetLockStat()
{
  // Only the counts per name are cleared here; the general counters that dumpStats prints keep
  // running.
  std::memset(ThreadStatsP->mutexStat, 0, sizeof ThreadStatsP->mutexStat);
  std::memset(ThreadStatsP->condvarSleeps, 0, sizeof ThreadStatsP->condvarSleeps);
  kxBlockingMutexStatsCtl(0, nullptr, 0);
}

// ---- condition variables ----

void ThCond::dumpState()
{
  dprintf("\nDump of all condition variables that are waited upon:\n");
  // The kernel call is given no array size, so this must have room for all waiters that one event
  // block can report.
  BaseCondvarClass* found[63];
  // Without the device every kernel call answers 0, which would read as an
  // endless row of event blocks without waiters.
  for (int block = 0; kxDeviceFd >= 0; block++) {
    int n = kxGetCondWaiters(block, (void**)found);
    // A negative answer ends the walk, whereas zero only means that this block has no waiters and
    // a later one may still have some.
    if (n < 0)
      break;
    if (n == 0)
      continue;
    dprintf("event block %d (%d waiters)\n", block, n);
    for (int i = 0; i < n; i++) {
      // The kernel's answers are used directly as addresses of condition variable objects, and
      // each leads on to its mutex through ctlMutexP.
      BaseCondvarClass* c = found[i];
      NotGlobalMutexClass* m = c->ctlMutexP;
      dprintf("  '%s' at 0x%lX (0x%lX)\n    (mutex '%s' at 0x%lX (0x%lX))\n",
              CondvarToString(c->condvarName), (unsigned long)c, (unsigned long)c,
              MutexToString(m->mutexName), (unsigned long)m, (unsigned long)m);
      dprintf("    waitCount %d condvarEventWordP 0x%08lX\n", c->waitCount,
              (unsigned long)c->condvarEventWordP);
    }
  }
}

// ---- shared/exclusive locks ----

void ThSXLock::dumpState()
{
  dprintf("\nDump of all ThSXLock objects that are held:\n");
  // Unlike the mutex lists, this one ends with a null pointer.
  for (ThSXLock* l = listHeadP; l; l = l->nextP) {
    if (l->nShared == 0 && !l->weakExclusiveHolderP && !l->exclusiveHolderP)
      continue;
    dprintf("  ThSXLock at 0x%lX:\n    mutex '%s' at 0x%lX\n    condvar '%s' at 0x%lX\n",
            (unsigned long)l, MutexToString(l->mutex.mutexName), (unsigned long)&l->mutex,
            CondvarToString(l->cond.condvarName), (unsigned long)&l->cond);
    dprintf("    held by %d threads in share mode\n", l->nShared);
    if (Thread* w = l->weakExclusiveHolderP) {
      // The holder field may contain a marker instead of a Thread address, so this test must come
      // before the name is read.
      if (isAnonymousHolder(w))
        dprintf("    held by a thread without a record in weak exclusive mode\n");
      else
        dprintf("    held by '%s' at 0x%lX in weak exclusive mode\n",
                ThreadName2String(w->name, nullptr), (unsigned long)w);
    }
    if (Thread* x = l->exclusiveHolderP) {
      // A kernel holder is stored as its thread number in the pointer field, recognised by being
      // no larger than SX_KERNEL_HOLDER_MAX. This test and the one for anonymous holders must both
      // precede any access through x.
      if ((uintptr_t)x <= SX_KERNEL_HOLDER_MAX)
        dprintf("  held by kernel thread %d in exclusive mode\n", (int)(uintptr_t)x);
      else if (isAnonymousHolder(x))
        dprintf("  held by a thread without a record in exclusive mode\n");
      else
        dprintf("  held by '%s' at 0x%lX in exclusive mode\n",
                ThreadName2String(x->name, nullptr), (unsigned long)x);
    }
  }
}
