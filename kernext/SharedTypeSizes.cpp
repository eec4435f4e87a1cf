// The sizes of the structures the daemon and the module share, as compiled
// into the module, for the daemon's comparison (request 34).  Kept apart
// from the module's state, whose view of the shared segment is an address.
#include <cstdint>
#include <sys/types.h>

#include "fs/cache/KernelRequestParms.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "kernext/KernelCalls.h"
#include "lockmgr/CacheObj.h"
#include "log/UpdateLogger.h"
#include "platform/host/Cxi.h"
#include "tasking/Mailbox.h"
#include "tasking/SharedSeg.h"
#include "tasking/ThMutex.h"

// Sizes of the shared types as compiled into the module, in the order the
// daemon compares them.  The compact inode validity is declared on neither
// side (its bits live in the cached inode) and reports 0, as the daemon's
// column does.
namespace {
const int structSizes[22] = {
    int(sizeof(long long)),  // loff_t
    int(sizeof(unsigned long)),  // dev_t
    int(sizeof(uint32_t)),   // cxiDev_t
    int(sizeof(unsigned)),   // uid_t
    int(sizeof(uint32_t)),   // cxiUid_t
    int(sizeof(unsigned)),   // gid_t
    int(sizeof(uint32_t)),   // cxiGid_t
    int(sizeof(unsigned)),   // mode_t
    int(sizeof(uint32_t)),   // cxiMode_t
    int(sizeof(FileMetadata)),
    int(sizeof(CacheObj)),
    int(sizeof(CachedInodeHeader)),
    0,                       // CompactInodeValidity
    int(sizeof(LLCachedRecAddr)),
    int(sizeof(UpdateLogger)),
    int(sizeof(BaseCacheObj)),
    int(sizeof(ThMutex)),
    int(sizeof(MBCreateFileParms)),
    int(sizeof(MBCreateMixParms)),
    int(sizeof(ext_cred_t)),
    int(sizeof(cxiWaitEvent_t)),
    int(sizeof(SharedSeg)),
};
}  // namespace

int kxGetStructSize(unsigned long index)
{
  if (index >= 22) {
    cxiSetErrno(E_INVAL);
    return -1;
  }
  cxiSetErrno(0);
  return structSizes[index];
}
