// Repair of a file named by its identity (KVLRepairFile): the file opened
// for the operation with its inode token in xw, checked to be the same file,
// and repaired here.
#include "fs/cache/FileCache.h"
#include "fs/cache/OpenFile.h"
#include "fs/cache/OpenInstance.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/FileRepair.h"
#include "fs/meta/Inode.h"
#include "fs/meta/Repair.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// Step 4: the inode still is the file asked for.
Errno sameFile(FileMetadata& m, FileUID fileId, int* whatToFixP)
{
  if (m.inode.h.status() == INODE_DELETED)
    return E_NOENT;
  if (!sameGeneration(fileId.gen.raw, m.inode.h.generation.raw) &&
      !(*whatToFixP & REPAIR_ANY_GENERATION))
    return E_NOENT;
  *whatToFixP &= ~REPAIR_ANY_GENERATION;
  if (!(*whatToFixP & REPAIR_SEARCH_ONLY) && m.inode.h.status() != USERFILE &&
      m.inode.h.status() != RESERVED)
    return E_NOENT;
  return E_OK;
}

}  // namespace

Errno KVLRepairFile(StripeGroup* sgP, FileUID fileId, int whatToFix, unsigned* inodeFlagsOk,
                    BrokenAddrMsg* msgP)
{
  // A scan hands inode ranges to every node it names, mounting or not;
  // each has the file system open for management, which is what the
  // repair needs.
  if (sgP->getFsP() == nullptr || !sgP->isOpen)
    return E_DISK_NOT_OPEN;
  FSOperation op;
  OpenInstance* oiP = nullptr;
  Errno e = op.createOpenInstance(&oiP, sgP, fileId, olmNone, LkObj::xw, 0, oipAcceptFree,
                                  nullptr, 0, 0, 0);
  // A file locked for storage-network clients is repaired by its metanode
  // for them; those clients are not served by this daemon.
  if (e != E_OK)
    return e;
  OpenFile* ofP = oiP->ofP;
  ASSERT(ofP != nullptr && ofP->firstoiP != nullptr);
  FileMetadata& m = ofP->metadata;
  ASSERT(m.inodeNum() == fileId.inodeNum && m.isInodeHeaderValid());
  e = sameFile(m, fileId, &whatToFix);
  if (e == E_OK && (whatToFix & REPAIR_SEARCH_ONLY))
    e = fileTraverseIndBlock(&m, whatToFix, &op, inodeFlagsOk, msgP);
  else if (e == E_OK)
    e = m.repairFile(whatToFix, &op, inodeFlagsOk, msgP);
  // The file stays cached for the cache's own eviction; only the data
  // allocator the repair took goes back.
  op.relAllLocks();
  m.cleanFileAllocators();
  oiP->deleteOpenInstance();
  return e;
}
