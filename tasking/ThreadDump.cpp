// Diagnostics of the thread system: thread names, the dump of all threads,
// the report of long waiters, the site script for a hung wait, and the
// stack-usage scan.  Printed with dprintf.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/VrcMsgNames.h"
#include "karvd/Config.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tasking/linux/QdDevice.h"

const char* ThreadName2String(int name, char* buf)
{
  if (name < FirstMsgHandlerThread)
    return StdThreadToString(name);
  // Handler names are the message number plus FirstMsgHandlerThread, so with a base of 256 the
  // name 259 gives message 3.
  const char* msg = vrcMsgToString(name - FirstMsgHandlerThread);
  if (buf == nullptr)
    return msg;
  // The copy is not bounded: buf must hold the 12 characters of the prefix, the message name and
  // the final zero. The callers here pass 300 bytes.
  std::strcpy(buf, "Msg handler ");
  std::strcat(buf, msg);
  return buf;
}

// A pure delay does not count as a wait here; callers that care about delays test delayEnd
// themselves.
static bool waitsNow(const Thread* t)
{
  return t->mutexWaitP || t->condWaitP || t->outsideWaitText || t->outsideWaitKind != owNone;
}

// The wait's duration in seconds as text.
static const char* waitedFor(const Thread* t, char* buf, int size)
{
  HiResTime d = HiResTime::now() - t->waitStart;
  return d.asString(buf, size);
}

// A thread that waits for a late answer of the host shows for it, unless
// it shows for another wait already (QdDevice::lateAnswerShown).
static bool showLateAnswer(const char* text)
{
  Thread* t = Thread::currentThP();
  if (t == nullptr)
    return false;
  // Null ends the display and clears the text without checking whose it is, so it belongs only
  // after a call that returned true.
  if (text == nullptr) {
    t->outsideWaitText = nullptr;
    return false;
  }
  // Returning false leaves the earlier wait's text and waitStart as they are, so its duration
  // keeps counting from its real start.
  if (t->condWaitP || t->mutexWaitP || t->outsideWaitText)
    return false;
  t->waitStart = HiResTime::now();
  t->outsideWaitText = text;
  return true;
}

// The comma expression installs the hook as a side effect of initializing this constant, so no
// start-up code has to call anything; the constant itself just becomes true.
[[maybe_unused]] static const bool lateAnswersShown = (QdDevice::lateAnswerShown = showLateAnswer, true);

// Continues a line that the caller has begun and ends it with the newline.
static void printOutsideWait(const Thread* t)
{
  dprintf(" for %s", t->outsideWaitText ? t->outsideWaitText : "");
  if (t->outsideWaitKind == owDiskName && t->outsideWaitDisk)
    dprintf(" on disk %s", t->outsideWaitDisk);
  dprintf("\n");
}

// Lists non-idle threads whose wait or delay has lasted strictly longer than minWait. With lock 0
// the walk takes no mutex, and keeping the list stable is up to the caller.
void Thread::LongWaiters(HiResTime minWait, unsigned lock)
{
  if (lock)
    TH.thMutex.acquire();
  HiResTime now = HiResTime::now();
  char name[300];
  char dur[32];
  for (Thread* t = TH.allHeadP; t; t = t->nextP) {
    if (t->status == statIdle)
      continue;
    // delayUntil puts neverP back when it finishes, so another value here means a delay in
    // progress.
    bool delaying = t->delayEnd != *HiResTime::neverP;
    if (!(waitsNow(t) || delaying) || !(now - t->waitStart > minWait))
      continue;
    // A thread can show an outside wait together with a condvar or mutex wait. Both then share one
    // line, and the newline is left to printOutsideWait.
    bool outside = t->outsideWaitText || t->outsideWaitKind != owNone;
    dprintf("0x%lX waiting %s seconds, %s:", (unsigned long)t, waitedFor(t, dur, sizeof dur),
            ThreadName2String(t->name, name));
    if (BaseCondvarClass* c = t->condWaitP)
      dprintf(" on ThCond 0x%lX (0x%lX) (%s), reason '%s'%s", (unsigned long)c, (unsigned long)c,
              CondvarToString(c->condvarName), t->reason ? t->reason : "", outside ? "" : "\n");
    else if (NotGlobalMutexClass* m = t->mutexWaitP)
      dprintf(" on ThMutex 0x%lX (0x%lX) (%s)%s", (unsigned long)m, (unsigned long)m,
              MutexToString(m->mutexName), outside ? "" : "\n");
    if (outside) {
      printOutsideWait(t);
    } else if (delaying && !t->condWaitP && !t->mutexWaitP) {
      HiResTime left = t->delayEnd - now;
      dprintf(" delaying for %s more seconds, reason: %s\n", left.asString(dur, sizeof dur),
              t->reason ? t->reason : "");
    }
  }
  if (lock)
    TH.thMutex.release();
}

