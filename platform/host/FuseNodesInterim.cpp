// The node ids of the names' FUSE requests, until those requests are
// served: no id names a node, so a lock request finds none (ENOENT).
#include "platform/host/FuseLocks.h"

namespace host {

__attribute__((weak)) cxiNode_t* nodeOf(HostSession*, fuse_ino_t) { return nullptr; }

}  // namespace host
