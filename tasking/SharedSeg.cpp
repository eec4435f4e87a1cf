// The shared segment in this process: its creation through the kernel
// module, the removal of an earlier daemon's segment, attach and detach for
// other programs, the placement of the storage pools' memory and tasking's
// allocation from the unpinned pool through the pool's registered calls.
#include "tasking/SharedSeg.h"

#include <sys/mman.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/KxRequestCodes.h"
#include "classes/basic/MsgCatalog.h"
#include "logger/Assert.h"
#include "tasking/Cleanup.h"
#include "tasking/Trace.h"
#include "tasking/linux/MsgQueue.h"
#include "tasking/linux/QdDevice.h"

// The configured "sharedmemlimit", when the program has the configuration
// (the daemon does; 0 there, or no configuration, asks for the largest
// segment allowed).
extern int SharedMemLimit __attribute__((weak));

SharedSeg* SharedSegmentBase = nullptr;
int SharedSegmentValid = 0;

SegPoolHooks segPoolHooks;

void* segPoolAlloc(int minBytes, int duration, int use, Errno* errP, const char* name)
{
  if (SharedSegmentBase == nullptr) {
    if (errP)
      *errP = E_NOMEM;
    return nullptr;
  }
  // Unset only in a program that maps a segment without laying out a pool.
  ASSERT(segPoolHooks.alloc != nullptr);
  return segPoolHooks.alloc(minBytes, duration, use, errP, name);
}

void segPoolFree(void* p, int use)
{
  if (p == nullptr || SharedSegmentBase == nullptr)
    return;
  ASSERT(segPoolHooks.free != nullptr);
  segPoolHooks.free(p, use);
}

// Any address above the lower bound that leaves room for the page pool
// (below the thread-stack area in a sanitized build).
#ifdef __SANITIZE_ADDRESS__
const uintptr_t PagePoolUpperBound = 0x73E00000;
#else
const uintptr_t PagePoolUpperBound = 0x80000000;
#endif

namespace {

const unsigned HOOK_SEG_CREATE = 0x30703201;
const unsigned HOOK_SEG_MAP = 0x30703202;
const unsigned HOOK_SEG_CLEANUP = 0x30703203;

const int SharedMemLimitMax = 402653184;

// Where the next piece of the unpinned pool is placed.
uintptr_t nextPieceAddr = SharedPiecesAddr;

// Kernel calls of the segment.  The module's handlers take an argument
// block of pointer-sized words; a few take the argument word itself.
long kxCall(unsigned code, long w0 = 0, long w1 = 0, long w2 = 0)
{
  return qdCall(code, w0, w1, w2);
}
long kxWord(unsigned code, long arg)
{
  return QdDevice::ioctl(code, (unsigned long)arg);
}
int kxRegisterDaemon(int pid) { return (int)kxWord(1, pid); }
int kxRegisterSeg(int flag) { return (int)kxWord(32, flag); }
int kxAllocShm(cxiMemoryMapping_t* m, int isSeg, int record)
{
  return (int)kxCall(KX_ALLOC_SHARED_MEMORY, (long)m, isSeg, record);
}
int kxFreeShm(cxiMemoryMapping_t* m, int isSeg)
{
  return (int)kxCall(KX_FREE_SHARED_MEMORY, (long)m, isSeg);
}
int kxAttachShm(cxiMemoryMapping_t* m) { return (int)kxCall(KX_ATTACH_SHARED_MEMORY, (long)m, 1); }
int kxDetachShm(cxiMemoryMapping_t* m) { return (int)kxCall(KX_DETACH_SHARED_MEMORY, (long)m, 1); }

void detachOrComplain()
{
  if (cxiUnmapShSeg() != 0)
    std::fputs(CatGets(18, 15, "Error unmapping shared segment.\n"), stderr);
}

}  // namespace

