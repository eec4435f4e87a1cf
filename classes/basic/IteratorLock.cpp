// The holder test that iterator anchors over a ThMutex use: the lock word's
// holder test, skipped where it cannot name the caller (a thread without a
// thread record) and once the daemon shuts down.
#include "classes/basic/Iterator.h"

#include "tasking/Cleanup.h"
#include "tasking/Thread.h"

bool lockHeldByCaller(const ThMutex& m)
{
  if (!ThreadsInitialized || Thread::currentThP() == nullptr)
    return true;
  return m.isLockedBySelfOrEnded();
}
