// Logged changes of a data block's address.  On the file's metanode the
// pointer record and the file-size record are spooled as one compound
// group while the level-1 block and the inode are held in update brackets,
// so that neither reaches the disk before its records; elsewhere the local
// copy is changed and the change is queued for the metanode.  The inode's
// count of full blocks follows every change.
#include <initializer_list>
#include <tuple>

#include "classes/basic/Atomvar.h"
#include "fs/meta/FileLogRecords.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

TriggerPoint IndirectPtrChangeForceAndKill(
    "IndirectPtrChangeForceAndKill",
    "Force log and kill daemon after spooling data block pointer update records");

constexpr int UDA_AS_METANODE = 4, UDA_CACHE_ONLY = 8;

bool fullBlock(const fsDiskAddr& a, int subblocksPerFileBlock)
{
  return a.isALLOC() && a.getNSubblocks() == subblocksPerFileBlock;
}

}  // namespace

// Both brackets, the level-1 block's first; 116 from either (the inode's
// record is moving) starts again once the move is over.
Errno FileMetadata::beginAddrUpdates(FileUpdate* blockU, FileUpdate* inodeU, indBlockDesc* d)
{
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
  if (d != nullptr) {
    ASSERT(d->indLockMode != LkObj::nl);
  } else {
    ASSERT(ofP->holdsFlushFlag());
    for (;;) {
      logging = ((options & UDA_AS_METANODE) || isActiveMetanode()) && inode.h.status() != 0;
      if (logging) {
        e = res.reserve(lrtFilePtrChange1, 1);
        if (e == E_OK)
          e = res.reserve(lrtSnapIndirectPtrChange1, 1);
        if (e == E_OK)
          e = res.reserve(lrtSnapFileSizeChange, 1);
        if (e != E_OK)
          return e;
      }
      e = accessIndirectBlock(b, (options & ~UDA_METANODE_HAS_IT) | IND_VALID | IND_CREATE, &d);
      if (e != E_OK)
        return e;
      if (logging || !isActiveMetanode() || inode.h.status() == 0)
        break;
      releaseIndirectBlock(d);
    }
  }
  e = changeAddrLogged(d, b, oldDiskAddrP, newDA, options, logging && lf != nullptr, &res,
                       ibdP == nullptr);
  if (ibdP == nullptr)
    releaseIndirectBlock(d);
  return e;
}

