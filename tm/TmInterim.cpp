// Interim services of the token primitives (see TmInterim.h).
#include "tm/TmInterim.h"

#include "tasking/DebugOutput.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "logger/Assert.h"

namespace {
// Provides memory pools, locks, delays and dump output for the token code on top of malloc,
// pthreads and atomic counters. Each allocator checks a limit that can be set from outside before
// it allocates, so that running out of storage can be brought about at will, and counts what it
// has given out. A block must go back through the free function of its own allocator: the counters
// depend on it, and a pool block also has a header in front. The settings and counters are shared
// by the whole process; only the thread identity and the monitor flag are kept per thread.
std::atomic<long> poolLimit{-1};
std::atomic<long> poolInUse{0};
std::atomic<long> poolAllocs{0};
std::atomic<long> poolInUseBy[NumMallocUses];
// A negative limit means none. A subpool left out of this list would start at 0 and refuse every
// allocation.
std::atomic<long> subLimit[nTmSubpools] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<long> subInUse[nTmSubpools];
std::atomic<long> heapLimit{-1};
std::atomic<long> heapInUse{0};
std::atomic<int> ownNode{0};
int32_t sharedBRNodeCount = 0;
// Only its address is used, which differs between threads that are alive at the same time.
thread_local char threadIdentity;
thread_local bool isMonitorThread = false;

// A pool block keeps its size in front so that shFree can account for it.
struct PoolHdr { size_t bytes; size_t use; };
}

// The limit covers the bytes asked for, not the header. With a limit of 100 and 60 in use, 40 more
// bytes succeed and 41 fail with E_NOMEM.
void* tmPoolAlloc(size_t bytes, int, MallocUse use, Errno* errP, const char*)
{
  long lim = poolLimit.load();
  if (lim >= 0 && poolInUse.load() + (long)bytes > lim) {
    *errP = E_NOMEM;
    return nullptr;
  }
  PoolHdr* h = (PoolHdr*)std::malloc(sizeof(PoolHdr) + bytes);
  if (h == nullptr) {
    *errP = E_NOMEM;
    return nullptr;
  }
  h->bytes = bytes;
  // Kept in the block because tmPoolFree ignores the use it is passed and charges the one recorded
  // here.
  h->use = (size_t)use;
  poolInUse += bytes;
  poolInUseBy[use] += bytes;
  poolAllocs++;
  *errP = 0;
  return h + 1;
}

void tmPoolFree(void* p, MallocUse)
{
  if (p == nullptr) return;
  PoolHdr* h = (PoolHdr*)p - 1;
  poolInUse -= h->bytes;
  poolInUseBy[h->use] -= h->bytes;
  std::free(h);
}

void tmPoolSetLimit(long bytes) { poolLimit = bytes; }
long tmPoolBytesInUse() { return poolInUse; }
long tmPoolBytesInUseBy(MallocUse use) { return poolInUseBy[use]; }
long tmPoolAllocCount() { return poolAllocs; }

// The limit counts objects, not bytes: a limit of 3 refuses the fourth until one is freed. Unlike
// pool blocks, the memory comes zeroed.
Errno tmSubpoolAllocE(TmSubpoolId id, size_t size, void** objPP)
{
  ASSERT(id >= 0 && id < nTmSubpools);
  long lim = subLimit[id].load();
  if (lim >= 0 && subInUse[id].load() >= lim) {
    *objPP = nullptr;
    return E_NOMEM;
  }
  void* p = std::calloc(1, size);
  if (p == nullptr) {
    *objPP = nullptr;
    return E_NOMEM;
  }
  subInUse[id]++;
  *objPP = p;
  return 0;
}

void tmSubpoolFree(TmSubpoolId id, void* p)
{
  if (p == nullptr) return;
  subInUse[id]--;
  std::free(p);
}

void tmSubpoolSetLimit(TmSubpoolId id, long nObjects) { subLimit[id] = nObjects; }
long tmSubpoolInUse(TmSubpoolId id) { return subInUse[id]; }

void* tmHeapAlloc(size_t bytes)
{
  long lim = heapLimit.load();
  if (lim == 0) return nullptr;
  // This limit is a countdown of calls rather than of blocks in use: after a limit of 2, two calls
  // get memory and later ones get null, even if blocks are freed meanwhile, until the limit is set
  // again.
  if (lim > 0) heapLimit--;
  void* p = std::malloc(bytes);
  if (p != nullptr) heapInUse++;
  return p;
}

