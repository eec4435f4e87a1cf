// Replica repair of one file on its metanode (FileMetadata::repairFile): the
// request narrowed to what the inode's flags say the file needs, its data
// blocks repaired one level-1 block at a time under a byte-range lock, the
// addresses of its indirect blocks repaired, written and linked, and at the
// end the inode flags cleared for the problems that are gone.
#include "bufmgr/Buffer.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/FileLayerCalls.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/BlockMoveSteps.h"
#include "fs/meta/BlockTree.h"
#include "fs/meta/BrokenAddrMsg.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/IndBlock.h"
#include "fs/meta/Inode.h"
#include "fs/meta/Repair.h"
#include "fs/meta/RepairHelpers.h"
#include "fs/names/FSOperation.h"
#include "lockmgr/LkObj.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint32_t allInodeFlags =
    MIF_EXPOSED | MIF_ILLREPLICATED | MIF_UNBALANCED | MIF_DATAUPDATEMISS | MIF_METAUPDATEMISS;

class FileRepair {
 public:
  FileRepair(FileMetadata* m, int fix, FSOperation* op, unsigned* okP, BrokenAddrMsg* msg)
      : md(*m), ofP(m->ofP), sgP(m->sgP()), whatToFix(fix), opP(op), inodeFlagsOk(okP),
        msgP(msg)
  {
  }
  Errno run();

 private:
  bool narrow();
  void clearSettledFlags();
  Errno findLastBlock(int64_t* lastP);
  Errno repairIndex(int64_t k, int64_t last);
  Errno repairDataBlocks(int64_t first, int64_t last);
  Errno repairDataBlock(int64_t b, int blocksLeft);
  Errno repairLevel1Address(int64_t k);
  Errno repairUpperLevels();
  Errno repairIndAddress(indBlockDesc* d, int level, int64_t k);
  Errno clearFlagsInInode();
  Errno takeFlush() { return flush.take(); }
  void dropFlush() { flush.drop(); }
  void fail();
  void cleanUp();
  int fanOut(int level) const;
  bool record(int fix, Errno e) { return IsFatalRepairError(fix, e, &worst); }

  FileMetadata& md;
  OpenFile* ofP;
  StripeGroup* sgP;
  int whatToFix;
  FSOperation* opP;
  unsigned* inodeFlagsOk;
  BrokenAddrMsg* msgP;
  int dataFix = 0, metaFix = 0;
  Errno worst = E_OK;
  FlushFlagHold flush{ofP};
  indBlockDesc* heldP = nullptr;
  bool rangeHeld = false;
  ByteRange range{0, 0};
  void* rangeHandle = nullptr;
  Buffer* scratchP = nullptr;
  fsDiskAddr lastAllocDA;
  FileAllocator* metaAllocP = nullptr;
  long long allocSize = 0;
};

// Step 4: the request narrowed to what this file needs; false when
// nothing is left to do.
bool FileRepair::narrow()
{
  uint32_t f = md.inode.h.inodeFlags();
  const StripeGroupDesc& d = sgP->sgDesc;
  int fix = whatToFix;
  if (!(f & IF_UNBALANCED) && d.userFilesUnbalanced != 2)
    fix &= ~REPAIR_REBALANCE;
  if (!(f & IF_ILLREPLICATED) && d.userFilesIllReplicated != 2)
    fix &= ~REPAIR_REPLICATION;
  if (!(f & IF_EXPOSED) && d.userFilesExposed != 2)
    fix &= ~REPAIR_EXPOSED;
  dataFix = (f & IF_DATAUPDATEMISS) ? fix : fix & ~REPAIR_MISSED_UPDATES;
  metaFix = (f & IF_METAUPDATEMISS) ? fix : fix & ~REPAIR_MISSED_UPDATES;
  whatToFix = fix;
  return dataFix != 0 || metaFix != 0;
}

