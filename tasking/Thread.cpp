// Interim thread entry points (see the header).
#include "tasking/Thread.h"

void Thread::changeName(ThreadName name) {}

void Thread::setStatus(ThreadStatus status) {}

Thread* newThread(ThreadName name, void (*body)(void*), void* parm, ThreadPoolName pool)
{
  return nullptr;
}
