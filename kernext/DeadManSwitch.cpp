// Arming and disarming the host's dead-man switch (request 109).  Only the
// super-user may do either, since the switch guards the disk lease.
#include "kernext/KernelCalls.h"
#include "kernext/KernelState.h"
#include "platform/host/Cxi.h"
#include "tasking/Mailbox.h"

// The daemon's disk I/O in progress, for the switch's report; -1 when the
// segment cannot be held.  Without a mailbox state (the daemon arms the
// switch only once its mailboxes run) it is also -1 rather than an
// assertion: the switch must end the daemon whatever it finds.
int kxGetNIOsInProgress()
{
  SegMapStatus s;
  int w = 0;
  if (HoldDaemonSeg(&s, &w) != E_OK)
    return -1;
  int n = -1;
  if (SharedSegmentBase != 0) {
    MailboxState* st =
        *reinterpret_cast<MailboxState**>(SharedSegmentBase + SHSEG_MAILBOX_STATE_OFFSET);
    if (st != nullptr)
      n = __atomic_load_n(&st->nIOsInProgress, __ATOMIC_SEQ_CST);
  }
  ReleaseDaemonSeg(s, w);
  return n;
}

int kxStartDMS(long delay)
{
  if (!kxIsRoot())
    return E_PERM;
  if (delay > 3600000 || delay < 0)
    return E_INVAL;
  return cxiStartDMS(delay, kxGetNIOsInProgress, DaemonPID);
}

int kxStopDMS()
{
  if (!kxIsRoot())
    return E_PERM;
  cxiStopDMS();
  return 0;
}
