// The log-wrap helpers: their threads, the pool of wrap buffers, and the
// help a log's wrap gets from them and from appenders waiting for it.
#include "log/LogWrapHelper.h"

#include <cstdlib>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ThreadNames.h"
#include "classes/basic/WaitReasons.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

// Writes logged objects on threads of its own while a log wraps, and lends the buffers for those
// writes. A wrap leaves its log and target LSN in the idle slots through startHelper. Each helper
// thread then loops over waitForWork, helpLogWrap and workDone, so a slot's lfP is both the order
// and the busy mark. helpLogWrap borrows a buffer for its walk and gives no help without one. A
// slot's own mutex covers its order, the class mutex covers the pool and the counters, and no code
// here holds both at once.
LogWrapHelper LWH;

namespace {
// Tells helper threads from appenders by thread name, so that newWrapBuf can count them apart;
// with no current thread the answer is false.
bool isHelperThread()
{
  Thread* thP = Thread::currentThP();
  return thP != nullptr && thP->name == thnLogWrapHelper;
}
}  // namespace

void LogWrapHelper::classInit()
{
  LogWrapHelper& h = LWH;
  h.mutex.init(mtxLogWrapWorkerClassMutex);
  h.mutex.acquire();
  for (Buffer*& b : h.logWrapHelperBuf) {
    b = newBuffer(WRAP_BUF_SIZE, btLogWrapBuf, 0, nullptr, 0);
    ASSERT_TEXT(b != nullptr, "logWrapHelperBuf[i] != __null");
  }
  // Slots below nextWrapBuf are lent out and hold null, slots from it upward hold a buffer. At 0
  // the whole pool is in.
  h.nextWrapBuf = 0;
  h.resetStats();
  h.mutex.release();
  for (int i = 0; i < N_HELPERS; i++) {
    HelperStuff& s = h.helpers[i];
    std::memset(&s, 0, sizeof(s));
    s.hMutexP = new ThMutex(mtxLogWrapWorkerThreadMutex);
    s.hCondP = new ThCond(s.hMutexP, cvWaitForLogWrapToAskForHelp);
    // Held across newThread: the new thread takes this mutex first in waitForWork, so it cannot
    // compare s.hThP with itself before the assignment is made.
    s.hMutexP->acquire();
    s.hThP = newThread(thnLogWrapHelper, LogFile::wraparoundHelperThreadBody,
                       (void*)(intptr_t)i, ThPoolNonCritical);
    s.hMutexP->release();
  }
  h.running = 1;
}

void LogWrapHelper::classTerm()
{
  LogWrapHelper& h = LWH;
  if (!h.running)
    return;
  for (HelperStuff& s : h.helpers) {
    if (s.hThP == nullptr)
      continue;
    for (;;) {
      // Dropped again before the delay, since workDone needs this mutex to clear lfP; a wait with
      // it held would never end.
      s.hMutexP->acquire();
      bool idle = s.lfP == nullptr;
      s.hMutexP->release();
      if (idle)
        break;
      Thread::delayFor(HiResTime(0.2), wrWaitForLogWrapHelperThreadToBecomeInactive,
                       "wait for log wrap helper thread to become inactive");
    }
    // The thread itself is not ended. A null hThP makes startHelper pass the slot by.
    s.hThP = nullptr;
  }
  h.mutex.acquire();
  h.running = 0;
  // Buffers still lent out are freed when they come back.
  for (int i = h.nextWrapBuf; i < N_WRAP_BUFS; i++) {
    delete h.logWrapHelperBuf[i];
    h.logWrapHelperBuf[i] = nullptr;
  }
  // With the index at 16 a late deleteWrapBuf passes its slot check, and as running is 0 it
  // deletes the buffer and leaves the index alone.
  h.nextWrapBuf = N_WRAP_BUFS;
  h.mutex.release();
}

