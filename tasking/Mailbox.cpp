// The daemon's side of the mailboxes: the mailbox state in the shared
// segment (phases 1 and 2), the registration of handlers, the handler
// threads of the kernel classes and what becomes of a mailbox when its
// handler returns, the daemon's own free lists, and termination.
#include "tasking/Mailbox.h"
#include "tasking/MailboxCalls.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/WaitReasons.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "tasking/DebugOutput.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/linux/MsgQueue.h"
#include "tasking/linux/QdDevice.h"
#include "tasking/linux/QdWire.h"

// The module finds the mailbox state at this offset of the segment.  Some of
// the segment's members are classes that are not standard-layout, so neither
// is the segment; g++ lays it out in declaration order all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(SharedSeg, mailboxStateP) == SHSEG_MAILBOX_STATE_OFFSET);
#pragma GCC diagnostic pop

MailboxState* Mailbox::stateP;
MailboxHandlerEntry Mailbox::handlerP[N_MAILBOX_MSG_TYPES];
int Mailbox::nMsgWorkerThreadsP[LAST_ALLOC_TYPE];
volatile int Mailbox::nWaitingMsgWorkerThreadsP[LAST_ALLOC_TYPE];
int MaxSyncThreads = 3;
void (*dmConditionalReplyP)(KernelMailbox*) = nullptr;

namespace {

const char* const classNames[LAST_ALLOC_TYPE] = {
    "MBDaemonIO",     "MBDaemonDiskIO",      "MBDaemonErrIO", "MBDaemonErrDiskIO",
    "MBKernelWorker", "MBKernelDaemonToDie", "MBKernelSync",  "MBKernelDmEventBox"};

struct ClassThreads {
  ThreadName idleName;
  int* limitP;
};
int oneThread = 1;
const ClassThreads classThreads[LAST_ALLOC_TYPE] = {
    {UnknownThread, nullptr},           {UnknownThread, nullptr},
    {UnknownThread, nullptr},           {UnknownThread, nullptr},
    {thnIdleMBMsgWorker, &MaxWorkerThreads}, {thnTellDaemonToDie, &oneThread},
    {thnIdleSyncMsgWorker, &MaxSyncThreads}, {thnIdleDmapiEventboxWorker, &MaxDmEventBoxThreads}};

int classCount(int c)
{
  static const int fixed[4] = {512, 1024, 8, 8};
  if (isDaemonClass(c))
    return fixed[c];
  return *classThreads[c].limitP;
}

void* segAlloc(long bytes, const char* label)
{
  return segPoolAlloc(int(bytes), 2, muGeneral, nullptr, label);
}

int atomicAdd(volatile int* p, int d) { return __atomic_fetch_add(p, d, __ATOMIC_ACQ_REL); }

// The one-way messages of each type between their take from the queue and
// the end of their handler.  Counted under the queue mutex at the take, so
// that a handler that runs after them sees them (awaitOneWayHandled).
volatile int oneWayRunning[N_MAILBOX_MSG_TYPES];

bool isOneWay(const KernelMailbox* mbP)
{
  int t = mbP->msgType;
  return t >= 0 && t < N_MAILBOX_MSG_TYPES && Mailbox::handlerP[t].disposition == returnToFreeList;
}

}  // namespace

const char* allocClass2Str(int allocType)
{
  return allocType >= 0 && allocType < LAST_ALLOC_TYPE ? classNames[allocType] : "Unknown";
}

int Mailbox::classLimit(int c) { return isKernelClass(c) ? *classThreads[c].limitP : 0; }

Errno Mailbox::initializePhase1()
{
  std::memset(handlerP, 0, sizeof handlerP);
  for (MailboxHandlerEntry& h : handlerP)
    h.threadName = UnknownThread;
  stateP = static_cast<MailboxState*>(segAlloc(sizeof(MailboxState), "MailboxState"));
  if (!stateP)
    return E_NOMEM;
  SharedSegmentBase->mailboxStateP = stateP;
  std::memset(static_cast<void*>(stateP), 0, sizeof *stateP);
  stateP->creatorPid = getpid();
  for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
    stateP->freeListMutex[c].init(mtxFreeMailbox);
    stateP->freeListCond[c].init(&stateP->freeListMutex[c], cvFreeMailbox);
    stateP->queueMutex[c].init(mtxMailboxQueue);
    nMsgWorkerThreadsP[c] = 0;
    nWaitingMsgWorkerThreadsP[c] = 0;
  }
  return E_OK;
}

