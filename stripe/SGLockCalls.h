// What the lock layer asks of the stripe-group layer about a file system:
// whether it is still in use and the failures of a node plus panics of the
// file system, as counted when a metanode address is recorded.  The lock
// layer lies below the stripe groups, so the count is asked through a hook
// that the stripe-group table fills when it starts.
#pragma once

#include "stripe/StripeGroup.h"

// Filled by StripeGroupCfg::init; null in the kernel module and before the
// table starts, where no failure is counted.
extern unsigned int (*sgNodeFailurePlusSGPanicCountHook)(const StripeGroup*, int);

// A file system whose use count fell to 0 is no longer in use.
inline bool sgIsInUse(const StripeGroup* sgP) { return sgP == nullptr || sgP->useCount != 0; }

inline int sgNodeFailurePlusSGPanicCount(const StripeGroup* sgP, int node)
{
  if (sgP == nullptr || sgNodeFailurePlusSGPanicCountHook == nullptr)
    return 0;
  return int(sgNodeFailurePlusSGPanicCountHook(sgP, node));
}
