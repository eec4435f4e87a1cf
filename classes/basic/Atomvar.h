// The atomic-variable lock: guards the 64-bit file quantities and inode
// times that daemon and kernel module share, since the platform has no
// atomic 64-bit access.  One object, created by the file-system layer's
// start-up and announced through AVP; until then AVP is null and no lock is
// taken.  Its mutex lies in the shared segment with the object; the kernel
// module's threads take it through the same inline paths (kAcquire is the
// form both builds have).
#pragma once

#include "classes/basic/MutexNames.h"
#include "tasking/ThMutex.h"

class Atomvar {
 public:
  Atomvar() : mutex(mtxAtomicVariableMutex) {}

  void acquire() { mutex.kAcquire(); }
  void release() { mutex.release(); }
  // True when the calling thread holds the lock; asserts otherwise.
  bool verifyLocked() const;

  ThMutex mutex;
  long long accessCount = 0;  // uses of the lock, shown in the thread statistics
};

extern Atomvar* AVP;

// Holds the atomic-variable lock for a scope, once the file-system layer
// has made it.
struct AVLock {
  AVLock()
  {
    if (AVP != nullptr)
      AVP->acquire();
  }
  ~AVLock()
  {
    if (AVP != nullptr)
      AVP->release();
  }
  AVLock(const AVLock&) = delete;
  AVLock& operator=(const AVLock&) = delete;
};