// Lends the buffer at nextWrapBuf, which the caller must return through deleteWrapBuf. With the
// index at 3, slot 3 is emptied, the index becomes 4 and bufHWM rises to 4 if it was lower. At 16
// the miss is counted and null returned, without waiting.
Buffer* LogWrapHelper::newWrapBuf()
{
  if (!running)
    return nullptr;
  mutex.acquire();
  ASSERT_TEXT(nextWrapBuf <= N_WRAP_BUFS, "nextWrapBuf <= 16");
  Buffer* bufP = nullptr;
  if (nextWrapBuf < N_WRAP_BUFS) {
    bufP = logWrapHelperBuf[nextWrapBuf];
    ASSERT(bufP != nullptr);
    logWrapHelperBuf[nextWrapBuf++] = nullptr;
  }
  helpLogWrapTries++;
  bool helper = isHelperThread();
  if (bufP != nullptr) {
    nBufsObtained++;
    if (nextWrapBuf > bufHWM)
      bufHWM = nextWrapBuf;
    if (!helper)
      nAssistLogWrap++;
    ASSERT_TEXT(running, "running");
  } else {
    nBufsUnavail++;
    if (!helper)
      nWaitLogWrap++;
  }
  mutex.release();
  return bufP;
}

// Puts the buffer into the slot just below the index, not the one it came from: with slots 0 and 1
// lent out, whichever buffer returns first lands in slot 1.
void LogWrapHelper::deleteWrapBuf(Buffer* bufP)
{
  mutex.acquire();
  ASSERT(bufP != nullptr);
  ASSERT_TEXT(nextWrapBuf > 0, "nextWrapBuf > 0");
  ASSERT(nextWrapBuf == N_WRAP_BUFS || logWrapHelperBuf[nextWrapBuf] != nullptr);
  if (running) {
    nextWrapBuf--;
    ASSERT(logWrapHelperBuf[nextWrapBuf] == nullptr);
    logWrapHelperBuf[nextWrapBuf] = bufP;
  } else {
    delete bufP;
  }
  mutex.release();
}

void LogWrapHelper::startHelper(LogFile* lfP, long long newTailLsn)
{
  ASSERT(lfP != nullptr);
  int started = 0;
  for (HelperStuff& s : helpers) {
    if (s.hMutexP == nullptr || s.hCondP == nullptr)
      continue;   // never set up
    s.hMutexP->acquire();
    // lfP stays set until workDone, so an order that its thread has not yet picked up is not
    // overwritten by the next wrap.
    if (s.hThP != nullptr && s.lfP == nullptr) {
      // The helper holds a use of the file system until it is done.
      sgLogBeginUse(lfP->sgP, thnLogWrapHelper);
      s.lfP = lfP;
      s.newTailLsn = newTailLsn;
      s.hCondP->signal();
      started++;
    }
    s.hMutexP->release();
  }
  if (!running)
    return;
  mutex.acquire();
  ASSERT_TEXT(running || started == 0, "running || (nHelpersStarted == 0)");
  nLogWraps++;
  if (started == 0)
    nWrapsNoHelper++;
  if (started > helperHWM)
    helperHWM = started;
  mutex.release();
}

LogFile* LogWrapHelper::waitForWork(int helpId, long long* newTailLsnP)
{
  ASSERT_TEXT(helpId < N_HELPERS, "helpId < 8");
  HelperStuff& s = helpers[helpId];
  ASSERT(newTailLsnP != nullptr);
  s.hMutexP->acquire();
  ASSERT_TEXT(s.hThP == nullptr || s.hThP == Thread::currentThP(),
              "HelperStuff[helpId].hThP == Thread::currentThP()");
  s.waiting = 1;
  // Waiting for work, not for a resource: the hung-thread watchdog passes
  // an idle helper by.
  Thread::setStatus(statIdle);
  // Tested in a loop, as a wakeup alone does not prove that an order is there.
  while (s.lfP == nullptr)
    s.hCondP->wait(0, "waiting for log wrap work");
  Thread::setStatus(statRunning);
  s.waiting = 0;
  LogFile* lfP = s.lfP;
  *newTailLsnP = s.newTailLsn;
  s.hMutexP->release();
  mutex.acquire();
  ASSERT_TEXT(running, "running");
  nHelpersStarted++;
  mutex.release();
  return lfP;
}

