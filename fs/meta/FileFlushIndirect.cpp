// Writing a file's indirect blocks: one block after the log holds its
// updates, all of a file's dirty blocks, and the last LSN the file's
// unwritten changes depend on.  Only the metanode writes them; the pseudo
// block reaches the disk with the inode.
#include <algorithm>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/ll/BlockValidate.h"
#include "fs/meta/FileLogRecords.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// The block's updates are still in the active log.
bool updatesInLog(const UpdateLogger& u, LogFile* lf)
{
  // With lastUpdateLsn 500, doneLsn 400 and a log tail of 450 this is true. With the tail at 600
  // it is false, since the active log no longer reaches back to the update.
  return lf != nullptr && u.lastUpdateLsn > u.doneLsn && u.lastUpdateLsn >= lf->getTail();
}

}  // namespace

// The descriptor stays locked while it is written.
Errno FileMetadata::writeIndirect(indBlockDesc* d, unsigned flags)
{
  (void)flags;
  ASSERT(d != nullptr && d->assignedIndDA.isOK());
  // A node that is not the metanode gets past here only while it is taking the role over and
  // indAccessFlag is set.
  ASSERT(isActiveMetanode() || (mnodeStatusIs(ofP, mnodeBecomingOrOther) && indAccessFlag));
  Errno e;
  if (d->hasSharedPoolBuffer()) {
    ASSERT(inode.h.indirectionLevel() >= 2);
    if ((e = getIndirectBuffer(d, 0, 1)) != E_OK)
      return e;
  }
  auto* b = reinterpret_cast<uint8_t*>(d->data());
  // The block's own header must name this inode and generation, so a buffer belonging to another
  // file is never written at this address.
  ASSERT_TEXT(getBE32(b + ib_off::inodeNum) == (uint32_t)inodeNum(), "ibInodeNum == inodeNum");
  ASSERT_TEXT(sameGeneration(getBE32(b + ib_off::generation), inode.h.generation.value()),
              "ibGeneration == inodeP->generation");
  putBE32(b + ib_off::checksum, NoChecksum);
  StripeGroup* sg = sgP();
  LogFile* lf = sg->lfP;
  const int nSectors = sg->sgDesc.sectorsPerIndBlock;
  bool open = false;
  if (lf != nullptr) {
    // The log step comes before the disk write. Once it succeeds, each way out must close it
    // through endWriteOf exactly once, and `open` tracks whether that is still owed.
    e = d->updateLogger.beginWrite(lf, IndBlock, inodeNum(), 1, 0, &inodeDAm, &d->assignedIndDA,
                                   nSectors);
    if (e != E_OK)
      return e;
    open = true;
  }
  e = E_OK;
  if (d->isDirty()) {
    ASSERT(__atomic_load_n(&dirtyIndBufs, __ATOMIC_ACQUIRE) > 0);
    e = llDiskIO.writeRep(sg, d->assignedIndDA, nSectors, *d->bufferP, 0, 0, inodeNum(), -1);
  }
  // inLog is taken before the log step is closed and tells logMissingUpdate whether the log still
  // holds the updates. After that record is made, an E_DISK_UNAVAIL still in e counts as success,
  // while E_NO_USABLE_REPLICA stays an error.
  if (e == E_DISK_UNAVAIL || e == E_NO_USABLE_REPLICA) {
    bool inLog = updatesInLog(d->updateLogger, lf);
    if (open && !inLog) {
      e = d->updateLogger.endWriteOf(e, 1);
      open = false;
    }
    Errno m = ::logMissingUpdate(this, MIF_METAUPDATEMISS, inLog ? 1 : 0);
    if (m != E_OK)
      e = m;
    else if (e == E_DISK_UNAVAIL)
      e = E_OK;
  }
  if (open)
    e = d->updateLogger.endWriteOf(e, 1);
  return e;
}

// A dirty pseudo block is written with the inode.
void FileMetadata::pseudoGoesWithInode(indBlockDesc* d)
{
  // The dirty mark moves from the block to the inode. Without a nonzero inodeDirtyCount the inode
  // step that follows in flushFileHeld could pass over the change.
  if (d->isDirty()) {
    d->setDirty(false);
    if (__atomic_load_n(&inodeDirtyCount, __ATOMIC_ACQUIRE) == 0)
      setInodeDirtyAndVerify(0);
  }
}

