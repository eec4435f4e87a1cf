// Changes and queries inside one inode-allocation segment: allocation of a
// free inode, marking it to be deleted or free, the end of a creation, each
// logged before the record may be written; the unlogged format and growth
// steps; the prefetch's choice; and the queries under mode ro.
#include <new>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "fs/alloc/AllocSegment.h"

#include "classes/basic/RandomInteger.h"
#include "fs/alloc/InodeAllocMap.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

TriggerPoint afterLogAllocTP("InodeAllocAfterLogAlloc",
                             "Kill daemon after writing catalog file and logging the alloc");
TriggerPoint afterLogWouldWrapTP("InodeAllocAfterLogWouldWrap",
                                 "Kill daemon after the alloc found that the log must wrap");

// Callers cancel their open update first and afterwards start again from beginUpdate, choosing or
// reading the entry anew.
void wrapLog(LogFile* lfP)
{
  lfP->acquire();
  lfP->wrapLogInternal(LogFile::wrapNoRoom, 0);
  lfP->release();
}

}  // namespace

// Logs the version the block will have after the change: at version 7 the record says 8, and the
// caller raises the block to 8 once the append succeeds. The disk address comes from recda, so the
// record must have been read before.
Errno InodeAllocSegment::appendStateRecord(LogRecordType type, int bit, long long* lsnP)
{
  ASSERT_TEXT(recda.getDiskAddr().isOK(), "recda.getDiskAddr().isOK()");
  return imP->lfP->append(type, SingleLogRec, 0, 0, lsnP, LogConfig::specifiedFormat(type),
                          &recda.recDA, (int)recda.nSec, (long long)(objectVersion() + 1), bit);
}

// The bitmap exists only while some creation is pending, so the last bit cleared frees it.
// Clearing a bit that was not set does no harm.
void InodeAllocSegment::removeInTransit(int bit)
{
  if (inodesInTransit == nullptr)
    return;
  Bit old;
  inodesInTransit->setToZero(bit, &old);
  if (inodesInTransit->countOnes() == 0) {
    delete inodesInTransit;
    inodesInTransit = nullptr;
  }
}

// Returns a free entry or -1 and changes nothing. With entries 3 and 9 free, hint 5 gives 9, and
// hint 10 finds nothing behind it and wraps to 3. With exact set, both hints give -1.
int InodeAllocSegment::chooseFreeBit(int hint, unsigned exact) const
{
  if (hint >= 0) {
    if (mapP->testBit(hint))
      return hint;
    if (exact)
      return -1;
    int b = mapP->findOneBit(hint);
    return b >= 0 ? b : mapP->findOneBit(0);
  }
  // The cluster map fills from its start, the scatter map from anywhere.
  return imP->layout().imType == imCluster ? mapP->findOneBit(0) : mapP->findOneBit(-1);
}

