// The defragmenter's work on one cached data block: the run chooses new
// places for the replicas on the disks of its pass, the data is copied
// there, the block pointer switched with a logged update and the old space
// freed; a move that cannot complete gives the new space back.
#include "defrag/DefragData.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/BlockMoveSteps.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/Inode.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

TriggerPoint defragBufferAfterUpdate("defragBufferAfterupdateDataBlockDiskAddr",
                                     "Kill daemon after updateDataBlockDiskAddr");
TriggerPoint defragBufferAfterDealloc("defragBufferAfterdeallocBlock", "Kill daemon after deallocBlock");

// Writes the block to its new replicas, from memory when the buffer holds
// the whole block, else copied from a current replica.  Only a copy that
// leaves a good replica untouched counts as a partial write (recorded as a
// missed update); when every new replica failed the move is refused.
Errno BufferDesc::copyForDefrag(const fsDiskAddr& blockDA, const fsDiskAddr& newAddr,
                                const fsDiskAddr& copyTo, Buffer** scratchPP)
{
  int allocLen = copyTo.getNSubblocks() * subblockSize();
  bool wholeValid = dataValid && blockOffset + bufferOffset == 0 && validBufferLength >= allocLen;
  Errno e = E_OK;
  if (!wholeValid) {
    Errno readErr = E_OK;
    e = copyReplicas(sgP, blockDA, copyTo, scratchPP, &readErr, ofP->metadata.inodeNum(),
                     bufferdataBlockNum);
    if (readErr != E_OK)
      return e;
    return settlePartialWrite(&ofP->metadata, e, copyTo.nValidDiskAddrs,
                              blockDA.nValidDiskAddrs, MIF_DATAUPDATEMISS);
  }
  bool dirty = isDirty();
  e = writeRepairCopy(dirty ? newAddr : copyTo, newAddr);
  if (e == E_OK && dirty)
    markClean();
  return e;
}

Errno BufferDesc::defragBuffer(FSOperation*, Buffer** scratchPP, defragData* dP, long long allocSize)
{
  if (!assigned.isOK() || assigned.isDITTO())
    return E_OK;
  FileMetadata& md = ofP->metadata;
  bool hyper = md.isHyperAllocated();
  if (calcEOFOffset(hyper ? allocSize : 0, hyper ? 1 : 0) == 0) {
    deallocSurplus();
    return E_OK;
  }
  fsDiskAddr blockDA = addrDirty && !isDirty() && !synchedStale ? synched : assigned;
  fsDiskAddr newAddr, copyTo, allocated, toFree;
  long long lsn = __atomic_load_n(&ofP->lastAllocLsn, __ATOMIC_ACQUIRE);
  Errno e = PrepareDefrag(blockDA, newAddr, copyTo, allocated, toFree, &lsn, dP);
  raiseLastAllocLsn(ofP, lsn);
  if (e == E_PANIC)
    return e;
  if (e != E_OK)
    return E_OK;
  if (copyTo.nValidDiskAddrs == 0 && sameAddr(newAddr, assigned))
    return E_OK;
  ASSERT_TEXT(ofP->holdsFlushFlag(), "ofP->inodeFlushHolder == cxiGetThreadId()");
  int allocLen = copyTo.getNSubblocks() * subblockSize();
  bool wholeValid = dataValid && blockOffset + bufferOffset == 0 && validBufferLength >= allocLen;
  // Logged changes, and dirty data that a copy from disk would miss, reach
  // the disk before the block is copied.
  if (logPending() || (isDirty() && !wholeValid))
    e = flushBuffer(FB_HAVE_FLUSH_FLAG);
  if (e == E_OK) {
    deallocSurplus();
    blockDA = assigned;
    if ((isDirty() || copyTo.isOK()) && !isPhantomAddr(newAddr))
      e = copyForDefrag(blockDA, newAddr, copyTo, scratchPP);
  }
  if (e == E_OK && !sameAddr(synched, newAddr)) {
    e = updateDataBlockDiskAddr(&md, bufferdataBlockNum, &synched, newAddr, 0);
    if (e == E_OK) {
      if (addrDirty)
        deallocDiskAddr(&md, synched, -1, 0);
      assigned = synched = newAddr;
      addrDirty = 0;
      clearStale();
      stopAt(defragBufferAfterUpdate, __FILE__, __LINE__);
    }
  }
  if (e == E_OK) {
    if (toFree.nValidDiskAddrs > 0)
      deallocDiskAddr(&md, toFree, -1, 0);
    return E_OK;
  }
  if (allocated.nValidDiskAddrs > 0) {
    freeNow(allocated);
    stopAt(defragBufferAfterDealloc, __FILE__, __LINE__);
  }
  return e;
}