void Mailbox::registerHandler(MailboxMsgType type, MailboxAllocType allocType,
                              MailboxHandler rtnP, int maxSize, ThreadName threadName,
                              MailboxMsgDisposition disposition)
{
  ASSERT(type >= 0 && type < N_MAILBOX_MSG_TYPES);
  MailboxHandlerEntry* hP = &handlerP[type];
  ASSERT(hP->rtnP == rtnP || hP->rtnP == NULL);
  ASSERT(hP->threadName == threadName || hP->threadName == UnknownThread);
  ASSERT(allocType >= 0 && allocType < LAST_ALLOC_TYPE);
  ASSERT(stateP->wasInitialized == false);
  ASSERT((disposition != conditionalSendReply) || (allocType == MBKernelDmEventBox));
  ASSERT(allocType != MBKernelDmEventBox || type == MBdmDataEventSync ||
         type == MBdmNamespEventSync || type == MBdmMountEvent || type == MBdmUserEventSync);
  hP->rtnP = rtnP;
  hP->threadName = threadName;
  hP->disposition = disposition;
  maxSize += MB_HEADER_GROWTH;
  if (maxSize > stateP->mailboxMaxSize[allocType])
    stateP->mailboxMaxSize[allocType] = maxSize;
}

// Handlers registered through the plain entry point get the parameter
// block after the header.
int mailboxRegisterHandler(int msgType, int allocClass, int maxSize, int threadName,
                           int disposition, MailboxHandlerFn handler)
{
  Mailbox::registerHandler(msgType, MailboxAllocType(allocClass), nullptr, maxSize,
                           ThreadName(threadName), MailboxMsgDisposition(disposition));
  Mailbox::handlerP[msgType].bodyRtnP = handler;
  return 0;
}

Errno Mailbox::allocClassMailboxes(int c)
{
  // I/O mailboxes hold at least the fields phase 2 gives them.
  int least = (c == MBDaemonIO || c == MBDaemonErrIO) ? int(sizeof(MBIOParms)) : int(sizeof(Mailbox));
  int size = (std::max(stateP->mailboxMaxSize[c], least) + 7) & ~7;
  stateP->mailboxMaxSize[c] = size;
  int n = stateP->nMailboxes[c];
  char* p = static_cast<char*>(segAlloc(long(n) * size + 16, "Mailbox array"));
  if (!p)
    return E_NOMEM;
  p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + 15) & ~uintptr_t(15));
  std::memset(p, 0, size_t(n) * size);
  for (int i = 0; i < n; i++) {
    Mailbox* mbP = reinterpret_cast<Mailbox*>(p + long(i) * size);
    mbP->allocType = c;
    if (isKernelClass(c))
      mbP->mbReplyCond.init(&stateP->queueMutex[c], cvMailboxReply);
    stateP->freeList[c].append(mbP);
  }
  return E_OK;
}

Errno Mailbox::assignEventWords()
{
  char* first = nullptr;
  int n = stateP->nMailboxes[MBDaemonIO] + stateP->nMailboxes[MBDaemonErrIO];
  Errno rc = kxAllocEventWords(n, long(&first));
  if (rc)
    return rc;
  int i = 0;
  for (int c : {MBDaemonIO, MBDaemonErrIO})
    for (Mailbox* mbP = stateP->freeList[c].headP; mbP; mbP = mbP->nextP, i++) {
      MBIOParms* ioP = static_cast<MBIOParms*>(mbP);
      ioP->completionEvent = first + 12L * i;
      ioP->waiting = 0;
      ioP->completedHead = ioP->completedTail = nullptr;
      ioP->nCompleted = 0;
    }
  return E_OK;
}

void Mailbox::chainDiskMailboxes()
{
  SharedSegmentBase->mailboxChainP = nullptr;
  for (int c : {MBDaemonDiskIO, MBDaemonErrDiskIO})
    for (Mailbox* mbP = stateP->freeList[c].headP; mbP; mbP = mbP->nextP) {
      mbP->nextWaitingP = SharedSegmentBase->mailboxChainP;
      SharedSegmentBase->mailboxChainP = mbP;
    }
}

