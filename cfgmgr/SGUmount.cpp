// This node's unmount registration with the file system's manager, alone
// in its file so that tests of the file layer can keep their own.
#include "cfgmgr/SGMgr.h"
#include "cfgmgr/SGMgrData.h"
#include "stripe/StripeGroup.h"

namespace {

Errno unmountHere(StripeGroup* sg, void* arg)
{
  (void)SGMgrData::of(sg)->sg_unmount(myNodeIncarnation, *static_cast<int*>(arg), 0);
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
