// What the lock layer asks of a file system that the stripe-group layer
// does not answer yet: whether it is still in use and the failures of a
// node plus panics of the file system, as counted when a metanode address
// is recorded.  Interim: every one is in use, nothing has failed.
#pragma once

#include "stripe/StripeGroup.h"

inline bool sgIsInUse(const StripeGroup*) { return true; }
inline int sgNodeFailurePlusSGPanicCount(const StripeGroup*, int) { return 0; }