void Mailbox::buildWaitElements()
{
  int next = 0;
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++) {
    stateP->freeWaitElementP[c] = stateP->waitingElementP[c] = nullptr;
    for (int i = 0; i < stateP->nMailboxes[c]; i++) {
      ASSERT(next < N_MB_WAIT_ELEMENTS);
      MBWaitElement* weP = &stateP->waitElement[next++];
      weP->cond.init(&stateP->queueMutex[c], cvMailboxWorkerWait);
      weP->prevP = nullptr;
      weP->nextP = stateP->freeWaitElementP[c];
      stateP->freeWaitElementP[c] = weP;
    }
  }
}

Errno Mailbox::initializePhase2()
{
  for (int c = 0; c < LAST_ALLOC_TYPE; c++) {
    stateP->nMailboxes[c] = classCount(c);
    Errno rc = allocClassMailboxes(c);
    if (rc)
      return rc;
  }
  Errno rc = assignEventWords();
  if (rc)
    return rc;
  chainDiskMailboxes();
  buildWaitElements();
  rc = kxInitKernelMailboxes();
  if (rc)
    return rc;
  stateP->wasInitialized = true;
  return E_OK;
}

void Mailbox::startThreads()
{
  Thread::changeThreadPoolSize(ThPoolMBHandler,
                               MaxSyncThreads + MaxWorkerThreads + MaxDmEventBoxThreads);
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++) {
    if (!newThread(classThreads[c].idleName, msgHandlerBody, reinterpret_cast<void*>(long(c) << 16)))
      LOGSHUTDOWN(E_NOMEM, classThreads[c].idleName);
    nMsgWorkerThreadsP[c] = 1;
  }
}

void Mailbox::startMsgQueueThread()
{
  if (!newThread(thnMsgQueueWorker, processMsgQBody, nullptr))
    LOGSHUTDOWN(E_NOMEM, thnMsgQueueWorker);
}

// Adds one handler thread when the caller was the last idle one.
void Mailbox::maybeGrowClass(int c, int waitingBefore)
{
  if (waitingBefore != 1 || nMsgWorkerThreadsP[c] >= classLimit(c))
    return;
  stateP->freeListMutex[c].acquire();
  if (nMsgWorkerThreadsP[c] < classLimit(c)) {
    long arg = (long(c) << 16) | nMsgWorkerThreadsP[c];
    if (newThread(classThreads[c].idleName, msgHandlerBody, reinterpret_cast<void*>(arg)))
      nMsgWorkerThreadsP[c]++;
  }
  stateP->freeListMutex[c].release();
}

void Mailbox::runHandler(int c, KernelMailbox* mbP)
{
  ASSERT((int)mbP->msgType >= 0 && (int)mbP->msgType < 122);
  ASSERT(mbP->allocType == c);
  MailboxHandlerEntry* hP = &handlerP[mbP->msgType];
  hP->count++;
  Thread::changeName(hP->threadName);
  Thread* thP = Thread::currentThP();
  thP->perThreadWord[PTW_PRIVILEGE] = 7;
  thP->perThreadWord[PTW_CALLER_CONTEXT] = mbP->callerContext;
  thP->perThreadWord[PTW_ANSWERED] = 0;
  if (hP->rtnP)
    hP->rtnP(mbP);
  else if (hP->bodyRtnP)
    hP->bodyRtnP(mbP->body());
}

