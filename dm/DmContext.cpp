// The calling thread's data-management operation context: the context of
// the kernel request it serves (copied from the mailbox by the handler
// loop).  A thread that serves no request works for the daemon itself and
// counts as an internal caller.
#include "fs/names/FSOperation.h"
#include "fs/names/DmLockTable.h"
#include "tasking/Thread.h"

namespace {
constexpr int DM_CONTEXT_INTERNAL = 3;
}

int dmThreadContext()
{
  Thread* t = Thread::currentThP();
  uintptr_t c = t != nullptr ? t->perThreadWord[PTW_CALLER_CONTEXT] : 0;
  return c == 0 || c >= (uintptr_t)N_DM_CONTEXTS ? DM_CONTEXT_INTERNAL : (int)c;
}
