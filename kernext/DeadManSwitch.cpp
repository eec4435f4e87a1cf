// Arming and disarming the host's dead-man switch (request 109).  Only the
// super-user may do either, since the switch guards the disk lease.
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "platform/host/Cxi.h"

int kxStartDMS(long delay)
{
  if (!kxIsRoot())
    return E_PERM;
  if (delay > 3600000 || delay < 0)
    return E_INVAL;
  return cxiStartDMS(delay, nullptr, DaemonPID);
}

int kxStopDMS()
{
  if (!kxIsRoot())
    return E_PERM;
  cxiStopDMS();
  return 0;
}
