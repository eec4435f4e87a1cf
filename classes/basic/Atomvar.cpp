// The atomic-variable lock.
#include "classes/basic/Atomvar.h"

#include "logger/Assert.h"

Atomvar* AVP = nullptr;

bool Atomvar::verifyLocked() const
{
  // The assertion is the whole check; false is never returned.
  ASSERT(mutex.isLockedBySelfOrEnded());
  return true;
}
