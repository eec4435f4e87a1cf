// A ditto entry of a snapshot file resolved: the block is the next newer
// version's, of the same inode, found by walking towards the active file
// system until a version holds it itself (or holds nothing there).
#include "classes/basic/GenNum.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/names/FSOperation.h"
#include "stripe/StripeGroup.h"

Errno resolveDittoAddr(FileMetadata* mdP, int64_t blockNum, fsDiskAddr* daP)
{
  StripeGroup* sg = mdP->sgP();
  uint32_t gen = mdP->inode.h.generation.value();
  for (int id = sg->getNextSnapshotId(mdP->snapId(), nullptr); id != -1;
       id = sg->getNextSnapshotId(id, nullptr)) {
    FSOperation op;
    OpenFile* of = nullptr;
    FileUID newer{mdP->inodeNum(), GenNum(GenNum::any), id};
    Errno e = op.createLockedFile(sg, newer, olmNone, LkObj::ro, &of, nullptr, 0);
    if (e == E_OK)
      e = of->metadata.getInode(GenNum(GenNum::any), GI_ACCEPT_UNLINKED | GI_ACCEPT_FREE, nullptr);
    if (e == E_OK) {
      FileMetadata& m = of->metadata;
      // Another file took the inode number: the snapshot's file had no
      // data there that a newer version keeps.
      unsigned ditto = 0;
      if (m.inode.h.status() == INODE_DELETED || !sameGeneration(gen, m.inode.h.generation.value()))
        *daP = fsDiskAddr();
      else
        e = m.retrieveDataBlockDiskAddr(blockNum, &ditto, daP, nullptr);
    }
    op.relAllLocks();
    if (e != E_OK || !daP->isDITTO() || id == SNAPID_ROOT)
      return e;
  }
  *daP = fsDiskAddr();
  return E_OK;
}
