// Control-device handlers and operations of parts of the module that come
// with later work.  Each applies its caller rule and then returns the least
// answer: 0 for a set-up, enable or clean-up call that has nothing to hand
// back, E_NOSYS for a call whose caller expects a result.  The part that
// builds a handler moves it out of this file.
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "platform/host/Cxi.h"

namespace {
int daemonOrRoot(int result)
{
  return kxIsDaemonOrRoot() ? result : E_PERM;
}
}  // namespace

// Event words for the mailboxes.

// Trace and statistics.  Changing the trace driver's options is kept to the
// daemon and the super-user.
int kxTrace(long options) { return kxIsDaemonOrRoot() ? cxiTrace(options) : E_PERM; }
int kxDoTraceDump(long) { return daemonOrRoot(0); }

// Page budget, quiesce, atomic variables.
int kxAtomvarInit(unsigned long) { return daemonOrRoot(0); }

// Oplocks, data management and file sharing.
int kxOplockInit() { return daemonOrRoot(0); }
int kxOplockTerm() { return daemonOrRoot(0); }
int kxMevrolaApiCall(long, long) { cxiSetErrno(38); return -1; }
