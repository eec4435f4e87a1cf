// The kernel portability layer as the module sees it: the services that the
// host gives the module `karv` (which it loads as a shared library and whose
// undefined symbols resolve against the host), and the two tables through
// which the host calls the module.  The module includes this header only.
#pragma once

#include "classes/basic/KxRequestCodes.h"
#include "kernext/MemoryMapping.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

// ---- the tables the module fills at load --------------------------------
typedef void (*cxiOpFunc)();
constexpr int ZELT_OPS_SLOTS = 60;
constexpr int QD_IOCTL_SLOTS = KX_REQUEST_SLOTS;
extern cxiOpFunc zelt_ops[ZELT_OPS_SLOTS];
extern cxiOpFunc qd_ioctl_op[QD_IOCTL_SLOTS];

int zelt_init();                      // the layer's initialisation: 0 success
void zelt_clean();                    // the layer's clean-up (runs phase 2)
void reset_zelt_operations();         // empties zelt_ops
void cxiExportModuleStruct(void* module);
void cxiIncModuleCounter(int up);     // 1 takes a use of the module, 0 drops one

// ---- caller identity of the current request ----------------------------
bool cxiIsSuperUser();
int cxiGetPid();          // process id of the caller, -1 without one
int cxiGetThreadId();     // the current kernel thread's small id (<= 32767)
int cxiGetCallerTid();    // the calling thread's id, 0 without a caller
bool cxiIsZeltThread();   // true while serving a control-device request
void cxiSetErrno(int e);  // the kernel's errno for "-1 with errno" handlers
int cxiGetErrno();

// ---- copies from and to the caller --------------------------------------
int cxiCopyIn(const void* userAddr, void* kernelBuf, size_t len);   // 0 or 14
int cxiCopyOut(const void* kernelBuf, void* userAddr, size_t len);  // 0 or 14
// Copies a NUL-terminated string of at most max bytes (with the NUL); 0, 14,
// or 36 (name too long) when no NUL lies within max bytes.
int cxiCopyInstr(const void* userAddr, char* buf, size_t max, size_t* lenP);

// ---- blocking mutexes ----------------------------------------------------
struct cxiBlockingMutex_t {
  pthread_mutex_t mutex;
  int holder;      // kernel thread id of the holder, 0 when free
  int name;        // the blocking-mutex name: index of its statistics
  int initialised;
};
constexpr int BLOCKING_MUTEX_NAMES = 48;
constexpr int BLOCKING_MUTEX_STATS_BYTES = 384;  // per name: acquires, conflicts
// The statistics of every blocking mutex name, summed over the CPUs' copies;
// and their reset.
void cxiBlockingMutexStats(uint32_t table[BLOCKING_MUTEX_NAMES][2]);
void cxiBlockingMutexStatsReset();
void cxiBlockingMutexInit(cxiBlockingMutex_t* m, int name);
void cxiBlockingMutexTerm(cxiBlockingMutex_t* m);
void cxiBlockingMutexAcquire(cxiBlockingMutex_t* m);
void cxiBlockingMutexRelease(cxiBlockingMutex_t* m);
bool cxiBlockingMutexHeldByCaller(cxiBlockingMutex_t* m);

// ---- wait events -----------------------------------------------------------
struct cxiWaitElement_t;
struct cxiWaitEvent_t {
  cxiWaitElement_t* first;  // sleepers, first come first woken
};
constexpr int WAKE_SIGNALLED = 1;   // result of a plain signal or broadcast
constexpr int WAKE_INTERRUPTED = 4;
void cxiWaitEventInit(cxiWaitEvent_t* e);
// Sleeps without the held mutex and takes it again: WAKE_SIGNALLED, the code
// of cxiWaitEventBroadcastRC, or WAKE_INTERRUPTED when an interruptible wait
// is ended by the caller's interrupt (or the caller's end).
int cxiWaitEventWait(cxiWaitEvent_t* e, cxiBlockingMutex_t* held, int interruptible);
void cxiWaitEventSignal(cxiWaitEvent_t* e);
void cxiWaitEventBroadcast(cxiWaitEvent_t* e);
void cxiWaitEventBroadcastRC(cxiWaitEvent_t* e, int rc);
bool cxiWaitEventHasWaiters(cxiWaitEvent_t* e);
// Spins a few microseconds, the time a running peer takes to hand a lock or
// an answer on, until ready(arg) holds; whether it did.  For waits whose
// other side is most often already on its way, before a sleep.
bool cxiSpinUntil(bool (*ready)(void*), void* arg);

