// After a takeover, the new manager reads the metadata files' inodes again
// and tells the mounting nodes (the file layer's answer to the manager's
// recovery, declared in cfgmgr/SGMgrInternal.h), and drops its copies of
// the inode files' set locks when a new manager asks.
#include "cfgmgr/SGMgrInternal.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenInterim.h"
#include "fs/ll/LLOpenFile.h"
#include "stripe/StripeGroup.h"

Errno sgRefreshMetadataFile(StripeGroup* sg, int64_t inodeNum, int32_t snapId, int64_t from,
                            int64_t to)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return E_OK;
  LLOpenFile* f = nullptr;
  if (inodeNum == 0)
    f = snapId == 0 ? fs->inodeFileP : sg->getSnapshotFileP(snapId);
  else if (inodeNum == 1)
    f = sgAllocMapFile(fs->blockAllocMapP);
  else if (inodeNum == 2)
    f = sgInodeMapFile(fs->inodeAllocMapP);
  if (f == nullptr)
    return E_OK;
  // The range comes from the node that was migrating; one that no single
  // indirect block holds is only invalidated.
  bool update = to > from && to - from < f->dataBlocksPerIndirectBlock;
  return f->updateOrInvalidateMetadata(update, from, to);
}

// A takeover query from the new manager: this node's copies of the set
// locks on the inode files go, so that the new manager sets them anew.
void sgClearSetLocks(StripeGroup* sg, const NodeIncarnation& mgr)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return;
  if (fs->inodeFileP != nullptr)
    (void)fs->inodeFileP->ClearSetLock(mgr);
  const StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nSGSnapItems; i++)
    if (LLOpenFile* f = sg->getSnapshotFileP(d.snapDataP[i].snapId))
      (void)f->ClearSetLock(mgr);
}
