// Mailboxes: the requests that the kernel module sends to the daemon (and
// the daemon's own I/O mailboxes), with the mailbox state that both sides
// change in place in the shared segment.  The records are declared once here
// and compiled into the daemon (tasking/Mailbox.cpp) and into the kernel
// module (kernext/KernelMailbox.cpp, KARV_KERNEL defined); only our programs
// read them, so the fields keep their order with pointer-sized links.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

enum MailboxAllocType : int32_t {
  MBDaemonIO = 0,
  MBDaemonDiskIO = 1,
  MBDaemonErrIO = 2,
  MBDaemonErrDiskIO = 3,
  MBKernelWorker = 4,
  MBKernelDaemonToDie = 5,
  MBKernelSync = 6,
  MBKernelDmEventBox = 7,
  LAST_ALLOC_TYPE = 8
};
const char* allocClass2Str(int allocType);   // "Unknown" outside 0-7

enum MailboxMsgDisposition : int32_t {
  noReply = 0,
  sendReply = 1,
  conditionalSendReply = 2,   // data-management event boxes only
  returnToFreeList = 3        // one-way messages
};

typedef int32_t MailboxMsgType;
constexpr int N_MAILBOX_MSG_TYPES = 122;
constexpr MailboxMsgType MBNull = 7;
constexpr MailboxMsgType MBELogGen = 10;
constexpr MailboxMsgType MBELogSpec = 19;
constexpr MailboxMsgType MBSyncFS = 23;
constexpr MailboxMsgType MBdmDataEventSync = 67;
constexpr MailboxMsgType MBdmNamespEventSync = 69;
constexpr MailboxMsgType MBdmMountEvent = 72;
constexpr MailboxMsgType MBdmUserEventSync = 73;
constexpr MailboxMsgType MBDaemonToDie = 98;
constexpr MailboxMsgType MBReduceStorageUse = 99;

// Wait reasons of the kernel's two waits.
constexpr int WR_KERNEL_WAIT_FOR_MAILBOX = 0x5001;
constexpr int WR_KERNEL_WAIT_FOR_REPLY = 0x5002;

class KernelMailbox;
struct MailboxState;
struct MBWaitElement;
typedef void (*MailboxHandler)(KernelMailbox* mbP);
typedef void (*MailboxHandlerFn)(void* parameterBlock);

#ifndef KARV_KERNEL
#include "classes/basic/ThreadNames.h"

// One entry of the daemon's handler table.
struct MailboxHandlerEntry {
  MailboxHandler rtnP;
  MailboxHandlerFn bodyRtnP;     // handlers that take the parameter block only
  ThreadName threadName;
  MailboxMsgDisposition disposition;
  uint32_t count;
};

// Called instead of a reply after a data-management event box's handler,
// with the class's queue mutex held (set by data management).
extern void (*dmConditionalReplyP)(KernelMailbox* mbP);

// Configuration values that size the kernel classes.
extern int MaxWorkerThreads;      // class 4, default 48
extern int MaxSyncThreads;        // class 6, 3
extern int MaxDmEventBoxThreads;  // class 7, default 12
#endif

// The header of every mailbox; the message type's parameter block follows
// it (see body()).
class Mailbox {
 public:
  MailboxMsgType msgType;
  uint32_t callerContext;      // the sending kernel operation's context, 0 when none
  int32_t allocType;
  Mailbox* nextP;              // free list or class queue
  Mailbox* nextWaitingP;       // in-progress (reply-wait) list; classes 1 and 3:
                               // the segment's chain of disk-I/O mailboxes
  Mailbox* prevWaitingP;
  StaticThCond mbReplyCond;    // classes 4-7, bound to the class's queue mutex;
                               // kept, though senders sleep on replyPending
  volatile uint32_t replyPending;   // REPLY_PENDING and its kin below

  char* body() { return reinterpret_cast<char*>(this) + sizeof(Mailbox); }
  template <class T> T* parms() { return reinterpret_cast<T*>(body()); }

#ifndef KARV_KERNEL
  static MailboxState* stateP;
  static MailboxHandlerEntry handlerP[N_MAILBOX_MSG_TYPES];
  static int nMsgWorkerThreadsP[LAST_ALLOC_TYPE];
  static volatile int nWaitingMsgWorkerThreadsP[LAST_ALLOC_TYPE];

  static Errno initializePhase1();   // 0 or 12
  static Errno initializePhase2();   // 0, 12 or a kernel-call error
  // Only before phase 2; the routine takes the mailbox.
  static void registerHandler(MailboxMsgType type, MailboxAllocType allocType,
                              MailboxHandler rtnP, int maxSize, ThreadName threadName,
                              MailboxMsgDisposition disposition);
  // One handler thread per kernel class, and the message-queue worker; a
  // thread that cannot start is a logged shutdown (12 and the thread name).
  static void startThreads();
  static void startMsgQueueThread();
  static void msgHandlerBody(void* arg);
  static Errno getOneMailboxMessage(MailboxAllocType allocType, KernelMailbox* doneP,
                                    MailboxMsgDisposition disposition, KernelMailbox** mbPP);
  // The answer to a mailbox that its handler kept (per-thread word 8 bit 0).
  static Errno sendMsgReply(KernelMailbox* doneMbP);
  static void terminateAll();
  static void waitForTermination();
  static void dumpState();
  static void resetStats();
  static int classLimit(int allocType);
  // Returns once no one-way message of type that a handler took from the
  // queue before the call is still being handled (the daemon only).
  static void awaitOneWayHandled(MailboxMsgType type);