// Step 5: the flags this repair settles are cleared in the assigned set;
// the ones still wrong are recorded again by the block repairs.
void FileRepair::clearSettledFlags()
{
  ofP->mutex.acquire();
  uint32_t clear = 0;
  if (whatToFix & REPAIR_REBALANCE)
    clear = MIF_EXPOSED | MIF_ILLREPLICATED | MIF_UNBALANCED;
  else if (whatToFix & REPAIR_REPLICATION)
    clear = MIF_EXPOSED | MIF_ILLREPLICATED;
  else if (whatToFix & REPAIR_EXPOSED)
    clear = MIF_EXPOSED;
  if (whatToFix & REPAIR_MISSED_UPDATES)
    clear |= MIF_DATAUPDATEMISS | MIF_METAUPDATEMISS;
  md.assignedInodeFlags &= ~clear;
  ofP->mutex.release();
  if (opP->lockmode == LkObj::xw)
    ofP->inodeLk.downgrade_lock_pelor(ofP, LkObj::xw, LkObj::rf, &opP->lockmode);
}

// Step 6: the last data block, raised to the highest cached block.
Errno FileRepair::findLastBlock(int64_t* lastP)
{
  Errno e = takeFlush();
  if (e != E_OK)
    return e;
  allocSize = md.mevRetrieveAllocSize(opP);
  if (allocSize > md.inode.h.fileSize)
    *lastP = (allocSize - 1) / md.dataBytesPerFileBlock;
  else
    *lastP = __atomic_load_n(&md.lastDataBlock, __ATOMIC_ACQUIRE);
  long long last = *lastP;
  e = ofP->CheckBufferAddrs(&last);
  *lastP = last;
  dropFlush();
  return e;
}

int FileRepair::fanOut(int level) const { return md.treeShape().fanOut(level); }

Errno FileRepair::repairDataBlock(int64_t b, int blocksLeft)
{
  fsDiskAddr da;
  Errno e = fileDataBlockAddr(md, b, &da);
  if (e != E_OK)
    return e;
  // A ditto entry's block is the newer version's and is repaired with that
  // file.  A descriptor cached here by a read of this snapshot holds the
  // newer version's address, which this file's block map does not name:
  // moving it would change an entry that is not there.
  if (da.isDITTO())
    return E_OK;
  if ((e = takeFlush()) != E_OK)
    return e;
  bool allocated = da.isALLOC();
  e = opP->acquireBuffer(b, LkObj::ww, ofP, FSOP_VIA_OPENFILE | (allocated ? FSOP_ALLOC_OK : 0));
  if (e == E_OK) {
    fsDiskAddr broken;
    e = opP->bgP->repairBuffer(opP, dataFix, blocksLeft, &scratchP, &broken, allocSize);
    opP->releaseBuffer(1, LkObj::nl);
    if (broken.nValidDiskAddrs > 0 && !broken.isBroken() && msgP != nullptr)
      msgP->addDA(md.inodeNum(), md.snapId(), b, broken);
  } else if (e == E_NOENT && !allocated) {
    e = E_OK;
  }
  dropFlush();
  return e;
}

// Step 8: the data blocks under level-1 block k.
Errno FileRepair::repairDataBlocks(int64_t first, int64_t last)
{
  int n = fanOut(1);
  for (int64_t b = first; b - first < n && b <= last; b++) {
    int64_t left = last - b + 1;
    if (left > n - (b - first))
      left = n - (b - first);
    Errno e = repairDataBlock(b, (int)left);
    if (record(dataFix, e))
      return e;
  }
  if (msgP != nullptr)
    msgP->sendReport();
  return E_OK;
}

// Step 9: the address of level-1 block k.
Errno FileRepair::repairLevel1Address(int64_t k)
{
  Errno e = takeFlush();
  if (e != E_OK)
    return e;
  e = md.accessIndirectBlock(k * md.dataBlocksPerIndirectBlock, 1, &heldP);
  if (e == E_OK && heldP->assignedIndDA.isALLOC())
    e = repairIndAddress(heldP, 1, k);
  else if (e == E_HOLE)
    e = E_OK;
  if (heldP != nullptr)
    md.releaseIndirectBlock(heldP);
  heldP = nullptr;
  dropFlush();
  return e;
}

