// Interim requests of a mounting node to the file-system manager (the
// manager's side of an inode-file expansion, and the file layer's mount
// registration); weak, so that the manager's request
// handlers replace them.
#include "cfgmgr/SGMgrInternal.h"
#include "fs/FsOpenInterim.h"
#include "stripe/StripeGroup.h"

__attribute__((weak)) Errno sgExpandInodes(StripeGroup*, int64_t) { return E_OK; }
__attribute__((weak)) Errno sgMountRegister(StripeGroup*, unsigned, int, unsigned, unsigned,
                                            SGMountFreeInfo* infoP, int)
{
  infoP->haveSummary = 0;
  return E_OK;
}
__attribute__((weak)) bool sgMountNeeded(StripeGroup*, unsigned) { return true; }
__attribute__((weak)) int sgMyLogSlot(StripeGroup*) { return -1; }