// Waits on a word of memory that other processes map too, so that a daemon
// thread may end the wait itself: gives the thread's owed answers, spins a
// little while *word is busy, then turns busy into asleep (telling the other
// side to wake it with a futex wake) and sleeps while the word is asleep, at
// most timeoutMs.  Not interruptible; the caller tests the word again.
void cxiAwaitWord(volatile uint32_t* word, uint32_t busy, uint32_t asleep, int timeoutMs);
// Wakes every sleeper of cxiAwaitWord on word.
void cxiWakeWord(volatile uint32_t* word);

// A wait that is the last thing a control-device request does: added to the
// interruptible argument of cxiWaitEventWait.  Its caller's answer follows
// from the wake-up alone, so a waker may give it (cxiWaitAnswerAll) and the
// caller goes on without waiting for the sleeping kernel thread to wake.
constexpr int CXI_WAIT_ENDS_REQUEST = 2;
// Wakes the first sleeper (all 0) or every sleeper with code rc, as the
// calls above; sleepers that wait with CXI_WAIT_ENDS_REQUEST (and, in a
// connection's signal request, every sleeper) are not let go but handed back
// as a list, for cxiWaitAnswerAll once the caller's locks are released.
// Their interrupts no longer reach them.
cxiWaitElement_t* cxiWaitEventWakeKeeping(cxiWaitEvent_t* e, int rc, int all);
// Answers the request of every kept sleeper with result, then lets each go:
// at once, or where the current thread owes its answers (a signaller that
// still holds the condition variable's mutex) when it next sleeps, lets a
// mutex of the module go (cxiGiveOwedAnswers) or its request ends.
void cxiWaitAnswerAll(cxiWaitElement_t* kept, long result);
// Gives the answers the current thread owes, if any: its mutex is free, and
// whatever it does next may wait outside these calls (a notice the kernel
// holds for a page lock, a wait of the host's own) for the very threads it
// owes.
void cxiGiveOwedAnswers();
// Whether a waker has answered the current thread's request already: what
// the thread does after its wait is then its own clean-up.
bool cxiRequestAnswered();

// ---- kernel threads --------------------------------------------------------
struct cxiKProcData_t {
  int pid;                        // -2 while not running; set by the layer at start
  cxiBlockingMutex_t lock{};
  cxiWaitEvent_t startStopEvent{};  // wake-up event
  cxiWaitEvent_t kprocEvent{};      // termination event
  int startWord = 0;
  int terminate = 0;                // stop flag, set by cxiStopKProc
  void (*func)(void*) = nullptr;
  void* fdata = nullptr;
  char name[32] = {};
  void* layerHandle = nullptr;      // the layer's own
};
int cxiStartKProc(cxiKProcData_t* kp);   // negative on failure
void cxiStopKProc(cxiKProcData_t* kp);   // returns after the thread has ended

// ---- memory ---------------------------------------------------------------
void* cxiMallocPinned(size_t n);         // nullptr when none
void cxiFreePinned(void* p);
// Test control: the n-th pinned allocation from now on fails (0 disables).
void cxiFailMallocPinnedAfter(int n);
int cxiAllocSharedMemory(cxiMemoryMapping_t* m, bool isSharedSegment);
int cxiFreeSharedMemory(cxiMemoryMapping_t* m, bool isSharedSegment);
// Frees every piece of shared memory the layer holds (what an earlier daemon
// left behind, recorded in the mapping table or not).
void cxiFreeAllSharedMemory();
int cxiAttachSharedMemory(cxiMemoryMapping_t* m, bool isSharedSegment);
int cxiDetachSharedMemory(cxiMemoryMapping_t* m, bool isSharedSegment);
// Processes other than exceptPid that have a shared region mapped; processes
// that ended are not counted.
int cxiSharedMemoryMapCount(int exceptPid);
// True when [addr, addr+len) lies in one shared region mapped in the host.
bool cxiSharedMemoryContains(uint64_t addr, uint64_t len);
int cxiCalcMaxSharedSegment(uint32_t limit, uint32_t* sizeP);
uint64_t cxiGetKernelBoundary();
int cxiKibdPin(void* addr, int len, uint32_t* handleP);
int cxiKibdUnpin(uint32_t handle);
void cxiKibdUnpinAll();
int cxiSetPageoutThread();
int cxiClearPageoutThread();
int cxiXmemXfer(void* buf, int len, int offset, uint32_t handle, int toUser);