void tmHeapFree(void* p)
{
  if (p == nullptr) return;
  heapInUse--;
  std::free(p);
}

void tmHeapSetLimit(long nAllocs) { heapLimit = nAllocs; }
long tmHeapInUse() { return heapInUse; }

TmMutex::TmMutex(const char* name, bool recursive) : mName(name)
{
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if (recursive) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mMutex, &a);
  pthread_mutexattr_destroy(&a);
}
TmMutex::~TmMutex() { pthread_mutex_destroy(&mMutex); }
void TmMutex::acquire() { pthread_mutex_lock(&mMutex); }
void TmMutex::release() { pthread_mutex_unlock(&mMutex); }
bool TmMutex::tryAcquire() { return pthread_mutex_trylock(&mMutex) == 0; }

TmCond::TmCond(TmMutex* mutexP, const char* name) : mMutexP(mutexP), mName(name), mWaiters(0)
{
  pthread_cond_init(&mCond, nullptr);
}
TmCond::~TmCond() { pthread_cond_destroy(&mCond); }
// The caller holds the mutex, which also guards mWaiters on both sides of the wait. A POSIX wait
// may return without a signal, so callers have to check their condition again.
void TmCond::wait(const char*)
{
  mWaiters++;
  pthread_cond_wait(&mCond, &mMutexP->mMutex);
  mWaiters--;
}
void TmCond::signal() { pthread_cond_signal(&mCond); }
void TmCond::broadcast() { pthread_cond_broadcast(&mCond); }

TmSXLock::TmSXLock(const char* name) : mName(name) { pthread_rwlock_init(&mLock, nullptr); }
TmSXLock::~TmSXLock() { pthread_rwlock_destroy(&mLock); }
void TmSXLock::acquireShared() { pthread_rwlock_rdlock(&mLock); }
void TmSXLock::releaseShared() { pthread_rwlock_unlock(&mLock); }
// Fails at once when anyone holds the lock; Trash_Domain turns that into its return value 11.
bool TmSXLock::tryExclusive() { return pthread_rwlock_trywrlock(&mLock) == 0; }
void TmSXLock::acquireExclusive() { pthread_rwlock_wrlock(&mLock); }
void TmSXLock::releaseExclusive() { pthread_rwlock_unlock(&mLock); }

const void* tmCurrentThread() { return &threadIdentity; }
bool tmIsMonitorThread() { return isMonitorThread; }
void tmSetMonitorThread(bool isMonitor) { isMonitorThread = isMonitor; }

void tmDelayFor(double seconds, const char*)
{
  struct timespec ts;
  ts.tv_sec = (time_t)seconds;
  // The fraction becomes nanoseconds: 1.5 gives 1 second and 500000000 ns. A signal can end the
  // sleep early.
  ts.tv_nsec = (long)((seconds - (double)ts.tv_sec) * 1e9);
  nanosleep(&ts, nullptr);
}

void tmDprintf(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vdcprintf(-1, fmt, ap);
  va_end(ap);
}
void tmDprintfSetStream(void* fileP) { setDumpStream(fileP ? (FILE*)fileP : stdout); }

int tmOwnNode() { return ownNode; }
void tmSetOwnNode(int node) { ownNode = node; }

int32_t* tmSharedBRNodeCountP() { return &sharedBRNodeCount; }

// The logged shutdown path (subsystem 2) is not here yet: report and end
// with the daemon's unrecoverable-error exit code.
#include "tm/TmShutdown.h"
#include "tm/Copyset.h"

void tmLogShutdownCalled(const char* file, int line, Errno err, long v1, long v2)
{
  std::fprintf(stderr, "logShutdownCalled in line %d of file %s: error %d values %ld %ld\n",
               line, file, err, v1, v2);
  // _Exit neither flushes streams nor runs exit handlers, so the message is pushed out first.
  std::fflush(stderr);
  std::_Exit(116);
}

// As this operator new is noexcept, a null result makes the new expression yield null without
// running the constructor; callers test for that.
void* Copyset::operator new(size_t s) noexcept { return tmHeapAlloc(s); }
void Copyset::operator delete(void* p) { tmHeapFree(p); }
