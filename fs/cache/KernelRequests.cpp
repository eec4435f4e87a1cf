// The registration of the file layer's kernel requests, in the order and
// with the classes, threads and dispositions their senders rely on.  The
// handlers are in KernelFileRequests.cpp, KernelRangeRequests.cpp,
// KernelMountRequests.cpp and KernelForwardRequests.cpp; what they share
// in KernelRequestChecks.cpp.
#include "fs/cache/KernelRequests.h"

#include <algorithm>

#include "fs/cache/FsInit.h"
#include "tasking/SharedSeg.h"
#include "tasking/Trace.h"
#include "tasking/linux/KernelCalls.h"

namespace {

// Builds one table entry and takes the body size from the parameter struct itself, so a field
// added to the struct is counted without touching the entry, while the size column stays a number
// written by hand. The type and handler are separate arguments because they need not pair one to
// one: both inode deletes share a handler and a block and differ in disposition, which decides
// whether the sender gets a reply or the mailbox simply returns to the free list.
#define KR(type, fn, size, body, cls, name, disp, ready)                                     \
  {type, fn, size, int(sizeof(body)), cls, name, disp, ready}

// The order is the registration order.
const KernelRequestEntry table[] = {
    KR(MBGetInodeBlock, HandleMBGetInodeBlock, 80, MBGetInodeBlockParms, MBKernelWorker, 215,
       sendReply, READY_NONE),
    KR(MBFreeInodeBlock, HandleMBFreeInodeBlock, 56, MBFreeInodeBlockParms, MBKernelWorker, 216,
       sendReply, READY_NONE),
    KR(MBOpenFile, HandleMBOpenFile, 224, MBOpenFileParms, MBKernelWorker, 6, sendReply,
       READY_ONE),
    KR(MBInodeDelete, HandleMBInodeDelete, 208, MBInodeDeleteParms, MBKernelWorker, 217,
       sendReply, READY_ONE),
    KR(MBInodeDeleteAsync, HandleMBInodeDelete, 208, MBInodeDeleteParms, MBKernelWorker, 217,
       returnToFreeList, READY_ONE),
    KR(MBCloseFile, HandleMBCloseFile, 56, MBCloseFileParms, MBKernelWorker, 7, sendReply,
       READY_NONE),
    KR(MBCreateFile, HandleMBCreateFile, 512, MBCreateFileParms, MBKernelWorker, 8, sendReply,
       READY_ONE),
    KR(MBCreateMix, HandleMBCreateMix, 324, MBCreateMixParms, MBKernelWorker, 115, sendReply,
       READY_ONE),
    KR(MBNoOp, HandleMBNoOp, 64, MBNoOpParms, MBKernelWorker, 113, sendReply, READY_ONE),
    KR(MBLinkFile, HandleMBLinkFile, 488, MBLinkFileParms, MBKernelWorker, 9, sendReply,
       READY_ONE),
    KR(MBMkdir, HandleMBMkdir, 496, MBMkdirParms, MBKernelWorker, 10, sendReply, READY_ONE),
    KR(MBRmdir, HandleMBRmdir, 476, MBRmdirParms, MBKernelWorker, 11, sendReply, READY_ONE),
    KR(MBRename, HandleMBRename, 760, MBRenameParms, MBKernelWorker, 12, sendReply, READY_ONE),
    KR(MBRemoveFile, HandleMBRemoveFile, 484, MBRemoveFileParms, MBKernelWorker, 13, sendReply,
       READY_ONE),
    KR(MBFClearFile, HandleMBFClearFile, 76, MBFClearFileParms, MBKernelWorker, 14, sendReply,
       READY_NONZERO),
    KR(MBFPreAlloc, HandleMBFPreAlloc, 76, MBFPreAllocParms, MBKernelWorker, 109, sendReply,
       READY_NONZERO),
    KR(MBFSyncFile, HandleMBFSyncFile, 80, MBFSyncFileParms, MBKernelWorker, 15, sendReply,
       READY_NONZERO),
    KR(MBFTruncFile, HandleMBFTruncFile, 80, MBFTruncFileParms, MBKernelWorker, 16, sendReply,
       READY_NONZERO),
    KR(MBSymlink, HandleMBSymlink, 748, MBSymlinkParms, MBKernelWorker, 18, sendReply,
       READY_ONE),
    KR(MBSetBuffgFile, HandleMBSetBuffgFile, 56, MBSetBuffgFileParms, MBKernelWorker, 20,
       sendReply, READY_NONZERO),
    KR(MBSetVRfattrFile, HandleMBSetVRfattrFile, 232, MBSetVRfattrFileParms, MBKernelWorker, 24,
       sendReply, READY_ONE),
    KR(MBChown, HandleMBChown, 216, MBChownParms, MBKernelWorker, 102, sendReply, READY_ONE),
    KR(MBSyncFS, HandleMBSync, 48, MBSyncFSParms, MBKernelSync, 29, returnToFreeList,
       READY_NONZERO),
    KR(MBSyncOneFS, HandleMBSyncOne, 84, MBSyncOneFSParms, MBKernelWorker, 29, sendReply,
       READY_NONZERO),
    KR(MBMountBegin, HandleMBMount, 68, MBMountParms, MBKernelWorker, 33, sendReply, READY_ONE),
    KR(MBMountEnd, HandleMBMount, 68, MBMountParms, MBKernelWorker, 33, sendReply, READY_ONE),
    KR(MBUnmount, HandleMBUnmount, 56, MBUnmountParms, MBKernelWorker, 31, sendReply,
       READY_NONE),
    KR(MBByteRange, HandleMBByteRange, 116, MBByteRangeParms, MBKernelWorker, 32, sendReply,
       READY_ONE),
    KR(MBAcquireBRT, HandleMBAcquireBRT, 88, MBAcquireBRTParms, MBKernelWorker, 91, sendReply,
       READY_NONZERO),
    KR(MBRelinquishBRT, HandleMBRelinquishBRT, 76, MBRelinquishBRTParms, MBKernelWorker, 161,
       sendReply, READY_NONZERO),
    KR(MBExpandLastBlock, HandleMBExpandLastBlock, 64, MBExpandLastBlockParms, MBKernelWorker,
       96, sendReply, READY_NONZERO),
    // The record-lock layer's own block and ready test.
    {MBRemoteRetry, HandleMBRemoteRetry, 60, 60 - MB_PART_HEADER, MBKernelWorker, 101, sendReply,
     READY_NONE},
    KR(MBNull, HandleMBNull, 52, MBNullParms, MBKernelWorker, 88, sendReply, READY_NONE),
    KR(MBPutACL, HandleMBPutACL, 284, MBPutACLParms, MBKernelWorker, 100, sendReply, READY_ONE),
    KR(MBUpdateMtime, HandleMBupdateMtime, 52, MBUpdateMtimeParms, MBKernelWorker, 104,
       sendReply, READY_NONZERO),
    KR(MBSetXAttr, HandleMBSetXAttr, 340, MBSetXAttrParms, MBKernelWorker, 123, sendReply,
       READY_ONE),
    KR(MBIsFileMapped, HandleMBIsFileMapped, 56, MBIsFileMappedParms, MBKernelWorker, 176,
       sendReply, READY_NONZERO),
    KR(MBDaemonToDie, HandleMBDaemonToDie, MB_DAEMON_TO_DIE_SIZE, MBDaemonToDieParms,
       MBKernelDaemonToDie, 178, sendReply, READY_NONE),
    KR(MBReduceStorageUse, HandleMBReduceStorageUse, 48, MBReduceStorageUseParms, MBKernelWorker,
       179, sendReply, READY_NONE),
    KR(MBDio, HandleMBDio, 80, MBDioParms, MBKernelWorker, 47, sendReply, READY_NONZERO),
    KR(MBTossBuffers, HandleMBTossBuffers, 52, MBTossBuffersParms, MBKernelWorker, 53,
       sendReply, READY_NONZERO),
    KR(MBGetSnapDirMinSnapId, HandleMBGetSnapDirMinSnapId, 68, MBGetSnapDirMinSnapIdParms,
       MBKernelWorker, 201, sendReply, READY_NONZERO),
    KR(MBMalloc, HandleMBMalloc, 52, MBMallocParms, MBKernelWorker, 214, sendReply, READY_NONE),
    KR(MBCopyDataOnWrite, HandleMBCopyDataOnWrite, 84, MBCopyDataOnWriteParms, MBKernelWorker,
       198, sendReply, READY_NONZERO),
    KR(MBIReadX, HandleMBIReadX, 96, MBIReadXParms, MBKernelWorker, 115, sendReply,
       READY_NONZERO),
    KR(MBRetrieveDiskAddr, HandleMBRetrieveDiskAddr, 80, MBRetrieveDiskAddrParms, MBKernelWorker,
       235, sendReply, READY_NONZERO),
};
#undef KR

}  // namespace

