// The test threads, the stack recursion, the lock measurements and the
// token-manager verb of the console.  The threads print on the daemon's
// standard output; the recursion and measurements on the console.
#include "karvd/TestThreads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/MgrCommands.h"
#include "cfgmgr/SGMgrHooks.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/NodeAddr.h"
#include "fs/cache/FileTestCalls.h"
#include "fs/cache/OpenFile.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/LkObj.h"
#include "stripe/SGTestCalls.h"
#include "stripe/StripeGroupInit.h"
#include "tasking/Cleanup.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tm/TmReclaim.h"

namespace {

const int wrDelayed = 3;
const int wrHungThreadForever = 13313;
// Each level takes a little more than its 2 KB buffer; deeper runs would
// leave the 256 KB thread stack.
const int MaxRecursionLevels = 100;

void say(const char* text) { std::fputs(text, stdout); std::fflush(stdout); }

void RecoveryTestThreadBody(void*)
{
  say("initiating failure recovery ...\n");
  HandleNodeFailurePhase1();
  HandleNodeFailurePhase2();
  say("StripeGroup recovery complete.\n");
}

// Holds a processor for the whole time: it never sleeps or yields.
void LoopThreadBody(void* parm)
{
  double seconds = (double)(long)parm;
  HiResTime start = HiResTime::now();
  while ((double)(HiResTime::now() - start) < seconds) {
  }
}

void SynchTimeoutThreadBody(void* parm)
{
  HiResTime limit((unsigned int)(long)parm, 0);
  for (;;) {
    Thread::setStatus(statIdle);
    Thread::delayFor(HiResTime(1u, 0u), wrDelayed, "delayed");
    Thread::setStatus(statRunning);
    Thread::freezeIfLongWait(limit);
  }
}

void sgmopUsage(const char* line)
{
  std::printf("invalid sgmop parameters \"%s\"\n", line);
  say("usage:\n");
  say("  sgmop <SG name> <priority level> <delay>\n");
  say("  sgmop <SG name> quiesce\n");
  say("  sgmop <SG name> migrate [node]\n");
}

// Runs the parsed operation; false when the thread is to end silently.
bool runSGMOp(const char* line)
{
  enum { opTest, opMigrateTo, opMigrateBest } kind;
  char name[256], node[256];
  int level = 0, delay = 0, end = 0;
  if (std::sscanf(line, "sgmop %255s %d %d", name, &level, &delay) == 3)
    kind = opTest;
  else if (std::sscanf(line, "sgmop %255s migrate %255s", name, node) == 2)
    kind = opMigrateTo;
  else if (std::sscanf(line, "sgmop %255s migrate%n", name, &end) == 1 && end > 0)
    kind = opMigrateBest;
  else {
    sgmopUsage(line);
    return false;
  }
  NodeAddr target;
  if (kind == opMigrateTo) {
    Errno e = target.parse(node);
    if (e == E_INVAL)
      std::printf("invalid node \"%s\"\n", node);
    else if (e == E_NOENT)
      std::printf("unknown node \"%s\"\n", node);
    else if (e != E_OK)
      std::printf("error parsing node \"%s\"\n", node);
    if (e != E_OK)
      return false;
  }
  StripeGroup* sgP = nullptr;
  if (kind == opTest && StripeGroupCfg::useStripeGroup(&sgP, name, nullptr, 0, 0, -1) != E_OK) {
    std::printf("stripe group \"%s\" not found.\n", name);
    return false;
  }
  say("starting sgmop thread\n");
  Errno rc = kind == opTest        ? sgTestOp(sgP, level, delay)
             : kind == opMigrateTo ? ccMigrateSGMgr(name, target.value())
                                   : ccMigrateSGBest(name);
  std::printf("sgmop thread ended, err = %d\n", rc);
  std::fflush(stdout);
  if (sgP != nullptr)
    sgP->EndUse();
  return true;
}

void SGMOpTestThreadBody(void* parm)
{
  char* line = static_cast<char*>(parm);
  runSGMOp(line);
  std::free(line);
}

// Waits for ever on a condition variable that nothing signals.
void EEWatchDogHungThreadTestBody(void* parm)
{
  if (parm != nullptr)
    return;
  ThMutex mutex(mtxTestMutex);
  ThCond cond(&mutex, cvTestCondvar);
  Thread::setStatus(statRunning);
  mutex.acquire();
  for (;;)
    cond.wait(wrHungThreadForever, "hungThread test thread condVar forever");
}

}  // namespace

void startRecoveryTestThread() { newThread(thnRecoveryTestThread, RecoveryTestThreadBody, nullptr); }
void startLoopThread(int seconds) { newThread(thnLoop, LoopThreadBody, (void*)(long)seconds); }
void startSynchTimeoutThread(int seconds)
{
  newThread(thnSynchTimeout, SynchTimeoutThreadBody, (void*)(long)seconds);
}
void startSGMOpThread(const char* line)
{
  char* copy = strdup(line);
  if (copy != nullptr && newThread(thnTestThread, SGMOpTestThreadBody, copy) == nullptr)
    std::free(copy);
}
void startHungThread() { newThread(thnTestThread, EEWatchDogHungThreadTestBody, nullptr); }

