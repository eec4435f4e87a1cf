// Changes inside one allocation segment: logged allocation and frees of
// runs of subblocks under the segment's token in mode xw, the marking
// operations that build a record at format and rewrite time, and the
// segment's free-space queries.
#include <cstring>
#include <new>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocMgrCalls.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/alloc/AllocSegment.h"
#include "fs/ll/FSError.h"
#include "fs/alloc/SGAllocMap.h"
#include "disk/Disk.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

namespace {

// Changes the free-subblock bitmaps of one segment and reports how much room they hold. A logged
// change takes the segment's token in xw, opens an update, alters the in-memory suballocator,
// appends the log record, and then raises the object version and closes the update. When the log
// must wrap first, the bitmap change is undone before the retry, so memory does not keep a change
// that has no record. The marking operations skip the log and work directly on the bitmaps. The
// space queries use cached contents where present, and two of them can fall back on a stored
// summary.
constexpr int RESERVED_START_SECTORS = 8;   // sectors 0 to 7: label, disk descriptor

// The three counters use different units: [0] counts failed frees, [1] those of a whole block, and
// [2] adds up the subblocks of the others. With 32 subblocks per block, a failed free of 32 adds 1
// to [1], while one of 8 adds 8 to [2].
void countDeallocError(StripeGroup* sgP, int nSubblocks)
{
  sgP->deallocErrors[0]++;
  if (nSubblocks == sgP->sgDesc.subblocksPerFullBlock)
    sgP->deallocErrors[1]++;
  else
    sgP->deallocErrors[2] += nSubblocks;
}

void wrapLog(LogFile* lfP)
{
  lfP->acquire();
  lfP->wrapLogInternal(LogFile::wrapNoRoom, 0);
  lfP->release();
}

// Rounds a sector range to whole subblocks: freeing shrinks it, marking in
// use grows it.  False when nothing is left.
bool alignRange(int* sectorP, int* nSectorsP, int align, int sps, unsigned free)
{
  // Work is done in map coordinates, where align has been added, because subblock boundaries are
  // multiples of sps there and not in raw disk sectors. The shift is taken off again before
  // returning.
  int start = *sectorP + align;
  int end = start + *nSectorsP;
  // Rounds towards minus infinity; plain integer division would round a negative position up. With
  // sps 8, -3 goes to -8 and not to 0.
  auto down = [sps](int x) { return (x >= 0 ? x / sps : -((-x + sps - 1) / sps)) * sps; };
  // With sps 8 and align 0, sectors 5 to 12 give start 5 and end 13. Freeing rounds these to 8 and
  // 8, so nothing is left; marking in use gives 0 and 16, two subblocks. A partly covered subblock
  // therefore stays in use either way.
  if (free) {
    start = down(start + sps - 1);
    end = down(end);
  } else {
    start = down(start);
    end = down(end + sps - 1);
  }
  *sectorP = start - align;
  *nSectorsP = end - start;
  return end > start;
}

}  // namespace

// Tells the free paths to drop a request for a disk whose status gives it no suballocator. They
// must ask before using subAllocPP, since they assert that the entry is not null.
bool AllocSegment::diskSkippedForFree(short diskIndex) const
{
  return !diskGetsSuballocator(sgP->sgDesc.diskDataPP[diskIndex]->status);
}

// The end of either allocation: a position below -1 from the suballocator is
// logged and none is given; the segment is unlocked and the change reported.
Errno AllocSegment::endAlloc(Errno e, int p, short diskIndex, int nSubblocks, int dU, int dF,
                             int* subblockP)
{
  if (p < -1) {
    LogFSError(FSErrAllocSegment, sgP->nameP, "4 4 4 4", p, (int)diskIndex, recordNo, nSubblocks);
    p = -1;
  }
  unlock(LkObj::xw);
  *subblockP = p;
  // E_OK with position -1 means that there was no room, so a caller has to test the position as
  // well as the error. Nothing changed in that case, and nothing is reported.
  if (e == E_OK && p >= 0)
    noteChange(diskIndex, nSubblocks, dU, dF);
  return e;
}