// The repair copies the file's blocks to their replicas and changes no byte
// of it, so the range's lock leaves the mapped pages alone: dropped under
// this lock, they would wait a second for a page-in of the range, which
// holds its pages while it waits for the lock.
Errno FileRepair::repairIndex(int64_t k, int64_t last)
{
  int64_t first = k * md.dataBlocksPerIndirectBlock;
  uint64_t bs = (uint64_t)md.dataBytesPerFileBlock;
  range = ByteRange{first * bs, (first + md.dataBlocksPerIndirectBlock) * bs - 1};
  Errno e = ofP->brl.brLock(range, BRLock::xw, &rangeHandle, BR_NOMMAPFLUSH, 0, nullptr);
  if (e != E_OK)
    return e;
  rangeHeld = true;
  if (dataFix != 0)
    e = repairDataBlocks(first, last);
  if (e == E_OK && metaFix != 0)
    e = repairLevel1Address(k);
  ofP->brl.brUnlock(range, BRLock::xw, rangeHandle);
  rangeHeld = false;
  return e;
}

// Step 10a: the blocks above level 1.
Errno FileRepair::repairUpperLevels()
{
  int levels = md.treeShape().level;
  if (metaFix == 0 || levels <= 2)
    return E_OK;
  Errno e = takeFlush();
  for (int L = 2; e == E_OK && L < levels; L++) {
    for (int64_t index = 0; e == E_OK;) {
      e = md.accessNextIndBlock(L, index, 1, &heldP);
      if (e != E_OK || heldP == nullptr)
        break;
      int64_t k = (int64_t)heldP->getIndIndex();
      if (heldP->assignedIndDA.isALLOC()) {
        e = md.makeIndBufferValid(heldP);
        if (e == E_OK)
          e = repairIndAddress(heldP, L, k);
      }
      if (heldP != nullptr)
        md.releaseIndirectBlock(heldP);
      heldP = nullptr;
      index = k + 1;
    }
  }
  dropFlush();
  return e;
}

Errno FileRepair::repairIndAddress(indBlockDesc* d, int level, int64_t k)
{
  if (metaAllocP == nullptr) {
    Errno e = E_OK;
    metaAllocP = sgP->getMetaAllocator(1, &e);
    if (metaAllocP == nullptr)
      return e != E_OK ? e : E_NOMEM;
    ASSERT(md._MetadataAllocOwnerP == nullptr);
    md._MetadataAllocP = metaAllocP;
    md._MetadataAllocOwnerP = (void*)LkObj::myWriterId();
  }
  fsDiskAddr newDA, copyDA, freeDA;
  long long lsn = __atomic_load_n(&ofP->lastAllocLsn, __ATOMIC_ACQUIRE);
  int replicas = md.inode.h.bytes32to39[inode_off::currentMetadataReplicas - inode_off::dmOpaque];
  Errno r = PrepareRepair(sgP, metaFix | REPAIR_META_UPDATE, REPAIR_KIND_METADATA,
                          d->assignedIndDA, replicas, 1, newDA, copyDA, lastAllocDA, freeDA,
                          &metaAllocP, &lsn, ofP);
  raiseLastAllocLsn(ofP, lsn);
  if (record(whatToFix, r))
    return r;
  Errno e = E_OK;
  if (d->updateLogger.doneLsn < d->updateLogger.lastUpdateLsn &&
      (e = md.writeIndirect(d, 0)) != E_OK)
    return e;
  ASSERT(d == heldP);
  if ((e = moveIndBlockTo(md, &heldP, level, k, newDA, copyDA, freeDA, lsn, 0)) != E_OK)
    return e;
  lastAllocDA = fsDiskAddr();
  return E_OK;
}

// Step 10b: the flags the repair settled leave the inode.
Errno FileRepair::clearFlagsInInode()
{
  ASSERT(md.isActiveMetanode());
  LogFile* lf = sgP->lfP;
  Errno e = lf != nullptr ? md.inodeLogger.beginUpdate(lf, InodeBlock, &md.inodeDAm, nullptr, 0, 0)
                          : E_OK;
  if (e != E_OK)
    return e;
  ofP->mutex.acquire();
  uint32_t carried = inodeFlagsToMemory(md.inode.h.inodeFlags());
  uint32_t gone = carried & ~md.assignedInodeFlags & allInodeFlags;
  if (gone != 0) {
    uint32_t keep = carried & ~gone;
    md.inode.h.flagsBlockSize =
        (uint8_t)((md.inode.h.flagsBlockSize & 0xE0) | inodeFlagsToDisk(keep));
    md.committedInodeFlags &= ~gone;
    md.setInodeDirtyAndVerify(0);
  }
  ofP->mutex.release();
  if (lf != nullptr) {
    if (gone != 0) {
      // No record logs the cleared flags: the update's first LSN is 0, so
      // that an inode this update listed leaves the logged list, and its
      // last is the file's last change.  A first LSN older than the one
      // the begin took would leave the logger's last below its first.
      long long lsn = md.getLastUpdateLsn();
      md.inodeLogger.endUpdate(0, lsn, 0);
    } else {
      md.inodeLogger.cancelUpdate();
    }
  }
  return E_OK;
}

