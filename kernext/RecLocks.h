// The module's record-lock machinery between the host's lock table and the
// daemon's fcntl range tokens: sleepers and their two queues, the revoke
// lock shared with the daemon, and the calls of the daemon's revoke handling.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/host/Cxi.h"

// One waiting lock request.  The daemon builds the same record for a remote
// request and the module copies it whole (kxWaitForFlock operation 0).
struct RecLockSleeper {
  cxiFlock_t lock;              // the request, with its owner word
  cxiFcntlRetry_t retryFcn;     // while on the acquire queue with one
  int queue;                    // RecLockQueue: 0 none, 1 acquire, 2 sleep
  uint32_t state;               // rls* bits
  RecLockSleeper* prev;
  RecLockSleeper* next;
  void* caller;                 // itself for a kernel fcntl operation; the daemon's copy
  cxiWaitEvent_t event;
  void* filockp;                // the host's blocked request this one waits for
  int32_t toNode;               // -1: a request of this node
  uint64_t returnAddr;          // the waiting sleeper on the return node
  int32_t seq;                  // names one sleep; a post must name it
  int32_t result;               // set by the post
  cxiBlockingMutex_t mutex;     // state, event and sequence number
};

enum RecLockQueue { rlqNone = 0, rlqAcquire = 1, rlqSleep = 2 };

constexpr uint32_t rlsNew = 0x0001, rlsRead = 0x0002, rlsWritten = 0x0004, rlsVnodeOp = 0x0008,
                   rlsRevokeOp = 0x0010, rlsQueued = 0x0020, rlsSleep = 0x0040,
                   rlsAcquire = 0x0080, rlsGetLock = 0x0100, rlsSetLock = 0x0200,
                   rlsWaiting = 0x0400, rlsPosted = 0x0800, rlsDequeued = 0x1000,
                   rlsRetrying = 0x2000, rlsRecovering = 0x4000;

// The operations of kxWaitForFlock.
enum RecLockOp {
  opEnqueRevoke = 0, opEnqueLockVfs = 1, opWaitLockVfs = 2, opDequeLockVfs = 3,
  opEnqueTokenVfs = 4, opWaitTokenVfs = 5, opDequeTokenVfs = 6
};

void RecLockSleeperInit(RecLockSleeper* s);
void GetFlock(RecLockSleeper* s, cxiFlock_t* flock);
void SetFlock(RecLockSleeper* s, const cxiFlock_t* flock);
void Post(RecLockSleeper* s, int32_t seq);
// The kernel's forms of the calls: sleepers of kernel memory.
int waitForFlock(RecLockSleeper* s, void* waitingRecord, int op, unsigned long* retryIdP);
// Posts the sleeper named by cookie when it is queued and still in sleep seq;
// the cookie is looked up among the queued sleepers, never followed blind.
int sendFlock(uint64_t cookie, int32_t seq, const cxiFlock_t* flockP, int32_t result);
int PelorRetry(void* waitingRecord);
void Retry(int queue, void* waitingRecord);
void RLlockRevoke(const void* key);
void RLunLockRevoke(const void* key);
// Writes one sleeper to the trace at vnode level 2 and above, and all of
// them, the sleep queue's and then the acquire queue's, each numbered from 1.
void RLTrace(RecLockSleeper* s, int index);
void RLTraceSleepers();
void RecLocModuleInit();
void RecLocModuleTerm();
