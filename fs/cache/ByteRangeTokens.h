// A file's byte-range tokens on the daemon's side: the file-level work of
// getting one (addresses from the metanode) and of giving one back (flush,
// log force, the kernel's directory node, cached indirect blocks).
#pragma once

#include "classes/basic/Errno.h"
#include "lockmgr/ByteRange.h"

class OpenFile;
struct BRFileOps;
struct RevokeReq;

// Whether this node's byte-range token of the file covers r in mode (a
// BRLock mode), tested under the file's object mutex.
bool rangeHeld(OpenFile* ofP, const ByteRange& r, int mode);
// required and desired aligned to the file's granularity; mode a BRLock
// mode.
Errno acquireBRT(OpenFile* ofP, const ByteRange& required, const ByteRange& desired, int mode);
// wanted: the mode another party needs (ro leaves this node ro, xw nl);
// req, when given, is answered by the token layer (666 when the flush
// failed and the file system panicked); desired, when given, contains
// range and is what goes back.
Errno relinquishBRT(OpenFile* ofP, const ByteRange& range, int wanted, RevokeReq* req, int flags,
                    const ByteRange* desired);
// The byte-range locks' routines of a daemon's file: the lock layer's
// token routines, with the token fetch through acquireBRT.
const BRFileOps* fileBrOps();
// The kernel's requests (mailboxes 38 and 86) are declared in
// fs/KernelRequests.h.
// The lock layer's range revoke gives a file's range back through
// relinquishBRT.
void installRelinquishBRT();