// *bitP carries the hint in and the chosen entry out. E_OK with *bitP at -1 means that no suitable
// entry is free, and then neither *lsnP nor *freeLeftP is set by this call.
Errno InodeAllocSegment::allocInode(int* bitP, long long* lsnP, int* freeLeftP, unsigned exact)
{
  int hint = *bitP;
  *bitP = -1;
  if (imP->lfP == nullptr)
    return E_NO_LOG;
  Errno e = accessIAlloc(LkObj::xw, 1, 1);
  if (e == E_NOSPC)
    return E_OK;
  if (e != E_OK)
    return e;
  // Allocated before an update is open, so running out of memory needs only the unlock.
  if (inodesInTransit == nullptr) {
    inodesInTransit = new (std::nothrow) Bitmap(imP->activeInodesPerSegment, ZeroBit);
    if (inodesInTransit == nullptr) {
      unlock(LkObj::xw);
      return E_NOMEM;
    }
  }
  for (;;) {
    e = allocUpdate.beginUpdate(imP->lfP, InodeAllocSegmentBlock, &recda, nullptr, 0, 0);
    if (e != E_OK)
      break;
    int bit = chooseFreeBit(hint, exact);
    if (bit < 0) {
      allocUpdate.cancelUpdate();
      break;
    }
    long long lsn = 0;
    // The log record is written before the bitmap is touched. A full log or a panic therefore
    // leaves no entry to restore, and the retry may pick another one.
    e = appendStateRecord(lrtIalloc, bit, &lsn);
    if (e == E_OK && afterLogAllocTP.fires())
      afterLogAllocTP.abort(__FILE__, __LINE__);
    if (e == E_LOG_WRAP) {
      if (afterLogWouldWrapTP.fires())
        afterLogWouldWrapTP.abort(__FILE__, __LINE__);
      allocUpdate.cancelUpdate();
      wrapLog(imP->lfP);
      continue;
    }
    if (e != E_OK) {
      ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
      allocUpdate.cancelUpdate();
      break;
    }
    FatBit old;
    mapP->setToValue(bit, BeingCreatedBit, &old);
    ASSERT_TEXT(old == InodeFreeBit, "oldVal == InodeFreeBit");
    Bit was;
    // The record's own state is seen by other nodes, while this bitmap tells IsInTransit which
    // creations are running here.
    inodesInTransit->setToOne(bit, &was);
    modified = true;
    setObjectVersion(objectVersion() + 1);
    allocUpdate.endUpdate(lsn, lsn, 0);
    *bitP = bit;
    if (lsnP != nullptr)
      *lsnP = lsn;
    *freeLeftP = mapP->getFreq(InodeFreeBit);
    if (*freeLeftP == 0)
      setHint(NoInodes);
    break;
  }
  // The client's count is adjusted once, after the loop, so a retry for a wrapped log cannot count
  // twice. The xw lock is still held, which keeps map and count in step.
  if (e == E_OK && *bitP >= 0)
    ialm.updateClient(1);
  unlock(LkObj::xw);
  return e;
}

// Sets the entry first, because that is how the old value is learned, so each exit without a
// logged change must put the old value back before cancelling the update.
Errno InodeAllocSegment::markInode(int bit, FatBit newValue, unsigned allowFree,
                                   unsigned* wasFreeP, unsigned keepCreation)
{
  if (imP->lfP == nullptr)
    return E_NO_LOG;
  Errno e = accessIAlloc(LkObj::xw, 0, 1);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(bit < imP->activeInodesPerSegment, "attempt to update status of surplus inode");
  ASSERT_TEXT(newValue == ToBeDeletedBit || newValue == InodeFreeBit, "newValue == OneFatBit");
  bool freed = false;
  for (;;) {
    e = allocUpdate.beginUpdate(imP->lfP, InodeAllocSegmentBlock, &recda, nullptr, 0, 0);
    if (e != E_OK)
      break;
    FatBit old;
    mapP->setToValue(bit, newValue, &old);
    // A creation that took the number since is not the caller's to undo.
    bool taken = keepCreation && old == BeingCreatedBit;
    if (old == InodeFreeBit || taken) {
      if (wasFreeP != nullptr)
        *wasFreeP = 1;
      FatBit mine;
      mapP->setToValue(bit, old, &mine);
      allocUpdate.cancelUpdate();
      // Freeing a free inode is accepted only with allowFree; marking a free inode to be deleted
      // gives E_BUSY even then. With keepCreation, an entry being created is left as it is and
      // reported as E_OK with *wasFreeP at 1.
      e = taken || (allowFree && newValue == InodeFreeBit) ? E_OK : E_BUSY;
      break;
    }
    if (wasFreeP != nullptr)
      *wasFreeP = 0;
    long long lsn = 0;
    e = appendStateRecord(newValue == ToBeDeletedBit ? lrtImarkToBeDeleted : lrtIdealloc, bit,
                          &lsn);
    if (e == E_LOG_WRAP) {
      // The call overwrites old with the value just removed, which does no harm: the next round
      // declares and reads it afresh.
      mapP->setToValue(bit, old, &old);
      allocUpdate.cancelUpdate();
      wrapLog(imP->lfP);
      continue;
    }
    if (e != E_OK) {
      ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
      mapP->setToValue(bit, old, &old);
      allocUpdate.cancelUpdate();
      break;
    }
    if (old == BeingCreatedBit)
      removeInTransit(bit);
    modified = true;
    setObjectVersion(objectVersion() + 1);
    allocUpdate.endUpdate(lsn, lsn, 0);
    if (mapP->getFreq(InodeFreeBit) > 0)
      setHint(HasInodes);
    // Only a change to free alters the free count. An entry marked to be deleted reaches the
    // client's count when a later call frees it.
    freed = newValue == InodeFreeBit;
    break;
  }
  if (e == E_OK && freed)
    ialm.updateClient(0);
  unlock(LkObj::xw);
  return e;
}

