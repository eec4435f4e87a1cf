// What the file layer's open asks of this node's manager state: whether an
// open that is not a mount must still register, and this node's log slot.
#include "cfgmgr/SGMgrData.h"
#include "fs/cache/FsOpenCalls.h"
#include "karvd/ConfigSettings.h"
#include "stripe/StripeGroup.h"

bool sgMountNeeded(StripeGroup* sg, unsigned wantLog)
{
  SGMgrData* m = SGMgrData::of(sg);
  bool haveDesc = sg->sgDesc.curFmtVersion != 0;
  bool haveLog = !wantLog || m->myLogGroupNum >= 0;
  bool knowMgr = !multiNode || m->sgMgr != SGMGR_UNKNOWN;
  return !(haveDesc && haveLog && knowMgr);
}

int sgMyLogSlot(StripeGroup* sg) { return SGMgrData::of(sg)->myLogGroupNum; }
