// What the file layer asks of data management around a mount: whether this
// daemon supports it, the wait of a mount for a session to take the mount
// event, and the end of the waits on events of a file system that goes.
#include "cfgmgr/CmdOutput.h"
#include "dm/Dm.h"
#include "dm/DmRights.h"
#include "fs/cache/FsMount.h"
#include "fs/cache/GlobalFS.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"
#include "classes/vrcomm/Vrc.h"

bool dmapiSupported() { return dmEnabledHere() && dmShared() != nullptr; }

Errno dmWaitForMountDisposition(StripeGroup* sg, int cmdSock)
{
  DmSharedBlock* b = dmShared();
  if (b == nullptr || !sg->dmapiEnabled || b->dmWaitFlag != 1)
    return E_OK;
  GlobalFS* g = gblFS();
  int waits = b->mountTicks, period = b->mountPeriod;
  eprintf(cmdSock, 8, 134,
          "Mount of %s is waiting for the mount disposition to be set by some data management "
          "application.\n",
          sg->nameP);
  __atomic_add_fetch(&b->pendingMounts, 1, __ATOMIC_SEQ_CST);
  // Ticks of -1 wait without end, as the time-out says.
  for (int i = 0; (waits < 0 || i < waits) && b->dmWaitFlag == 1 && g->mountEventSessions == 0;
       i++)
    Thread::delayFor(HiResTime((unsigned)period, 0), 8243,
                     "KVLMountFS: waiting for DMAPI mount disposition");
  int32_t one = 1;
  __atomic_compare_exchange_n(&b->dmWaitFlag, &one, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&b->pendingMounts, -1, __ATOMIC_SEQ_CST);
  return E_OK;
}

Errno dmReleaseRightsOnUnmount(StripeGroup* sg)
{
  // The rights held on the file system's files go, then the waits of its
  // events.
  if (dmapiSupported()) {
    dmReleaseRightsOfSg(sg);
    dmActivateClientEventRecovery(3, 0, myNodeAddr, sg->uid);
  }
  return E_OK;
}