// Turns an entry into a used one at the end of a creation. With markOnly the old state is not
// checked and the change is always logged; otherwise it may go without a record of its own, and
// then the object version stays as it was.
Errno InodeAllocSegment::finishAllocation(int bit, long long lsn, unsigned markOnly)
{
  Errno e = accessIAlloc(LkObj::xw, 0, 1);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(imP->lfP != nullptr, "imP->lfP != NULL");
  ASSERT_TEXT(bit < imP->activeInodesPerSegment, "attempt to update status of surplus inode");
  for (;;) {
    e = allocUpdate.beginUpdate(imP->lfP, InodeAllocSegmentBlock, &recda, nullptr, 0, 0);
    if (e != E_OK)
      break;
    FatBit old;
    mapP->setToValue(bit, InodeUsedBit, &old);
    if (!markOnly) {
      ASSERT_TEXT(old == ToBeDeletedBit || old == BeingCreatedBit,
                  "oldVal == SlimFatBit || oldVal == WideFatBit");
      // The creation's own record redoes the file; the state needs no record
      // when a lost write of it cannot be told from the creation's.
      bool pending = allocUpdate.lastUpdateLsn > allocUpdate.doneLsn &&
                     allocUpdate.lastUpdateLsn >= imP->lfP->getTail();
      // With doneLsn 400, the last update at 700 and the log tail at 600, the update is pending
      // and no record is added. With the tail at 800 it is not, and a block with two or more disk
      // addresses gets a record.
      if (recda.recDA.nValidDiskAddrs < 2 || pending) {
        // The larger LSN is taken so that the block's update position never moves back: lsn 500
        // after an update at 700 leaves 700.
        allocUpdate.endUpdate(0, lsn > allocUpdate.lastUpdateLsn ? lsn : allocUpdate.lastUpdateLsn,
                              0);
        modified = true;
        break;
      }
    }
    long long recLsn = 0;
    e = appendStateRecord(lrtUnused2, bit, &recLsn);
    if (e == E_LOG_WRAP) {
      mapP->setToValue(bit, old, &old);
      allocUpdate.cancelUpdate();
      wrapLog(imP->lfP);
      continue;
    }
    if (e != E_OK) {
      ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
      mapP->setToValue(bit, old, &old);
      allocUpdate.cancelUpdate();
      break;
    }
    setObjectVersion(objectVersion() + 1);
    modified = true;
    allocUpdate.endUpdate(recLsn, recLsn, 0);
    break;
  }
  if (e == E_OK)
    removeInTransit(bit);
  unlock(LkObj::xw);
  return e;
}

// Builds a new record without reading the old contents, hence readData 0, and runs only while the
// map has no log. Entries from up to but not including to become free; zero makes the rest used.
// The segment is discarded afterwards, so the next access reads it from disk.
Errno InodeAllocSegment::formatIAlloc(int from, int to)
{
  Errno e = accessIAlloc(LkObj::lx, 0, 0);
  if (e != E_OK)
    return e;
  ASSERT_TEXT(imP->lfP == nullptr, "imP->lfP == NULL");
  ASSERT_TEXT(allocUpdate.lastUpdateLsn == 0, "allocUpdate.getUpdateLsn() == 0");
  std::memset(dataP, 0, imP->bytesPerSegment);
  unsigned char* h = reinterpret_cast<unsigned char*>(dataP);
  putBE32(h + ia_off::magic, IALLOC_SEG_MAGIC);
  putBE32(h + ia_off::version, IALLOC_SEG_VERSION);
  putBE32(h + ia_off::length, (uint32_t)imP->bytesPerSegment);
  putBE32(h + ia_off::checksum, NoChecksum);
  mapP->setRangeToOne(from, to - from);
  // flushIAlloc skips a segment that is not both valid and modified, so both flags must be set
  // before the flush.
  setValid(true);
  modified = true;
  e = flushAndDiscard();
  unlock(LkObj::lx);
  return e;
}

