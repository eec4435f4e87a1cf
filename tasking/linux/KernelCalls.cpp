// The kernel-call wrappers over the control device.  The device is the
// host's UNIX-domain socket; each calling thread's requests travel on its own
// connection (QdDevice), and an argument block of five pointer-sized words
// on the caller's stack is copied in by the host.
#include "tasking/linux/KernelCalls.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "classes/basic/KxRequestCodes.h"
#include "tasking/linux/QdDevice.h"

int kxDeviceFd = -1;
int kxKeepOpen;
static int ktraceCnt;

// A connection to the device, or -1.
static int connectDevice()
{
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", QdDevice::path());
  if (::connect(fd, (struct sockaddr*)&a, sizeof a) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int kxOpenZELT()
{
  int fd = connectDevice();
  if (fd < 0)
    return fd;
  kxDeviceFd = fd;
  kxKeepOpen = 1;
  return fd;
}

void kxCloseZELT()
{
  kxKeepOpen = 0;
  if (kxDeviceFd >= 0) {
    ::close(kxDeviceFd);
    kxDeviceFd = -1;
  }
  QdDevice::closeThread();
}

static inline int word(unsigned code, long w)
{
  return (int)QdDevice::ioctl(code, (unsigned long)w);
}
static inline int block(unsigned code, long w0 = 0, long w1 = 0, long w2 = 0, long w3 = 0,
                        long w4 = 0)
{
  return (int)qdCall(code, w0, w1, w2, w3, w4);
}

#define KX_OPEN_OR(v) \
  if (kxDeviceFd < 0) \
    return (v)

// The calls that a read-only open allows work without the device kept open:
// it is opened for the one request.
template <typename F>
static int readOnlyCall(F call)
{
  if (kxDeviceFd >= 0 && kxKeepOpen)
    return call();
  int fd = connectDevice();
  if (fd < 0) {
    errno = ENOSYS;
    return -1;
  }
  int rc = call();
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

// A sleep on a mutex or condition variable without the device is never
// reported as granted.
static int noDevice()
{
  errno = ENODEV;
  return KX_NO_DEVICE;
}

int kxRegisterKARVDaemon(int pid) { KX_OPEN_OR(0); return word(KX_REGISTER_KARV_DAEMON, pid); }
int kxWaitCondvar(const void* cond)
{
  if (kxDeviceFd < 0)
    return noDevice();
  return word(KX_WAIT_CONDVAR, (long)cond);
}
int kxThreadInitOrTerm(int op) { KX_OPEN_OR(0); return word(KX_THREAD_INIT_OR_TERM, op); }
int kxSignalOrBroadcastCondvar(const void* cond, int all, Errno err)
{
  KX_OPEN_OR(0);
  return block(KX_SIGNAL_OR_BROADCAST_CONDVAR, (long)cond, all, err);
}
// Without the device there are no event blocks: the end of the list, as
// the module answers past its last block (a 0 would read as an empty one).
int kxGetCondWaiters(int b, void** buffer)
{
  KX_OPEN_OR(-1);
  return block(KX_GET_COND_WAITERS, b, (long)buffer);
}
int kxAllocEventWords(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_ALLOC_EVENT_WORDS, w0, w1);
}
int kxInitKernelMailboxes() { KX_OPEN_OR(0); return word(KX_INIT_KERNEL_MAILBOXES, 0); }
int kxEnableIO(int enable) { KX_OPEN_OR(0); return word(KX_ENABLE_IO, enable); }
int kxTerminateMailboxes() { KX_OPEN_OR(0); return word(KX_TERMINATE_MAILBOXES, 0); }
int kxStackAddrToThreadID(uintptr_t stackAddr, int* tidP)
{
  KX_OPEN_OR(0);
  return block(KX_STACK_ADDR_TO_THREAD_ID, (long)stackAddr, (long)tidP);
}
int kxTrace(int option) { KX_OPEN_OR(0); return block(KX_TRACE, option); }
int kxGetDiskInfo(long w0, long w1) { KX_OPEN_OR(0); return block(KX_GET_DISK_INFO, w0, w1); }
int kxRegisterKARVSessionId(long sessionId)
{
  KX_OPEN_OR(0);
  return word(KX_REGISTER_KARV_SESSION_ID, sessionId);
}
int kxRecLockReset() { KX_OPEN_OR(0); return word(KX_REC_LOCK_RESET, 0); }
int kxSetCommState(int exists) { KX_OPEN_OR(0); return word(KX_SET_COMM_STATE, exists); }
int kxAcquireMutex(const void* mutex, uintptr_t myWord)
{
  if (kxDeviceFd < 0)
    return noDevice();
  return block(KX_ACQUIRE_MUTEX, (long)mutex, (long)myWord);
}
int kxReleaseMutex(const void* mutex) { KX_OPEN_OR(0); return word(KX_RELEASE_MUTEX, (long)mutex); }
int kxRegisterNodeAddr(const void* nodeAddr)
{
  KX_OPEN_OR(0);
  return word(KX_REGISTER_NODE_ADDR, (long)nodeAddr);
}
void kxInitializeRevokeTab(const void* revokeTabs)
{
  if (kxDeviceFd >= 0)
    word(KX_INITIALIZE_REVOKE_TAB, (long)revokeTabs);
}
void kxRegisterObjType(int objType, int objClass, long flags1, long flags2)
{
  if (kxDeviceFd >= 0)
    block(KX_REGISTER_OBJ_TYPE, (int16_t)objType, (int16_t)objClass, flags1, flags2);
}
int kxSetTraceLevel(int traceClass, int level)
{
  KX_OPEN_OR(0);
  return block(KX_SET_TRACE_LEVEL, traceClass, level);
}

int ktrace(const char* format, ...)
{
  char buf[512];
  ktraceCnt++;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  int len = n + 1;
  if (n < 0 || n >= (int)sizeof buf) {
    buf[sizeof buf - 1] = '\0';
    len = (int)std::strlen(buf) + 1;
  }
  int rc = 0;
  if (kxDeviceFd > 0) {
    rc = block(KX_TRACEIT, len, (long)buf, ktraceCnt);
    if (rc == 0)
      return 0;
  }
  std::printf("dp %X:", (unsigned)getpid());
  std::fputs(buf, stdout);
  return rc;
}

// The host serves these four itself under the same names: their wrappers'
// argument types differ from the host's handlers.
int kxPoll(const void* fds, long nfds, long timeout)
{
  KX_OPEN_OR(0);
  return block(KX_POLL, (long)fds, nfds, timeout);
}
int kxGetLocalSGIdCounter(const char* name)
{
  KX_OPEN_OR(0);
  return word(KX_GET_LOCAL_SG_ID_COUNTER, (long)name);
}
int kxQueueCompletedIO(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_QUEUE_COMPLETED_IO, w0, w1);
}
int kxAwaitIOCompletion(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_AWAIT_IO_COMPLETION, w0, w1);
}
int kxStartIO(long w0, long w1) { KX_OPEN_OR(0); return block(KX_START_IO, w0, w1); }
int kxGetSimpleLock(long w0, long w1) { KX_OPEN_OR(0); return block(KX_GET_SIMPLE_LOCK, w0, w1); }
int kxMapPrivate(long w0, long w1, long w2, long w3)
{
  KX_OPEN_OR(0);
  return block(KX_MAP_PRIVATE, w0, w1, w2, w3);
}
int kxSetMountInfoByID(long w0, long w1, long w2, long w3, long w4)
{
  KX_OPEN_OR(0);
  return block(KX_SET_MOUNT_INFO_BY_ID, w0, w1, w2, w3, w4);
}
int kxFreeMailboxStorage() { KX_OPEN_OR(0); return word(KX_FREE_MAILBOX_STORAGE, 0); }
int kxRegisterKARVSeg(int map) { KX_OPEN_OR(0); return word(KX_REGISTER_KARV_SEG, map); }
int kxBreakOplockM(long w0, long w1, long w2, long w3)
{
  KX_OPEN_OR(0);
  return block(KX_BREAK_OPLOCK, w0, w1, w2, w3);
}
int kxGetStructSize(int structure) { KX_OPEN_OR(0); return word(KX_GET_STRUCT_SIZE, structure); }
int kxGetMapCount() { KX_OPEN_OR(0); return word(KX_GET_MAP_COUNT, 0); }
int kxDefineShSeg(long w0, long w1) { KX_OPEN_OR(0); return block(KX_DEFINE_SH_SEG, w0, w1); }
int kxSendFlock(long w0, long w1, long w2, long w3)
{
  KX_OPEN_OR(0);
  return block(KX_SEND_FLOCK, w0, w1, w2, w3, 0);
}
int kxWaitForFlock(long w0, long w1, long w2, long w3)
{
  KX_OPEN_OR(0);
  return block(KX_WAIT_FOR_FLOCK, w0, w1, w2, w3, 0);
}
int kxCommonReclock(long a1, long, long, long, long, long a6, long a7, long a8)
{
  KX_OPEN_OR(0);
  return block(KX_COMMON_RECLOCK, a1, a6, a7, a8, 0);
}
int kxDoTraceDump(long w0) { KX_OPEN_OR(0); return block(KX_DO_TRACE_DUMP, w0); }
int kxSetNPagesAvailable(long pages)
{
  KX_OPEN_OR(0);
  return word(KX_SET_N_PAGES_AVAILABLE, pages);
}
int kxCoreDump(long w0, long w1, long w2, long w3)
{
  KX_OPEN_OR(0);
  return block(KX_CORE_DUMP, w0, w1, w2, w3);
}
int kxPinKernelIOBuffer(long w0, long w1, long w2)
{
  KX_OPEN_OR(0);
  return block(KX_PIN_KERNEL_IO_BUFFER, w0, w1, w2);
}
int kxUnpinKernelIOBuffer(long handle)
{
  KX_OPEN_OR(0);
  return word(KX_UNPIN_KERNEL_IO_BUFFER, handle);
}
int kxUnpinAllKernelIOBuffers() { KX_OPEN_OR(0); return word(KX_UNPIN_ALL_KERNEL_IO_BUFFERS, 0); }
int kxRLlockRevoke(long w0) { KX_OPEN_OR(0); return block(KX_RL_REVOKE_LOCK, w0); }
int kxRLunLockRevoke(long w0) { KX_OPEN_OR(0); return block(KX_RL_REVOKE_UN_LOCK, w0); }
int kxSetPageoutThread() { KX_OPEN_OR(0); return word(KX_SET_PAGEOUT_THREAD, 0); }
int kxClearPageoutThread()
{
  if (kxDeviceFd < 0)
    return kxDeviceFd;
  return word(KX_CLEAR_PAGEOUT_THREAD, 0);
}
int kxFattr(long w0, long w1, long w2, long w3)
{
  return readOnlyCall([&] { return block(KX_FATTR, w0, w1, w2, w3);
  });
}
int kxFsattr(long w0, long w1) { return readOnlyCall([&] { return block(KX_FS_ATTR, w0, w1); }); }
int kxAttr(long w0, long w1, long w2, long w3)
{
  return readOnlyCall([&] { return block(KX_ATTR, w0, w1, w2, w3);
  });
}
int kxGetACL(const void* file, int aclType, void* buffer)
{
  return readOnlyCall([&] { return block(KX_GET_ACL, (long)file, aclType, (long)buffer); });
}
int kxPutACL(const void* file, int aclType, const void* buffer)
{
  return readOnlyCall([&] { return block(KX_PUT_ACL, (long)file, aclType, (long)buffer); });
}
int kxFstat(long w0, long w1) { return readOnlyCall([&] { return block(KX_FSTAT, w0, w1); }); }
int kxStat(long w0, long w1) { return readOnlyCall([&] { return block(KX_STAT, w0, w1); }); }
int kxAtomvarInit(const void* avP) { KX_OPEN_OR(0); return word(KX_ATOMVAR_INIT, (long)avP); }
int kxVFSStatCtl(long w0, long w1, long w2)
{
  return readOnlyCall([&] { return block(KX_VFS_STAT_CTL, w0, w1, w2);
  });
}
int kxMmapControl(long w0, long w1) { KX_OPEN_OR(0); return block(KX_MMAP_CONTROL, w0, w1); }
int kxMmapInfo(long w0, long w1, long w2, long w3)
{
  KX_OPEN_OR(0);
  return block(KX_MMAP_INFO, w0, w1, w2, w3);
}
int kxCatalogGetMounts(void* buffer)
{
  KX_OPEN_OR(0);
  return word(KX_CATALOG_GET_MOUNTS, (long)buffer);
}
int kxGetMountInfoByID(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_GET_MOUNT_INFO_BY_ID, w0, w1);
}
int kxuvmount(long w0, long w1, long w2) { KX_OPEN_OR(0); return block(KX_UVMOUNT, w0, w1, w2); }
int kxSaveThreadInfo(int kernelThreadId, void* regs)
{
  KX_OPEN_OR(0);
  return block(KX_SAVE_THREAD_INFO, kernelThreadId, (long)regs);
}
int kxMmapFlush(long w0) { KX_OPEN_OR(0); return block(KX_MMAP_FLUSH, w0); }
int kxInvalidateOSNode(long w0, long w1, long w2)
{
  KX_OPEN_OR(0);
  return block(KX_INVALIDATE_OS_NODE, w0, w1, w2);
}
int kxAllocVinfo(long w) { KX_OPEN_OR(0); return word(KX_ALLOC_VINFO, w); }
int kxCleanupVinfo(long w0, long w1) { KX_OPEN_OR(0); return block(KX_CLEANUP_VINFO, w0, w1); }
int kxMadvise(void* addr, long len, long advice)
{
  KX_OPEN_OR(0);
  return block(KX_MADVISE, (long)addr, len, advice);
}
// The update's result is only its caller check, which every caller drops,
// so the call does not wait for it: the host reads the cached file while
// this thread goes on, and this thread's next kernel call, or its next give
// up of a lock or hold (QdDevice::settle), waits until the host has.
//
// An update held back for the same file (kxHoldUpdateOSNode) goes with this
// one: the flags select fields to copy, so the joined flags copy both sets.
// The access-time flag makes the kernel copy that time alone, so an update
// with it is never joined: the held one goes first, by itself.
constexpr long UPDATE_ACCESS_TIME_ALONE = 0x40;

