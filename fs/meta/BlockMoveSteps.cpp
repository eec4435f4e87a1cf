// The block-move steps shared by the replica repair and the defragmenter
// (see BlockMoveSteps.h).
#include "fs/meta/BlockMoveSteps.h"

#include "fs/cache/OpenFile.h"
#include "fs/meta/BlockTree.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/IndBlock.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

// Moves an indirect block in a fixed order: new copies written, log forced up to the allocation
// record, parent's entry switched, old space freed. An error at a step returns before the later
// ones, so the old space is not freed while the parent may still name it. FlushFlagHold remembers
// whether take succeeded, so drop releases nothing after a failed take or a second drop.
Errno FlushFlagHold::take()
{
  Errno e = ofP->AcquireFlushFlag(0, 0);
  held = e == E_OK;
  return e;
}

void FlushFlagHold::drop()
{
  if (held)
    ofP->ReleaseFlushFlag(0);
  held = false;
}

Errno fileDataBlockAddr(FileMetadata& md, int64_t b, fsDiskAddr* daP)
{
  *daP = fsDiskAddr();
  indBlockDesc* d = nullptr;
  Errno e = md.accessIndirectBlock(b, 1, &d);
  // A hole is success with *daP left empty, so callers must test the address too.
  if (e == E_HOLE)
    return E_OK;
  if (e != E_OK)
    return e;
  unsigned ditto = 0;
  e = md.getDataBlockDiskAddr(d, b, &ditto, daP, nullptr);
  md.releaseIndirectBlock(d);
  return e;
}

Errno settlePartialWrite(FileMetadata* md, Errno e, int nWritten, int nAll, uint32_t which)
{
  // With 1 of 2 replicas new, a write that reached none is logged as missed; with 2 of 2 the error
  // goes back.
  if (e == E_NO_REPLICA_WRITTEN && nWritten < nAll)
    e = E_DISK_UNAVAIL;
  if (e == E_DISK_UNAVAIL)
    e = logMissingUpdate(md, (int)which, 0);
  return e;
}

Errno forceAllocRecord(StripeGroup* sgP, long long lsn)
{
  if (lsn == 0 || sgP->lfP == nullptr)
    return E_OK;
  sgP->lfP->acquire();
  Errno e = sgP->lfP->forceHaveLock(lsn);
  sgP->lfP->release();
  return e;
}

Errno relinkIndBlock(FileMetadata& md, indBlockDesc** dP, int level, int64_t k,
                     const fsDiskAddr& newDA, int verifyFlag)
{
  // The descriptor is given up before the parent changes; if updateChildPointer fails, *dP stays
  // null and the caller holds no block.
  md.releaseIndirectBlock(*dP);
  *dP = nullptr;
  Errno e = md.updateChildPointer(level, k, newDA);
  if (e != E_OK)
    return e;
  // Both lookups take an item of the level below, so k is scaled to the first item under this
  // block.
  if (level == 1)
    e = md.accessIndirectBlock(k * md.dataBlocksPerIndirectBlock, 0, dP);
  else
    e = md.accessParentIndBlock(level, k * md.treeShape().fanOut(level), 0, dP);
  if (e != E_OK)
    return e;
  (*dP)->assignedIndDA = newDA;
  md.setInodeDirtyAndVerify(verifyFlag);
  return E_OK;
}

Errno moveIndBlockTo(FileMetadata& md, indBlockDesc** dP, int level, int64_t k,
                     const fsDiskAddr& newDA, const fsDiskAddr& copyDA, const fsDiskAddr& freeDA,
                     long long lsn, int verifyFlag)
{
  StripeGroup* sgP = md.sgP();
  Errno e = E_OK;
  if (copyDA.isALLOC()) {
    ASSERT((*dP)->isValid() && (*dP)->bufferP != nullptr);
    e = settlePartialWrite(&md, sgP->writeFSDA(copyDA, *(*dP)->bufferP, 0), copyDA.nValidDiskAddrs,
                           newDA.nValidDiskAddrs, MIF_METAUPDATEMISS);
    if (e != E_OK)
      return e;
  }
  // An unchanged size and address needs neither the log force nor a new parent entry.
  if (newDA.getNSubblocks() != (*dP)->assignedIndDA.getNSubblocks() ||
      !newDA.compAddr((*dP)->assignedIndDA)) {
    if ((e = forceAllocRecord(sgP, lsn)) != E_OK)
      return e;
    if ((e = relinkIndBlock(md, dP, level, k, newDA, verifyFlag)) != E_OK)
      return e;
  }
  if (freeDA.nValidDiskAddrs > 0)
    md.deallocDiskAddr(freeDA, -1, 1);
  return E_OK;
}