// The slot is idle again only once its help has ended: work handed to it
// before its thread first waited is not lost.
void LogWrapHelper::workDone(int helpId)
{
  HelperStuff& s = helpers[helpId];
  s.hMutexP->acquire();
  s.lfP = nullptr;
  s.hMutexP->release();
}

// Takes no mutex; classInit calls it with the class mutex held.
void LogWrapHelper::resetStats()
{
  nLogWraps = helpLogWrapTries = nBufsObtained = nBufsUnavail = nAssistLogWrap = 0;
  nWaitLogWrap = bufHWM = nHelpersStarted = nWrapsNoHelper = helperHWM = 0;
}

void LogWrapHelper::display()
{
  if (!running)
    return;
  mutex.acquire();
  unsigned wraps = nLogWraps;
  dprintf("\nDump of LogWrapHelper: Anchor 0x%lX\n", (unsigned long)this);
  dprintf("  LogWraps %d helpLogWrapTries %d AssistLogWrap %d WaitLogWrap %d\n", nLogWraps,
          helpLogWrapTries, nAssistLogWrap, nWaitLogWrap);
  // PerWrap is rounded to the nearest whole number: 7 buffers over 2 wraps give (7 + 1) / 2 = 4.
  // Before the first wrap it prints 0.
  dprintf("  Buffers: Max %d HWM %d Obtained %d Unavail %d PerWrap %d nextBuffer %d\n",
          N_WRAP_BUFS, bufHWM, nBufsObtained, nBufsUnavail,
          wraps == 0 ? 0 : (int)((nBufsObtained + wraps / 2) / wraps), nextWrapBuf);
  dprintf("  Threads: Max %d HWM %d Started  %d Unavail %d PerWrap %d MaxPerWrap %d\n",
          N_HELPERS, helperHWM, nHelpersStarted, nWrapsNoHelper,
          wraps == 0 ? 0 : (int)((nHelpersStarted + wraps / 2) / wraps), N_HELPERS);
  for (int i = 0; i < N_WRAP_BUFS; i++) {
    dprintf("  %c Buffer%d 0x%.8lX", i == nextWrapBuf ? '>' : ' ', i,
            (unsigned long)logWrapHelperBuf[i]);
    if (i < N_HELPERS) {
      const HelperStuff& s = helpers[i];
      dprintf(" Thread%d 0x%lX %s", i, (unsigned long)s.hThP,
              s.lfP == nullptr ? "inactive" : sgLogName(s.lfP->sgP));
    }
    dprintf("\n");
  }
  mutex.release();
}

// --- The log's side ---

void LogFile::helpLogWrap(long long newTailLsn)
{
  // Entered and left with the log's mutex held, on the early return too.
  Buffer* bufP = LWH.newWrapBuf();
  if (bufP == nullptr)
    return;
  // The flushes may force the log, and forceLog acquires this same mutex.
  release();
  Errno rc = UpdateLoggerLogWrapRtn(this, newTailLsn, bufP, 1);
  acquire();
  LWH.deleteWrapBuf(bufP);
  // A helper's walk turns E_OK into E_LOG_HELPER_DONE, so any other code is a failed force or
  // write and panics the file system.
  ASSERT_TEXT(rc != E_OK, "err != E_OK");
  if (rc != E_LOG_HELPER_DONE)
    sgLogPanic(sgP, rc);
}

void LogFile::wraparoundHelperThreadBody(void* helpId)
{
  int id = (int)(intptr_t)helpId;
  for (;;) {
    long long target;
    LogFile* lfP = LWH.waitForWork(id, &target);
    StripeGroup* sg = lfP->sgP;
    lfP->acquire();
    lfP->helpLogWrap(target);
    lfP->release();
    // Ends the use that startHelper began, before workDone marks the slot idle; otherwise
    // classTerm could see an idle slot whose use still stands.
    sgLogEndUse(sg, thnLogWrapHelper);
    LWH.workDone(id);
  }
}
