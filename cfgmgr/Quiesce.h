// Stopping the file operations of one file system on every node that mounts
// it, this node included: the syncs before and while quiesced, the quiesce
// with its flags and the resume.  Run on the file system's manager.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroup;

// Quiesce flags: what each node does once its operations are stopped.
constexpr int QUIESCE_INVALIDATE_SNAP = 1;   // drop the snapshot's mount and cached files
constexpr int QUIESCE_SNAP_LATEST = 2;       // drop the latest-snapshot entry
constexpr int QUIESCE_SUSPEND = 4;           // mark the file system suspended
constexpr int QUIESCE_SUSPEND_IO = 8;        // suspend its disk I/O

// Each is 0, or 125 when a node answered with other than success (a node
// that failed meanwhile does not count).  firstPass: 1 for the sync before
// the quiesce, 0 for the one while quiesced.
Errno syncFsEverywhere(StripeGroup* sg, int firstPass);
Errno quiesceOperationsEverywhere(StripeGroup* sg, int snapId, int flags);
// A failed resume panics the file system here: no node may stay quiesced
// unnoticed.
Errno resumeOperationsEverywhere(StripeGroup* sg, int snapId, int flags);
