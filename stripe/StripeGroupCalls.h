// What the lock layer asks of the stripe-group layer about a file system:
// whether it is still in use and the failures of a
// node plus panics of the file system, as counted when a metanode address
// is recorded.
#pragma once

#include "stripe/StripeGroup.h"

inline bool sgIsInUse(const StripeGroup*) { return true; }
inline int sgNodeFailurePlusSGPanicCount(const StripeGroup*, int) { return 0; }