// A node that is not the metanode sends its chained address updates away instead of writing
// blocks. The metanode writes or notes its dirty blocks, then forces the log up to the highest LSN
// noted.
Errno FileMetadata::flushIndirects(int flags, int64_t start, int64_t end)
{
  if (inode.h.status() == 0) {
    ASSERT(dirtyIndBufs == 0);
    return E_OK;
  }
  if (!isActiveMetanode()) {
    ASSERT(dirtyIndBufs == 0);
    if ((flags & FLUSH_WRITE_INDIRECTS) && dataBytesPerFileBlock > 0 &&
        dataBlocksPerIndirectBlock > 0) {
      int64_t first = start / dataBytesPerFileBlock, last = end / dataBytesPerFileBlock;
      // Rounding inwards finds indirect blocks covered whole. With 100 data blocks each, data
      // blocks 150 to 399 give i0 = 2 and i1 = 3; blocks 150 to 250 give 2 and 1, so nothing is
      // discarded.
      int64_t i0 = (first + dataBlocksPerIndirectBlock - 1) / dataBlocksPerIndirectBlock;
      int64_t i1 = end < 0 ? INT64_MAX : (last + 1) / dataBlocksPerIndirectBlock - 1;
      if (i0 <= i1)
        discardIndirects();
    }
    return indirectUpdateChainP != nullptr ? mnUpdateSomeDataBlockDiskAddrs(this) : E_OK;
  }
  ASSERT(indirectUpdateChainP == nullptr);
  const int level = inode.h.indirectionLevel();
  if (level == 0)
    return E_OK;
  long long forceLsn = 0;
  if (level == 1) {
    indBlockDesc* d = nullptr;
    if (getIndirectDescriptor(1, 0, 0, &d, nullptr) != E_OK)
      return E_OK;   // no pseudo block cached
    pseudoGoesWithInode(d);
    releaseIndirectBlock(d);
    forceLsn = inodeLogger.lastUpdateLsn;
  } else {
    if (flags & FLUSH_TRIM) {
      Errno e = ::fixIndirects(this);
      if (e != E_OK)
        return e;
    }
    Errno e = writeDirtyIndirects(flags, &forceLsn);
    if (e != E_OK)
      return e;
  }
  LogFile* lf = sgP()->lfP;
  if (forceLsn == 0 || lf == nullptr)
    return E_OK;
  lf->acquire();
  Errno e = lf->forceHaveLock(forceLsn);
  lf->release();
  return e;
}

// Every listed block of a tree of two or more levels: dirty ones written
// when the flags ask, else the LSN their updates need noted in *forceLsnP.
Errno FileMetadata::writeDirtyIndirects(int flags, long long* forceLsnP)
{
  const bool write = flags & (FLUSH_WRITE_INDIRECTS | FLUSH_WRITE_INDIRECTS_KEEP);
  indBlockIterator it;
  ofP->mutex.acquire();
  it.ibReset(&ind.list, &ind.changeCount);
  Errno e = E_OK;
  // The error test stands before ibNext, so after a failure no further descriptor is taken that
  // would need its hold released.
  for (indBlockDesc* d; e == E_OK && (d = it.ibNext()) != nullptr;) {
    if (d == ind.pseudoIbdP) {
      pseudoGoesWithInode(d);
      indBlockIterator::releaseHold(d);
      continue;
    }
    // The file mutex is not kept across the descriptor lock and the disk write. The hold on d
    // lasts until its final use below.
    ofP->mutex.release();
    e = d->lockLx(0);
    if (e == E_OK) {
      // The dirty mark is cleared only after a successful write; a failed block stays dirty and
      // its error ends the walk.
      if (d->isDirty() && write) {
        e = writeIndirect(d, 1);
        if (e == E_OK)
          d->setDirty(false);
      } else if (d->isDirty()) {
        *forceLsnP = std::max(*forceLsnP, d->updateLogger.lastUpdateLsn);
      }
      d->unlock();
    }
    indBlockIterator::releaseHold(d);
    ofP->mutex.acquire();
  }
  ofP->mutex.release();
  return e;
}

// The counts are read without the file mutex, so the answer can be out of date once returned.
// Logged updates alone make the file dirty only while the active log still holds them.
bool FileMetadata::fileDirtyMoreExact() const
{
  auto ld = [](const uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); };
  if (ld(inodeDirtyCount) || ld(dirtyIndBufs) || dirtyIndirectUpdates || ld(dirtyDataBufs) ||
      ld(staleDataBufs))
    return true;
  if (!loggedUpdatesPresent)
    return false;
  return updatesInLog(inodeLogger, sgP()->lfP);
}

long long FileMetadata::getLastUpdateLsn()
{
  ASSERT(isActiveMetanode());
  // The result is the maximum over the inode and the listed blocks: 300 for the inode with 450 and
  // 420 for two blocks gives 450.
  long long lsn = inodeLogger.lastUpdateLsn;
  if (inode.h.indirectionLevel() < 2)
    return lsn;
  ofP->mutex.acquire();
  for (IndBlockLinks* l = ind.list.nextP; l != &ind.list; l = l->nextP)
    lsn = std::max(lsn, indBlockDesc::ofLinks(l)->updateLogger.getUpdateLsnSafe());
  ofP->mutex.release();
  return lsn;
}