// ---- block devices ----------------------------------------------------------
// One synchronous transfer of nSectors sectors of sectorSize bytes at sector
// of the device whose 64-bit number is dev[1]:dev[0], into or from data plus
// offset (memory of the caller, or shared memory); 0 or a negative errno.
int cxiKDoIO(char* data, bool isWrite, const uint32_t dev[2], long sector, int nSectors,
             int sectorSize, int offset);
// The device's geometry as 12 bytes: sectors, a word not used, sector size;
// 0 or a negative errno.
int GetDiskInfoX(uint32_t devLow, uint32_t devHigh, char* info);

// ---- OS nodes, file systems, daemon ---------------------------------------
void cxiAddOSNodeUnused();
void cxiRemoveOSNodeUnused();
int cxiInitVFS(void* arg);
// The dead-man switch: once armed, it must be armed again within `delay`
// seconds, or the host stops the node's disk I/O, ends the daemon daemonPid
// and then itself (the node panics).  nIOs, when given, tells how many disk
// I/O requests the daemon has in progress (reported when the switch fires).
void cxiInitDMS();
int cxiStartDMS(long delay, int (*nIOs)(), int daemonPid);
void cxiStopDMS();
void cxiShutdownDMS();
extern volatile int cxiDiskIOStopped;   // set when the switch fired
// The module's record of a mount the host serves, none once it has ended.
void* cxiGetPrivVfsP(void* osVfs);
// The death of process pid reaches the module through zelt_ops slot 57.
void cxiRegisterCleanup(int pid);

// Control-device handlers that the layer itself provides.
int kxGetThreadID(unsigned long arg);
int kxClampLocks(unsigned long arg);
int kxUnClampLocks(unsigned long arg);
int kxPoll(long w0, long w1, long w2);
int kxMadvise(long w0, long w1, long w2);
int kxGetShare(long w0, long w1, long w2);
int kxGetDelegation(long w0, long w1, long w2, long w3);
int vrfattr(long w0, long w1, long w2, long w3);
int vrfsattr(long w0, long w1);
int vrattr(long w0, long w1, long w2, long w3);
int kxGetACL(long w0, long w1, long w2);
int kxPutACL(long w0, long w1, long w2);
int vrfstat(long w0, long w1);
int vrstat(long w0, long w1);

// ---- trace -------------------------------------------------------------------
constexpr int TRACE_CLASSES = 53;
extern signed char* TraceFlagsP;
void _STrace(uint32_t hook, int nWords, int strPos, ...);
void _STraceNB(uint32_t hook, int nWords, int strPos, ...);
void _XTrace(uint32_t hook, const char* fmt, ...);
void trc_fsync();
int cxiTrace(long options);

// ---- time and the node's end ------------------------------------------------
void cxiSleep(int milliseconds);
void cxiGetTOD(uint32_t* secondsP, uint32_t* nanosecondsP);
// Stops the node with the message: the daemon and the host end.
[[noreturn]] void cxiPanic(const char* message);