// Passes a change on to the allocation manager's client accounting and to the per-disk free
// counts. deltaSubblocks is positive for an allocation and negative for a free; dU and dF are
// handed on as the suballocator set them.
void AllocSegment::noteChange(short diskIndex, int deltaSubblocks, int dU, int dF)
{
  ASSERT(amP->almsvP != nullptr);
  alm.updateClient(deltaSubblocks, diskIndex, 0);
  amP->almsvP->update_local_free_info_per_disk(diskIndex, dU, dF);
}

// Takes the token in xw and has the contents read if they are not cached. readsP is a budget of
// reads that can make the call fail; null sets no such limit. After an error the callers do not
// unlock.
Errno AllocSegment::lockForChange(int* readsP, unsigned recentlyUsed)
{
  return access(LkObj::xw, 1, recentlyUsed, readsP, 0);
}

// Logs one run, for an allocation or a free. The record carries the version the segment will have
// after the change, so callers must raise objectVersion by exactly one, and only after the append
// has succeeded.
Errno AllocSegment::appendRunRecord(LogRecordType type, short diskIndex, int p, int n,
                                    long long* lsnP)
{
  ASSERT_TEXT(dataP->recda.getDiskAddr().isOK(), "dataP->recda.getDiskAddr().isOK()");
  const char* fmt = LogConfig::specifiedFormat(type);
  return amP->lfP->append(type, SingleLogRec, 0, 0, lsnP, fmt, &dataP->recda.recDA,
                          (int)dataP->recda.nSec, (long long)(objectVersion() + 1),
                          (int)diskIndex, p, n);
}

// Allocates without a log record or an update bracket, which lets it work when there is no log
// file. The modified flag and the new version are set only when a run was found.
Errno AllocSegment::allocUnlogged(short diskIndex, int nSubblocks, int* subblockP)
{
  Errno e = access(LkObj::xw, 1, 1, nullptr, 0);
  if (e != E_OK)
    return e;
  int p = -1, dU = 0, dF = 0;
  // The record's disk address is checked before the bitmap is touched: no valid address gives
  // E_VALIDATE and a broken one E_BROKEN_ADDR, both with position -1.
  if (dataP->recda.getDiskAddr().nValidDiskAddrs == 0) {
    e = E_VALIDATE;
  } else if (dataP->recda.getDiskAddr().isBroken()) {
    e = E_BROKEN_ADDR;
  } else {
    ASSERT_TEXT(dataP->subAllocPP[diskIndex] != nullptr,
                "dataP->subAllocPP[diskIndex] != __null");
    p = dataP->subAllocPP[diskIndex]->alloc(nSubblocks, &dU, &dF);
    if (p >= 0) {
      dataP->modified = true;
      setObjectVersion(objectVersion() + 1);
    }
  }
  return endAlloc(e, p, diskIndex, nSubblocks, dU, dF, subblockP);
}

// The plain choice for loggedAlloc: the suballocator picks the place itself, and the unnamed
// argument is not used.
int AllocSegment::pickAny(Suballocator* sa, int n, void*, int* dUP, int* dFP)
{
  return sa->alloc(n, dUP, dFP);
}

