// The allocation manager's figures as the kernel's statistics read them:
// the free data space and free inodes this node's allocation manager keeps,
// with the local activity not yet reported.  Built into the module, which
// reads the manager's record in the shared segment and asks the daemon
// nothing.
#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FileSystem.h"
#include "kernext/linux/MountOps.h"
#include "stripe/StripeGroup.h"

Errno sgStatfsView(StripeGroup* sg, StatfsAllocView* viewP)
{
  *viewP = StatfsAllocView();
  __atomic_store_n(&sg->statfsRequest, 1, __ATOMIC_RELEASE);
  FileSystem* fs = sg->fsP;
  AllocMgrServer* sv = fs ? __atomic_load_n(&fs->allocMgrP, __ATOMIC_ACQUIRE) : nullptr;
  if (sv == nullptr)
    return E_OK;
  viewP->hasServer = true;
  viewP->freeSubblocks = __atomic_load_n(&sv->total_free_data_space, __ATOMIC_RELAXED) +
                         __atomic_load_n(&sv->local_subblocks_activity, __ATOMIC_RELAXED);
  viewP->hasInodeMap = __atomic_load_n(&fs->inodeAllocMapP, __ATOMIC_ACQUIRE) != nullptr;
  if (viewP->hasInodeMap)
    viewP->freeInodes = int64_t(__atomic_load_n(&sv->total_free_inodes, __ATOMIC_RELAXED)) +
                        __atomic_load_n(&sv->local_inode_activity, __ATOMIC_RELAXED);
  return E_OK;
}