void Mailbox::msgHandlerBody(void* arg)
{
  int c = int(reinterpret_cast<long>(arg) >> 16);
  ASSERT(isKernelClass(c));
  Thread* thP = Thread::currentThP();
  thP->perThreadWord[PTW_MAILBOX_CLASS] = uintptr_t(c);
  KernelMailbox* doneP = nullptr;
  MailboxMsgDisposition doneDisp = noReply;
  for (;;) {
    Thread::changeName(classThreads[c].idleName);
    Thread::setStatus(statIdle);
    atomicAdd(&nWaitingMsgWorkerThreadsP[c], 1);
    KernelMailbox* mbP = nullptr;
    Errno rc = getOneMailboxMessage(MailboxAllocType(c), doneP, doneDisp, &mbP);
    int before = atomicAdd(&nWaitingMsgWorkerThreadsP[c], -1);
    Thread::setStatus(statRunning);
    if (rc == E_DAEMON_DEATH)
      return;
    ASSERT_TEXT(rc == 0, "\"getOneMailboxMessage rc\" == \"0\" || rc == 0");
    maybeGrowClass(c, before);
    bool oneWay = isOneWay(mbP);
    MailboxMsgType type = mbP->msgType;
    runHandler(c, mbP);
    if (oneWay)
      atomicAdd(&oneWayRunning[type], -1);
    if (thP->perThreadWord[PTW_ANSWERED] & 1) {
      doneP = nullptr;
      doneDisp = noReply;
    } else {
      doneP = mbP;
      doneDisp = handlerP[mbP->msgType].disposition;
    }
  }
}

void Mailbox::dispose(MailboxAllocType c, KernelMailbox* doneP, MailboxMsgDisposition disp)
{
  if (!doneP)
    return;
  switch (disp) {
    case noReply:
      return;
    case sendReply:
      doneP->reply();
      return;
    case conditionalSendReply:
      // The data-management layer decides whether the event box is answered.
      ASSERT(doneP->allocType == MBKernelDmEventBox);
      if (dmConditionalReplyP != nullptr)
        dmConditionalReplyP(doneP);
      return;
    case returnToFreeList:
      ASSERT(doneP->allocType >= (int)MBKernelWorker &&
             doneP->allocType <= (int)MBKernelDmEventBox);
      ASSERT(doneP->allocType == c);
      stateP->freeListMutex[c].acquire();
      stateP->freeList[c].append(doneP);
      stateP->freeListCond[c].signal();
      stateP->freeListMutex[c].release();
      return;
  }
  ASSERT_FAIL("\"bad mb\" == \"disposition\"");
}

namespace {

// The sender sleeps on the reply word, not on mbReplyCond: the answering
// thread wakes it itself, with no kernel call of its own on the way.  A
// wake-up that comes late, once the mailbox went to another sender, only
// makes that one look at its word again.
void wakeReplyWord(Mailbox* mbP)
{
  qdwire::futexWake(const_cast<uint32_t*>(&mbP->replyPending));
}

// The answer, under the queue mutex: whether the sender sleeps and must be
// woken, best once the mutex is free: woken first, the sender may take the
// processor from this thread while it still holds the mutex that the
// sender's next request needs.
bool answerHeld(KernelMailbox* mbP)
{
  ASSERT(mbP->allocType >= (int)MBKernelWorker && mbP->allocType <= (int)MBKernelDmEventBox);
  unlinkInProgress(Mailbox::stateP, mbP);
  ASSERT(mbP->replyPending);
  // The kernel's caller may go on once replyPending is clear: what this
  // thread told the kernel on the way is in force by then (QdDevice::post).
  QdDevice::settle();
  return clearReplyPending(mbP);
}

// The idle handler's sleep, without the queue mutex, until a kernel thread
// clears its waiting flag: the spin, then a futex sleep on the flag.  The
// time limit lets a handler see the channel switched off.
void awaitWork(MBWaitElement* weP)
{
  static thread_local qdwire::SpinBudget work;
  qdwire::awaitWordChange(const_cast<uint32_t*>(&weP->waiting), WORK_AWAITED,
                          WORK_AWAITED_ASLEEP, 1000, work);
}

}  // namespace