// The logged allocation of n subblocks that pick chooses in the disk's
// suballocator: the record is appended (the log wrapped and the choice made
// again when it must wrap first), and any other log error panics the file
// system.  *pP is negative when pick found no room.  With killAfter set, the
// point may stop the daemon once the record is forced.
Errno AllocSegment::loggedAlloc(short diskIndex, int n, PickFn pick, void* arg, int* pP, int* dUP,
                                int* dFP, long long* lsnP, TriggerPoint* killAfter)
{
  Errno e = E_OK;
  for (;;) {
    *pP = -1;
    // Each pass of the loop opens its own update, and each way out of the pass must either cancel
    // or end it.
    e = allocUpdate.beginUpdate(amP->lfP, AllocSegmentBlock, &dataP->recda, nullptr, 0, 0);
    if (e != E_OK)
      return e;
    Suballocator* sa = dataP->subAllocPP[diskIndex];
    ASSERT_TEXT(sa != nullptr, "dataP->subAllocPP[diskIndex] != __null");
    int p = pick(sa, n, arg, dUP, dFP);
    if (p < 0) {
      allocUpdate.cancelUpdate();
      *pP = p;   // below -1: a damaged suballocator, which the caller logs
      return E_OK;
    }
    long long lsn = 0;
    e = appendRunRecord(lrtAlloc, diskIndex, p, n, &lsn);
    // The run is given back before the log is wrapped, and the next pass may pick a different one.
    // The counts of this undo go into u and f, which are thrown away, because the next pick sets
    // dUP and dFP afresh.
    if (e == E_LOG_WRAP) {
      int u, f;
      Errno back = sa->dealloc(p, n, &u, &f);
      ASSERT_TEXT(back == E_OK, "e == E_OK");
      allocUpdate.cancelUpdate();
      wrapLog(amP->lfP);
      continue;
    }
    if (e != E_OK) {
      sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
      allocUpdate.cancelUpdate();
      return E_PANIC;
    }
    // The checking hook is given the disk number counted from 1, unlike the index used in the rest
    // of this method.
    if (checkRtn != nullptr && checkerNode >= 0)
      checkRtn(checkerNode, sgP, diskIndex + 1, regNo, p, n);
    // Forcing the log up to lsn before stopping leaves the allocation's record on disk while the
    // segment has not yet been marked modified, which is the state that recovery then has to deal
    // with.
    if (killAfter != nullptr && killAfter->fires()) {
      amP->lfP->acquire();
      amP->lfP->forceHaveLock(lsn);
      amP->lfP->release();
      stopAt(*killAfter, __FILE__, __LINE__);
    }
    // These steps come after the append, when the record's version and lsn are settled. The new
    // version must equal the one in the record.
    dataP->modified = true;
    setObjectVersion(objectVersion() + 1);
    allocUpdate.endUpdate(lsn, lsn, 0);
    if (lsnP != nullptr)
      *lsnP = lsn;
    *pP = p;
    return E_OK;
  }
}

Errno AllocSegment::alloc(short diskIndex, int nSubblocks, int* subblockP, long long* lsnP,
                          int* readsP)
{
  *subblockP = -1;
  // *lsnP is an input as well as an output: UNLOGGED_ALLOC_LSN in it selects the unlogged path.
  // The test comes before the log check, so such a call also works without a log file.
  if (lsnP != nullptr && *lsnP == UNLOGGED_ALLOC_LSN)
    return allocUnlogged(diskIndex, nSubblocks, subblockP);
  if (amP->lfP == nullptr)
    return E_NO_LOG;
  Errno e = lockForChange(readsP, 1);
  if (e != E_OK)
    return e;
  int p = -1, dU = 0, dF = 0;
  e = loggedAlloc(diskIndex, nSubblocks, pickAny, nullptr, &p, &dU, &dF, lsnP, nullptr);
  return endAlloc(e, p, diskIndex, nSubblocks, dU, dF, subblockP);
}

// Frees one run under its own log record. On a log wrap the run is marked in use again and the
// whole step is repeated. Bad frees are reported and counted, and the error goes back to the
// caller.
Errno AllocSegment::dealloc(short diskIndex, int subblock, int nSubblocks)
{
  // The sector is needed only for the error report below.
  int sector = SGAllocMap::allocSubblk2DiskSector(regNo, subblock, diskIndex + 1, &sgP->sgDesc);
  if (amP->lfP == nullptr)
    return E_NO_LOG;
  Errno e = lockForChange(nullptr, 1);
  if (e != E_OK)
    return e;
  // Succeeds without a change, a log record or an error count, because there is no bitmap to free
  // in.
  if (diskSkippedForFree(diskIndex)) {
    unlock(LkObj::xw);
    return E_OK;
  }
  int dU = 0, dF = 0;
  for (;;) {
    e = allocUpdate.beginUpdate(amP->lfP, AllocSegmentBlock, &dataP->recda, nullptr, 0, 0);
    if (e != E_OK)
      break;
    Suballocator* sa = dataP->subAllocPP[diskIndex];
    ASSERT_TEXT(sa != nullptr, "dataP->subAllocPP[diskIndex] != __null");
    e = sa->dealloc(subblock, nSubblocks, &dU, &dF);
    if (e != E_OK) {
      LogFSError(FSErrAllocFree, sgP->nameP, "4 4 4 4 4 4 4", e, diskIndex + 1, sector,
                 nSubblocks, regNo, segNo, subblock);
      allocUpdate.cancelUpdate();
      break;
    }
    long long lsn = 0;
    e = appendRunRecord(lrtDealloc, diskIndex, subblock, nSubblocks, &lsn);
    if (e == E_LOG_WRAP) {
      // Undoes the free before wrapping; otherwise the next pass would try to free subblocks that
      // are already free.
      Errno back = sa->markInUse(subblock, nSubblocks);
      ASSERT_TEXT(back == E_OK, "e == E_OK");
      allocUpdate.cancelUpdate();
      wrapLog(amP->lfP);
      continue;
    }
    if (e != E_OK) {
      ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
      allocUpdate.cancelUpdate();
      break;
    }
    dataP->modified = true;
    setObjectVersion(objectVersion() + 1);
    allocUpdate.endUpdate(lsn, lsn, 0);
    break;
  }
  unlock(LkObj::xw);
  // Counting and reporting happen after the unlock. A subblock of -1 is not reported as a change
  // even when the free returned E_OK.
  if (e != E_OK)
    countDeallocError(sgP, nSubblocks);
  else if (subblock != -1)
    noteChange(diskIndex, -nSubblocks, dU, dF);
  return e;
}

