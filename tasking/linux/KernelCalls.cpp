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

int kxRegisterKARVDaemon(int pid) { KX_OPEN_OR(0); return word(1, pid); }
int kxWaitCondvar(const void* cond)
{
  if (kxDeviceFd < 0)
    return noDevice();
  return word(2, (long)cond);
}
int kxThreadInitOrTerm(int op) { KX_OPEN_OR(0); return word(3, op); }
int kxSignalOrBroadcastCondvar(const void* cond, int all, Errno err)
{
  KX_OPEN_OR(0);
  return block(4, (long)cond, all, err);
}
// Without the device there are no event blocks: the end of the list, as
// the module answers past its last block (a 0 would read as an empty one).
int kxGetCondWaiters(int b, void** buffer) { KX_OPEN_OR(-1); return block(5, b, (long)buffer); }
int kxAllocEventWords(long w0, long w1) { KX_OPEN_OR(0); return block(6, w0, w1); }
int kxInitKernelMailboxes() { KX_OPEN_OR(0); return word(7, 0); }
int kxEnableIO(int enable) { KX_OPEN_OR(0); return word(8, enable); }
int kxTerminateMailboxes() { KX_OPEN_OR(0); return word(9, 0); }
int kxStackAddrToThreadID(uintptr_t stackAddr, int* tidP)
{
  KX_OPEN_OR(0);
  return block(10, (long)stackAddr, (long)tidP);
}
int kxTrace(int option) { KX_OPEN_OR(0); return block(11, option); }
int kxGetDiskInfo(long w0, long w1) { KX_OPEN_OR(0); return block(12, w0, w1); }
int kxRegisterKARVSessionId(long sessionId) { KX_OPEN_OR(0); return word(13, sessionId); }
int kxRecLockReset() { KX_OPEN_OR(0); return word(14, 0); }
int kxSetCommState(int exists) { KX_OPEN_OR(0); return word(15, exists); }
int kxAcquireMutex(const void* mutex, uintptr_t myWord)
{
  if (kxDeviceFd < 0)
    return noDevice();
  return block(16, (long)mutex, (long)myWord);
}
int kxReleaseMutex(const void* mutex) { KX_OPEN_OR(0); return word(17, (long)mutex); }
int kxRegisterNodeAddr(const void* nodeAddr) { KX_OPEN_OR(0); return word(18, (long)nodeAddr); }
void kxInitializeRevokeTab(const void* revokeTabs)
{
  if (kxDeviceFd >= 0)
    word(19, (long)revokeTabs);
}
void kxRegisterObjType(int objType, int objClass, long flags1, long flags2)
{
  if (kxDeviceFd >= 0)
    block(20, (int16_t)objType, (int16_t)objClass, flags1, flags2);
}
int kxSetTraceLevel(int traceClass, int level)
{
  KX_OPEN_OR(0);
  return block(21, traceClass, level);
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
    rc = block(22, len, (long)buf, ktraceCnt);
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
  return block(23, (long)fds, nfds, timeout);
}
int kxGetLocalSGIdCounter(const char* name) { KX_OPEN_OR(0); return word(24, (long)name); }
int kxQueueCompletedIO(long w0, long w1) { KX_OPEN_OR(0); return block(25, w0, w1); }
int kxAwaitIOCompletion(long w0, long w1) { KX_OPEN_OR(0); return block(26, w0, w1); }
int kxStartIO(long w0, long w1) { KX_OPEN_OR(0); return block(27, w0, w1); }
int kxGetSimpleLock(long w0, long w1) { KX_OPEN_OR(0); return block(28, w0, w1); }
int kxMapPrivate(long w0, long w1, long w2, long w3) { KX_OPEN_OR(0); return block(29, w0, w1, w2, w3); }
int kxSetMountInfoByID(long w0, long w1, long w2, long w3, long w4)
{
  KX_OPEN_OR(0);
  return block(30, w0, w1, w2, w3, w4);
}
int kxFreeMailboxStorage() { KX_OPEN_OR(0); return word(31, 0); }
int kxRegisterKARVSeg(int map) { KX_OPEN_OR(0); return word(32, map); }
int kxBreakOplockM(long w0, long w1, long w2, long w3) { KX_OPEN_OR(0); return block(33, w0, w1, w2, w3); }
int kxGetStructSize(int structure) { KX_OPEN_OR(0); return word(34, structure); }
int kxGetMapCount() { KX_OPEN_OR(0); return word(35, 0); }
int kxDefineShSeg(long w0, long w1) { KX_OPEN_OR(0); return block(36, w0, w1); }
int kxSendFlock(long w0, long w1, long w2, long w3) { KX_OPEN_OR(0); return block(38, w0, w1, w2, w3, 0); }
int kxWaitForFlock(long w0, long w1, long w2, long w3) { KX_OPEN_OR(0); return block(39, w0, w1, w2, w3, 0); }
int kxCommonReclock(long a1, long, long, long, long, long a6, long a7, long a8)
{
  KX_OPEN_OR(0);
  return block(40, a1, a6, a7, a8, 0);
}
int kxDoTraceDump(long w0) { KX_OPEN_OR(0); return block(41, w0); }
int kxSetNPagesAvailable(long pages) { KX_OPEN_OR(0); return word(42, pages); }
int kxCoreDump(long w0, long w1, long w2, long w3) { KX_OPEN_OR(0); return block(43, w0, w1, w2, w3); }
int kxPinKernelIOBuffer(long w0, long w1, long w2) { KX_OPEN_OR(0); return block(44, w0, w1, w2); }
int kxUnpinKernelIOBuffer(long handle) { KX_OPEN_OR(0); return word(45, handle); }
int kxUnpinAllKernelIOBuffers() { KX_OPEN_OR(0); return word(48, 0); }
int kxRLlockRevoke(long w0) { KX_OPEN_OR(0); return block(49, w0); }
int kxRLunLockRevoke(long w0) { KX_OPEN_OR(0); return block(50, w0); }
int kxSetPageoutThread() { KX_OPEN_OR(0); return word(51, 0); }
int kxClearPageoutThread()
{
  if (kxDeviceFd < 0)
    return kxDeviceFd;
  return word(52, 0);
}
int kxFattr(long w0, long w1, long w2, long w3) { return readOnlyCall([&] { return block(53, w0, w1, w2, w3); }); }
int kxFsattr(long w0, long w1) { return readOnlyCall([&] { return block(54, w0, w1); }); }
int kxAttr(long w0, long w1, long w2, long w3) { return readOnlyCall([&] { return block(55, w0, w1, w2, w3); }); }
int kxGetACL(const void* file, int aclType, void* buffer)
{
  return readOnlyCall([&] { return block(56, (long)file, aclType, (long)buffer); });
}
int kxPutACL(const void* file, int aclType, const void* buffer)
{
  return readOnlyCall([&] { return block(57, (long)file, aclType, (long)buffer); });
}
int kxFstat(long w0, long w1) { return readOnlyCall([&] { return block(58, w0, w1); }); }
int kxStat(long w0, long w1) { return readOnlyCall([&] { return block(59, w0, w1); }); }
int kxAtomvarInit(const void* avP) { KX_OPEN_OR(0); return word(60, (long)avP); }
int kxVFSStatCtl(long w0, long w1, long w2) { return readOnlyCall([&] { return block(61, w0, w1, w2); }); }
int kxMmapControl(long w0, long w1) { KX_OPEN_OR(0); return block(62, w0, w1); }
int kxMmapInfo(long w0, long w1, long w2, long w3) { KX_OPEN_OR(0); return block(63, w0, w1, w2, w3); }
int kxCatalogGetMounts(void* buffer) { KX_OPEN_OR(0); return word(64, (long)buffer); }
int kxGetMountInfoByID(long w0, long w1) { KX_OPEN_OR(0); return block(65, w0, w1); }
int kxuvmount(long w0, long w1, long w2) { KX_OPEN_OR(0); return block(66, w0, w1, w2); }
int kxSaveThreadInfo(int kernelThreadId, void* regs) { KX_OPEN_OR(0); return block(67, kernelThreadId, (long)regs); }
int kxMmapFlush(long w0) { KX_OPEN_OR(0); return block(68, w0); }
int kxInvalidateOSNode(long w0, long w1, long w2) { KX_OPEN_OR(0); return block(69, w0, w1, w2); }
int kxAllocVinfo(long w) { KX_OPEN_OR(0); return word(72, w); }
int kxCleanupVinfo(long w0, long w1) { KX_OPEN_OR(0); return block(73, w0, w1); }
int kxMadvise(void* addr, long len, long advice)
{
  KX_OPEN_OR(0);
  return block(74, (long)addr, len, advice);
}
int kxUpdateOSNode(long w0, long w1) { KX_OPEN_OR(0); return block(75, w0, w1); }
int kxCalcMaxSharedSegment(long w0, long w1) { KX_OPEN_OR(0); return block(82, w0, w1); }
int kxAllocSharedMemory(long w0, long w1, long w2) { KX_OPEN_OR(0); return block(83, w0, w1, w2); }
int kxFreeSharedMemory(long w0, long w1) { KX_OPEN_OR(0); return block(84, w0, w1); }
int kxFreeAllSharedMemory() { KX_OPEN_OR(0); return word(85, 0); }
int kxInitializeNodeHashTab(const void* hashTab) { KX_OPEN_OR(0); return word(87, (long)hashTab); }
int kxNoOp(long w0, long w1) { KX_OPEN_OR(0); return block(91, w0, w1); }
int kxInvalidateSnapshot(long w0, long w1) { KX_OPEN_OR(0); return block(92, w0, w1); }
int kxCleanupStaleNFS() { KX_OPEN_OR(0); return block(93); }
int kxGetKernelBoundary(uintptr_t* resultP) { KX_OPEN_OR(0); return word(94, (long)resultP); }
int kxSetMultiNode(long multiNode, long clusterType) { KX_OPEN_OR(0); return block(95, multiNode, clusterType); }
int kxBlockingMutexStatsCtl(int op, void* buffer, int size)
{
  KX_OPEN_OR(0);
  return block(96, op, (long)buffer, size);
}
int kxFindCloseNFS(long w0) { KX_OPEN_OR(0); return block(97, w0); }
int cxiGetPrivLevel() { KX_OPEN_OR(0); return block(99); }
int kxInvalidateVolatileOSNodes(long w0, long w1) { KX_OPEN_OR(0); return block(100, w0, w1); }
int kxThreadPtrToThreadID(long w0, long w1) { KX_OPEN_OR(0); return block(101, w0, w1); }
int kxDmRemoveSession(long w0) { KX_OPEN_OR(0); return block(103, w0); }
int kxDmGetSessions(long w0, long w1, long w2) { KX_OPEN_OR(0); return block(104, w0, w1, w2); }
int kxDmUpdateSessions(long w0, long w1, long w2) { KX_OPEN_OR(0); return block(105, w0, w1, w2); }
int kxAttachSharedMemory(long w0, long w1) { KX_OPEN_OR(0); return block(106, w0, w1); }
int kxDetachSharedMemory(long w0, long w1) { KX_OPEN_OR(0); return block(107, w0, w1); }
int kxXmemXfer(long w0, long w1, long w2, long w3, long w4) { KX_OPEN_OR(0); return block(108, w0, w1, w2, w3, w4); }
int kxStartDMS(long delay) { KX_OPEN_OR(0); return block(109, delay); }
int kxStopDMS() { KX_OPEN_OR(0); return block(109, 0); }
int kxQuiesceOperations(long w0) { KX_OPEN_OR(0); return block(110, w0); }
int kxResumeOperations(long w0) { KX_OPEN_OR(0); return block(111, w0); }
int kxOplockInit() { KX_OPEN_OR(0); return block(115, 0); }
int kxOplockTerm() { KX_OPEN_OR(0); return block(116, 0); }
int kxOplockNotify(long w0) { KX_OPEN_OR(0); return block(117, w0); }
int kxGetThreadID() { KX_OPEN_OR(0); return word(119, 0); }

int kxRetryRecover() { return kxDeviceFd >= 0 ? -1 : 0; }
int kxSetMaxspin(int) { return kxRetryRecover(); }
int kxSetDumpInfo(long, long) { return kxRetryRecover(); }
int kxVfsUseTransition() { return -1; }
int socket_aio_dequeue(long, long, long)
{
  errno = ENOSYS;
  return -1;
}