// ---- mounts ------------------------------------------------------------------
// The statistics record of a mounted file system.  The counts are 64 bits
// wide, so that totals of large file systems do not wrap.
struct cxiStatfs_t {
  uint32_t blockSize;
  uint64_t totalBlocks;
  uint64_t freeBlocks;
  uint64_t availBlocks;
  uint64_t totalInodes;
  uint64_t freeInodes;
  uint32_t fsId[2];
  uint32_t fragmentSize;
  char fsName[32];
  char packName[32];
  uint32_t nameMax;
};
// The operations of zelt_ops the layer calls for mounts (slots 1, 2, 3, 40,
// 41, 42, 47); records are the module's and opaque here.
typedef int (*zeltMountFunc)(void* osVfsP, int pageSize, const char* fsName, const char* devName,
                             const char* options, void** vfsPP, void** rootPP, int64_t* rootInoP,
                             void* earlierP, int helperPid, int mountId, int readOnly, int flag);
typedef int (*zeltStatfsFunc)(void* vfsP, cxiStatfs_t* statP);
typedef int (*zeltVfsFunc)(void* vfsP);
typedef void (*zeltVfsVoidFunc)(void* vfsP);
typedef int (*zeltUnmountFunc)(void* vfsP, int force);
typedef int (*zeltReadyFunc)();
// Slot 59: the pre-unmount (3) and unmount (4) data-management events of
// a mount: event, flags (1 forced), mount, out application error, three
// node words, the unmount's result.
typedef int (*zeltDmUnmountFunc)(uint32_t event, uint32_t flags, void* vfsP, uint32_t* appErrP,
                                 void** n1, void** n2, void** n3, int retcode);
constexpr int ZELT_MOUNT = 1, ZELT_STATFS = 2, ZELT_SYNCFS = 3, ZELT_UNCACHE = 40,
              ZELT_UNMOUNT = 41, ZELT_FINISH_UNMOUNT = 42, ZELT_READY = 47,
              ZELT_DM_UNMOUNT_EVENT = 59;
// The read and write of regular files (slots 28, 29): mount, node, open
// flags, request (cxiUio_t), the open's record, an unused record, the
// attributes after the call (may be null), credential, by-inode flag.
typedef int (*zeltRdWrFunc)(void* vfsP, void* nodeP, int oflags, void* uioP, void* vinfoP,
                            void* unused, void* vattrP, void* credP, int byInode);
constexpr int ZELT_READ = 28, ZELT_WRITE = 29;
// True on the layer's periodic flush thread.
bool cxiIsKupdateThread();

// ---- console ----------------------------------------------------------------
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- file sizes and signals of the caller -------------------------------------
// The largest file offset the host's file-system interface accepts.
int64_t cxiGetMaxFileSize();
// Sends sig to the thread that made the current request (none without one).
void cxiSendSigThread(int sig);
// Our nodes run no kernel NFS server, SMB server or lock daemon.
bool cxiIsNFSThread();
bool cxiIsSambaOrLockdThread();

// ---- the host's POSIX record-lock table ------------------------------------------
// A lock description: type (0 read, 1 write, 2 unlock or none found), whence
// (0 only here: the module computes absolute ranges), the requester's host
// id and process id, a word passed through, start, length (0: to the end of
// the file) and the owner word.  36 bytes, the module's layout.
struct __attribute__((packed, aligned(4))) cxiFlock_t {
  int16_t l_type;
  int16_t l_whence;
  uint32_t l_sysid;
  uint32_t l_pid;
  uint32_t l_vfs;
  int64_t l_start;
  int64_t l_len;
  uint32_t l_owner;
};
static_assert(sizeof(cxiFlock_t) == 36);
constexpr int16_t CXI_F_RDLCK = 0, CXI_F_WRLCK = 1, CXI_F_UNLCK = 2;
constexpr int CXI_F_GETLK = 5, CXI_F_SETLK = 6, CXI_F_SETLKW = 7;
// Called, outside the table's lock, once the blocked request named by the
// handle may be granted; the handle stays valid until cxiFcntlUnblock.
typedef int (*cxiFcntlRetry_t)(void* waitingRecord);
// Applies cmd to the locks of the object advObjP with the description lockP:
// F_GETLK overwrites it with the first conflicting lock of another owner (or
// type unlock); F_SETLK sets or removes for lockP's owner, 11 on a conflict;
// F_SETLKW does the same, and on a conflict also files a blocked request,
// returned through waitingRecordP, for which retry is called.  0, 11, 22, 12.
int cxiFcntlLock(void* advObjP, int cmd, cxiFlock_t* lockP, cxiFcntlRetry_t retry,
                 void** waitingRecordP);