// The range excludes to, and none of its entries may be free already: the client's count grows by
// to - from without a look at the old values.
Errno InodeAllocSegment::markInodeRangeFree(int from, int to)
{
  bool wasValid = isValid();
  Errno e = accessIAlloc(LkObj::xw, 0, 1);
  if (e != E_OK)
    return e;
  bool logged = imP->lfP != nullptr;
  if (logged && (e = allocUpdate.beginUpdate(imP->lfP, InodeAllocSegmentBlock, &recda, nullptr, 0,
                                             0)) != E_OK) {
    unlock(LkObj::xw);
    return e;
  }
  FatBit old;
  for (int b = from; b < to; b++)
    mapP->setToOne(b, &old);
  modified = true;
  // Never-used inodes: no record.
  if (logged)
    allocUpdate.cancelUpdate();
  if (to > from) {
    ialm.updateClientDelta(to - from);
    setHint(HasInodes);
  }
  // A segment that was cached before stays cached. One loaded just for this call is written and
  // discarded, so growth over many segments does not fill the cache.
  e = wasValid ? flushIAlloc(nullptr) : flushAndDiscard();
  unlock(LkObj::xw);
  return e;
}

// Offers the next free inode at or after the map's cursor without reserving it. With the cursor at
// 40 and 57 the next free entry, it returns 57 and leaves the cursor at 58. When none is left the
// cursor is reset and E_NOSPC tells the caller to stop.
Errno InodeAllocSegment::selectInodeForPrefetch(int* bitP)
{
  Errno e = accessIAlloc(LkObj::xw, 1, 1);
  if (e != E_OK)
    return e;
  int cursor = imP->deallocPrefetchCursor;
  int b = cursor >= 0 && cursor < imP->activeInodesPerSegment ? mapP->findOneBit(cursor) : -1;
  if (b < 0) {
    imP->deallocPrefetchCursor = NO_PREFETCH_CURSOR;
    e = E_NOSPC;
  } else {
    imP->deallocPrefetchCursor = b + 1;
    *bitP = b;
  }
  unlock(LkObj::xw);
  return e;
}

// With noLock the record is still read if it is not valid, but nothing holds the count steady, so
// it is only an estimate.
Errno InodeAllocSegment::getNumberOfFreeInodes(int* nP, unsigned noLock)
{
  Errno e = accessIAlloc(noLock ? LkObj::nl : LkObj::ro, 0, 1);
  if (e != E_OK)
    return e;
  *nP = mapP->getFreq(InodeFreeBit);
  unlock(noLock ? LkObj::nl : LkObj::ro);
  return E_OK;
}

// A start outside the active entries gives -1 with E_OK, which ends a caller's scan. The search
// also stops at entries being created, so *valueP must be checked before one is treated as
// deleted.
Errno InodeAllocSegment::findToBeDeleted(int from, int* bitP, FatBit* valueP)
{
  *bitP = -1;
  if (from < 0 || from >= imP->activeInodesPerSegment)
    return E_OK;
  Errno e = accessIAlloc(LkObj::ro, 0, 1);
  if (e != E_OK)
    return e;
  *bitP = mapP->findNextSlimOrWideBit(from, valueP);
  unlock(LkObj::ro);
  return E_OK;
}

// Unlike markInode, which asserts that the entry is active, a query beyond the active range gets
// an answer.
Errno InodeAllocSegment::queryInode(int bit, FatBit* valueP)
{
  Errno e = accessIAlloc(LkObj::ro, 0, 1);
  if (e != E_OK)
    return e;
  // Surplus entries lie outside the active map: they are used.
  if (bit >= imP->activeInodesPerSegment)
    *valueP = InodeUsedBit;
  else
    mapP->getValue(bit, valueP);
  unlock(LkObj::ro);
  return E_OK;
}

// Looks only at creations begun through this in-memory segment and takes no lock. An entry being
// created elsewhere gives E_OK here although the record shows it as being created.
Errno InodeAllocSegment::IsInTransit(int bit)
{
  return inodesInTransit != nullptr && inodesInTransit->testBit(bit) ? E_BUSY : E_OK;
}
