// Trimming a file's block tree after a truncation: the indirect blocks
// beyond the path of the last data block are freed, and the tree of an
// empty file, or of a live file left with only block 0 at level 2, goes
// down to level 1.  Runs on the metanode with the file's flush flag held.
#include "bufmgr/Buffer.h"
#include "fs/quota/QuotaCharge.h"
#include "fs/meta/BlockTree.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/OpenFile.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "lockmgr/MNodeToken.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int trimDescriptors = 2;
constexpr int freshNullSlots = 1;    // getIndirectBuffer: a fresh block of null slots
constexpr int pseudoBuffer = 0;      // getIndirectBuffer: of the pseudo block's size
constexpr unsigned cleanDone = 1;

}  // namespace

// Step 3: an empty file's tree becomes a level-1 inode of null entries.
Errno FileMetadata::lowerEmptyTree()
{
  LogFile* lf = sgP()->lfP;
  Errno e = lf->reserve(lrtFileIndLevelChange, 0, 1);
  if (e != E_OK)
    return e;
  indBlockDesc* old = ind.pseudoIbdP;
  old->beingDestroyed = 1;
  e = makePseudoIndirect(1, inode.h.generation, 1);
  if (e == E_OK) {
    ind.pseudoIbdP->setValid(true);
    e = inodeLogger.beginUpdate(lf, InodeBlock, &inodeDAm, nullptr, 0, 0);
    if (e != E_OK)
      deleteIndirectBlock(ind.pseudoIbdP);
  }
  if (e != E_OK) {
    ind.pseudoIbdP = old;
    old->beingDestroyed = 0;
    lf->releaseReservation(lrtFileIndLevelChange, 0, 1);
    return e;
  }
  indBlockDesc* fresh = ind.pseudoIbdP;
  int oldLevel = inode.h.indirectionLevel();
  inode.h.setIndirectionLevel(1);
  inode.h.objectVersion++;
  long long lsn = 0;
  fsDiskAddr none;
  e = lf->append(lrtFileIndLevelChange, SingleLogRec, LRF_RES_REQUIRED, 0, &lsn,
                 LogConfig::specifiedFormat(lrtFileIndLevelChange), &inodeDAm.getDiskAddr(),
                 (int)inodeDAm.nSec, (long long)inode.h.objectVersion, 1,
                 inode.h.maxMetadataReplicas(), &none);
  if (e != E_OK) {
    ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
    inode.h.setIndirectionLevel(oldLevel);
    inode.h.objectVersion--;
    inodeLogger.cancelUpdate();
    return e;
  }
  setInodeDirtyAndVerify(0);
  inodeLogger.endUpdate(lsn, lsn, 0);
  releaseIndirectBlock(fresh);
  e = old->lockLx(0);
  if (e != E_OK) {
    sgP()->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return e;
  }
  old->setDirty(false);
  deleteIndirectBlock(old);
  addPseudoCount(-1);
  return E_OK;
}

// Step 4: a live level-2 file with only block 0 keeps that block's
// address in its inode; the former level-1 block 0 becomes the pseudo
// block and its disk block is freed after the level change.
Errno FileMetadata::collapseToBlock0()
{
  LogFile* lf = sgP()->lfP;
  Errno e = lf->reserve(lrtFileIndLevelChange, 0, 1);
  if (e != E_OK)
    return e;
  bool reserved = true;
  indBlockDesc* b = nullptr;
  e = accessIndirectBlock(0, IND_VALID, &b);
  if (e == E_OK && b->isDirty()) {
    e = writeIndirect(b, 1);
    if (e == E_OK)
      b->setDirty(false);
  }
  fsDiskAddr a0;
  if (e == E_OK)
    e = getDataBlockDiskAddr(b, 0, nullptr, &a0, nullptr);
  indBlockDesc* old = ind.pseudoIbdP;
  bool swapped = false;
  if (e == E_OK && a0.nValidDiskAddrs > 0) {
    // The new pseudo buffer replaces the block's contents once the tree is
    // the block's; without one the tree stays as it is.
    ind.pseudoIbdP = b;
    swapped = getIndirectBuffer(b, freshNullSlots, pseudoBuffer) == E_OK;
    if (!swapped)
      ind.pseudoIbdP = old;
  }
  if (swapped) {
    int replicas = inode.h.maxDataReplicas();
    a0.putIntoArray(reinterpret_cast<DiskAddr48*>(b->data() + INDBLOCK_HEADER_SIZE), 0, replicas,
                    sgP()->sgDesc.diskAddrSize);
    b->setValid(true);
    e = inodeLogger.beginUpdate(lf, InodeBlock, &inodeDAm, nullptr, 0, 0);
    if (e != E_OK) {
      ind.pseudoIbdP = old;
      b->setValid(false);   // read again from its disk block
      swapped = false;
    }
  }
  if (swapped) {
    old->beingDestroyed = 1;
    fsDiskAddr toFree = b->assignedIndDA;
    b->assignedIndDA = fsDiskAddr();
    inode.h.setIndirectionLevel(1);
    inode.h.objectVersion++;
    long long lsn = 0;
    e = lf->append(lrtFileIndLevelChange, SingleLogRec, LRF_RES_REQUIRED, 0, &lsn,
                   LogConfig::specifiedFormat(lrtFileIndLevelChange), &inodeDAm.getDiskAddr(),
                   (int)inodeDAm.nSec, (long long)inode.h.objectVersion, 1,
                   inode.h.maxDataReplicas(), &a0);
    reserved = false;
    if (e != E_OK) {
      ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
      inodeLogger.cancelUpdate();
    } else {
      setInodeDirtyAndVerify(0);
      inodeLogger.endUpdate(lsn, lsn, 0);
      ASSERT(toFree.isALLOC());
      deallocDiskAddr(toFree, lsn, DEALLOC_NOT_CHARGED);   // an indirect block
      old->setDirty(false);
      old->cleanIndBlockDesc(cleanDone);
    }
  }
  if (b != nullptr)
    releaseIndirectBlock(b);
  if (reserved)
    lf->releaseReservation(lrtFileIndLevelChange, 0, 1);
  return e;
}

Errno FileMetadata::fixIndirects()
{
  ASSERT(mnodeStatusIs(ofP, mnodeBecomingOrOther | mnodeActive));
  int L = inode.h.indirectionLevel();
  if (L == 0 || sgP()->lfP == nullptr)
    return E_OK;
  indBlockDesc::GetDescriptorReservation(trimDescriptors);
  BlockTreeShape s = treeShape();
  int64_t last = __atomic_load_n(&lastDataBlock, __ATOMIC_ACQUIRE);
  int64_t k = last < 0 ? -1 : last / dataBlocksPerIndirectBlock;
  Errno e = E_OK;
  for (int l = 1; l < L && e == E_OK; l++) {
    e = dropBlocksOfLevel(l, k + 1, false);
    k = k > 0 ? k / s.fan(l + 1) : k;
  }
  if (e == E_OK && last < 0 && L >= 2)
    e = lowerEmptyTree();
  else if (e == E_OK && last == 0 && snapId() == SNAPID_ROOT && L == 2)
    e = collapseToBlock0();
  indBlockDesc::ReleaseDescriptorReservation(trimDescriptors);
  return e;
}

Errno fixIndirects(FileMetadata* mdP) { return mdP->fixIndirects(); }
