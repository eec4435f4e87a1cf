// What the lock layer asks of a file system before the stripe-group layer
// arrives: whether it has panicked and whether it is still in use.  Interim:
// no file system panics, and every one is in use.
#pragma once

class StripeGroup;

inline bool sgIsPanicked(const StripeGroup*) { return false; }
inline bool sgIsInUse(const StripeGroup*) { return true; }

// Failures of a node plus panics of the file system, as counted when a
// metanode address is recorded.  Interim: nothing has failed.
inline int sgNodeFailurePlusSGPanicCount(const StripeGroup*, int) { return 0; }