Errno Mailbox::getOneMailboxMessage(MailboxAllocType c, KernelMailbox* doneP,
                                    MailboxMsgDisposition disp, KernelMailbox** mbPP)
{
  StaticThMutex& qm = stateP->queueMutex[c];
  qm.acquire();
  if (!stateP->active) {
    qm.release();
    return E_DAEMON_DEATH;
  }
  bool wake = false;
  if (doneP && disp == sendReply)
    wake = answerHeld(doneP);
  else
    dispose(c, doneP, disp);
  for (;;) {
    if (stateP->kernelQueue[c].count > 0) {
      *mbPP = static_cast<KernelMailbox*>(stateP->kernelQueue[c].takeHead());
      if (isOneWay(*mbPP))
        atomicAdd(&oneWayRunning[(*mbPP)->msgType], 1);
      qm.release();
      if (wake)
        wakeReplyWord(doneP);
      return E_OK;
    }
    MBWaitElement* weP = stateP->freeWaitElementP[c];
    ASSERT(weP != __null);
    stateP->freeWaitElementP[c] = weP->nextP;
    weP->prevP = nullptr;
    weP->nextP = stateP->waitingElementP[c];
    if (weP->nextP)
      weP->nextP->prevP = weP;
    stateP->waitingElementP[c] = weP;
    weP->waiting = WORK_AWAITED;
    do {
      qm.release();
      if (wake)
        wakeReplyWord(doneP);
      wake = false;
      awaitWork(weP);
      qm.acquire();
    } while (weP->waiting && stateP->active);
    unlinkWaitElement(c, weP);
    if (!stateP->active) {
      qm.release();
      return E_DAEMON_DEATH;
    }
  }
}

// The handlers are short (an inode delete); a wait of this kind is rare
// (an unmount), so it looks again every millisecond.  Once the mailboxes
// are switched off, no handler is waited for.
namespace {
constexpr long kOneWayLookNanos = 1000 * 1000;   // the look again of awaitOneWayHandled
}  // namespace

void Mailbox::awaitOneWayHandled(MailboxMsgType type)
{
  ASSERT(type >= 0 && type < N_MAILBOX_MSG_TYPES);
  while (__atomic_load_n(&oneWayRunning[type], __ATOMIC_ACQUIRE) > 0 && stateP != nullptr &&
         stateP->active)
    Thread::delayFor(HiResTime(0, kOneWayLookNanos), 0, "waiting for one-way requests taken before");
}

void Mailbox::unlinkWaitElement(int c, MBWaitElement* weP)
{
  if (weP->prevP)
    weP->prevP->nextP = weP->nextP;
  else
    stateP->waitingElementP[c] = weP->nextP;
  if (weP->nextP)
    weP->nextP->prevP = weP->prevP;
  weP->waiting = 0;
  weP->prevP = nullptr;
  weP->nextP = stateP->freeWaitElementP[c];
  stateP->freeWaitElementP[c] = weP;
}

void KernelMailbox::reply()
{
  if (answerHeld(this))
    wakeReplyWord(this);
}

void KernelMailbox::wakeSender()
{
  if (clearReplyPending(this))
    wakeReplyWord(this);
}

Errno Mailbox::sendMsgReply(KernelMailbox* doneMbP)
{
  StaticThMutex& qm = stateP->queueMutex[doneMbP ? doneMbP->allocType : MBKernelWorker];
  qm.acquire();
  Errno rc = E_DAEMON_DEATH;
  bool wake = false;
  if (stateP->active) {
    ASSERT(doneMbP != __null);
    wake = answerHeld(doneMbP);
    rc = E_OK;
  }
  qm.release();
  if (wake)
    wakeReplyWord(doneMbP);
  return rc;
}

Errno DaemonMailbox::getFree(MailboxAllocType typeNeeded, DaemonMailbox** mbPP)
{
  ASSERT(typeNeeded >= (int)MBDaemonIO && typeNeeded <= (int)MBDaemonErrDiskIO);
  MailboxState* st = Mailbox::stateP;
  st->freeListMutex[typeNeeded].acquire();
  *mbPP = nullptr;
  while (st->active) {
    if (Mailbox* mbP = st->freeList[typeNeeded].takeHead()) {
      st->allocSuccesses[typeNeeded]++;
      *mbPP = static_cast<DaemonMailbox*>(mbP);
      break;
    }
    st->allocFailures[typeNeeded]++;
    st->freeListCond[typeNeeded].wait(wrDaemonMailboxGetFreeWaitForFreeMailbox,
                                      "DaemonMailbox::getFree wait for free mailbox");
  }
  st->freeListMutex[typeNeeded].release();
  return *mbPP ? Errno(E_OK) : Errno(E_DAEMON_DEATH);
}

