// The storage-network file-sharing entry (request 118).  Its callers are the
// clients of a shared-storage product that reach the volumes directly; none
// can run on a node here, so the entry answers every call code with ENOSYS,
// and the dispatcher logs the refusal and returns it to the caller.
#include "kernext/KernelCalls.h"
#include "platform/host/Cxi.h"

namespace {
constexpr int E_NO_SUCH_CALL = 38;  // ENOSYS
}

int kxMevrolaApiCall(long, long)
{
  cxiSetErrno(E_NO_SUCH_CALL);
  return -1;
}