int cxiCreateSharedMemory(int* available)
{
  *available = 0;
  cxiMemoryMapping_t mapping;
  InitMemoryMapping(&mapping);
  kxCall(KX_FREE_ALL_SHARED_MEMORY);   // memory an earlier daemon left behind
  int configured = &SharedMemLimit != nullptr ? SharedMemLimit : 0;
  int limit = configured > 0 ? configured : SharedMemLimitMax;
  uint32_t maxSize = 0;
  int step = 1, rc = (int)kxCall(KX_CALC_MAX_SHARED_SEGMENT, limit, (long)&maxSize);
  if (rc == 0) {
    step = 2;
    mapping.address = SharedSegAddr;
    mapping.size = SharedSegHeaderKB;
    rc = kxAllocShm(&mapping, 1, 1);
  }
  if (rc == 0) {
    step = 3;
    std::memset(reinterpret_cast<void*>(mapping.address), 0, SharedSegHeaderKB * 1024);
    uint64_t kernelView = 0;
    if (kxCall(KX_DEFINE_SH_SEG, (long)mapping.address, (long)&kernelView) != 0) {
      kxFreeShm(&mapping, 1);
      rc = 104;
    }
  } else {
    rc = 103;
  }
  TRACE_X(TRACE_TASKING, 0, HOOK_SEG_CREATE,
          "cxiCreateSharedMemory: seg 0x%lX step %d rc %d size %dK max %u\n",
          (unsigned long)mapping.address, step, rc, SharedSegHeaderKB, maxSize);
  if (rc != 0)
    return rc;
  auto* seg = reinterpret_cast<SharedSeg*>(mapping.address);
  SharedSegmentBase = seg;
  seg->segAddress = seg;
  ASSERT(mapping.index == 0);
  for (cxiMemoryMapping_t& m : seg->memMapping)
    InitMemoryMapping(&m);
  seg->memMapping[mapping.index] = mapping;
  nextPieceAddr = SharedPiecesAddr;
  *available = (int)maxSize - SharedSegHeaderKB * 1024;
  return 0;
}

void CreateSharedMemory(int* available)
{
  int rc = cxiCreateSharedMemory(available);
  if (rc != 0) {
    DaemonShuttingDown = 1;
    std::exit(rc);
  }
  SharedSeg* seg = SharedSegmentBase;
  // The mutex lists' heads live in the segment's header; mutexes from the
  // segment up to the page pool's end are the segment's, the others the
  // daemon's own.
  auto* heads = reinterpret_cast<BaseMutexClass*>(seg->mutexLists);
  static_assert(sizeof seg->mutexLists >= 2 * sizeof(BaseMutexClass));
  BaseMutexClass::initMutexLists(&heads[0], &heads[1], reinterpret_cast<char*>(seg),
                                 reinterpret_cast<char*>(PagePoolUpperBound));
  SharedSegmentValid = 1;
  seg->magic = SharedSegMagic;
  seg->version = SharedSegVersion;
  seg->pinRequest = -1;
  seg->watchdogPid = -1;
  seg->watchdogTimeout = 20;
  seg->queueKey = MSG_QUEUE_KEY;
  seg->queueId = -1;
  seg->maxblocksize = 262144;
  seg->writebehindthreshhold = 524288;
  seg->seqdiscardthreshhold = 1048576;
  seg->dmapienable = 1;
  // From now on the trace levels are shared with the kernel module.
  std::memcpy(seg->traceLevels, PrivateTraceFlagsArray, NumTraceClasses);
  TraceFlagsP = seg->traceLevels;
  seg->readySeqEntered = 0;
  if (kxRegisterSeg(1) != 0) {
    int err = errno;
    SharedSegmentValid = 0;
    seg->magic = 0;
    std::fprintf(stderr, "%s: %s\n",
                 CatGets(18, 14, "Could not map shared segment in kernel extension"),
                 std::strerror(err));
    TraceFlagsP = PrivateTraceFlagsArray;
    cxiDeleteSharedMemory();
    DaemonShuttingDown = 1;
    std::exit(128);
  }
}

