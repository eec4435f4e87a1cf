// The daemon's platform operations of the page pool.  Pool memory is a
// memory file that the host creates and maps at the fixed address asked, in
// the host and in this process, so that the host can do FUSE copies and
// device I/O into it; it is then locked here, page by page as the pool
// first uses it, so that a pool takes memory only as it fills (locking the
// whole range at once would make every page resident at start).  Buffer
// memory is pinned with kernel calls 44 and 45, and the page budget goes to
// the module with 42.
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "bufmgr/PageAllocator.h"
#include "bufmgr/PoolPlatform.h"
#include "classes/basic/Console.h"
#include "classes/basic/KxRequestCodes.h"
#include "classes/basic/MsgCatalog.h"
#include "kernext/MemoryMapping.h"
#include "lockmgr/CacheObj.h"
#include "logger/ErrorLog.h"
#include "tasking/Cleanup.h"
#include "tasking/Thread.h"
#include "tasking/linux/QdDevice.h"

namespace {

Errno mapPoolChunk(uintptr_t addr, long bytes)
{
  cxiMemoryMapping_t m;
  InitMemoryMapping(&m);
  m.address = addr;
  m.size = uint32_t(bytes / 1024);
  // Not recorded in the module's table: the pool keeps its own entry in the
  // shared segment's header.
  long rc = qdCall(KX_ALLOC_SHARED_MEMORY, (long)&m, 0, 0);
  if (rc != 0)
    return Errno(rc);
  return m.address == addr ? E_OK : E_INVAL;
}

int lockMemory(void* addr, long bytes)
{
  return mlock2(addr, size_t(bytes), MLOCK_ONFAULT) == 0 ? 0 : errno;
}

int unlockMemory(void* addr, long bytes) { return munlock(addr, bytes) == 0 ? 0 : errno; }

int pinKernelIOBuffer(char* addr, int len, void** pinnedP)
{
  uint32_t handle = 0;
  long rc = qdCall(KX_PIN_KERNEL_IO_BUFFER, (long)addr, len, (long)&handle);
  *pinnedP = reinterpret_cast<void*>(uintptr_t(handle));
  return int(rc);
}

int unpinKernelIOBuffer(void* pinned)
{
  return int(QdDevice::ioctl(KX_UNPIN_KERNEL_IO_BUFFER, (unsigned long)(uintptr_t)pinned));
}

int setNPagesAvailable(int pages)
{
  return int(QdDevice::ioctl(KX_SET_N_PAGES_AVAILABLE, (unsigned long)pages));
}

[[noreturn]] void pinFailed()
{
  char text[200];
  std::snprintf(text, sizeof text, "%s",
                CatGets(55, 1,
                        "Cannot pin the Zelt page pool.\n"
                        "Reduce page pool memory size with the qxchconfig command.\n"));
  consprintf(stdout, "%s", text);
  LOGSPECIFIC(1, 0xE699CB8A, 0, " Reason code %d Failure Reason = %s", 12, text);
  logShutdownCalled(0, __FILE__, __LINE__, 0, 12, 0);
}

void delayMs(int ms, const char*)
{
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The owner, a cached object of a shared hash table, may have no hold of
// its own while its buffer is cached: the steal's hold keeps it from
// going while its callback locks it.  The owner's mutex is only tried: a
// thread that holds it may be waiting for the pool mutex held here.
int holdOwner(CacheObj* objP)
{
  if (DaemonShuttingDown)
    return ownerUnheld;
  if (!objP->mutex.tryAcquire())
    return ownerBusy;
  objP->cacheObjHoldM();
  objP->mutex.release();
  return ownerHeld;
}

void releaseOwner(CacheObj* objP)
{
  objP->mutex.acquire();
  objP->cacheObjReleM();
}

// The helper threads run on pooled threads named "Buffer pool helper" and
// "Buffer pool adjustment thread".  While the thread system cannot start
// threads yet (its newThread gives none), the helper runs on a plain thread
// of its own so that intervals still end every 60 seconds.
struct HelperRecord {
  pthread_t tid;
};
HelperRecord helperRecord;

void* helperMain(void* arg)
{
  BufMgrThreadBody(arg);
  return nullptr;
}

void* startHelperThread(unsigned int isHelper)
{
  void* parm = isHelper ? (void*)1 : nullptr;
  Thread* t = newThread(isHelper ? thnBufferPoolHelper : thnBufferPoolAdjustmentThread,
                        BufMgrThreadBody, parm);
  if (t != nullptr || !isHelper)
    return t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&helperRecord.tid, &attr, helperMain, parm);
  pthread_attr_destroy(&attr);
  return rc == 0 ? &helperRecord : nullptr;
}

}  // namespace

PoolPlatformOps LinuxPoolPlatform = {
  mapPoolChunk, lockMemory,  unlockMemory, pinKernelIOBuffer, unpinKernelIOBuffer,
  setNPagesAvailable, pinFailed, delayMs, holdOwner, releaseOwner, startHelperThread,
};

PoolPlatformOps* PoolPlatformP = &LinuxPoolPlatform;
