// The FUSE requests on directory listings, link targets, syncs and hole
// punches (FuseDir.cpp), and what they need of the requests on names and
// opens: the node of a node id, and the module's per-open record of an
// open's handle.
#pragma once

#include "platform/host/CxiNode.h"
#include "platform/host/FuseRequests.h"

namespace host {

// The module's node of a node id (null when there is none).
cxiNode_t* nodeOf(HostSession* s, fuse_ino_t ino);
// The module's per-open record of an open file's handle and its open flags
// (null when the handle has none).
void* openRecordOf(fuse_file_info* fi, int* openFlagsP);

}  // namespace host
