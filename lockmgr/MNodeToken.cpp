// The metanode lock object's own routines: cleaning, the metanode status,
// and recording the metanode when the token is known (also kernel code).
#include "lockmgr/MNodeToken.h"

#include "stripe/SGLockCalls.h"
#ifdef KARV_KERNEL
#include "kernext/KernelState.h"
#else
#include <cstdio>

#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "tasking/DebugOutput.h"
#endif

unsigned int (*sgNodeFailurePlusSGPanicCountHook)(const StripeGroup*, int) = nullptr;
SGLockUseHooks sgLockUseHooks = {};

int32_t mnodeMyNodeAddr() { return myNodeAddr; }

// Also run by the constructor, so it must give each field of this class a value. Leaving status
// invalid keeps getMetanodeStatus from answering active until the token is recorded again.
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
  // The token mode decides first: without a mode that permits ww, even this node's own address in
  // mnode_addr doesn't count.
  if (!TokenPermits[eff_token_mode][ww])
    return mnodeNotMetanode;
  if (status == invalid)
    return mnodeBecomingOrOther;
  return mnode_addr == mnodeMyNodeAddr() ? mnodeActive : mnodeBecomingOrOther;
}

// With setAddr 0 and a mode above 4 the address stays as it was, yet status still becomes valid;
// getMetanodeStatus then answers active only if the address already names this node.
void MNodeToken::k_set_mnode_mode_addr(unsigned int setAddr)
{
  // Under ro the metanode is another node, so that node's count is recorded.
  if (eff_token_mode == ro && mnode_addr != mnodeAddrUnknown) {
    ASSERT(mnode_addr != mnodeMyNodeAddr() && mnode_addr != mnodeAddrBecoming);
    mnodeFailCount = sgNodeFailurePlusSGPanicCount(cacheObjP(otMnode)->sgP, mnode_addr);
  } else if (setAddr && eff_token_mode > 4) {
    mnode_addr = mnodeMyNodeAddr();
    mnodeFailCount = -1;
  }
  // An ro token with an unknown address leaves status unchanged.
  if (eff_token_mode > 4 ||
      (eff_token_mode == ro && mnode_addr != mnodeAddrUnknown && mnode_addr != mnodeAddrBecoming))
    status = valid;
}

bool mnodeStatusIs(CacheObj* fileP, int mask)
{
  // Without multi-node operation, or with clusterType 0, the lock object isn't consulted: mask 4
  // gives true, mask 3 false.
  int st = mnodeActive;
  if (multiNode && clusterType != 0)
    st = ((MNodeToken*)fileP->lkObjP(otMnode))->getMetanodeStatus();
  return (st & mask) != 0;
}

#ifndef KARV_KERNEL
void MNodeToken::xcdb() const
{
  char addr[16];
  if (mnode_addr == mnodeAddrBecoming)
    std::snprintf(addr, sizeof addr, "about to be");
  else if (mnode_addr == mnodeAddrUnknown)
    std::snprintf(addr, sizeof addr, "unknown");
  else
    std::snprintf(addr, sizeof addr, "%d", mnode_addr);
  // An address of -3 counts as this node here, though getMetanodeStatus doesn't call it active.
  bool here = mnode_addr == mnodeMyNodeAddr() || mnode_addr == mnodeAddrBecoming;
  dprintf("  metanode %s (%s node) takeovers %d surrenders %d fail+panic count %d\n", addr,
          here ? "this" : "other", mnodeCounters[0], mnodeCounters[1], mnodeFailCount);
}
#endif
