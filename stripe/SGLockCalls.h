// What the lock layer asks of the stripe-group layer about a file system:
// whether it is still in use, the failures of a node plus panics of the
// file system, as counted when a metanode address is recorded, a use held
// over a record-lock revoke, and a panic on a failure that leaves its locks
// in doubt.  The lock layer lies below the stripe groups, so it asks
// through hooks: the count's the stripe-group table fills when it starts,
// the use's and panic's every stripe-group object fills when it is made.
#pragma once

#include "logger/Assert.h"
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

// Filled by the stripe-group object's constructor (lockmgr/MNodeToken.cpp
// holds them), so they are set wherever a file system exists.
struct SGLockUseHooks {
  void (*beginUse)(StripeGroup* sgP);
  void (*endUse)(StripeGroup* sgP);
  void (*panic)(StripeGroup* sgP, Errno rc, Errno reason, const char* file, int line);
};
extern SGLockUseHooks sgLockUseHooks;

inline void sgLockBeginUse(StripeGroup* sgP)
{
  ASSERT(sgLockUseHooks.beginUse != nullptr && "stripe-group use hooks not set");
  sgLockUseHooks.beginUse(sgP);
}
inline void sgLockEndUse(StripeGroup* sgP)
{
  ASSERT(sgLockUseHooks.endUse != nullptr && "stripe-group use hooks not set");
  sgLockUseHooks.endUse(sgP);
}
// Panics the file system on this node, naming the caller's file and line.
inline void sgLockPanic(StripeGroup* sgP, Errno rc, Errno reason,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
  ASSERT(sgLockUseHooks.panic != nullptr && "stripe-group use hooks not set");
  sgLockUseHooks.panic(sgP, rc, reason, file, line);
}