// Runs the optional site script "syncwait.scr" for the first thread that has
// waited longer than minWait.  The script is a site's choice: a missing or
// failing one is reported, not fatal.
void Thread::freezeIfLongWait(HiResTime minWait)
{
  char cmd[1200];
  char dur[32];
  cmd[0] = '\0';
  TH.thMutex.acquire();
  HiResTime now = HiResTime::now();
  for (Thread* t = TH.allHeadP; t; t = t->nextP) {
    if (t->status != statIdle && waitsNow(t) && now - t->waitStart > minWait) {
      // The script gets the seconds waited and the thread's handle as eight hex digits. The
      // command is built while the mutex still protects the record.
      std::snprintf(cmd, sizeof cmd, "%s/syncwait.scr %s %08X", ConfigDirP,
                    waitedFor(t, dur, sizeof dur), t->handle);
      break;
    }
  }
  // The mutex is released before the script runs, because system blocks until the script ends and
  // would otherwise hold up everything that needs thMutex.
  TH.thMutex.release();
  if (cmd[0] == '\0')
    return;
  int rc = std::system(cmd);
  // system returns a wait status, not an exit code: a script that exits with 3 yields 0x300 and is
  // printed as 3. A status that is no normal exit, such as death by a signal, is printed raw.
  if (rc != 0)
    dprintf("freezeIfLongWait: \"%s\" returned %d\n", cmd,
            WIFEXITED(rc) ? WEXITSTATUS(rc) : rc);
}

// Whether a 4096-byte page of a thread stack holds only zeros.  The scan
// reads whatever the stack holds, live frames of other threads included,
// which the address sanitizer would take for overruns.
__attribute__((no_sanitize_address)) static bool stackPageIsZero(const char* page)
{
  // 1024 words of 4 bytes make up the page; volatile makes each test a real read of memory that
  // other threads may be changing.
  const volatile uint32_t* p = reinterpret_cast<const volatile uint32_t*>(page);
  for (int i = 0; i < 1024; i++)
    if (p[i] != 0)
      return false;
  return true;
}

// Estimates each stack's depth by counting pages downwards from the top until one holds only
// zeros, relying on untouched anonymous memory reading as zero. A zero page between used ones
// therefore ends the count early.
void Thread::dumpStackUsage()
{
  char name[300];
  dprintf("  Thread stack usage:\n");
  for (Thread* t = TH.allHeadP; t; t = t->nextP) {
    if (!t->highStackP)
      continue;
    // The top page: a pooled thread's region base + 0x3F000, the main
    // thread's page of its registered position.
    char* top;
    // The 1 is subtracted because a stack's top address is also the base of the next region. For
    // highStackP = stack_first + 0x40000, the quotient 0x3FFFF / 0x40000 is 0, which gives region
    // 0 and a top page at stack_first + 0x3F000.
    if (t->highStackP > stack_first && t->highStackP <= StackAreaEndP) {
      uintptr_t base = (uintptr_t)stack_first + ((((uintptr_t)t->highStackP - 1) - (uintptr_t)stack_first) /
                                        THREAD_STACK_SIZE) * THREAD_STACK_SIZE;
      top = (char*)base + 0x3F000;
    } else {
      top = (char*)((uintptr_t)t->highStackP & ~(uintptr_t)4095);
    }
    // At most 63 pages are examined. For a pooled thread the last is top - 62 * 4096 = base +
    // 0x1000, so the region's lowest page is never read. Three used pages print as 12K with 60
    // left to scan.
    int used = 0;
    while (used < 63 && !stackPageIsZero(top - used * 4096))
      used++;
    dprintf("    thP 0x%lX: %s\n    nPagesLeftToScan %d highStackP 0x%lX stack usage %dK %s\n",
            (unsigned long)t, ThreadName2String(t->name, name), 63 - used,
            (unsigned long)t->highStackP, used * 4, used == 63 ? "(LAST PAGE WAS USED)" : "");
  }
}