 private:
  static Errno allocClassMailboxes(int allocType);
  static Errno assignEventWords();
  static void chainDiskMailboxes();
  static void buildWaitElements();
  static void maybeGrowClass(int allocType, int waitingBefore);
  static void runHandler(int allocType, KernelMailbox* mbP);
  static void dispose(MailboxAllocType allocType, KernelMailbox* doneP,
                      MailboxMsgDisposition disposition);
  static void unlinkWaitElement(int allocType, MBWaitElement* weP);
#endif
};

class KernelMailbox : public Mailbox {
 public:
#ifdef KARV_KERNEL
  // kop may be null; wait nonzero sleeps until a mailbox is free.
  static Errno getFree(class KernelOperation* kop, MailboxAllocType typeNeeded, unsigned wait,
                       KernelMailbox** mbPP);
  void kFree();
  Errno sendToDaemonWithReply();
  Errno sendToDaemon();
#else
  // The caller holds the class's queue mutex.
  void reply();
  // Clears the reply flag and wakes the sender sleeping on it.
  void wakeSender();
#endif
};

class DaemonMailbox : public Mailbox {
 public:
#ifndef KARV_KERNEL
  static Errno getFree(MailboxAllocType typeNeeded, DaemonMailbox** mbPP);
  static Errno getNFree(MailboxAllocType typeNeeded, int n, struct MailboxQueue* queueP);
  void dFree();
#endif
};

// The block-level disk request of a daemon thread (classes 0 and 2): what
// is read or written and into which memory, and the completion queue of its
// physical requests, which the kernel's disk-I/O calls fill and drain.
class Buffer;
class RepDiskAddr;
struct MBIOParms : public DaemonMailbox {
  int32_t nDiskAddrs;          // replicated addresses at diskAddrP
  RepDiskAddr* diskAddrP;
  Mailbox* doioListP;          // first physical request, chained by nextDoioP
  int32_t nDoio;
  int32_t nSectors;
  int32_t nBytes;
  char* dataP;                 // the daemon's address of the data
  uintptr_t xmem;              // the data's address when there is no buffer
  Buffer* bufP;
  int32_t bufType;
  int64_t dataBlock;           // diagnostics: block within its file, 0 none
  int32_t dataFile;            // diagnostics: file number, -1 none
  void* completionEvent;       // kernel address of the requester's wait event
  volatile uint32_t waiting;   // the requester sleeps in kxAwaitIOCompletion
  Mailbox* completedHead;      // completed physical requests not yet collected
  Mailbox* completedTail;
  int32_t nCompleted;
  // The one replicated address of Disk::doIO (a RepDiskAddr, diskaddr/DiskAddr.h).
  uint8_t inlineDiskAddr[14];
};
typedef MBIOParms MBDaemonIOParms;

struct MailboxQueue {
  Mailbox* headP;
  Mailbox* tailP;
  int32_t count;

  void append(Mailbox* mbP)
  {
    mbP->nextP = nullptr;
    if (tailP)
      tailP->nextP = mbP;
    else
      headP = mbP;
    tailP = mbP;
    count++;
  }
  Mailbox* takeHead()
  {
    Mailbox* mbP = headP;
    if (mbP) {
      headP = mbP->nextP;
      if (!headP)
        tailP = nullptr;
      count--;
      mbP->nextP = nullptr;
    }
    return mbP;
  }
};

// One idle daemon handler thread's wait record.
struct MBWaitElement {
  StaticThCond cond;           // bound to the class's queue mutex
  MBWaitElement* nextP;
  MBWaitElement* prevP;
  volatile uint32_t waiting;   // WORK_AWAITED or WORK_AWAITED_ASLEEP while
                               // its handler waits for work
};
// The handler sleeps on its waiting flag itself, so that the kernel thread
// with work wakes it directly rather than through a condition variable
// served by the handler's own kernel thread: the handler turns 1 into 2 as
// it goes to sleep, and a waker that finds 2 must wake it (a futex wake of
// the word).  The record's condition variable stays broadcast for waiters
// of its own.
constexpr uint32_t WORK_AWAITED = 1;
constexpr uint32_t WORK_AWAITED_ASLEEP = 2;

constexpr int N_MB_WAIT_ELEMENTS = 192;
constexpr int N_DM_EVENT_COUNTERS = 11;

