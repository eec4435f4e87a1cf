// Logged changes of a data block's address.  On the file's metanode the
// pointer record and the file-size record are spooled as one compound
// group while the level-1 block and the inode are held in update brackets,
// so that neither reaches the disk before its records; elsewhere the local
// copy is changed and the change is queued for the metanode.  The inode's
// count of full blocks follows every change.
#include "classes/basic/Atomvar.h"
#include "fs/FileLogRecords.h"
#include "fs/FileMetadataInterim.h"
#include "fs/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

// Changes a block's address in memory and, when logging, spools the pointer record first and the
// size record last, both inside update brackets that end with the group's log range.
// updateDataBlockDiskAddr reserves log space and finds the level-1 descriptor, then
// changeAddrLogged makes the change and has the two append methods write the records. A caller
// without a descriptor of its own must hold the file's flush flag.
TriggerPoint IndirectPtrChangeForceAndKill(
    "IndirectPtrChangeForceAndKill",
    "Force log and kill daemon after spooling data block pointer update records");

constexpr int UDA_AS_METANODE = 4, UDA_CACHE_ONLY = 8;
// Returned when a cache-only change would have to replace a shared pool buffer.
constexpr Errno E_NEEDS_REAL_BUFFER = 308;

bool fullBlock(const fsDiskAddr& a, int subblocksPerFileBlock)
{
  return a.isALLOC() && a.getNSubblocks() == subblocksPerFileBlock;
}

}  // namespace

// Both brackets, the level-1 block's first; 116 from either (the inode's
// record is moving) starts again once the move is over.
Errno FileMetadata::beginAddrUpdates(FileUpdate* blockU, FileUpdate* inodeU, indBlockDesc* d)
{
  // At level 1 the entries lie in the inode itself, so its bracket is enough.
  if (inode.h.indirectionLevel() == 1)
    return inodeU->beginInode(this, 0);
  for (;;) {
    llRecAddrWaitForMigrate(&inodeDAm);
    Errno e = blockU->beginIndirect(this, &d->assignedIndDA, 1);
    if (e == E_RECORD_MIGRATING)
      continue;
    if (e != E_OK)
      return e;
    e = inodeU->beginInode(this, 1);
    if (e != E_RECORD_MIGRATING)
      return e;
    // Given up before the loop waits again, so the block's bracket is not held while the inode's
    // record moves.
    blockU->cancel();
  }
}

Errno FileMetadata::updateDataBlockDiskAddr(int64_t b, const fsDiskAddr* oldDiskAddrP,
                                            const fsDiskAddr& newDA, int options,
                                            indBlockDesc* ibdP)
{
  ASSERT(isInodeHeaderValid());
  LogFile* lf = sgP()->lfP;
  FileLogReservation res(lf);
  indBlockDesc* d = ibdP;
  bool logging = false;
  Errno e;
  // A descriptor passed in must already be locked; its change is neither logged nor queued here,
  // as logging stays false and fetched is passed as false.
  if (d != nullptr) {
    ASSERT(d->indLockMode != LkObj::nl);
  } else {
    ASSERT(ofP->holdsFlushFlag());
    for (;;) {
      logging = ((options & UDA_AS_METANODE) || isActiveMetanode()) && inode.h.status() != 0;
      if (logging) {
        // Both pointer record kinds are reserved because the fetch below may raise the tree: the
        // level that picks the record is known only afterwards.
        e = res.reserve(lrtFilePtrChange1, 1);
        if (e == E_OK)
          e = res.reserve(lrtSnapIndirectPtrChange1, 1);
        if (e == E_OK)
          e = res.reserve(lrtSnapFileSizeChange, 1);
        if (e != E_OK)
          return e;
      }
      e = accessIndirectBlock(b, options | IND_VALID | IND_CREATE, &d);
      if (e != E_OK)
        return e;
      // If this node became the metanode after the test above, the change would go unlogged, so
      // the descriptor is released and the loop reserves log space first.
      if (logging || !isActiveMetanode() || inode.h.status() == 0)
        break;
      releaseIndirectBlock(d);
    }
  }
  e = changeAddrLogged(d, b, oldDiskAddrP, newDA, options, logging && lf != nullptr, &res,
                       ibdP == nullptr);
  // Only a descriptor fetched here is released, also when the change failed.
  if (ibdP == nullptr)
    releaseIndirectBlock(d);
  return e;
}

