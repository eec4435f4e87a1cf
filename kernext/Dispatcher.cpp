// The control-device dispatcher (qd_ioctl_op slot 0): copies the request's
// argument block in from the caller, calls the handler of the code with the
// words it needs and returns the handler's result.  Codes without a case of
// their own go to their table slot with the argument word.  Each handler
// checks its caller.
#include "kernext/KernelCalls.h"
#include "platform/host/Cxi.h"

namespace {

constexpr int ARG_WORDS = 5;

typedef int (*Fn0)();
typedef int (*Fn1)(long);
typedef int (*Fn2)(long, long);
typedef int (*Fn3)(long, long, long);
typedef int (*Fn4)(long, long, long, long);
typedef int (*Fn5)(long, long, long, long, long);

// A code served by its own case: the handler and how many words it takes.
struct CaseEntry {
  void* fn;
  int nWords;
};

#define C(f, n) {reinterpret_cast<void*>(static_cast<Fn##n>(f)), n}

CaseEntry caseTable(unsigned code)
{
  switch (code) {
    case 4: return C(kxSignalOrBroadcastCondvar, 3);
    case 5: return C(kxGetCondWaiters, 2);
    case 6: return C(kxAllocEventWords, 2);
    case 10: return C(kxStackAddrToThreadID, 2);
    case 11: return C(kxTrace, 1);
    case 12: return C(kxGetDiskInfo, 2);
    case 16: return C(kxAcquireMutex, 2);
    case 20: return C(kxRegisterObjType, 4);
    case 21: return C(kxSetTraceLevel, 2);
    case 23: return C(kxPoll, 3);
    case 25: return C(kxQueueCompletedIO, 2);
    case 26: return C(kxAwaitIOCompletion, 2);
    case 27: return C(kxStartIO, 2);
    case 28: return C(kxGetSimpleLock, 2);
    case 30: return C(kxSetMountInfoByID, 5);
    case 33: return C(kxBreakOplockM, 4);
    case 36: return C(kxDefineShSeg, 2);
    case 38: return C(kxSendFlock, 4);
    case 39: return C(kxWaitForFlock, 4);
    case 40: return C(kxCommonReclock, 4);
    case 41: return C(kxDoTraceDump, 1);
    case 44: return C(kxPinKernelIOBuffer, 3);
    case 49: return C(kxRLlockRevoke, 1);
    case 50: return C(kxRLunLockRevoke, 1);
    case 53: return C(vrfattr, 4);
    case 54: return C(vrfsattr, 2);
    case 55: return C(vrattr, 4);
    case 56: return C(kxGetACL, 3);
    case 57: return C(kxPutACL, 3);
    case 58: return C(vrfstat, 2);
    case 59: return C(vrstat, 2);
    case 61: return C(kxVFSStatCtl, 3);
    case 62: return C(kxMmapControl, 3);
    case 63: return C(kxMmapInfo, 4);
    case 65: return C(kxGetMountInfoByID, 2);
    case 66: return C(kxuvmount, 3);
    case 68: return C(kxMmapFlush, 1);
    case 69: return C(kxInvalidateOSNode, 3);
    case 73: return C(kxCleanupVinfo, 2);
    case 74: return C(kxMadvise, 3);
    case 75: return C(kxUpdateOSNode, 2);
    case 82: return C(kxCalcMaxSharedSegment, 2);
    case 83: return C(kxAllocSharedMemory, 3);
    case 84: return C(kxFreeSharedMemory, 2);
    case 85: return C(kxFreeAllSharedMemory, 0);
    case 91: return C(kxNoOp, 2);
    case 92: return C(kxInvalidateSnapshot, 2);
    case 95: return C(kxSetMultiNode, 2);
    case 96: return C(kxBlockingMutexStatsCtl, 3);
    case 97: return C(kxFindCloseNFS, 1);
    case 100: return C(kxInvalidateVolatileOSNodes, 2);
    case 101: return C(kxThreadPtrToThreadID, 2);
    case 102: return C(kxDmApiCall, 2);
    case 103: return C(kxDmRemoveSession, 1);
    case 104: return C(kxDmGetSessions, 3);
    case 105: return C(kxDmUpdateSessions, 3);
    case 106: return C(kxAttachSharedMemory, 2);
    case 107: return C(kxDetachSharedMemory, 2);
    case 108: return C(kxXmemXfer, 5);
    case 109: return {nullptr, 1};   // start or stop the dead-man switch
    case 110: return C(kxQuiesceOperations, 1);
    case 111: return C(kxResumeOperations, 1);
    case 112: return C(kxGetShare, 3);
    case 113: return C(kxGetDelegation, 4);
    case 115: return C(kxOplockInit, 0);
    case 116: return C(kxOplockTerm, 0);
    case 117: return C(kxOplockNotify, 1);
    case 118: return C(kxMevrolaApiCall, 2);
    case 122: return C(kxTestKernelRequest, 4);
    default: return {nullptr, -1};
  }
}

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
  if (code == 0 || code >= unsigned(QD_IOCTL_SLOTS) || !qd_ioctl_op[code])
    return -1;
  return reinterpret_cast<int (*)(unsigned long)>(qd_ioctl_op[code])(arg);
}

}  // namespace

int qd_ioctl(unsigned int code, unsigned long arg)
{
  CaseEntry e = code >= 4 && code <= 122 ? caseTable(code) : CaseEntry{nullptr, -1};
  if (e.nWords < 0)
    return viaSlot(code, arg);

  // Code 85 copies nothing in.
  if (code == 85)
    return kxFreeAllSharedMemory();

  long w[ARG_WORDS];
  int rc = cxiCopyIn(reinterpret_cast<void*>(arg), w, sizeof w);
  if (rc)
    return rc;

  switch (code) {
    case 109:
      if (w[0] != 0)
        return kxStartDMS(w[0]);
      return kxStopDMS();
    case 115:
      return kxOplockInit();
    case 116:
      return kxOplockTerm();
    case 20:
      // The handler's result is dropped, but a refused caller is told so.
      return callCase(e, w) == E_PERM ? E_PERM : 0;
    case 102:
      rc = callCase(e, w);
      return rc < 0 ? -cxiGetErrno() : rc;
    case 118:
      rc = callCase(e, w);
      if (rc < 0) {
        printk("MevApiCall: errno %d rc %d \n", cxiGetErrno(), rc);
        return -cxiGetErrno();
      }
      return rc;
    default:
      return callCase(e, w);
  }
}