Errno DaemonMailbox::getNFree(MailboxAllocType typeNeeded, int n, MailboxQueue* queueP)
{
  ASSERT(typeNeeded >= (int)MBDaemonIO && typeNeeded <= (int)MBDaemonErrDiskIO);
  MailboxState* st = Mailbox::stateP;
  Errno rc = E_DAEMON_DEATH;
  st->freeListMutex[typeNeeded].acquire();
  while (st->active) {
    if (st->freeList[typeNeeded].count >= n) {
      for (int i = 0; i < n; i++) {
        Mailbox* dmbP = st->freeList[typeNeeded].takeHead();
        ASSERT(dmbP != __null);
        queueP->append(dmbP);
      }
      st->allocSuccesses[typeNeeded]++;
      rc = E_OK;
      break;
    }
    st->allocFailures[typeNeeded]++;
    st->freeListCond[typeNeeded].wait(wrDaemonMailboxGetNFreeWaitForNFreeMailboxes,
                                      "DaemonMailbox::getNFree wait for n free mailboxes");
  }
  st->freeListMutex[typeNeeded].release();
  return rc;
}

void DaemonMailbox::dFree()
{
  ASSERT(allocType >= (int)MBDaemonIO && allocType <= (int)MBDaemonErrDiskIO);
  MailboxState* st = Mailbox::stateP;
  st->freeListMutex[allocType].acquire();
  st->freeList[allocType].append(this);
  st->freeListCond[allocType].broadcast(0);
  st->freeListMutex[allocType].release();
}

void Mailbox::terminateAll()
{
  if (!stateP || !stateP->wasInitialized)
    return;
  // Seen by a file disk's transfer before it starts (it then starts none).
  __atomic_store_n(&stateP->active, 0, __ATOMIC_SEQ_CST);
  kxTerminateMailboxes();
  kxEnableIO(0);
}

void Mailbox::waitForTermination()
{
  if (!stateP || !stateP->wasInitialized)
    return;
  for (int seconds = 1;; seconds++) {
    int n = stateP->nIOsInProgress;
    ASSERT(stateP->nIOsInProgress >= 0);
    if (n == 0)
      return;
    sleep(1);
    // Threads are parked by now, perhaps inside the stream's or the time
    // zone's lock.
    if (seconds % 30 == 0)
      shutdownConsoleMessage(
          2, "%s", CatGets(18, 22, "Waiting for resources to be reclaimed before exiting.\n"));
  }
}

void Mailbox::dumpState()
{
  dprintf("Dump of mailbox message system: stateP at 0x%lX\n", (unsigned long)stateP);
  if (!stateP || !stateP->wasInitialized) {
    dprintf("  Mailbox system not initialized\n");
    return;
  }
  dprintf("  Mailbox counts and sizes:\n");
  for (int c = 0; c < LAST_ALLOC_TYPE; c++)
    dprintf("    class %s: nMailboxes %d mailboxMaxSize %d\n", allocClass2Str(c),
            stateP->nMailboxes[c], stateP->mailboxMaxSize[c]);
  dprintf("  nIOsInProgress %d\n", stateP->nIOsInProgress);
  dprintf("  Mailbox allocation successes/failures:\n");
  for (int c = 0; c < LAST_ALLOC_TYPE; c++)
    dprintf("    class %s: %d/%d\n", allocClass2Str(c), stateP->allocSuccesses[c],
            stateP->allocFailures[c]);
  dprintf("  Size of free mailbox lists:\n");
  for (int c = 0; c < LAST_ALLOC_TYPE; c++)
    dprintf("    class %s: %d\n", allocClass2Str(c), stateP->freeList[c].count);
  dprintf("  Number of mailboxes queued to daemon from kernel:\n");
  for (int c = MBKernelWorker; c <= MBKernelDmEventBox; c++)
    dprintf("    class %s: %d\n", allocClass2Str(c), stateP->kernelQueue[c].count);
  dprintf("\nCount of mailbox message handler invocations\n");
  for (int t = 0; t < N_MAILBOX_MSG_TYPES; t++)
    if (handlerP[t].count)
      dprintf("  %8u  type %3d  %s\n", handlerP[t].count, t, StdThreadToString(handlerP[t].threadName));
}

void Mailbox::resetStats()
{
  if (!stateP || !stateP->wasInitialized)
    return;
  for (int c = 0; c < LAST_ALLOC_TYPE; c++)
    stateP->allocSuccesses[c] = stateP->allocFailures[c] = 0;
  for (MailboxHandlerEntry& h : handlerP)
    h.count = 0;
}
