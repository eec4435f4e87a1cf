// The handlers of the kernel's mount, unmount and sync requests, of its
// inode-scan block requests, and of the requests that concern the daemon
// itself (null, die, reduce storage use, can a shared allocation succeed).
#include <cstdio>
#include <cstring>

#include "classes/basic/HiResTime.h"
#include "classes/basic/WaitReasons.h"
#include "bufmgr/Buffer.h"
#include "fs/cache/FsSync.h"
#include "fs/cache/InodeScan.h"
#include "fs/cache/KernelRequests.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"

TriggerPoint MBMountFailTP("MBMountFail", "Fail MBMount mailbox request with E_CHILD error");

namespace {

// How long a mount request waits for its helper's pending mount: 31
// lookups, 0.1 s apart for the first 9 repeats and 1 s apart after.
constexpr int MOUNT_SOCK_REPEATS = 30;
constexpr int MOUNT_SOCK_SHORT_REPEATS = 9;
constexpr unsigned MOUNT_SOCK_SHORT_NS = 100000000;

int waitForMsgSock(StripeGroup* sgP, int pid)
{
  for (int repeat = 0;; repeat++) {
    int sock = PendingVfsMount::getMsgSock(sgP, pid);
    if (sock != -1)
      return sock;
    TRACE_X(TRACE_FS, 1, 0x5A1E0301, "HandleMBMount: no msg sock for pid %d, try %d\n", pid,
            repeat + 1);
    if (repeat == MOUNT_SOCK_REPEATS)
      return -1;
    HiResTime pause = repeat < MOUNT_SOCK_SHORT_REPEATS ? HiResTime(0, MOUNT_SOCK_SHORT_NS)
                                                          : HiResTime(1, 0);
    Thread::delayFor(pause, wrHandleMBMountWaitingForMsgSock,
                     "HandleMBMount: waiting for msg sock");
  }
}

// The file system's recorded panic reason, or the panic itself when none
// was recorded.
Errno panicAnswer(const StripeGroup* sgP)
{
  return sgP->panicReason != 0 ? Errno(sgP->panicReason) : E_PANIC;
}

}  // namespace

void HandleMBMount(KernelMailbox* mbP)
{
  MBMountParms* p = mbP->parms<MBMountParms>();
  if (requestRefused(READY_ONE, &p->result))
    return;
  ASSERT_TEXT(mbP->msgType == MBMountBegin, "unexpected msgType in HandleMBMount");
  if (MBMountFailTP.remaining >= 0 && MBMountFailTP.fires()) {
    MBMountFailTP.remaining = -1;
    p->result = E_CHILD;
    return;
  }
  if (p->nameP == nullptr || checkBlockName(p->nameP, MB_NAME_BYTES) != E_OK ||
      (p->optionsP && !std::memchr(p->optionsP, 0, MB_MOUNT_OPTIONS_BYTES))) {
    p->result = E_INVAL;
    return;
  }
  // A helper's mount command holds the file system until this request
  // ends it: waiting here for a panic's cleanup, which waits for that
  // command, would hold both until the command gives up on the request.
  // The panic is then this mount's answer.
  StripeGroup* sgP = nullptr;
  int flags = p->helperPid != -1 ? SG_USE_CREATE | SG_USE_WAIT_CLEANUP
                                 : SG_USE_CREATE | SG_USE_WAIT_CLEANUP | SG_USE_WAIT_PANIC;
  if (StripeGroupCfg::useStripeGroup(&sgP, p->nameP, nullptr, 0, flags, -1) != E_OK) {
    p->result = E_CHILD;
    return;
  }
  int sock = -1;
  if (p->helperPid != -1 && sgP->isPanicked()) {
    p->result = panicAnswer(sgP);
    PendingVfsMount::done(sgP, p->helperPid, p->result);
  } else if (p->helperPid != -1 && (sock = waitForMsgSock(sgP, p->helperPid)) == -1) {
    p->result = E_CHILD;
  } else {
    p->result = KVLMountFS(sgP, p->mountId, p->mountFlags, -1, p->optionsP,
                           p->helperPid, sock);
    if (p->helperPid != -1)
      PendingVfsMount::done(sgP, p->helperPid, 0);
  }
  sgP->EndUse();
}

