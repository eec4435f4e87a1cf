// The manager of a file system as this node knows it, for the descriptor
// layer's fencing (alone in its file: the file layer's tests give their own).
#include "cfgmgr/SGMgrData.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

int sgMgrNodeAddr(StripeGroup* sg)
{
  return sg != nullptr && sg->mgrDataP != nullptr ? sg->mgrDataP->sgMgr : -1;
}
