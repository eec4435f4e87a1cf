// Interim thread entry points (see the header); weak, so that the thread
// system's replace them.
#include "tasking/Thread.h"

__attribute__((weak)) void Thread::changeName(ThreadName) {}

__attribute__((weak)) void Thread::setStatus(ThreadStatus) {}

__attribute__((weak)) Thread* newThread(ThreadName, void (*)(void*), void*, ThreadPoolName)
{
  return nullptr;
}
