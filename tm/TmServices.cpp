// The token primitives' services (see TmServices.h).
#include "tm/TmServices.h"

#include "tasking/DebugOutput.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "logger/Assert.h"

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

const void* tmCurrentThread() { return &threadIdentity; }
bool tmIsMonitorThread() { return isMonitorThread; }
void tmSetMonitorThread(bool isMonitor) { isMonitorThread = isMonitor; }

void tmDelayFor(double seconds, const char*)
{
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

int32_t* tmSharedBRNodeCountP() { return &sharedBRNodeCount; }

// The logged shutdown path (subsystem 2) is not here yet: report and end
// with the daemon's unrecoverable-error exit code.
#include "tm/TmShutdown.h"
#include "tm/Copyset.h"

void tmLogShutdownCalled(const char* file, int line, Errno err, long v1, long v2)
{
  std::fprintf(stderr, "logShutdownCalled in line %d of file %s: error %d values %ld %ld\n",
               line, file, err, v1, v2);
  std::fflush(stderr);
  std::_Exit(116);
}

void* Copyset::operator new(size_t s) noexcept { return tmHeapAlloc(s); }
void Copyset::operator delete(void* p) { tmHeapFree(p); }
