// Interim file-system manager entry points (see the header); weak, so that
// the file-system manager's own definitions replace them.
#include "cfgmgr/SGMgrInterim.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

#include "classes/vrcomm/Vrc.h"

static Errno emptyReply(RpcContext* ctx, void*)
{
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}

// Giving a file system up needs the file-system manager: not served yet
// (38), so that a migration does not wait for a resignation that never comes.
static Errno notServed(RpcContext*, void*) { return 38; }

__attribute__((weak)) Errno sgmInitService()
{
  static VrcMsgDesc table[29];
  table[sgmMsgManage] = {emptyReply, "sgmMsgManage", 0};
  table[sgmMsgQuiesce] = {notServed, "sgmMsgQuiesce", 0};
  table[sgmMsgDispStatus] = {emptyReply, "sgmMsgDispStatus", 0};
  return vrcRegisterService(2, 1, 29, table);
}

__attribute__((weak)) bool sgmNoMgr(const char*, unsigned, int32_t, Errno) { return false; }

__attribute__((weak)) void sgmForEachManagedFS(void (*)(void*, const char*, DiskUID, int32_t),
                                               void*)
{
}

#include "stripe/StripeGroup.h"

__attribute__((weak)) void sgMgrCleanup(StripeGroup*) {}
__attribute__((weak)) Errno sgResignMgr(StripeGroup*, int) { return E_OK; }
__attribute__((weak)) Errno StripeGroup::SGDiskFailed(int, const int*, const int*) { return E_OK; }
__attribute__((weak)) Errno StripeGroup::SGUmount(int) { return E_OK; }
__attribute__((weak)) void StripeGroup::handleLocalSGPanic() {}
__attribute__((weak)) void StripeGroup::handleForceUnmount() {}
__attribute__((weak)) void StripeGroup::handleNodeFailureOrPanic() {}
__attribute__((weak)) void StripeGroup::handleQuiesceResign() {}
__attribute__((weak)) void StripeGroup::handleQuiesceQuota() {}

// What the descriptor layer asks of the manager (declared in
// stripe/SGDescReplica.h): no manager record yet, so no manager node and
// no takeover; the descriptor is written here without a broadcast.
__attribute__((weak)) int sgMgrNodeAddr(StripeGroup*) { return -1; }
__attribute__((weak)) void sgMgrSetFenceDone(StripeGroup*) {}
__attribute__((weak)) Errno sgWriteSGDescAndBcast(StripeGroup* sg, int flags)
{
  return sg->sgDesc.writeSGDesc(sg, flags);
}

__attribute__((weak)) Errno sgMountRegister(StripeGroup*, unsigned, int, unsigned, unsigned,
                                            SGMountFreeInfo* infoP, int)
{
  infoP->haveSummary = 0;
  return E_OK;
}
__attribute__((weak)) bool sgMountNeeded(StripeGroup*, unsigned) { return true; }
__attribute__((weak)) int sgMyLogSlot(StripeGroup*) { return -1; }
