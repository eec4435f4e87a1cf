// The node ids and open handles of the names' and opens' FUSE requests,
// until those requests are served: no id names a node and no handle holds
// an open, so the directory requests answer ESTALE and EBADF.
#include "platform/host/FuseDir.h"

namespace host {

__attribute__((weak)) cxiNode_t* nodeOf(HostSession*, fuse_ino_t) { return nullptr; }

__attribute__((weak)) void* openRecordOf(fuse_file_info*, int*) { return nullptr; }

}  // namespace host