// Frees many runs under one log record. A bad element does not fail the call: it is counted and
// logged, its diskIndex becomes -1 in the caller's array, and the others go on. The three flags
// reserved, begun and locked say what the common exit still has to undo.
Errno AllocSegment::deallocMultiple(deallocFuncshipElement* elems, int n)
{
  if (amP->lfP == nullptr)
    return E_NO_LOG;
  bool shortAddrs = sgP->sgDesc.diskAddrSize == 6;
  int elemSize = shortAddrs ? 8 : 12;
  int varLen = n * elemSize;
  // Log space is reserved before the segment is locked and before any bit changes. The append
  // therefore has no wrap-and-retry path like the one in dealloc, and the frees need no undo for
  // it.
  Errno e = amP->lfP->reserve(lrtDeallocMultiple, varLen, 1);
  if (e != E_OK)
    return e;
  bool reserved = true;
  bool begun = false;
  e = lockForChange(nullptr, 1);
  bool locked = e == E_OK;
  if (locked) {
    e = allocUpdate.beginUpdate(amP->lfP, AllocSegmentBlock, &dataP->recda, nullptr, 0, 0);
    begun = e == E_OK;
  }
  for (int k = 0; e == E_OK && k < n; k++) {
    // A reference, so the -1 set below reaches both the caller's array and the log record, which
    // is built from the same elements.
    deallocFuncshipElement& el = elems[k];
    if (diskSkippedForFree((short)el.diskIndex)) {
      el.diskIndex = -1;
      continue;
    }
    Suballocator* sa = dataP->subAllocPP[el.diskIndex];
    ASSERT_TEXT(sa != nullptr, "dataP->subAllocPP[diskIndex] != __null");
    int dU = 0, dF = 0;
    Errno fe = sa->dealloc(el.subblock, el.nSubblocks, &dU, &dF);
    if (fe != E_OK) {
      countDeallocError(sgP, el.nSubblocks);
      int sector = SGAllocMap::allocSubblk2DiskSector(regNo, el.subblock, el.diskIndex + 1,
                                                      &sgP->sgDesc);
      LogFSError(FSErrAllocFree, sgP->nameP, "4 4 4 4 4 4 4", fe, el.diskIndex + 1, sector,
                 el.nSubblocks, regNo, segNo, el.subblock);
      el.diskIndex = -1;
      continue;
    }
    if (el.subblock != -1)
      noteChange((short)el.diskIndex, -el.nSubblocks, dU, dF);
  }
  if (e == E_OK) {
    ASSERT_TEXT(dataP->recda.getDiskAddr().isOK(), "dataP->recda.getDiskAddr().isOK()");
    // At least one byte is allocated so that data() can be used even when n is 0.
    std::vector<unsigned char> var(varLen > 0 ? varLen : 1);
    for (int k = 0; k < n; k++) {
      unsigned char* q = var.data() + k * elemSize;
      // The elements stay in the writer's byte order.
      if (shortAddrs) {
        // The short form is 2 bytes of disk, 2 of count and 4 of subblock, 8 in all; the long form
        // is three 4-byte fields, 12 in all. Three short elements thus give a varLen of 24. A
        // diskIndex of -1 is still -1 in 16 bits.
        int16_t d = (int16_t)elems[k].diskIndex, c = (int16_t)elems[k].nSubblocks;
        int32_t p = elems[k].subblock;
        std::memcpy(q, &d, 2);
        std::memcpy(q + 2, &c, 2);
        std::memcpy(q + 4, &p, 4);
      } else {
        std::memcpy(q, &elems[k].diskIndex, 4);
        std::memcpy(q + 4, &elems[k].nSubblocks, 4);
        std::memcpy(q + 8, &elems[k].subblock, 4);
      }
    }
    long long lsn = 0;
    e = amP->lfP->append(lrtDeallocMultiple, SingleLogRec, LRF_RES_REQUIRED, varLen, &lsn,
                         LogConfig::specifiedFormat(lrtDeallocMultiple), &dataP->recda.recDA,
                         (int)dataP->recda.nSec, segNo, (long long)(objectVersion() + 1),
                         n, varLen, var.data());
    // The append was made against the reservation, so the exit path must not release it again,
    // whatever the append returned.
    reserved = false;
    if (e == E_OK) {
      dataP->modified = true;
      setObjectVersion(objectVersion() + 1);
      allocUpdate.endUpdate(lsn, lsn, 0);
      begun = false;
    } else {
      ASSERT_TEXT(e == E_PANIC, "err == E_PANIC");
    }
  }
  if (begun)
    allocUpdate.cancelUpdate();
  if (locked)
    unlock(LkObj::xw);
  if (reserved)
    amP->lfP->releaseReservation(lrtDeallocMultiple, varLen, 1);
  return e;
}

