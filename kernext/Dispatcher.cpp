// The control-device dispatcher (qd_ioctl_op slot 0): copies the request's
// argument block in from the caller, calls the handler of the code with the
// words it needs and returns the handler's result.  Codes without a case of
// their own go to their table slot with the argument word.  Each handler
// checks its caller.
#include "classes/basic/KxRequestCodes.h"
#include "kernext/KernelCalls.h"
#include "platform/host/Cxi.h"

namespace {

// Turns one control request into one handler call. The code is looked up in a switch that yields a
// handler and its word count; a negative count diverts the request to the operations table, with
// the argument untouched. Otherwise the argument is taken as the address of a block of words,
// which is copied in before the handler runs. A few codes are then treated apart, because their
// handler depends on a word or their result needs converting, and the rest go through one generic
// call. No state is kept between requests.
constexpr int ARG_WORDS = 5;

typedef int (*Fn0)();
typedef int (*Fn1)(long);
typedef int (*Fn2)(long, long);
typedef int (*Fn3)(long, long, long);
typedef int (*Fn4)(long, long, long, long);
typedef int (*Fn5)(long, long, long, long, long);

// A code served by its own case: the handler and how many words it takes.
struct CaseEntry {
  // Null when no generic call may be made: for a code without a case, and for the dead-man switch,
  // whose handler is picked from the first word.
  void* fn;
  // Ranges from 0 to 5; -1 marks a code without a case here.
  int nWords;
};

// The static_cast makes the compiler reject a handler whose parameters are not exactly n longs, so
// the stored count can't disagree with the erased pointer's real type.
#define C(f, n) {reinterpret_cast<void*>(static_cast<Fn##n>(f)), n}

// A new case needs a count of at most ARG_WORDS, and its code must lie within the range that
// qd_ioctl tests before it looks here.
CaseEntry caseTable(unsigned code)
{
  switch (code) {
    case KX_SIGNAL_OR_BROADCAST_CONDVAR: return C(kxSignalOrBroadcastCondvar, 3);
    case KX_GET_COND_WAITERS: return C(kxGetCondWaiters, 2);
    case KX_ALLOC_EVENT_WORDS: return C(kxAllocEventWords, 2);
    case KX_STACK_ADDR_TO_THREAD_ID: return C(kxStackAddrToThreadID, 2);
    case KX_TRACE: return C(kxTrace, 1);
    case KX_GET_DISK_INFO: return C(kxGetDiskInfo, 2);
    case KX_ACQUIRE_MUTEX: return C(kxAcquireMutex, 2);
    case KX_REGISTER_OBJ_TYPE: return C(kxRegisterObjType, 4);
    case KX_SET_TRACE_LEVEL: return C(kxSetTraceLevel, 2);
    case KX_POLL: return C(kxPoll, 3);
    case KX_QUEUE_COMPLETED_IO: return C(kxQueueCompletedIO, 2);
    case KX_AWAIT_IO_COMPLETION: return C(kxAwaitIOCompletion, 2);
    case KX_START_IO: return C(kxStartIO, 2);
    case KX_GET_SIMPLE_LOCK: return C(kxGetSimpleLock, 2);
    case KX_SET_MOUNT_INFO_BY_ID: return C(kxSetMountInfoByID, 5);
    case KX_BREAK_OPLOCK: return C(kxBreakOplockM, 4);
    case KX_DEFINE_SH_SEG: return C(kxDefineShSeg, 2);
    case KX_SEND_FLOCK: return C(kxSendFlock, 4);
    case KX_WAIT_FOR_FLOCK: return C(kxWaitForFlock, 4);
    case KX_COMMON_RECLOCK: return C(kxCommonReclock, 4);
    case KX_DO_TRACE_DUMP: return C(kxDoTraceDump, 1);
    case KX_PIN_KERNEL_IO_BUFFER: return C(kxPinKernelIOBuffer, 3);
    case KX_RL_REVOKE_LOCK: return C(kxRLlockRevoke, 1);
    case KX_RL_REVOKE_UN_LOCK: return C(kxRLunLockRevoke, 1);
    case KX_FATTR: return C(vrfattr, 4);
    case KX_FS_ATTR: return C(vrfsattr, 2);
    case KX_ATTR: return C(vrattr, 4);
    case KX_GET_ACL: return C(kxGetACL, 3);
    case KX_PUT_ACL: return C(kxPutACL, 3);
    case KX_FSTAT: return C(vrfstat, 2);
    case KX_STAT: return C(vrstat, 2);
    case KX_VFS_STAT_CTL: return C(kxVFSStatCtl, 3);
    case KX_MMAP_CONTROL: return C(kxMmapControl, 3);
    case KX_MMAP_INFO: return C(kxMmapInfo, 4);
    case KX_GET_MOUNT_INFO_BY_ID: return C(kxGetMountInfoByID, 2);
    case KX_UVMOUNT: return C(kxuvmount, 3);
    case KX_MMAP_FLUSH: return C(kxMmapFlush, 1);
    case KX_INVALIDATE_OS_NODE: return C(kxInvalidateOSNode, 3);
    case KX_CLEANUP_VINFO: return C(kxCleanupVinfo, 2);
    case KX_MADVISE: return C(kxMadvise, 3);
    case KX_UPDATE_OS_NODE: return C(kxUpdateOSNode, 2);
    case KX_CALC_MAX_SHARED_SEGMENT: return C(kxCalcMaxSharedSegment, 2);
    case KX_ALLOC_SHARED_MEMORY: return C(kxAllocSharedMemory, 3);
    case KX_FREE_SHARED_MEMORY: return C(kxFreeSharedMemory, 2);
    case KX_FREE_ALL_SHARED_MEMORY: return C(kxFreeAllSharedMemory, 0);
    case KX_NO_OP: return C(kxNoOp, 2);
    case KX_INVALIDATE_SNAPSHOT: return C(kxInvalidateSnapshot, 2);
    case KX_SET_MULTI_NODE: return C(kxSetMultiNode, 2);
    case KX_BLOCKING_MUTEX_STATS_CTL: return C(kxBlockingMutexStatsCtl, 3);
    case KX_FIND_CLOSE_NFS: return C(kxFindCloseNFS, 1);
    case KX_INVALIDATE_VOLATILE_OS_NODES: return C(kxInvalidateVolatileOSNodes, 2);
    case KX_THREAD_PTR_TO_THREAD_ID: return C(kxThreadPtrToThreadID, 2);
    case KX_DM_API_CALL: return C(kxDmApiCall, 2);
    case KX_DM_REMOVE_SESSION: return C(kxDmRemoveSession, 1);
    case KX_DM_GET_SESSIONS: return C(kxDmGetSessions, 3);
    case KX_DM_UPDATE_SESSIONS: return C(kxDmUpdateSessions, 3);
    case KX_ATTACH_SHARED_MEMORY: return C(kxAttachSharedMemory, 2);
    case KX_DETACH_SHARED_MEMORY: return C(kxDetachSharedMemory, 2);
    case KX_XMEM_XFER: return C(kxXmemXfer, 5);
    case KX_START_DMS: return {nullptr, 1};   // start or stop the dead-man switch
    case KX_QUIESCE_OPERATIONS: return C(kxQuiesceOperations, 1);
    case KX_RESUME_OPERATIONS: return C(kxResumeOperations, 1);
    case KX_GET_SHARE: return C(kxGetShare, 3);
    case KX_GET_DELEGATION: return C(kxGetDelegation, 4);
    case KX_OPLOCK_INIT: return C(kxOplockInit, 0);
    case KX_OPLOCK_TERM: return C(kxOplockTerm, 0);
    case KX_OPLOCK_NOTIFY: return C(kxOplockNotify, 1);
    case KX_MEV_API_CALL: return C(kxMevrolaApiCall, 2);
    case KX_TEST_KERNEL_REQUEST: return C(kxTestKernelRequest, 4);
    default: return {nullptr, -1};
  }
}

// Casts the pointer back to the type it had in C, which is what makes the call valid; the count is
// the only record of that type. The entry's fn must not be null.
int callCase(const CaseEntry& e, const long* w)
{
  switch (e.nWords) {
    case 0: return reinterpret_cast<Fn0>(e.fn)();
    case 1: return reinterpret_cast<Fn1>(e.fn)(w[0]);
    case 2: return reinterpret_cast<Fn2>(e.fn)(w[0], w[1]);
    case 3: return reinterpret_cast<Fn3>(e.fn)(w[0], w[1], w[2]);
    case 4: return reinterpret_cast<Fn4>(e.fn)(w[0], w[1], w[2], w[3]);
    default: return reinterpret_cast<Fn5>(e.fn)(w[0], w[1], w[2], w[3], w[4]);
  }
}

int viaSlot(unsigned code, unsigned long arg)
{
  // Slot 0 is the dispatcher itself, so code 0 is refused rather than calling back into it. The
  // bound is tested before the table is read, and an empty slot also gives -1.
  if (code == 0 || code >= unsigned(QD_IOCTL_SLOTS) || !qd_ioctl_op[code])
    return -1;
  // The argument is passed on uncopied, so a slot handler that takes an address has to copy from
  // it itself.
  return reinterpret_cast<int (*)(unsigned long)>(qd_ioctl_op[code])(arg);
}

}  // namespace