Errno FileMetadata::changeAddrLogged(indBlockDesc* d, int64_t b, const fsDiskAddr* oldDiskAddrP,
                                     const fsDiskAddr& newDA, int options, bool logging,
                                     FileLogReservation* res, bool fetched)
{
  Errno e;
  if (d->getIndIndex() == 0 && b >= dataPtrsPerInode && d->hasSharedPoolBuffer()) {
    if (options & UDA_CACHE_ONLY)
      return E_CACHE_ONLY;
    e = getIndirectBuffer(d, 0, 1);
    if (e != E_OK)
      return e;
  }
  if (fetched && !(options & (UDA_AS_METANODE | UDA_METANODE_HAS_IT)) && !isActiveMetanode()) {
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
  if (oldDiskAddrP != nullptr)
    ASSERT(old == *oldDiskAddrP && old.getNSubblocks() == oldDiskAddrP->getNSubblocks());
  if (!changed)
    return E_OK;
  if (snapId() == 0) {
    {
      AVLock av;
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
  if (__atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE) != 0)
    inode.h.objectVersion++;
  e = appendSizeRecord(newDA.isNULL() && b == lastDataBlock, res, &last, b, !newDA.isNULL());
  if (e != E_OK)
    return e;
  if (IndirectPtrChangeForceAndKill.fires()) {
    lf->acquire();
    lf->forceHaveLock(last);
    lf->release();
    TRIGGER_ABORT(IndirectPtrChangeForceAndKill);
  }
  ASSERT(d->isDirty());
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
  const int n = inode.h.maxDataReplicas();
  const RepDiskAddr* to = &newDA;
  if (inode.h.indirectionLevel() == 1) {
    ASSERT(d == ind.pseudoIbdP && b < dataPtrsPerInode && inodeRecAddr(this)->isALLOC() &&
           n >= 1 && n <= 2);
    inode.h.objectVersion++;
    setInodeDirtyAndVerify(0);
    return res->append(lrtFilePtrChange1, kind, lsnP, inodeRecAddr(this), inodeRecSectors(this),
                       (long long)inode.h.objectVersion, (int)b, n, to);
  }
  int ptrnum = (int)(b - (int64_t)d->getIndIndex() * dataBlocksPerIndirectBlock);
  ASSERT(d->assignedIndDA.isALLOC() && ptrnum >= 0 && ptrnum < dataBlocksPerIndirectBlock);
  return res->append(lrtSnapIndirectPtrChange1, kind, lsnP, &d->assignedIndDA,
                     sgP()->sgDesc.sectorsPerIndBlock, inodeNum(), snapId(), inodeRecAddr(this),
                     1, (long long)d->getIndIndex(), ptrnum, n, to);
}

// Record 43, closing the group: the size to redo is cut to the start of
// the last block when that block loses its address.  When `block` gets its
// new space (`committed`) or loses it, the size to redo stops at the first
// other block whose data still waits for space it never had: a crash after
// the log went out leaves the file shorter, never zeros where that block's
// data was to be.  That block's own commit logs the size past it.  (Lower
// blocks are committed first, see BufferDesc::lowerNewSpaceCommitted.)
Errno FileMetadata::appendSizeRecord(bool lastBlockFreed, FileLogReservation* res,
                                     long long* lsnP, int64_t block, bool committed)
{
  int64_t size, nFull;
  {
    AVLock av;
    size = lastBlockFreed ? lastDataBlock * dataBytesPerFileBlock : inode.h.fileSize;
    nFull = inode.h.nFullBlocks;
  }
  // Also a block freed (surplus given back, a truncation) logs the size:
  // bounded the same way.  The blocks are looked at after the size is read:
  // a writer raises the size only over blocks already waiting for space, so
  // none that the size covers is missed.
  int64_t hole = block >= 0 && ofP != nullptr && !ofP->mutex.isLockedBySelf()
                     ? ofP->lowestBlockWithoutData(block)
                     : INT64_MAX;
  // Never below the block committed now: its address lies inside the size.
  if (committed && hole != INT64_MAX && hole < block + 1)
    hole = block + 1;
  if (hole != INT64_MAX && hole * dataBytesPerFileBlock < size)
    size = hole * dataBytesPerFileBlock;
  Errno e = res->append(lrtSnapFileSizeChange, EndCompoundRec, lsnP, inodeRecAddr(this),
                        inodeRecSectors(this), (long long)inode.h.objectVersion, (long long)size,
                        (long long)nFull, (int)inode.h.lastBlockSubblocks,
                        (int)inode.h.fileModifiedSnapId);
  if (e == E_OK && committedFileModifiedSnapId < inode.h.fileModifiedSnapId &&
      fileModifiedSnapIdLsn == 0)
    fileModifiedSnapIdLsn = (uint64_t)*lsnP;
  return e;
}

// The update brackets of one file of a double update.
struct FileDoubleSide {
  FileMetadata* m;
  indBlockDesc* d;
  bool ownBlock;     // d is not the other side's block
  FileUpdate blockU, inodeU;
  FileDoubleSide(FileMetadata* md, indBlockDesc* blk, bool own, LogFile* lf)
      : m(md), d(blk), ownBlock(own), blockU(lf, &blk->updateLogger), inodeU(lf, &md->inodeLogger)
  {
  }
};

// Both sides begin in order, the level-1 blocks before the inodes; 116
// from any begin (an inode record moving) cancels all and starts again.
Errno FileMetadata::beginDoubleUpdates(FileDoubleSide* s1, FileDoubleSide* s2)
{
  const bool sameFile = s1->m == s2->m;
  for (;;) {
    Errno e = s1->m->beginAddrUpdates(&s1->blockU, &s1->inodeU, s1->d);
    if (e == E_OK && sameFile && s2->ownBlock && s1->m->inode.h.indirectionLevel() > 1)
      e = s2->blockU.beginIndirect(s1->m, &s2->d->assignedIndDA, 1);
    if (e == E_OK && !sameFile)
      e = s2->m->beginAddrUpdates(&s2->blockU, &s2->inodeU, s2->d);
    if (e != E_RECORD_MIGRATING)
      return e;
    for (FileDoubleSide* s : {s1, s2}) {
      s->blockU.cancel();
      s->inodeU.cancel();
    }
  }
}

Errno FileMetadata::doubleUpdateDiskAddr(OpenFile* of1P, int64_t blockNum1, fsDiskAddr oldDA1,
                                         fsDiskAddr newDA1, OpenFile* of2P, int64_t blockNum2,
                                         fsDiskAddr oldDA2, fsDiskAddr newDA2, long long* lsnOut)
{
  (void)oldDA1;
  (void)oldDA2;
  FileMetadata* m1 = &of1P->metadata;
  FileMetadata* m2 = &of2P->metadata;
  const bool sameFile = of1P == of2P;
  ASSERT(sameFile ? blockNum1 != blockNum2 : blockNum1 == blockNum2);
  ASSERT(m1->inodeNum() == m2->inodeNum() && of1P->sgP == of2P->sgP);
  ASSERT(sameFile || m2->snapId() != 0);
  ASSERT(m1->isInodeHeaderValid() && m2->isInodeHeaderValid());
  ASSERT(of1P->holdsFlushFlag() && of2P->holdsFlushFlag());
  const bool active1 = m1->snapId() == 0;
  LogFile* lf = m1->sgP()->lfP;
  FileLogReservation res(lf);
  Errno e = res.reserve(lrtFilePtrChange1, 2);
  if (e == E_OK)
    e = res.reserve(lrtSnapIndirectPtrChange1, 2);
  if (e == E_OK && active1)
    e = res.reserve(lrtSnapFileSizeChange, 1);
  if (e != E_OK)
    return e;
  const int32_t fan = m1->dataBlocksPerIndirectBlock;
  const bool differentIndirects = !sameFile || blockNum1 / fan != blockNum2 / fan;
  indBlockDesc::GetDescriptorReservation(2);
  indBlockDesc *d1 = nullptr, *d2 = nullptr;
  e = m1->intendModifyIndirect(blockNum1, 0);
  if (e == E_OK && differentIndirects)
    e = m2->intendModifyIndirect(blockNum2, 0);
  if (e == E_OK)
    e = m1->accessIndirectBlock(blockNum1, IND_VALID, &d1);
  if (e == E_OK && differentIndirects)
    e = m2->accessIndirectBlock(blockNum2, IND_VALID, &d2);
  if (e == E_OK && !differentIndirects)
    d2 = d1;
  if (e == E_OK)
    e = m1->doubleUpdateHeld(d1, blockNum1, newDA1, m2, d2, blockNum2, newDA2, differentIndirects,
                             &res, lsnOut);
  if (d2 != nullptr && d2 != d1)
    m2->releaseIndirectBlock(d2);
  if (d1 != nullptr)
    m1->releaseIndirectBlock(d1);
  indBlockDesc::ReleaseDescriptorReservation(2);
  return e;
}

// The body of a double update with both level-1 blocks held; this is the
// first file.
Errno FileMetadata::doubleUpdateHeld(indBlockDesc* d1, int64_t b1, const fsDiskAddr& newDA1,
                                     FileMetadata* m2, indBlockDesc* d2, int64_t b2,
                                     const fsDiskAddr& newDA2, bool differentIndirects,
                                     FileLogReservation* res, long long* lsnOut)
{
  const bool sameFile = m2 == this;
  const bool active1 = snapId() == 0;
  Errno e;
  for (auto [m, d, b] : {std::tuple{this, d1, b1}, std::tuple{m2, d2, b2}}) {
    if (d->getIndIndex() == 0 && b >= m->dataPtrsPerInode && d->hasSharedPoolBuffer() &&
        (e = m->getIndirectBuffer(d, 0, 1)) != E_OK)
      return e;
  }
  LogFile* lf = sgP()->lfP;
  FileDoubleSide s1(this, d1, true, lf), s2(m2, d2, differentIndirects, lf);
  if (lf != nullptr && (e = beginDoubleUpdates(&s1, &s2)) != E_OK)
    return e;
  fsDiskAddr old1, old2;
  bool changed1 = false, changed2 = false;
  setDataBlockDiskAddr(d1, b1, newDA1, 0, &old1, &changed1);
  m2->setDataBlockDiskAddr(d2, b2, newDA2, 0, &old2, &changed2);
  for (auto [m, changed, oldA, newA] :
       {std::tuple{this, changed1, &old1, &newDA1}, std::tuple{m2, changed2, &old2, &newDA2}}) {
    if (!changed || m->snapId() != 0)
      continue;
    {
      AVLock av;
      if (fullBlock(*oldA, m->subblocksPerFileBlock))
        m->inode.h.nFullBlocks -= oldA->nValidDiskAddrs;
      if (fullBlock(*newA, m->subblocksPerFileBlock))
        m->inode.h.nFullBlocks += newA->nValidDiskAddrs;
    }
    m->setInodeDirtyAndVerify(0);
  }
  long long first = 0, last = 0;
  if (lf == nullptr) {
    *lsnOut = 0;
  } else {
    if (inode.h.indirectionLevel() == 1)
      ASSERT(!(sameFile && differentIndirects));
    if ((e = appendPointerRecord(d1, b1, newDA1, BeginCompoundRec, res, &first)) != E_OK)
      return e;
    CompoundLogRecordKind kind2 = active1 ? ContCompoundRec : EndCompoundRec;
    if ((e = m2->appendPointerRecord(d2, b2, newDA2, kind2, res, &last)) != E_OK)
      return e;
    if (__atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE) != 0)
      inode.h.objectVersion++;
    if (!sameFile && __atomic_load_n(&m2->inodeDirtyCount, __ATOMIC_ACQUIRE) != 0)
      m2->inode.h.objectVersion++;
    if (active1) {
      ASSERT(res->left(lrtSnapFileSizeChange) == 1 && kind2 == ContCompoundRec);
      bool cut = (newDA1.isNULL() && b1 == lastDataBlock) || (newDA2.isNULL() && b2 == lastDataBlock);
      // The higher of the two blocks of this file bounds the size from below.
      bool high2 = sameFile && !newDA2.isNULL() && (newDA1.isNULL() || b2 > b1);
      int64_t top = high2 ? b2 : b1;
      if ((e = appendSizeRecord(cut, res, &last, top, high2 || !newDA1.isNULL())) != E_OK)
        return e;
    }
    for (FileDoubleSide* s : {&s1, &s2}) {
      s->blockU.end(first, last, 1);
      s->inodeU.end(first, last, 1);
    }
    *lsnOut = last;
  }
  if (sameFile) {
    if (changed1)
      deallocDiskAddr(old1, last, 0);
    if (changed2)
      deallocDiskAddr(old2, last, 0);
  }
  return E_OK;
}
