// Interim thread primitives of the RPC layer (see VrcSyncInterim.h).
#include "classes/vrcomm/VrcSyncInterim.h"

#include <chrono>
#include <thread>

#include "tasking/DebugOutput.h"

// Records a waiting thread's reason in a thread-local pointer around the condition wait, and
// starts detached threads that take over the debug stream.
static thread_local const char* waitReason = "";

void VrcCond::wait(VrcMutex& mx, const char* waitText)
{
  waitReason = waitText;
  cv.wait(mx.m);
  waitReason = "";
}

bool VrcCond::waitFor(VrcMutex& mx, int ms, const char* waitText)
{
  waitReason = waitText;
  // True also covers a spurious wake-up, so callers must recheck their condition.
  bool ok = cv.wait_for(mx.m, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
  waitReason = "";
  return ok;
}

FILE* vrcThreadOutput = nullptr;

bool vrcStartThread(const char*, void (*body)(void*), void* arg)
{
  // Copied before the thread starts, so a later change of the global does not reach it.
  FILE* out = vrcThreadOutput;
  std::thread t([=] {
    if (out)
      setDumpStream(out);
    body(arg);
  });
  t.detach();
  return true;
}

void vrcDelayMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void vrcCede() { std::this_thread::yield(); }
const char* vrcCurrentWait() { return waitReason; }

int& vrcThreadNameNumber()
{
  static thread_local int n = 0;
  return n;
}