// Gives other code a read-only view of the same entries that registration walks. The table is
// static, so the pointer stays valid while the program runs and the caller must not free it; the
// count is the only bound, as no end entry follows the last one.
const KernelRequestEntry* kernelRequestTable(int* countP)
{
  *countP = int(sizeof table / sizeof table[0]);
  return table;
}

// Our blocks hold 8-byte addresses, so some are longer than peers count
// them; the class's mailboxes must hold ours.
void RegisterTARNMailboxes()
{
  // The walk follows the table from top to bottom, so moving an entry changes the registration
  // order. The ready column is not handed on here: registering a handler does not hold back early
  // requests, and the handlers make that test themselves.
  for (const KernelRequestEntry& e : table) {
    // The larger of the two sizes wins, so the mailbox is never smaller than the listed size nor
    // than the header plus our body. For MBRemoteRetry the body is given as 60 less the header, so
    // both sides come to 60 and the size is 60. An entry whose struct has outgrown its listed size
    // gets the header plus the struct instead.
    int size = std::max(e.partSize, MB_PART_HEADER + e.bodySize);
    // The thread name is stored as a plain number in the table and becomes a ThreadName only here,
    // so a wrong number there would not be caught by the compiler.
    Mailbox::registerHandler(e.type, e.allocClass, e.handler, size, ThreadName(e.threadName),
                             e.disposition);
  }
}

// Passes the session ID from the shared segment to the kernel and returns the kernel call's answer
// unchanged, leaving it to the caller to act on a failure.
Errno createTARNsessionId()
{
  // Without a shared segment the ID is 0, and the registration below is still made with that
  // value, so the segment has to be attached first for the real ID to reach the kernel.
  long id = SharedSegmentBase ? long(SharedSegmentBase->sessionId) : 0;
  Errno rc = kxRegisterKARVSessionId(id);
  // Traced before the return on success and failure alike, so the trace shows which ID was offered
  // together with the answer.
  TRACE_X(TRACE_FS, 1, 0x5A1E0201, "createTARNsessionId: sessionId 0x%lX rc %d\n", id, rc);
  return rc;
}
