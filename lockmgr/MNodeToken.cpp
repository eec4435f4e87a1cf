// The metanode lock object's own routines: cleaning, the metanode status,
// and recording the metanode when the token is known (also kernel code).
#include "lockmgr/MNodeToken.h"

#include "stripe/StripeGroupInterim.h"
#ifdef KARV_KERNEL
#include "kernext/KernelState.h"
#else
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#endif

int32_t mnodeMyNodeAddr() { return myNodeAddr; }

void MNodeToken::CleanMnodeToken()
{
  mnode_addr = mnodeAddrUnknown;
  mnodeFailCount = -1;
  mnodeFlags[0] = mnodeFlags[1] = 0;
  mnodeCounters[0] = mnodeCounters[1] = 0;
  status = invalid;
}

int MNodeToken::getMetanodeStatus() const
{
  if (!TokenPermits[eff_token_mode][ww])
    return mnodeNotMetanode;
  if (status == invalid)
    return mnodeBecomingOrOther;
  return mnode_addr == mnodeMyNodeAddr() ? mnodeActive : mnodeBecomingOrOther;
}

void MNodeToken::k_set_mnode_mode_addr(unsigned int setAddr)
{
  if (eff_token_mode == ro && mnode_addr != mnodeAddrUnknown) {
    ASSERT(mnode_addr != mnodeMyNodeAddr() && mnode_addr != mnodeAddrBecoming);
    mnodeFailCount = sgNodeFailurePlusSGPanicCount(cacheObjP(otMnode)->sgP, mnode_addr);
  } else if (setAddr && eff_token_mode > 4) {
    mnode_addr = mnodeMyNodeAddr();
    mnodeFailCount = -1;
  }
  if (eff_token_mode > 4 ||
      (eff_token_mode == ro && mnode_addr != mnodeAddrUnknown && mnode_addr != mnodeAddrBecoming))
    status = valid;
}

bool mnodeStatusIs(CacheObj* fileP, int mask)
{
  int st = mnodeActive;
  if (multiNode && clusterType != 0)
    st = ((MNodeToken*)fileP->lkObjP(otMnode))->getMetanodeStatus();
  return (st & mask) != 0;
}
