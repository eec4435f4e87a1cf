// The daemon's trace calls to the module: the trace driver's options
// (request 11) and the dumps of the module's state into the trace
// (request 41): the node cache, or the record-lock sleepers.
#include "kernext/KernelCalls.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelState.h"
#include "kernext/RecLocks.h"
#include "platform/host/Cxi.h"

namespace {
constexpr long DUMP_NODE_CACHE = 1, DUMP_SLEEPERS = 2;
}

// Changing the trace driver's options is kept to the daemon and the
// super-user.
int kxTrace(long options) { return kxIsDaemonOrRoot() ? cxiTrace(options) : E_PERM; }

int kxDoTraceDump(long what)
{
  if (!kxIsDaemonOrRoot())
    return E_PERM;
  if (what == DUMP_NODE_CACHE)
    return zeltNode_t::dumpCache();
  if (what == DUMP_SLEEPERS) {
    RLTraceSleepers();
    return E_OK;
  }
  return E_INVAL;
}