// Withdraws a blocked request and forgets its handle; unknown handles are ignored.
void cxiFcntlUnblock(void* waitingRecord);
// Drops every record lock that process pid holds, on every object; 0.
int cxiFcntlReset(int pid);
// The owner word of lockP, or with null the owner of the current request:
// the FUSE request's lock owner, else the calling process.
uint32_t cxiGetFcntlOwner(const cxiFlock_t* lockP);
// Records the FUSE lock owner of the current request (0: none).
void cxiSetRequestLockOwner(uint64_t fuseOwner);
// Whole-file BSD locks of an open file (owner) on an object: op is LOCK_SH,
// LOCK_EX or LOCK_UN, with LOCK_NB for no waiting; a blocking request waits
// until granted or the current request is interrupted (4).  0, 11, 4, 22.
int cxiFlockLock(void* advObjP, uint64_t owner, int op);

// ---- the operations of zelt_ops for names, attributes, opens and closes ------
// The module's records (mount, node, per-open record) are opaque here; the
// node is the layer's cxiNode_t.  Results are the classic error numbers.
struct cxiNode_t;
struct cxiVattr_t;
struct ext_cred_t;
typedef int (*zeltLookupFunc)(void* vfsP, void* dirOsNodeP, cxiNode_t* dirNode, void* dentryP,
                              const char* name, void** osNodePP, cxiNode_t** nodePP,
                              int64_t* inoP, cxiVattr_t* vattrP, unsigned* flagsP,
                              ext_cred_t* cred);
typedef int (*zeltGetattrFunc)(void* vfsP, cxiNode_t* node, cxiVattr_t* va, int flags);
typedef int (*zeltSetattrFunc)(void* vfsP, cxiNode_t* node, int cmd, long arg1, long arg2,
                               long arg3, ext_cred_t* cred);
typedef int (*zeltAccessFunc)(void* vfsP, cxiNode_t* node, unsigned wanted, int who,
                              ext_cred_t* cred);
typedef int (*zeltMkdirFunc)(void* vfsP, cxiNode_t* dirNode, void** osNodePP, cxiNode_t** nodePP,
                             int64_t* inoP, void* dentryP, const char* name, unsigned mode,
                             unsigned umask, ext_cred_t* cred);
typedef int (*zeltSymlinkFunc)(void* vfsP, cxiNode_t* dirNode, void** osNodePP,
                               cxiNode_t** nodePP, int64_t* inoP, void* dentryP,
                               const char* name, const char* target, ext_cred_t* cred);
typedef int (*zeltMknodFunc)(void* vfsP, cxiNode_t* dirNode, void** osNodePP, cxiNode_t** nodePP,
                             int64_t* inoP, void* dentryP, const char* name, unsigned mode,
                             unsigned umask, uint64_t rdev, ext_cred_t* cred);
typedef int (*zeltCreateFunc)(void* vfsP, cxiNode_t* dirNode, void** osNodePP, cxiNode_t** nodePP,
                              int64_t* inoP, uint32_t gen, int openFlags, void* dentryP,
                              const char* name, unsigned mode, unsigned umask, void** vinfoPP,
                              ext_cred_t* cred);
typedef int (*zeltLinkFunc)(void* vfsP, cxiNode_t* fileNode, cxiNode_t* dirNode, void* dentryP,
                            const char* name, ext_cred_t* cred);
typedef int (*zeltRemoveFunc)(void* vfsP, cxiNode_t* node, cxiNode_t* dirNode, const char* name,
                              ext_cred_t* cred);
typedef int (*zeltRenameFunc)(void* vfsP, cxiNode_t* srcNode, cxiNode_t* srcDirNode,
                              const char* srcName, cxiNode_t* targetNode,
                              cxiNode_t* targetDirNode, const char* targetName, ext_cred_t* cred);