namespace {

// The update's flags joined with those of one held back for the same file,
// which is then taken back; an access-time update joins none.
long joinHeldUpdate(long w0, long w1)
{
  QdArgs prior;
  if ((w1 & UPDATE_ACCESS_TIME_ALONE) == 0 &&
      QdDevice::takeHeld(KX_UPDATE_OS_NODE, reinterpret_cast<const void*>(w0), &prior))
    w1 |= prior.w[1];
  return w1;
}

}  // namespace

int kxUpdateOSNode(long w0, long w1)
{
  KX_OPEN_OR(0);
  return (int)QdDevice::post(KX_UPDATE_OS_NODE, QdArgs{{w0, joinHeldUpdate(w0, w1), 0, 0, 0}});
}
// An update that a later one of the same file follows within the same
// operation is held back and sent with it: one call to the host instead of
// two.  Whatever else this thread calls or settles first sends it alone,
// and so does a change of that file's lock mode or the give up of its last
// hold (QdDevice::settleAbout).
int kxHoldUpdateOSNode(long w0, long w1)
{
  KX_OPEN_OR(0);
  if (w1 & UPDATE_ACCESS_TIME_ALONE)
    return (int)QdDevice::post(KX_UPDATE_OS_NODE, QdArgs{{w0, w1, 0, 0, 0}});
  return (int)QdDevice::hold(KX_UPDATE_OS_NODE, QdArgs{{w0, joinHeldUpdate(w0, w1), 0, 0, 0}},
                             reinterpret_cast<const void*>(w0));
}
int kxCalcMaxSharedSegment(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_CALC_MAX_SHARED_SEGMENT, w0, w1);
}
int kxAllocSharedMemory(long w0, long w1, long w2)
{
  KX_OPEN_OR(0);
  return block(KX_ALLOC_SHARED_MEMORY, w0, w1, w2);
}
int kxFreeSharedMemory(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_FREE_SHARED_MEMORY, w0, w1);
}
int kxFreeAllSharedMemory() { KX_OPEN_OR(0); return word(KX_FREE_ALL_SHARED_MEMORY, 0); }
int kxInitializeNodeHashTab(const void* hashTab)
{
  KX_OPEN_OR(0);
  return word(KX_INITIALIZE_NODE_HASH_TAB, (long)hashTab);
}
int kxNoOp(long w0, long w1) { KX_OPEN_OR(0); return block(KX_NO_OP, w0, w1); }
int kxInvalidateSnapshot(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_INVALIDATE_SNAPSHOT, w0, w1);
}
int kxCleanupStaleNFS() { KX_OPEN_OR(0); return block(KX_CLEANUP_STALE_NFS); }
int kxGetKernelBoundary(uintptr_t* resultP)
{
  KX_OPEN_OR(0);
  return word(KX_GET_KERNEL_BOUNDARY, (long)resultP);
}
int kxSetMultiNode(long multiNode, long clusterType)
{
  KX_OPEN_OR(0);
  return block(KX_SET_MULTI_NODE, multiNode, clusterType);
}
int kxBlockingMutexStatsCtl(int op, void* buffer, int size)
{
  KX_OPEN_OR(0);
  return block(KX_BLOCKING_MUTEX_STATS_CTL, op, (long)buffer, size);
}
int kxFindCloseNFS(long w0) { KX_OPEN_OR(0); return block(KX_FIND_CLOSE_NFS, w0); }
int cxiGetPrivLevel() { KX_OPEN_OR(0); return block(KX_GET_PRIV_LEVEL); }
int kxInvalidateVolatileOSNodes(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_INVALIDATE_VOLATILE_OS_NODES, w0, w1);
}
int kxThreadPtrToThreadID(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_THREAD_PTR_TO_THREAD_ID, w0, w1);
}
int kxDmRemoveSession(long w0) { KX_OPEN_OR(0); return block(KX_DM_REMOVE_SESSION, w0); }
int kxDmGetSessions(long w0, long w1, long w2)
{
  KX_OPEN_OR(0);
  return block(KX_DM_GET_SESSIONS, w0, w1, w2);
}
int kxDmUpdateSessions(long w0, long w1, long w2)
{
  KX_OPEN_OR(0);
  return block(KX_DM_UPDATE_SESSIONS, w0, w1, w2);
}
int kxAttachSharedMemory(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_ATTACH_SHARED_MEMORY, w0, w1);
}
int kxDetachSharedMemory(long w0, long w1)
{
  KX_OPEN_OR(0);
  return block(KX_DETACH_SHARED_MEMORY, w0, w1);
}
int kxXmemXfer(long w0, long w1, long w2, long w3, long w4)
{
  KX_OPEN_OR(0);
  return block(KX_XMEM_XFER, w0, w1, w2, w3, w4);
}
int kxStartDMS(long delay) { KX_OPEN_OR(0); return block(KX_START_DMS, delay); }
int kxStopDMS() { KX_OPEN_OR(0); return block(KX_START_DMS, 0); }
int kxQuiesceOperations(long w0) { KX_OPEN_OR(0); return block(KX_QUIESCE_OPERATIONS, w0); }
int kxResumeOperations(long w0) { KX_OPEN_OR(0); return block(KX_RESUME_OPERATIONS, w0); }
int kxOplockInit() { KX_OPEN_OR(0); return block(KX_OPLOCK_INIT, 0); }
int kxOplockTerm() { KX_OPEN_OR(0); return block(KX_OPLOCK_TERM, 0); }
int kxOplockNotify(long w0) { KX_OPEN_OR(0); return block(KX_OPLOCK_NOTIFY, w0); }
int kxGetThreadID() { KX_OPEN_OR(0); return word(KX_GET_THREAD_ID, 0); }

int kxRetryRecover() { return kxDeviceFd >= 0 ? -1 : 0; }
int kxSetMaxspin(int) { return kxRetryRecover(); }
int kxSetDumpInfo(long, long) { return kxRetryRecover(); }
int kxVfsUseTransition() { return -1; }
int socket_aio_dequeue(long, long, long)
{
  errno = ENOSYS;
  return -1;
}
