// The atomic-variable lock: guards the 64-bit file quantities and inode
// times that daemon and kernel module share, since the platform has no
// atomic 64-bit access.  One object, created by the file-system layer's
// start-up and announced through AVP; until then AVP is null and no lock is
// taken.  Its mutex is the process-local InterimMutex until the shared mutex
// is in place.
#pragma once

#include "classes/basic/InterimMutex.h"

class Atomvar {
 public:
  Atomvar() { mutex.init(mtxAtomicVariableMutex); }

  void acquire() { mutex.acquire(); }
  void release() { mutex.release(); }
  // True when the calling thread holds the lock; asserts otherwise.
  bool verifyLocked() const;

  InterimMutex mutex;
  long long accessCount = 0;  // uses of the lock, shown in the thread statistics
};

extern Atomvar* AVP;