void HandleMBUnmount(KernelMailbox* mbP)
{
  MBUnmountParms* p = mbP->parms<MBUnmountParms>();
  if (p->mountId == 0) {
    p->result = E_INVAL;
    return;
  }
  // The kernel sends the deletes of the inodes it dropped without waiting
  // for them, the unmount after them: they finish first, while the file
  // system is still mounted, or their files would stay to be deleted and
  // still marked as the kernel's at its close.
  Mailbox::awaitOneWayHandled(MBInodeDeleteAsync);
  StripeGroup* sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, nullptr, p->mountId, 0, -1);
  if (err == E_NOENT || err == E_NODEV) {
    p->result = E_OK;
    return;
  }
  if (err != E_OK) {
    p->result = err;
    return;
  }
  p->result = KVLUnmountFS(sgP, p->force);
  sgP->EndUse();
}

void HandleMBSync(KernelMailbox* mbP)
{
  if (!kernelRequestReady(READY_NONZERO))
    return;
  setThreadQuotaFlags(QUOTA_FLAGS_FIXED);
  KVLSyncFS(mbP->parms<MBSyncFSParms>()->flags);
}

// Before the daemon is ready the result word is written all the same: one
// that the kernel zeroed would read as a sync that succeeded.
void HandleMBSyncOne(KernelMailbox* mbP)
{
  MBSyncOneFSParms* p = mbP->parms<MBSyncOneFSParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  setThreadQuotaFlags(QUOTA_FLAGS_FIXED);
  uint32_t request = p->rc.flags;
  if (request != 0) {
    p->result = restoreFS(p->sgP, &p->rc);
    if (!(request & RCONTROL_SYNC_AFTER))
      return;
  }
  p->result = syncFSWait(p->sgP, 0);
}

void HandleMBGetInodeBlock(KernelMailbox* mbP)
{
  MBGetInodeBlockParms* p = mbP->parms<MBGetInodeBlockParms>();
  p->bufP = nullptr;
  p->count = 0;
  InodeScanInstance* isP = nullptr;
  p->result = InodeScanInstance::getInstance(p->sgP, p->snapId, p->scanId, &isP);
  if (p->result != E_OK)
    return;
  p->result = isP->getNextBlock(p->blockNum, &p->bufP, &p->count);
  isP->releaseInstance();
}

void HandleMBFreeInodeBlock(KernelMailbox* mbP)
{
  MBFreeInodeBlockParms* p = mbP->parms<MBFreeInodeBlockParms>();
  if (p->bufP)
    delete p->bufP;
  p->bufP = nullptr;
  p->result = E_OK;
}

void HandleMBNull(KernelMailbox* mbP) { mbP->parms<MBNullParms>()->result = E_OK; }

void HandleMBDaemonToDie(KernelMailbox* mbP)
{
  MBDaemonToDieParms* p = mbP->parms<MBDaemonToDieParms>();
  p->file[sizeof p->file - 1] = '\0';
  p->data[sizeof p->data - 1] = '\0';
  p->expr[sizeof p->expr - 1] = '\0';
  char text[1600];
  std::snprintf(text, sizeof text, "threadId %d Failure at line %d in file %s rc %d reason %d data %s\n(%s)\n",
                int(p->threadId), int(p->line), p->file, p->returnCode, p->reasonCode, p->data,
                p->expr);
  logAssertFailed(0, p->file, int(p->line), p->returnCode, p->reasonCode, 0, text,
                  "kernel requested to die");
}

void HandleMBReduceStorageUse(KernelMailbox*) {}

void HandleMBMalloc(KernelMailbox* mbP)
{
  MBMallocParms* p = mbP->parms<MBMallocParms>();
  if (p->size <= 0 || SharedSegmentBase == nullptr) {
    p->result = p->size <= 0 ? E_INVAL : E_NOMEM;
    return;
  }
  StoragePool& pool = SharedSegmentBase->unpinnedMallocPool;
  void* q = pool.shAlloc(p->size, MallocDuration(0), MallocUse(0), nullptr, "kMalloc");
  if (q)
    pool.shFree(q, MallocUse(0));
  p->result = q ? E_OK : E_NOMEM;
}