struct MailboxState {
  int32_t wasInitialized;
  volatile int32_t nIOsInProgress;
  int32_t creatorPid;
  volatile int32_t active;
  int32_t mailboxMaxSize[LAST_ALLOC_TYPE];
  int32_t nMailboxes[LAST_ALLOC_TYPE];
  StaticThMutex freeListMutex[LAST_ALLOC_TYPE];
  StaticThCond freeListCond[LAST_ALLOC_TYPE];
  MailboxQueue freeList[LAST_ALLOC_TYPE];
  uint32_t allocSuccesses[LAST_ALLOC_TYPE];
  uint32_t allocFailures[LAST_ALLOC_TYPE];
  StaticThMutex queueMutex[LAST_ALLOC_TYPE];
  MailboxQueue kernelQueue[LAST_ALLOC_TYPE];
  MBWaitElement waitElement[N_MB_WAIT_ELEMENTS];
  MBWaitElement* freeWaitElementP[LAST_ALLOC_TYPE];
  MBWaitElement* waitingElementP[LAST_ALLOC_TYPE];   // newest first
  Mailbox* inProgressP[LAST_ALLOC_TYPE];             // reply-wait list, newest first
  uint32_t dmEventCounters[N_DM_EVENT_COUNTERS];
};

// Where the segment header keeps the mailbox state's address (the module
// reads it by position; the daemon checks it against the header).
constexpr unsigned long SHSEG_MAILBOX_STATE_OFFSET = 352;

inline bool isKernelClass(int c) { return c >= MBKernelWorker && c <= MBKernelDmEventBox; }
inline bool isDaemonClass(int c) { return c >= MBDaemonIO && c <= MBDaemonErrDiskIO; }

// Unlinks a mailbox from its class's reply-wait list (queue mutex held).
inline void unlinkInProgress(MailboxState* st, Mailbox* mbP)
{
  if (mbP->prevWaitingP)
    mbP->prevWaitingP->nextWaitingP = mbP->nextWaitingP;
  else if (st->inProgressP[mbP->allocType] == mbP)
    st->inProgressP[mbP->allocType] = mbP->nextWaitingP;
  if (mbP->nextWaitingP)
    mbP->nextWaitingP->prevWaitingP = mbP->prevWaitingP;
  mbP->nextWaitingP = mbP->prevWaitingP = nullptr;
}

// The values of replyPending.  The sender sleeps on the word itself, so the
// answering handler wakes it directly rather than through a condition
// variable served by its own kernel thread: the sender turns 1 into 2 as it
// goes to sleep, and an answer that finds 2 must wake it.  The module's
// daemon-death path writes 3: no answer will come.
constexpr uint32_t REPLY_PENDING = 1;
constexpr uint32_t REPLY_SENDER_SLEEPS = 2;
constexpr uint32_t REPLY_ABANDONED = 3;

// Clears the reply flag, the answer's last step: whether the sender sleeps
// on the word and must be woken (a futex wake of the word).
inline bool clearReplyPending(Mailbox* mbP)
{
  return __atomic_exchange_n(&mbP->replyPending, 0u, __ATOMIC_SEQ_CST) == REPLY_SENDER_SLEEPS;
}

// Registered sizes count a 44-byte header; ours is larger by this much.
constexpr int MB_HEADER_GROWTH = int(sizeof(Mailbox)) - 44;

// The body of request type 98, the kernel's request that the daemon die.
struct MBDaemonToDieParms {
  uint32_t threadId;
  char file[512];
  uint32_t line;
  int32_t returnCode;
  int32_t reasonCode;
  char data[512];
  char expr[512];
  int32_t result;
};
constexpr int MB_DAEMON_TO_DIE_SIZE = 1600;

// The body of request type 7, the null request: one word in, the result out.
struct MBNullParms {
  int32_t word;
  int32_t result;
};

// The caller's credentials as the portability layer gives them: user and
// group id, the count of supplementary groups, then the groups.
struct ext_cred_t {
  uint32_t uid;
  uint32_t gid;
  uint16_t nGroups;
  uint16_t credFlags;
  uint32_t groups[1];          // nGroups entries
};
constexpr int CRED_FIXED_BYTES = 12;
constexpr int CRED_INLINE_BYTES = 140;   // 12 + 4 * 32 groups
inline int credBytes(int nGroups) { return CRED_FIXED_BYTES + 4 * nGroups; }

// The credential of a request: a pointer to the inline area or to a shared
// buffer tagged "credBufP".
struct MBCredArea {
  ext_cred_t* credP;
  alignas(8) char inlineCred[CRED_INLINE_BYTES];
};
constexpr uint32_t SU_UID0 = 1;
constexpr uint32_t SU_GID0 = 2;
// The quota flags of a caller: its user and group id 0 bits.
inline uint32_t superuserBits(const ext_cred_t* cred)
{
  return (cred->uid == 0 ? SU_UID0 : 0) | (cred->gid == 0 ? SU_GID0 : 0);
}