typedef int (*zeltOpenFunc)(void* vfsP, cxiNode_t* node, int openFlags, int iflags,
                            void** vinfoPP, ext_cred_t* cred);
typedef int (*zeltCloseFunc)(void* vfsP, cxiNode_t* node, int openFlags, void* vinfoP,
                             int closeEvent);
// zeltSetattr's commands (the times given, stored unchecked, or now) and
// its owner-change flags; zeltAccess's wanted-access bits.
constexpr int CXI_SETATTR_MODE = 1, CXI_SETATTR_OWNER = 2, CXI_SETATTR_TIMES_GIVEN = 4,
              CXI_SETATTR_TIMES_STORE = 8, CXI_SETATTR_TIMES_NOW = 16, CXI_SETATTR_SIZE = 32;
constexpr int CXI_CHOWN_KEEP_OWNER = 0x4, CXI_CHOWN_KEEP_GROUP = 0x20;
constexpr unsigned CXI_ACCESS_READ = 4, CXI_ACCESS_WRITE = 2, CXI_ACCESS_SEARCH = 1;
constexpr int ZELT_MKDIR = 9, ZELT_LINK = 10, ZELT_OPEN = 11, ZELT_REMOVE = 16, ZELT_RENAME = 17,
              ZELT_RMDIR = 18, ZELT_SETATTR = 19, ZELT_SYMLINK = 20, ZELT_CLOSE = 22,
              ZELT_GETATTR = 30, ZELT_ACCESS = 31, ZELT_CREATE = 34, ZELT_MKNOD = 35,
              ZELT_LOOKUP = 37;
// zeltGetAcl and zeltPutAcl: the buffer begins with an ACL record's header,
// whose length word is the buffer's size (get) or the ACL's (put).
typedef int (*zeltGetAclFunc)(void* vfsP, cxiNode_t* node, int word, void* buf, ext_cred_t* cred);
typedef int (*zeltPutAclFunc)(void* vfsP, cxiNode_t* node, int word, void* buf, ext_cred_t* cred);
constexpr int ZELT_GET_ACL = 43, ZELT_PUT_ACL = 44;
// zeltFattr, the per-file commands: the node, its open record and the open's
// flags (bit 0 read, bit 1 write), the command code and its two addresses.
typedef int (*zeltFattrFunc)(void* vfsP, cxiNode_t* node, void* vinfoP, int openFlags, int code,
                             void* arg1, void* arg2, ext_cred_t* cred);
constexpr int ZELT_FATTR = 24;
// zeltInodeDelete, the OS's end of an inode whose last link is gone; a
// no-wait flag of 0 waits for the daemon's answer, 1 only sends the request.
typedef int (*zeltInodeDeleteFunc)(void* vfsP, cxiNode_t* node, int noWait, ext_cred_t* cred);
constexpr int ZELT_INODE_DELETE = 13, ZELT_DELETE_WAITS = 0, ZELT_DELETE_NO_WAIT = 1;

// ---- file servers on the node: shares, oplocks, NFS opens (FileServer.cpp) ----
// The layer's way to slots 49 and 52 for the open named by its handle.
int setSMBOpenLockControl(void* handle, void* vinfoP, int command, int bits);
int setSMBOplock(void* handle, void* vinfoP, int access, int oplock, void* breakArg,
                 int* grantedP);
// The servers' break queues at the daemon's start and end.
int cxiInitBreakQ();
int cxiTermBreakQ();
// Queues a break to newMode to the server that holds the oplock of breakArg.
int cxiBreakOplock(void* breakArg, int newMode);
// Returns once the file's oplock state on this node is below held, after
// waitLimit seconds at the most, or when the file is notified.
void cxiWaitForBreak(void* file, int held, int waitLimit);
void cxiOplockNotify(void* file);
bool cxiIsNFS4Thread();
// The NFS open cache's record pointer of an OS node, and the layer's side
// of a cached open: a reference on the OS node while it is cached, and the
// close of its per-open record (null: nothing opened) when it goes.
void cxiSetNfsP(void* osNodeP, void* nfsP);
int cxiOpenNFS(void* osNodeP);
int cxiCloseNFS(void* osNodeP, void* vinfoP);
