// Becoming and losing the metanode role: a node that got the metanode
// token re-reads the inode, enters its own queued disk addresses in the
// indirect blocks and only then serves the file; a node whose metanode
// failed sends again what that metanode had not made durable.
#include "fs/FileMetadata.h"
#include "fs/GlobalFS.h"
#include "fs/Metanode.h"
#include "fs/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int UDA_AS_METANODE = 4;
constexpr int BEGIN_READ_FLAGS = GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE | GI_NO_BECOME_MNODE;

bool inodeValid(const FileMetadata* mdP)
{
  return mdP->ofP->inodeLk.status == LkObj::valid && mdP->isInodeHeaderValid();
}

uint64_t flushVersionHighWater()
{
  GlobalFS* g = gblFS();
  if (g == nullptr)
    return 1;
  g->mutex.acquire();
  uint64_t v = (uint64_t)g->stolenFlushVersion;
  g->mutex.release();
  return v;
}

// Every dirty or sent entry enters the tree; an error leaves the entries
// entered so far synced and the resume flag set, so that a retry neither
// re-reads the inode nor enters them again.
Errno applyChain(FileMetadata* mdP)
{
  for (IndUpdateRecord* r = mdP->indirectUpdateChainP; r != nullptr; r = r->nextP) {
    for (int i = 0; i < r->count; i++) {
      IndUpdateEntry& ent = r->entries[i];
      if (ent.status == IU_SYNCED)
        continue;
      Errno e = updateDataBlockDiskAddr(mdP, ent.dataBlockNum, nullptr, ent.newAddr,
                                        UDA_AS_METANODE);
      if (e != E_OK)
        return e;
      ent.status = IU_SYNCED;
      mdP->indirectUpdateMergeWasInProgress = 1;
    }
  }
  return E_OK;
}

}  // namespace

Errno MetaNodeBegin(FileMetadata* mdP, int flags)
{
  OpenFile* of = mdP->ofP;
  ASSERT(mnodeMyNodeAddr() != mnodeAddrBecoming);
  updateMnodeAddr(of, mnodeAddrBecoming);
  Errno e = E_OK;
  if (!mdP->indirectUpdateMergeWasInProgress) {
    mdP->discardIndirects();
    if (inodeValid(mdP) && mdP->inode.h.status() != 0)
      e = mdP->mergeInode();
    else
      e = mdP->getInode(GenNum(GenNum::any), flags | BEGIN_READ_FLAGS, nullptr);
    if (e != E_OK)
      return e;
  }
  mdP->chainMutex.acquire();
  if ((e = applyChain(mdP)) != E_OK) {
    mdP->chainMutex.release();
    return e;
  }
  mdP->inodeUpdateVersion = 0;
  mdP->cleanIndirectUpdates();
  ASSERT_TEXT(mdP->indirectUpdateChainP == nullptr, "indirectUpdateChainP == NULL");
  mdP->indirectUpdateMergeWasInProgress = 0;
  mdP->flushVersion = flushVersionHighWater();
  mdP->mnodeChangeCount++;
  mdP->chainMutex.release();
  ASSERT(mdP->isInodeHeaderValid());
  updateMnodeAddr(of, mnodeMyNodeAddr());
  return E_OK;
}

Errno MetaNodeFailed(FileMetadata* mdP)
{
  mdP->chainMutex.acquire();
  if (inodeValid(mdP) &&
      (mdP->inodeDirtyCount > 0 || mdP->inodeUpdateVersion >= mdP->flushVersion))
    mdP->setInodeDirtyAndVerify(0);
  // What the failed metanode took but did not write goes to the next one.
  chainSentToDirty(mdP);
  mdP->mnodeChangeCount++;
  mdP->inodeUpdateVersion = 0;
  mdP->flushVersion = 1;
  mdP->chainMutex.release();
  return E_OK;
}
