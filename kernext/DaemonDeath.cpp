// The module's path when the daemon's process has ended (zelt_ops slot 57,
// called by the layer): the channel is marked down, every wait on a shared
// mutex or condition variable is woken with 307 and later ones fail with 307,
// the mounts are marked unserved, and the segment is withdrawn so that later
// holds on it answer 307.
#include "kernext/KTrace.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "kernext/ModuleLocks.h"
#include "platform/host/Cxi.h"

int zeltCleanup()
{
  // A daemon that unregistered before it ended (a trigger point's exit, a
  // shutdown that stopped in its cleanup) has reset its channel already;
  // its requests in flight still wait below.
  bool registered = DaemonPID > 0;
  if (registered) {
    KTRACE(TRACE_CLEANUP, 0, TRC_DAEMON_DEATH, 1, DaemonPID);
    RecLocModuleReset(0);
    kxQuiesceCleanup();
    DaemonPID = DaemonEnding;
  }
  // The dead daemon cannot give its session's use of the module back, even
  // when its cleanup stopped after it unregistered: withdrawing the id (-2)
  // keeps the use, only the cleanup's last step (-1) gives it back.  Left
  // held, the module could never be unloaded and its host never end.
  if (KARVSessionId != -1) {
    cxiIncModuleCounter(0);
    KARVSessionId = -1;
  }
  // A daemon that dies leaves no one to answer or release: without these the
  // module's sleepers on its objects would wait for ever.
  BaseMutexClass_failAllWaits(E_DAEMON_DEATH);
  wakeAllMBUseWaiters();
  markAllDaemonUnmounted();
  cxiBlockingMutexAcquire(&SegmentLock);
  if (CanMapSharedSeg) {
    NeedToUnmapSharedSeg = 1;
    if (SegmentHoldCount == 0) {
      NeedToUnmapSharedSeg = 0;
      CanMapSharedSeg = 0;
    }
  }
  cxiBlockingMutexRelease(&SegmentLock);
  if (registered)
    DaemonPID = -2;
  return 0;
}
