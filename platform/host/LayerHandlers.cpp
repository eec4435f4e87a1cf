// Control-device requests that the portability layer answers itself: the
// caller's thread id, the lock clamps, and the calls of the user library
// that name a mounted file, which no mount answers here yet (the per-file
// and per-file-system calls are in FileCalls.cpp).
#include "platform/host/Cxi.h"

#include "classes/basic/Errno.h"

int kxGetThreadID(unsigned long)
{
  return cxiGetCallerTid();
}

// Until mounts are served through FUSE no file or file system of this system
// can be named, so the per-file calls find nothing to work on.
namespace {
int noMountedFile()
{
  return E_NODEV;
}
}  // namespace

int kxClampLocks(unsigned long) { return noMountedFile(); }
int kxUnClampLocks(unsigned long) { return noMountedFile(); }
int kxPoll(long, long, long) { return noMountedFile(); }
int kxMadvise(long, long, long) { return noMountedFile(); }
int kxGetShare(long, long, long) { return noMountedFile(); }
int kxGetDelegation(long, long, long, long) { return noMountedFile(); }
int vrattr(long, long, long, long) { return noMountedFile(); }
int kxGetACL(long, long, long) { return noMountedFile(); }
int kxPutACL(long, long, long) { return noMountedFile(); }
int vrfstat(long, long) { return noMountedFile(); }
int vrstat(long, long) { return noMountedFile(); }