// Builds an empty record in memory: a cleared header with its fixed fields, then a tag and a fresh
// bitmap for each disk that has a suballocator. It may run only without a log and before any
// logged update. Clearing the header also puts the version back to 0.
Errno AllocSegment::markAllFree()
{
  ASSERT_TEXT(amP->lfP == nullptr, "amP->lfP == NULL");
  ASSERT_TEXT(allocUpdate.lastUpdateLsn == 0, "allocUpdate.getUpdateLsn() == 0");
  unsigned char* h = (unsigned char*)dataP->hdrP;
  std::memset(h, 0, ALLOC_SEG_HEADER_SIZE);
  putBE32(h + as_off::magic, ALLOC_SEG_MAGIC);
  putBE32(h + as_off::format, ALLOC_SEG_FORMAT);
  putBE32(h + as_off::dataLen, (uint32_t)calcNewSegmentDataLen());
  putBE32(h + as_off::checksum, NoChecksum);
  Errno e = E_OK;
  int randomize = sgP->sgDesc.blockMapType == 0;
  for (int i = 0; i < dataP->nDisks; i++) {
    if (dataP->subAllocPP[i] == nullptr)
      continue;
    putBE32(h + sgP->sgDesc.diskDataPP[i]->allocSegOffset, areaTag(i));
    // A failure does not end the loop; the remaining disks are still set up, and the last error is
    // the one returned.
    Errno r = dataP->subAllocPP[i]->reinit(randomize);
    if (r != E_OK)
      e = r;
  }
  setValid(true);
  dataP->modified = true;
  return e;
}

