// The test rig of the mailboxes: a host of its own runs the module; a
// daemon process (forked, with the thread system) lays the mailboxes out in
// a segment that both map and serves them with handler threads of test
// handlers; callers make kernel requests through the module's test entry,
// each calling thread on its own host thread.  Used by the mailbox tests
// and the round-trip benchmark.
#pragma once

#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstring>
#include <string>

#include "classes/basic/KxRequestCodes.h"
#include "kernext/linux/TestHost.h"
#include "logger/ELogMailbox.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"

namespace mbrig {

constexpr long SEG_KB = 16 * 1024;
// Message types of the test daemon's handlers.
constexpr int T_HOLD = 40;       // waits until the test lets handlers go; answers the word
constexpr int T_ONEWAY = 41;     // one-way: counts in the shared words
constexpr int T_KEEP = 42;       // keeps its mailbox; answered by T_ANSWER
constexpr int T_ANSWER = 43;     // answers the kept mailbox, then itself
constexpr int T_THREADS = 44;    // answers the started count of class 4
constexpr int T_ONEWAY_HOLD = 45;  // one-way: as T_HOLD, then counts in oneWays
constexpr int T_AWAIT_ONEWAY = 46; // waits for the T_ONEWAY_HOLD taken before; answers oneWays

// Words of the segment's spare area that test and daemon share.
struct TestWords {
  volatile int release;          // handlers of T_HOLD go on when set
  volatile int holding;          // handlers inside T_HOLD
  volatile int oneWays;
  KernelMailbox* volatile keptP;
  volatile int terminate;        // the daemon terminates its mailboxes
  volatile int terminated;
  volatile int ready;
  int workerThreads;             // the daemon's MaxWorkerThreads, 0: default
  // What the error-log and die handlers received.
  int logEntries;
  char logFile[40];
  int logDataLen;
  int dieRequests;
  uint32_t dieLine;
  char dieExpr[64];
  char dieFile[64];
  volatile int awaiting;         // a T_AWAIT_ONEWAY handler began its wait
};

// Chosen by the test process; its forked daemon keeps the value.
inline uint64_t segAddress()
{
  static const uint64_t a = 0x310000000000ull + (uint64_t(getpid() % 2048) << 32);
  return a;
}
inline SharedSeg* seg() { return reinterpret_cast<SharedSeg*>(segAddress()); }
inline TestWords* words() { return reinterpret_cast<TestWords*>(&seg()->spareBeforeConfig[0]); }

inline long testCall(long op, long w1 = 0, long w2 = 0, long w3 = 0)
{
  return qdCall(KX_TEST_KERNEL_REQUEST, op, w1, w2, w3);
}

inline void handleNull(KernelMailbox* mbP) { mbP->parms<MBNullParms>()->result = 0; }
inline void handleHold(KernelMailbox* mbP)
{
  __atomic_add_fetch(&words()->holding, 1, __ATOMIC_SEQ_CST);
  while (!words()->release)
    usleep(1000);
  __atomic_sub_fetch(&words()->holding, 1, __ATOMIC_SEQ_CST);
  mbP->parms<MBNullParms>()->result = mbP->parms<MBNullParms>()->word;
}
inline void handleOneWay(KernelMailbox*) { __atomic_add_fetch(&words()->oneWays, 1, __ATOMIC_SEQ_CST); }
inline void handleOneWayHold(KernelMailbox* mbP)
{
  handleHold(mbP);
  handleOneWay(mbP);
}
inline void handleAwaitOneWay(KernelMailbox* mbP)
{
  words()->awaiting = 1;
  Mailbox::awaitOneWayHandled(T_ONEWAY_HOLD);
  mbP->parms<MBNullParms>()->result = words()->oneWays;
}
inline void handleKeep(KernelMailbox* mbP)
{
  mbP->parms<MBNullParms>()->result = 77;
  words()->keptP = mbP;
  Thread::currentThP()->perThreadWord[PTW_ANSWERED] |= 1;
}
inline void handleAnswer(KernelMailbox* mbP)
{
  KernelMailbox* keptP = words()->keptP;
  words()->keptP = nullptr;
  mbP->parms<MBNullParms>()->result = keptP ? Mailbox::sendMsgReply(keptP) : -1;
}
inline void handleThreads(KernelMailbox* mbP)
{
  mbP->parms<MBNullParms>()->result = Mailbox::nMsgWorkerThreadsP[MBKernelWorker];
}

inline void handleLogGen(KernelMailbox* mbP)
{
  MBELogGenBody* b = mbP->parms<MBELogGenBody>();
  words()->logEntries++;
  std::memcpy(words()->logFile, b->file, sizeof b->file);
  words()->logDataLen = int(strnlen(b->extraText, sizeof b->extraText));
  b->result = 0;
}
inline void handleDie(KernelMailbox* mbP)
{
  MBDaemonToDieParms* p = mbP->parms<MBDaemonToDieParms>();
  words()->dieLine = p->line;
  std::snprintf(words()->dieExpr, sizeof words()->dieExpr, "%.*s",
                int(sizeof words()->dieExpr - 1), p->expr);
  std::snprintf(words()->dieFile, sizeof words()->dieFile, "%.*s",
                int(sizeof words()->dieFile - 1), p->file);
  // The test reads the request's fields as soon as it sees the count.
  __atomic_fetch_add(&words()->dieRequests, 1, __ATOMIC_RELEASE);
  p->result = 0;
}

inline ContigStoragePoolAllocator poolAllocator;

inline BaseMutexClass daemonMutexList, segMutexList;

// Further handlers and state of a test's own, set up in the daemon process
// before mailbox phase 2.
inline void (*daemonExtraSetUp)() = nullptr;

inline void daemonMain(void*)
{
  SharedSeg* s = seg();
  BaseMutexClass::initMutexLists(&daemonMutexList, &segMutexList, reinterpret_cast<char*>(s),
                                 reinterpret_cast<char*>(s) + SEG_KB * 1024);
  SharedSegmentBase = s;
  char* poolStart = reinterpret_cast<char*>(s) + ((sizeof(SharedSeg) + 4095) & ~4095ul);
  poolAllocator.initContigPool(poolStart, SEG_KB * 1024 - (poolStart - reinterpret_cast<char*>(s)), 0);
  s->unpinnedMallocPool.initPool(2, &poolAllocator, 4 << 20);
  if (words()->workerThreads)
    MaxWorkerThreads = words()->workerThreads;
  if (Mailbox::initializePhase1() != 0)
    _exit(3);
  Mailbox::registerHandler(MBELogGen, MBKernelWorker, handleLogGen, MB_ELOG_GEN_SIZE, thnUnknown,
                           sendReply);
  Mailbox::registerHandler(MBDaemonToDie, MBKernelDaemonToDie, handleDie, MB_DAEMON_TO_DIE_SIZE,
                           thnUnknown, sendReply);
  Mailbox::registerHandler(MBNull, MBKernelWorker, handleNull, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_HOLD, MBKernelWorker, handleHold, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_ONEWAY, MBKernelWorker, handleOneWay, 52, thnUnknown, returnToFreeList);
  Mailbox::registerHandler(T_KEEP, MBKernelWorker, handleKeep, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_ANSWER, MBKernelWorker, handleAnswer, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_THREADS, MBKernelWorker, handleThreads, 52, thnUnknown, sendReply);
  Mailbox::registerHandler(T_ONEWAY_HOLD, MBKernelWorker, handleOneWayHold, 52, thnUnknown,
                           returnToFreeList);
  Mailbox::registerHandler(T_AWAIT_ONEWAY, MBKernelWorker, handleAwaitOneWay, 52, thnUnknown,
                           sendReply);
  if (daemonExtraSetUp)
    daemonExtraSetUp();
  if (Errno rc = Mailbox::initializePhase2())
    _exit(rc & 0xff);
  Mailbox::startThreads();
  words()->ready = 1;
  while (!words()->terminate)
    usleep(2000);
  Mailbox::terminateAll();
  words()->terminated = 1;
  for (;;)
    pause();
}

class MailboxRig {
 public:
  // Host, segment and daemon; false with the reason.
  bool start(int workerThreads, std::string* why)
  {
    if (!host.start())
      return fail(why, "host did not start");
    cxiMemoryMapping_t d{};
    d.address = segAddress();
    d.size = SEG_KB;
    if (qdCall(KX_ALLOC_SHARED_MEMORY, long(&d), 1, 1) != 0)
      return fail(why, "segment memory");
    segMapped = true;
    seg()->magic = SharedSegMagic;
    seg()->version = SharedSegVersion;
    uint64_t base = 0;
    if (qdCall(KX_DEFINE_SH_SEG, long(d.address), long(&base)) != 0 ||
        QdDevice::ioctl(KX_REGISTER_KARV_SEG, 1) != 0)
      return fail(why, "segment registration");
    words()->workerThreads = workerThreads;
    return startDaemon(why);
  }
  // The host's exit status (0 after an orderly unload).
  int stop()
  {
    if (host.pid() <= 0)
      return 0;
    if (segMapped)
      stopDaemon();
    segMapped = false;
    QdDevice::ioctl(KX_REGISTER_KARV_SESSION_ID, (unsigned long)-1);
    QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)-1);
    QdDevice::ioctl(KX_REGISTER_KARV_SEG, 0);
    qdCall(KX_FREE_ALL_SHARED_MEMORY);
    return host.stop();
  }
  void killDaemon()
  {
    if (daemonPid > 0) {
      kill(daemonPid, SIGKILL);
      waitpid(daemonPid, nullptr, 0);
      daemonPid = 0;
    }
  }

  TestHost host;
  pid_t daemonPid = 0;

 private:
  bool segMapped = false;   // the segment's words may be written
  static bool fail(std::string* why, const std::string& text)
  {
    *why = text;
    return false;
  }
  bool startDaemon(std::string* why)
  {
    daemonPid = fork();
    if (daemonPid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      QdDevice::closeThread();
      if (QdDevice::ioctl(KX_REGISTER_KARV_DAEMON, (unsigned long)getpid()) != 0 ||
          QdDevice::ioctl(KX_REGISTER_KARV_SESSION_ID, 1234) != 0)
        _exit(2);
      if (kxOpenZELT() < 0 || saveStackStorage() != 0)
        _exit(4);
      Thread::classInit(daemonMain, nullptr);
    }
    for (int i = 0; i < 1000 && !words()->ready; i++)
      usleep(5000);
    int st = 0;
    if (!words()->ready && waitpid(daemonPid, &st, WNOHANG) == daemonPid) {
      daemonPid = 0;
      return fail(why, "daemon ended, status " + std::to_string(st));
    }
    return words()->ready ? true : fail(why, "daemon not ready");
  }
  void stopDaemon()
  {
    words()->release = 1;
    killDaemon();
    // The host sees the death before the next test registers a daemon.
    for (int i = 0; i < 300 && testCall(1) != E_DAEMON_DEATH; i++)
      usleep(10000);
    // Host threads that served the dead daemon's waits leave them before
    // the segment's memory goes.
    usleep(200000);
  }
};

}  // namespace mbrig