void runRecursionTest(int nLevels)
{
  if (nLevels > MaxRecursionLevels) {
    dprintf("%d levels do not fit in the thread stack; at most %d\n", nLevels,
            MaxRecursionLevels);
    return;
  }
  char top;
  Thread* me = Thread::currentThP();
  dprintf("Thread %d testing recursive calls %d levels deep\n", me ? (int)me->handle : 0,
          nLevels);
  dprintf("Stack addresses growing down from 0x%lX stack size %d\n", (unsigned long)&top,
          THREAD_STACK_SIZE);
  TestRecursion(&top, nLevels, 1);
  dprintf("Recursion test complete\n");
}

void TestRecursion(char* stackTop, int nLevels, int level)
{
  char buf[2048];
  TraceCleanup("entering TestRecursion");
  dprintf("Level %d: used %d bytes of stack at 0x%lX\n", level, (int)(stackTop - buf),
          (unsigned long)buf);
  std::memset(buf, level, sizeof buf);
  if (level < nLevels) {
    dprintf("calling level %d\n", level + 1);
    TestRecursion(stackTop, nLevels, level + 1);
    dprintf("Returned to level %d\n", level);
  }
  // Keeps the buffer (and so the frame's size) from being optimised away.
  asm volatile("" : : "r"(buf) : "memory");
  TraceCleanup("exitting TestRecursion");
}

namespace {

const char* const lockPerfNames[] = {
    "LockFile using hash table:      ", "lock_pelor/unlock_pelor:        ",
    "mutex acquire/release:          ", "EXPORT_FENCE:                   "};
const int OpsPerIter = 5;

// One operation of a lock measurement; 0 or the error that ends the test.
Errno lockPerfOp(int test, long long inode, CacheObj* ofP, StripeGroup* sgP)
{
  LkObj* loP = ofP->lkObjP(otInode);
  int got = 0;
  Errno e = E_OK;
  switch (test) {
    case 0: {
      OpenFile* lockedP = nullptr;
      e = LockFile(&lockedP, sgP, FileUID{(int32_t)inode, GenNum(GenNum::any), 0}, olmNone,
                   LkObj::ro, &got, nullptr, 0);
      if (e == E_OK)
        lockedP->lkObjP(otInode)->unlock_pelor(lockedP, got);
      return e;
    }
    case 1:
      ofP->mutex.acquire();
      e = loP->lock_pelor_m(ofP, LkObj::ro, &got, 0, 0);
      ofP->mutex.release();
      if (e == E_OK)
        loP->unlock_pelor(ofP, got);
      return e;
    case 2:
      ofP->mutex.acquire();
      ofP->mutex.release();
      return E_OK;
    default:
      return E_OK;
  }
}

}  // namespace

void dTestLockPerf(long long inode, CacheObj* ofP, StripeGroup* sgP, int nIters)
{
  dprintf("Number of iterations per test is %d, %d operations per iteration\n", nIters,
          OpsPerIter);
  for (int test = 0; test < 4; test++) {
    dprintf("%s", lockPerfNames[test]);
    HiResTime start = HiResTime::now();
    Errno e = E_OK;
    for (int i = 0; i < nIters && e == E_OK; i++)
      for (int k = 0; k < OpsPerIter && e == E_OK; k++)
        e = lockPerfOp(test, inode, ofP, sgP);
    double secs = HiResTime::now() - start;
    if (e != E_OK)
      dprintf("error %d from test %d\n", e, test);
    else if (nIters <= 0)
      dprintf("no operations run\n");
    else
      dprintf("%11.1f nanoseconds per operation\n", secs / (OpsPerIter * nIters) * 1e9);
  }
}

void dTestXLockPerf(long long, CacheObj* ofP, StripeGroup*, int nIters)
{
  dprintf("Number of iterations is %d\n", nIters);
  LkObj* loP = ofP->lkObjP(otInode);
  HiResTime start = HiResTime::now();
  Errno e = E_OK;
  for (int r = 0; r < nIters / OpsPerIter && e == E_OK; r++)
    for (int k = 0; k < OpsPerIter && e == E_OK; k++) {
      int got = 0;
      ofP->mutex.acquire();
      e = loP->lock_pelor_m(ofP, LkObj::xw, &got, 0, 0);
      ofP->mutex.release();
      if (e == E_OK)
        loP->unlock_pelor(ofP, got);
    }
  double secs = HiResTime::now() - start;
  if (e != E_OK)
    dprintf("error %d from test\n", e);
  else if (nIters < OpsPerIter)
    dprintf("no operations run\n");
  else
    dprintf("%11.1f nanoseconds per operation\n", secs / nIters * 1e9);
}

void DoTokenMgrCmd(const char* option)
{
  const char* p = option != nullptr ? option : "";
  int client;
  if (std::strncmp(p, "reclaim", 7) == 0) {
    client = 0;
    p += 7;
  } else if (std::strncmp(p, "client", 6) == 0) {
    client = 1;
    p += 6;
  } else if (std::strncmp(p, "migrate", 7) == 0) {
    dprintf("karvadm tokenmgr migrate not implemented.\n");
    return;
  } else {
    while (*p == ' ' || *p == '\t')
      p++;
    if (*p == '\0')
      dprintf("A tokenmgr option is required\n");
    else
      dprintf("Unknown tokenmgr option %s\n", p);
    return;
  }
  if (!multiNode)
    return;
  int level = std::atoi(p);
  if (level < 0 || level > 5)
    level = 0;
  ReclaimIfNeeded(level, client);
}