Errno LayoutStoragePools(SharedSeg* seg, uintptr_t* poolLowP,
                         uintptr_t* poolHighP, int available,
                         int* region2StartP, int* region2LengthP,
                         long contiguousBytes, char** contiguousAddressP,
                         long* contiguousLengthP)
{
  *region2StartP = 0;
  *region2LengthP = available;
  *poolLowP = PagePoolLowerBound;
  ASSERT(PagePoolUpperBound != 0);
  *poolHighP = PagePoolUpperBound;
  *contiguousAddressP = nullptr;
  *contiguousLengthP = 0;
  const long step = 0x4000000;   // map in steps of at most 64 MB
  for (long done = 0; done < contiguousBytes; done += step) {
    long len = contiguousBytes - done < step ? contiguousBytes - done : step;
    void* want = reinterpret_cast<void*>(TmPoolRegionAddr + done);
    void* got = mmap(want, len, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) {
      // A range that is taken is a start-up error, not a crash.
      int err = errno;
      std::fprintf(stderr, "Cannot map the token-manager pool at 0x%lX: %s\n",
                   (unsigned long)want, std::strerror(err));
      if (done > 0)
        munmap(reinterpret_cast<void*>(TmPoolRegionAddr), done);
      return err == EEXIST ? E_EXIST : E_NOMEM;
    }
    ASSERT(got == want);
  }
  *contiguousAddressP = reinterpret_cast<char*>(TmPoolRegionAddr);
  *contiguousLengthP = contiguousBytes;
  return E_OK;
}

Errno allocSharedPiece(cxiMemoryMapping_t* mapping)
{
  mapping->address = nextPieceAddr;
  mapping->index = -1;
  int rc = kxAllocShm(mapping, 0, 0);
  if (rc != 0) {
    mapping->address = 0;
    return rc;
  }
  // A piece is counted in KB but mapped in whole pages: the next one starts
  // on the page after its last byte, where a fixed mapping may be placed.
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  uint64_t end = mapping->address + uint64_t(mapping->size) * 1024;
  nextPieceAddr = (end + page - 1) & ~(page - 1);
  return E_OK;
}

int cxiMapShSeg()
{
  cxiMemoryMapping_t mapping;
  InitMemoryMapping(&mapping);
  int rc = kxAttachShm(&mapping);
  if (rc != 0)
    return -1;   // no segment
  auto* seg = reinterpret_cast<SharedSeg*>(mapping.address);
  ASSERT(seg != nullptr);
  SharedSegmentBase = seg;
  int result = 0;
  if (seg->version == SharedSegVersion && seg->magic == SharedSegMagic &&
      seg->memMapping[0].address == mapping.address) {
    SharedSegmentValid = 1;
  } else {
    kxDetachShm(&mapping);
    SharedSegmentBase = nullptr;
    result = -1;
  }
  TRACE_X(TRACE_TASKING, 0, HOOK_SEG_MAP, "cxiMapShSeg: result %d seg 0x%lX\n", result,
          (unsigned long)mapping.address);
  return result;
}

int cxiUnmapShSeg()
{
  SharedSeg* seg = SharedSegmentBase;
  if (seg != nullptr) {
    cxiMemoryMapping_t mapping;
    InitMemoryMapping(&mapping);
    mapping.address = reinterpret_cast<uint64_t>(seg);
    mapping.size = SharedSegHeaderKB;
    kxDetachShm(&mapping);
  }
  SharedSegmentBase = nullptr;
  SharedSegmentValid = 0;
  return 0;
}

void cxiDeleteSharedMemory()
{
  if (SharedSegmentBase != nullptr)
    SharedSegmentBase->magic = SharedSegDeletedMagic;
}

int DetachUnknownSeg() { return 0; }
void WriteOldsegbuf() {}
void PinSharedSeg() {}

// Registers the earlier daemon's pid, which answers busy while a daemon is
// registered.  The host learns of a daemon's death shortly after the process
// has gone, so a pid that no longer exists gets a few seconds for that.
static int registerOldDaemon(int pid)
{
  int rc = kxRegisterDaemon(pid);
  for (int i = 0; i < 100 && rc == E_BUSY && kill(pid, 0) != 0 && errno == ESRCH; i++) {
    usleep(100000);
    rc = kxRegisterDaemon(pid);
  }
  return rc;
}

void CleanOldSharedMemory()
{
  if (cxiMapShSeg() == -1)
    return;
  SharedSeg* seg = SharedSegmentBase;
  if (seg->daemonPid > 0) {
    if (registerOldDaemon(seg->daemonPid) == E_BUSY) {
      std::fprintf(stderr, CatGets(18, 9, "Old server with pid %d still running.\n"),
                   seg->daemonPid);
      detachOrComplain();
      DaemonShuttingDown = 1;
      std::exit(101);
    }
    seg->daemonPid = SegDaemonRetired;
  }
  CleanupState("Reset old shared segment");
  detachOrComplain();
  DaemonShuttingDown = 0;
}
