// The token primitives' services (see TmServices.h), bound to the
// daemon's own: its heap, its threads' delay and identity, the shared
// segment's count of byte-range tree nodes and the logged shutdown.  A
// process without them (the primitives' own tests) gets a word and a
// thread identity of its own.
#include "tm/TmServices.h"

#include "tasking/DebugOutput.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "classes/basic/HiResTime.h"
#include "classes/basic/WaitReasons.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "tasking/SharedSeg.h"
#include "tasking/Thread.h"

namespace {
std::atomic<long> heapLimit{-1};
std::atomic<long> heapInUse{0};
std::atomic<int> ownNode{0};
int32_t sharedBRNodeCount = 0;
thread_local char threadIdentity;
thread_local bool isMonitorThread = false;
}

void* tmHeapAlloc(size_t bytes)
{
  long lim = heapLimit.load();
  if (lim == 0) return nullptr;
  if (lim > 0) heapLimit--;
  void* p = ::operator new(bytes, std::nothrow);   // the daemon's heap
  if (p != nullptr) heapInUse++;
  return p;
}

void tmHeapFree(void* p)
{
  if (p == nullptr) return;
  heapInUse--;
  ::operator delete(p);
}

void tmHeapSetLimit(long nAllocs) { heapLimit = nAllocs; }
long tmHeapInUse() { return heapInUse; }

const void* tmCurrentThread()
{
  const Thread* t = ThreadsInitialized ? Thread::currentThP() : nullptr;
  return t != nullptr ? static_cast<const void*>(t) : &threadIdentity;
}
bool tmIsMonitorThread() { return isMonitorThread; }
void tmSetMonitorThread(bool isMonitor) { isMonitorThread = isMonitor; }

// A daemon thread's delay shows in the thread and wait dumps with its text.
void tmDelayFor(double seconds, const char* waitText)
{
  if (ThreadsInitialized && Thread::currentThP() != nullptr) {
    Thread::delayFor(HiResTime(seconds), wrDelayed, waitText);
    return;
  }
  struct timespec ts;
  ts.tv_sec = (time_t)seconds;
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

int32_t* tmSharedBRNodeCountP()
{
  return SharedSegmentBase != nullptr ? &SharedSegmentBase->brTreeNodeCount : &sharedBRNodeCount;
}

#include "tm/TmShutdown.h"
#include "tm/Copyset.h"

// The error and both values go into the abnormal-shutdown entry.
void tmLogShutdownCalled(const char* file, int line, Errno err, long v1, long v2)
{
  logShutdownCalled(0, file, line, (int)err, (int)v1, (uint32_t)v2);
}

void* Copyset::operator new(size_t s) noexcept { return tmHeapAlloc(s); }
void Copyset::operator delete(void* p) { tmHeapFree(p); }