void FileRepair::fail()
{
  if (heldP != nullptr)
    md.releaseIndirectBlock(heldP);
  heldP = nullptr;
  dropFlush();
  uint32_t force = 0;
  if (whatToFix & REPAIR_REBALANCE)
    force |= MIF_UNBALANCED;
  if (whatToFix & REPAIR_REPLICATION)
    force |= MIF_ILLREPLICATED;
  if (whatToFix & REPAIR_EXPOSED)
    force |= MIF_EXPOSED;
  if (force != 0 && md.forceInodeFlags(force, 0, 1) != E_OK)
    *inodeFlagsOk = 0;
}

void FileRepair::cleanUp()
{
  delete scratchP;
  scratchP = nullptr;
  if (lastAllocDA.isALLOC())
    repairFreeNow(sgP, lastAllocDA);
  if (rangeHeld)
    ofP->brl.brUnlock(range, BRLock::xw, rangeHandle);
  rangeHeld = false;
  ofP->beingRestriped = 0;
  if (metaAllocP != nullptr) {
    ASSERT(md._MetadataAllocOwnerP != nullptr);
    md._MetadataAllocOwnerP = nullptr;
    md._MetadataAllocP = nullptr;
    sgP->freeMetaAllocator(metaAllocP);
  }
}

Errno FileRepair::run()
{
  ofP->beingRestriped = 1;
  ofP->beenRestriped = 1;
  ASSERT(md.isInodeHeaderValid());
  Errno r = E_OK;
  if (md.inodeDAm.oobu != 0)
    r = md.refreshInodeFlags((Buffer*)nullptr);
  if (r == E_OK && narrow()) {
    ASSERT(opP->lockmode == LkObj::xw);
    clearSettledFlags();
    int64_t last = -1;
    r = findLastBlock(&last);
    for (int64_t index = 0; r == E_OK;) {
      indBlockDesc* d = nullptr;
      r = md.accessNextIndBlock(1, index, 1, &d);
      if (r != E_OK || d == nullptr)
        break;
      int64_t k = (int64_t)d->getIndIndex();
      md.releaseIndirectBlock(d);
      r = repairIndex(k, last);
      index = k + 1;
    }
    if (r == E_OK)
      r = repairUpperLevels();
    if (r == E_OK)
      r = clearFlagsInInode();
  }
  if (r == E_OK)
    r = worst;
  if (r == E_OK)
    ASSERT(!ofP->holdsFlushFlag() && heldP == nullptr);
  else
    fail();
  cleanUp();
  return r;
}

}  // namespace

Errno FileMetadata::repairFile(int whatToFix, FSOperation* fsopP, unsigned* inodeFlagsOk,
                               BrokenAddrMsg* msgP)
{
  FileRepair repair(this, whatToFix, fsopP, inodeFlagsOk, msgP);
  return repair.run();
}

// The replication change holds the inode lock itself: the repair runs in an
// operation that borrows it and hands back the mode it ends with.
Errno fileRepairFile(FileMetadata* mdP, int flags, int lmHave, int* lmOutP)
{
  FSOperation op;
  // The operation gives its file system's use back when it ends: it takes
  // one here, or each repair would drop a use someone else holds.
  op.sgP = mdP->sgP();
  op.sgP->BeginUse();
  op.fsOfP = mdP->ofP;
  op.lockmode = lmHave;
  unsigned ok = 1;
  Errno e = mdP->repairFile(flags, &op, &ok, nullptr);
  *lmOutP = op.lockmode;
  op.lockmode = LkObj::nl;
  op.relAllLocks();
  return e;
}