// dumpState indexes this table with the same number as the pool-size arrays in TH, so its order
// must follow the pool numbers.
static const char* const PoolNames[N_THREAD_POOLS] = {
    "ThPoolNone", "ThPoolNonCritical", "ThPoolDaemonStartup", "ThPoolMBHandler",
    "ThPoolRcvWorkers", "ThPoolRevokeWorkers", "ThPoolRangeRevokeWorkers",
    "ThPoolRecLockRevokeWorkers", "ThPoolPrefetchWorkers", "ThPoolSGException",
    "ThPoolNsdWorkers"};

static void dumpOneThread(Thread* t)
{
  char name[300];
  char dur[32];
  dprintf("    %s: desc 0x%lX handle 0x%08X parm 0x%lX highStackP 0x%lX\n",
          ThreadName2String(t->name, name), (unsigned long)t, t->handle, (unsigned long)t->parm,
          (unsigned long)t->highStackP);
  dprintf("      pthread 0x%X kernel thread id %d (slot %d) pool %d\n",
          (unsigned)(uintptr_t)t->pthreadId, t->kThread, -1, t->pool);
  // The count is 1 while the thread is suspended and -1 when resume came first and the next
  // suspend will return at once.
  if (t->suspendCount > 0)
    dprintf("      suspended, reason '%s'\n", t->reason ? t->reason : "");
  else if (t->suspendCount < 0)
    dprintf("      resumed but not yet suspended\n");
  if (t->selectFd >= 0)
    dprintf("      waiting in select on fd %d\n", t->selectFd);
  dprintf("      per-thread gbls:\n");
  for (int i = 0; i < N_PER_THREAD_WORDS; i++) {
    // Starts a new row before every eighth word: the nine words print as 0 to 7 and then 8 alone.
    if (i % 8 == 0)
      dprintf("%s       ", i ? "\n" : "");
    dprintf(" %d:0x%lX", i, (unsigned long)t->perThreadWord[i]);
  }
  dprintf("\n");
  if (BaseCondvarClass* c = t->condWaitP)
    dprintf("      waiting on ThCond 0x%lX (0x%lX) (%s), reason '%s'\n", (unsigned long)c,
            (unsigned long)c, CondvarToString(c->condvarName), t->reason ? t->reason : "");
  else if (NotGlobalMutexClass* m = t->mutexWaitP)
    dprintf("      waiting on ThMutex 0x%lX (0x%lX) (%s)\n", (unsigned long)m, (unsigned long)m,
            MutexToString(m->mutexName));
  if (t->outsideWaitText || t->outsideWaitKind != owNone) {
    dprintf("      waiting for");
    printOutsideWait(t);
  }
  // Delays are left out of this duration; they show their end time below instead.
  if (waitsNow(t))
    dprintf("      waiting for %s seconds\n", waitedFor(t, dur, sizeof dur));
  if (t->delayEnd != *HiResTime::neverP)
    dprintf("      delaying until %s, reason '%s'\n", t->delayEnd.asString(dur, sizeof dur),
            t->reason ? t->reason : "");
}

void Thread::dumpState(int level, ucontext_t*)
{
  char name[300];
  Thread* me = currentThP();
  dprintf("Dump of thread system: TH at 0x%lX\n", (unsigned long)&TH);
  dprintf("  Running thread 0x%lX (%s)\n", (unsigned long)me,
          me ? ThreadName2String(me->name, name) : "none");
  dprintf("  nThreads %d sequenceNum %d\n", TH.nThreads, (int)TH.sequenceNum);
  dprintf("  Thread pool utilization (current/highest/maximum):\n");
  for (int p = 1; p <= 9; p++)
    dprintf("    %s: %d/%d/%d\n", PoolNames[p], TH.currentPoolSizeP[p], TH.highestPoolSizeP[p],
            TH.maxPoolSizeP[p]);
  dprintf("  All non-idle threads:\n");
  for (Thread* t = TH.allHeadP; t; t = t->nextP)
    if (t->status != statIdle)
      dumpOneThread(t);
  // Level 0 stops after the non-idle threads; idle ones carry no work and are listed only on
  // request.
  if (level >= 1) {
    dprintf("  All idle threads:\n");
    for (Thread* t = TH.allHeadP; t; t = t->nextP)
      if (t->status == statIdle)
        dumpOneThread(t);
  }
}
