// The RPC layer's threads (see VrcThreads.h): pooled daemon threads where the
// thread system runs, plain threads elsewhere.
#include "classes/vrcomm/VrcThreads.h"

#include <chrono>
#include <thread>

#include "classes/vrcomm/Vrc.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

FILE* vrcThreadOutput = nullptr;

static bool daemonThreads() { return ThreadsInitialized && Thread::currentThP() != nullptr; }

bool vrcStartThread(ThreadName name, void (*body)(void*), void* arg, ThreadPoolName pool)
{
  if (ThreadsInitialized)
    return newThread(name, body, arg, pool) != nullptr;
  FILE* out = vrcThreadOutput;
  std::thread t([=] {
    if (out)
      setDumpStream(out);
    body(arg);
  });
  t.detach();
  return true;
}

void vrcSizeWorkerPool(int maxWorkers)
{
  // Beyond the configured workers, a class with waiting messages gets one
  // of its own while the pool has room.
  constexpr int extraWorkers = 32;
  if (ThreadsInitialized)
    Thread::changeThreadPoolSize(ThPoolRcvWorkers, maxWorkers + extraWorkers);
}

void vrcDelayMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void vrcCede() { std::this_thread::yield(); }

VrcThreadNameScope::VrcThreadNameScope(int name) : saved(-1)
{
  if (!daemonThreads())
    return;
  saved = Thread::currentThP()->name;
  Thread::changeName((ThreadName)name);
}

VrcThreadNameScope::~VrcThreadNameScope()
{
  if (saved >= 0)
    Thread::changeName((ThreadName)saved);
}