// Marks the part of a disk sector range that belongs to this segment's region, so a caller can
// pass the same range to the segments of all regions. A disk without a suballocator, or a range
// with no part here, gives E_OK. Nothing is logged.
Errno AllocSegment::markSectorRange(short diskIndex, int sector, int nSectors, unsigned free)
{
  Suballocator* sa = dataP->subAllocPP[diskIndex];
  if (sa == nullptr)
    return E_OK;
  const StripeGroupDesc* descP = &sgP->sgDesc;
  const SGDiskData* di = descP->diskDataPP[diskIndex];
  int spb = descP->subblocksPerFullBlock;
  if (!alignRange(&sector, &nSectors, di->alignSectors, descP->sectorsPerSubblock, free))
    return E_OK;
  unsigned r1, r2;
  int p1, p2;
  SGAllocMap::diskSector2AllocSubblk(sector, diskIndex + 1, descP, r1, p1);
  SGAllocMap::diskSector2AllocSubblk(sector + nSectors, diskIndex + 1, descP, r2, p2);
  unsigned R = (unsigned)regNo;
  // In this map type consecutive blocks of the disk go round the regions. If the start falls in
  // region 1 at position 40, with 32 subblocks per block, region 1 starts at 40, region 2 at 32
  // because its block of that row is still to come, and region 0 at 64 because its block has
  // passed. The exclusive end is treated alike.
  if (descP->blockMapType == 0) {
    if (R < r1)
      p1 = (p1 / spb + 1) * spb;
    else if (R > r1)
      p1 = p1 / spb * spb;
    if (R < r2)
      p2 = (p2 / spb + 1) * spb;
    else if (R > r2)
      p2 = p2 / spb * spb;
  } else {
    // Here each region is one contiguous stretch of the disk. For a range from region 0 into
    // region 2, region 1 gets 0 to allocBitsPerRegion, all of it. A region before the start or
    // after the end gets an empty range.
    ASSERT_TEXT(descP->blockMapType == 1, "invalid blockMapType in markSectorRange");
    if (R < r1)
      p1 = di->allocBitsPerRegion;
    else if (R > r1)
      p1 = 0;
    if (R < r2)
      p2 = di->allocBitsPerRegion;
    else if (R > r2)
      p2 = 0;
  }
  if (p2 <= p1)
    return E_OK;
  return free ? sa->markFree(p1, p2 - p1) : sa->markInUse(p1, p2 - p1);
}

// Marks in use what must not be handed out: the start sectors, the descriptor area, inode 0, the
// alignment gap and the map positions beyond the disk's end. E_BUSY counts as success, so a range
// that is already in use does not stop the rest.
Errno AllocSegment::markReserved(short diskIndex)
{
  const StripeGroupDesc* descP = &sgP->sgDesc;
  const SGDiskData* di = descP->diskDataPP[diskIndex];
  auto mark = [&](int sector, int n) {
    Errno e = markSectorRange(diskIndex, sector, n, 0);
    return e == E_BUSY ? Errno(E_OK) : e;
  };
  Errno e = mark(0, RESERVED_START_SECTORS);
  if (e != E_OK)
    return e;
  Disk* d = sgP->diskP[diskIndex];
  // The descriptor area's place comes from the Disk object, so the disk must be open and
  // formatted. The start sectors are already marked when this fails.
  if (d == nullptr || !d->isOpen || d->notFormatted)
    return E_NOTREADY;
  if ((e = mark((int)d->descAreaStart, d->descAreaSectors)) != E_OK)
    return e;
  if ((e = mark(di->inode0Sector, descP->sectorsPerInode)) != E_OK)
    return e;
  // The gap lies at negative sectors. With alignSectors 8, the range -8 to -1 becomes map sectors
  // 0 to 7 once alignRange adds the shift.
  if (di->alignSectors > 0 && (e = mark(-di->alignSectors, di->alignSectors)) != E_OK)
    return e;
  // The map can cover more than the disk holds: 4 regions of 1024 bits describe 4096 subblocks, so
  // on a disk of 4000 the last 96 are marked. The 64-bit casts keep the products from overflowing,
  // and nSectors is read as unsigned.
  int64_t mapSubblocks = (int64_t)descP->nAllocRegions * di->allocBitsPerRegion;
  int64_t diskSubblocks = (int64_t)(uint32_t)di->nSectors / descP->sectorsPerSubblock;
  if (mapSubblocks > diskSubblocks) {
    // alignSectors is subtracted because alignRange adds it back.
    int64_t first = diskSubblocks * descP->sectorsPerSubblock - di->alignSectors;
    e = mark((int)first, (int)((mapSubblocks - diskSubblocks) * descP->sectorsPerSubblock));
  }
  return e;
}

