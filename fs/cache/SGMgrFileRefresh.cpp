// After a takeover, the new manager reads the metadata files' inodes again
// and tells the mounting nodes (the file layer's answer to the manager's
// recovery, declared in cfgmgr/SGMgrCalls.h), and answers a new
// manager's takeover query: the metadata file being moved, and this node's
// copies of the inode files' set locks dropped.
#include "cfgmgr/SGMgrCalls.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/ll/LLOpenFile.h"
#include "stripe/StripeGroup.h"

// The inode file of the active file system (0, snapshot 0) or of a
// snapshot, the block (1) or the inode (2) allocation map; null when the
// file system is not open here.
static LLOpenFile* metadataFile(StripeGroup* sg, int64_t inodeNum, int32_t snapId)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    return nullptr;
  if (inodeNum == 0)
    return snapId == 0 ? fs->inodeFileP : sg->getSnapshotFileP(snapId);
  if (inodeNum == 1)
    return sgAllocMapFile(fs->blockAllocMapP);
  if (inodeNum == 2)
    return sgInodeMapFile(fs->inodeAllocMapP);
  return nullptr;
}

Errno sgRefreshMetadataFile(StripeGroup* sg, int64_t inodeNum, int32_t snapId, int64_t from,
                            int64_t to)
{
  LLOpenFile* f = metadataFile(sg, inodeNum, snapId);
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

// The blocks of one metadata file this node is moving, for a new manager's
// takeover query: it finishes the move.
bool sgLLFileMigrateRange(StripeGroup* sg, int64_t inodeNum, int32_t snapId, int64_t* from,
                          int64_t* to)
{
  LLOpenFile* f = metadataFile(sg, inodeNum, snapId);
  long long bgn = 0, end = 0;
  if (f == nullptr || !f->getLLMigrateRange(&bgn, &end))
    return false;
  *from = bgn;
  *to = end;
  return true;
}