Errno FileMetadata::changeAddrLogged(indBlockDesc* d, int64_t b, const fsDiskAddr* oldDiskAddrP,
                                     const fsDiskAddr& newDA, int options, bool logging,
                                     FileLogReservation* res, bool fetched)
{
  Errno e;
  // With 68 inode entries and 78 per level-1 block, blocks 68 to 77 come here, while block 78
  // belongs to index 1.
  if (d->getIndIndex() == 0 && b >= dataPtrsPerInode && d->hasSharedPoolBuffer()) {
    if (options & UDA_CACHE_ONLY)
      return E_NEEDS_REAL_BUFFER;
    e = getIndirectBuffer(d, 0, 1);
    if (e != E_OK)
      return e;
  }
  // Queued before the local change, so a failure leaves the cached address as it was.
  if (fetched && !(options & UDA_AS_METANODE) && !isActiveMetanode()) {
    e = pushIndirectUpdate(this, b, newDA, options);
    if (e != E_OK)
      return e;
  }
  LogFile* lf = sgP()->lfP;
  FileUpdate blockU(logging ? lf : nullptr, &d->updateLogger);
  FileUpdate inodeU(logging ? lf : nullptr, &inodeLogger);
  if (logging && (e = beginAddrUpdates(&blockU, &inodeU, d)) != E_OK)
    return e;
  fsDiskAddr old;
  bool changed = false;
  setDataBlockDiskAddr(d, b, newDA, options & UDA_AS_METANODE, &old, &changed);
  // The caller's expected old address is checked against the entry just replaced.
  if (oldDiskAddrP != nullptr)
    ASSERT(old == *oldDiskAddrP && old.getNSubblocks() == oldDiskAddrP->getNSubblocks());
  // An unchanged address costs no records and leaves the counts alone.
  if (!changed)
    return E_OK;
  if (snapId() == 0) {
    {
      AVLock av;
      // The count is of replicas, not blocks: a full block with two valid addresses adds 2, and
      // freeing it takes 2 away. Fragments count nothing.
      if (fullBlock(old, subblocksPerFileBlock))
        inode.h.nFullBlocks -= old.nValidDiskAddrs;
      if (fullBlock(newDA, subblocksPerFileBlock))
        inode.h.nFullBlocks += newDA.nValidDiskAddrs;
    }
    setInodeDirtyAndVerify(0);
  }
  if (!logging)
    return E_OK;
  long long first = 0, last = 0;
  e = appendPointerRecord(d, b, newDA, BeginCompoundRec, res, &first);
  if (e != E_OK)
    return e;
  // Raised between the records, so the size record carries the later version: at level 1, from
  // version 7, the pointer record gets 8 and the size record 9.
  if (__atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE) != 0)
    inode.h.objectVersion++;
  e = appendSizeRecord(newDA.isNULL() && b == lastDataBlock, res, &last);
  if (e != E_OK)
    return e;
  // Aborts with the records forced to disk but the brackets still open.
  if (IndirectPtrChangeForceAndKill.fires()) {
    lf->acquire();
    lf->forceHaveLock(last);
    lf->release();
    TRIGGER_ABORT(IndirectPtrChangeForceAndKill);
  }
  ASSERT(d->isDirty());
  // Both brackets get the range of the whole group. At level 1 only the inode's was begun, hence
  // the assertion on that one alone.
  blockU.end(first, last, 1);
  ASSERT(inodeU.begun());
  inodeU.end(first, last, 1);
  return E_OK;
}

// Record 32 for an entry of the inode, 40 for one of a level-1 block.
Errno FileMetadata::appendPointerRecord(indBlockDesc* d, int64_t b, const fsDiskAddr& newDA,
                                        CompoundLogRecordKind kind, FileLogReservation* res,
                                        long long* lsnP)
{
  // The record has room for the maximum number of replicas, not just the valid ones.
  const int n = inode.h.maxDataReplicas();
  const RepDiskAddr* to = &newDA;
  if (inode.h.indirectionLevel() == 1) {
    ASSERT(d == ind.pseudoIbdP && b < dataPtrsPerInode && inodeRecAddr(this)->isALLOC() &&
           n >= 1 && n <= 2);
    // Raised before the append so that the record carries the new version.
    inode.h.objectVersion++;
    setInodeDirtyAndVerify(0);
    return res->append(lrtFilePtrChange1, kind, lsnP, inodeRecAddr(this), inodeRecSectors(this),
                       (long long)inode.h.objectVersion, (int)b, n, to);
  }
  // The entry's place within its level-1 block: with 78 entries per block, block 99 under index 1
  // gives 99 - 78 = 21.
  int ptrnum = (int)(b - (int64_t)d->getIndIndex() * dataBlocksPerIndirectBlock);
  ASSERT(d->assignedIndDA.isALLOC() && ptrnum >= 0 && ptrnum < dataBlocksPerIndirectBlock);
  return res->append(lrtSnapIndirectPtrChange1, kind, lsnP, &d->assignedIndDA,
                     sgP()->sgDesc.sectorsPerIndBlock, inodeNum(), snapId(), inodeRecAddr(this),
                     1, (long long)d->getIndIndex(), ptrnum, n, to);
}

// Record 43, closing the group: the size to redo is cut to the start of
// the last block when that block loses its address.
Errno FileMetadata::appendSizeRecord(bool lastBlockFreed, FileLogReservation* res,
                                     long long* lsnP)
{
  int64_t size, nFull;
  {
    // Taken under the lock that guards the count's update, so size and count are read together.
    AVLock av;
    // With last block 9 and 4096 data bytes per block, freeing it logs 36864; the inode's own
    // fileSize is not changed here.
    size = lastBlockFreed ? lastDataBlock * dataBytesPerFileBlock : inode.h.fileSize;
    nFull = inode.h.nFullBlocks;
  }
  Errno e = res->append(lrtSnapFileSizeChange, EndCompoundRec, lsnP, inodeRecAddr(this),
                        inodeRecSectors(this), (long long)inode.h.objectVersion, (long long)size,
                        (long long)nFull, (int)inode.h.lastBlockSubblocks,
                        (int)inode.h.fileModifiedSnapId);
  // Keeps the position of the first record that carries a snapshot id newer than the committed
  // one; later records leave it alone while it is nonzero.
  if (e == E_OK && committedFileModifiedSnapId < inode.h.fileModifiedSnapId &&
      fileModifiedSnapIdLsn == 0)
    fileModifiedSnapIdLsn = (uint64_t)*lsnP;
  return e;
}
