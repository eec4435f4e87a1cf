// This node's unmount registration and its local-panic notice to the file
// system's manager, each through the senders' request loop; on the manager
// the registration is changed directly.
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrInternal.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

Errno unmountHere(StripeGroup* sg, void* arg)
{
  (void)SGMgrData::of(sg)->sg_unmount(myNodeIncarnation, *static_cast<int*>(arg), 0);
  return E_OK;
}

Errno panicHere(StripeGroup*, void*)
{
  ASSERT(!"SGPanicLocal on the manager");
  return E_OK;
}

}  // namespace

Errno StripeGroup::SGUmount(int releaseLog)
{
  SGMgrData* m = SGMgrData::of(this);
  m->clientMutex.acquire();
  if (releaseLog) {
    m->myLogGroupNum = -1;
    m->myLogInodeDA = DiskAddr48();
    m->myMountFlags = 0;
  }
  m->clientMutex.release();
  CCWriter w;
  w.uid(uid);
  w.u32(releaseLog ? 1 : 0);
  return sgmSendToMgr(this, sgmMsgSGUmount, w.data(), w.len(), 0, unmountHere, &releaseLog);
}

Errno sgPanicLocal(StripeGroup* sg)
{
  CCWriter w;
  w.uid(sg->uid);
  w.u32(uint32_t(sg->panicked));
  // Proceed although panicked, and wait for no takeover.
  return sgmSendToMgr(sg, sgmMsgSGPanicLocal, w.data(), w.len(), 3, panicHere, nullptr);
}
