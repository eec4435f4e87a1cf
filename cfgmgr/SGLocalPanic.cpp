// The handler of a local panic of a file system: its disks closed, the
// other nodes told, the manager role given up and the manager told.
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrHooks.h"
#include "cfgmgr/SGMgrCalls.h"
#include "disk/Disk.h"
#include "lockmgr/TokenDomains.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"

void sgMgrLocalPanic(StripeGroup* sg)
{
  ASSERT(sg->isPanicked());
  SGMgrData* m = SGMgrData::of(sg);
  for (int i = 0; i < sg->getNDisks(); i++)
    if (sg->diskP[i] != nullptr && sg->diskP[i]->isOpen)
      (void)sg->diskP[i]->devClose(1, E_PANIC);
  if (sg->isMounted() && theClusterCfg != nullptr) {
    int32_t dests[MAX_NODES + 1];
    int n = 0;
    theClusterCfg->getBcastDests(dests, &n);
    CCWriter w;
    w.uid(sg->uid);
    w.u32(0);
    w.u32(0);
    auto* replies = new VrcReply[n > 0 ? n : 1];
    if (n > 0)
      vrcSendVa(SGM_SERVICE_WORD, sgmMsgSGPanicNotify, n, dests, replies, w.len(), w.data(), -1);
    for (int i = 0; i < n; i++)
      if (replies[i].status != VrcReply::success && replies[i].status != VrcReply::node_failed)
        LOGSHUTDOWN(replies[i].err ? replies[i].err : E_IO, 0);
    vrcFreeReplyData(n, replies);
    delete[] replies;
  }
  if (m->iAmMgr())
    m->sg_resign_mgr(sg->panicReason != 0 ? sg->panicReason : E_PANIC);
  if (m->sgMgr >= 0) {
    Errno e = sgPanicLocal(sg);
    if (e != E_OK && e != E_NO_MGR && e != E_SENDER_FAILED && e != E_NO_QUORUM)
      LOGSHUTDOWN(e, 0);
  }
  if (sg->stcP != nullptr)
    DisableTMDomain(sg->stcP);
}