int qd_ioctl(unsigned int code, unsigned long arg)
{
  bool byCase = code >= KX_SIGNAL_OR_BROADCAST_CONDVAR && code <= KX_TEST_KERNEL_REQUEST;
  CaseEntry e = byCase ? caseTable(code) : CaseEntry{nullptr, -1};
  // Also catches a code inside the range that has no case, since the table's default gives -1.
  if (e.nWords < 0)
    return viaSlot(code, arg);

  // Freeing all shared memory copies nothing in.
  if (code == KX_FREE_ALL_SHARED_MEMORY)
    return kxFreeAllSharedMemory();

  long w[ARG_WORDS];
  // All five words are read whatever the handler takes, so even a one-word request needs a full
  // block readable at its address. A failed copy returns before the handler's own caller check.
  int rc = cxiCopyIn(reinterpret_cast<void*>(arg), w, sizeof w);
  if (rc)
    return rc;

  switch (code) {
    case KX_START_DMS:
      // The first word is the delay: 5000 starts the switch with 5000, and 0 stops it. A negative
      // delay also goes to kxStartDMS, which refuses it with E_INVAL for the super-user.
      if (w[0] != 0)
        return kxStartDMS(w[0]);
      return kxStopDMS();
    case KX_OPLOCK_INIT:
      return kxOplockInit();
    case KX_OPLOCK_TERM:
      return kxOplockTerm();
    case KX_REGISTER_OBJ_TYPE:
      // The handler's result is dropped, but a refused caller is told so.
      return callCase(e, w) == E_PERM ? E_PERM : 0;
    case KX_DM_API_CALL:
      rc = callCase(e, w);
      // kxDmApiCall fails with -1 and leaves the reason in the errno, so a refused caller gets
      // -E_PERM here. Zero or a positive result, such as the byte count of an invisible read,
      // passes unchanged.
      return rc < 0 ? -cxiGetErrno() : rc;
    case KX_MEV_API_CALL:
      rc = callCase(e, w);
      if (rc < 0) {
        printk("MevApiCall: errno %d rc %d \n", cxiGetErrno(), rc);
        return -cxiGetErrno();
      }
      return rc;
    default:
      // Results are not converted here: kxStartIO's positive E_PERM and kxSetTraceLevel's -1 both
      // reach the caller as they are.
      return callCase(e, w);
  }
}