// Sums fragmented and unfragmented free subblocks over the disks that count in totals.
// metadataAlso must agree with whether nMetaP is given. A segment number past the map's last gives
// zeros without any lock.
Errno AllocSegment::getTotalSpace(int* nDataP, unsigned lockIt, unsigned metadataAlso,
                                  int* nMetaP, unsigned noMutexCheck)
{
  ASSERT_TEXT(metadataAlso == (nMetaP != nullptr), "metadataAlso == (nNSubblocksP != NULL)");
  *nDataP = 0;
  if (nMetaP != nullptr)
    *nMetaP = 0;
  if (segNo >= sgP->sgDesc.nSegmentsPerRegion)
    return E_OK;
  int mode = lockIt ? LkObj::ro : LkObj::nl;
  // A valid summary without contents (the buffer was stolen) answers.
  Errno e = access(mode, !isValid(), 0, nullptr, noMutexCheck);
  if (e != E_OK)
    return e;
  if (dataP != nullptr && isValid()) {
    const StripeGroupDesc* descP = &sgP->sgDesc;
    for (int i = 0; i < dataP->nDisks; i++) {
      const Suballocator* sa = dataP->subAllocPP[i];
      const SGDiskData* di = descP->diskDataPP[i];
      if (sa == nullptr || !diskCountsInTotals(di->status))
        continue;
      int f = sa->getTotalUnfragmentedSpace() + sa->getTotalFragmentedSpace();
      // A disk that holds both data and metadata is added to both sums, so the two may overlap.
      if (di->holdsData)
        *nDataP += f;
      if (nMetaP != nullptr && di->holdsMetadata)
        *nMetaP += f;
    }
  } else {
    *nDataP = totalSpace;
  }
  unlock(mode);
  return E_OK;
}

Errno AllocSegment::getTotalUnfragmentedSpace(int* nP, unsigned lockIt)
{
  *nP = 0;
  if (segNo >= sgP->sgDesc.nSegmentsPerRegion)
    return E_OK;
  int mode = lockIt ? LkObj::ro : LkObj::nl;
  Errno e = access(mode, !isValid(), 0, nullptr, 0);
  if (e != E_OK)
    return e;
  if (dataP != nullptr && isValid()) {
    int nData;
    // computeSummary gives both totals; the data total is not wanted here.
    computeSummary(&nData, nP);
  } else {
    *nP = totalUnfragSpace;
  }
  unlock(mode);
  return E_OK;
}

// Looks only at contents already in memory and takes no lock, so 0 can also mean that nothing is
// cached or that the disk does not count.
int AllocSegment::getDiskFragCount(short diskIndex) const
{
  if (dataP == nullptr || dataP->subAllocPP[diskIndex] == nullptr)
    return 0;
  const SGDiskData* di = sgP->sgDesc.diskDataPP[diskIndex];
  if (!diskCountsInTotals(di->status) || !di->holdsData)
    return 0;
  return dataP->subAllocPP[diskIndex]->getTotalFragmentedSpace();
}

int AllocSegment::getDiskUnfragCount(short diskIndex) const
{
  if (dataP == nullptr || dataP->subAllocPP[diskIndex] == nullptr)
    return 0;
  const SGDiskData* di = sgP->sgDesc.diskDataPP[diskIndex];
  if (!diskCountsInTotals(di->status) || !di->holdsData)
    return 0;
  return dataP->subAllocPP[diskIndex]->getTotalUnfragmentedSpace();
}

// Adds to the caller's entries and does not clear them, so one array can gather several segments
// but must start at zero. maxDisk is inclusive: info needs maxDisk + 1 entries. The summary has no
// per-disk figures, so the contents are read if absent.
Errno AllocSegment::collectPerdiskStats(freeInfoPerDisk* info, int maxDisk)
{
  Errno e = access(LkObj::ro, 1, 0, nullptr, 1);
  if (e != E_OK)
    return e;
  const StripeGroupDesc* descP = &sgP->sgDesc;
  for (int i = 0; i < dataP->nDisks && i <= maxDisk; i++) {
    const Suballocator* sa = dataP->subAllocPP[i];
    const SGDiskData* di = descP->diskDataPP[i];
    // A wider test than the one for the totals: only DiskNotInUse is left out by status, and a
    // disk with metadata alone is included.
    if (sa == nullptr || di->status == DiskNotInUse || !(di->holdsData || di->holdsMetadata))
      continue;
    info[i].full += sa->getTotalUnfragmentedSpace();
    info[i].sub += sa->getTotalFragmentedSpace();
  }
  unlock(LkObj::ro);
  return E_OK;
}
