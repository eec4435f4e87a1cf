// A span in which the calling thread works in another operation context
// (a right's lock, a call shipped from another node), the thread's own
// context coming back at its end.
#include "dm/Dm.h"
#include "tasking/Thread.h"

DmContextScope::DmContextScope(int context) : th_(Thread::currentThP())
{
  if (th_ != nullptr) {
    saved_ = th_->perThreadWord[PTW_CALLER_CONTEXT];
    th_->perThreadWord[PTW_CALLER_CONTEXT] = (uintptr_t)context;
  }
}

DmContextScope::~DmContextScope()
{
  if (th_ != nullptr)
    th_->perThreadWord[PTW_CALLER_CONTEXT] = saved_;
}
