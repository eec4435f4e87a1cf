// Allocation segments in the cache (see AllocSegment.h): the shared table
// of class 4, binding a segment to its record, taking it in a lock mode
// with its contents, reading, checking and writing the record, flushing,
// and giving the buffer back to the page pool.
#include "fs/AllocSegment.h"

#include <cstring>
#include <new>

#include "bufmgr/KeyHistory.h"
#include "classes/basic/BigEndian.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/Suballocator.h"
#include "fs/FSError.h"
#include "fs/SGAllocMap.h"
#include "lockmgr/SharedHashTab.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "logger/ErrorLogInterim.h"
#include "tasking/DebugOutput.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

// Null before AllocHashTabInit and again after AllocHashTabTerm.
SharedHashTab* AllocHashTabP = nullptr;

namespace {

constexpr int ALLOC_TAB_BUCKETS = 10000;
constexpr int ALLOC_TAB_MAX_FREE = 32;

CacheObj* newAllocEntry(SharedHashTab*)
{
  // The object is built in place in shared memory, so deleteAllocEntry must run the destructor by
  // hand and return the memory with shFree; a plain delete would not match.
  void* p = shAlloc(sizeof(AllocSegment), 1, 0, nullptr, "AllocSegment");
  return p == nullptr ? nullptr : new (p) AllocSegment;
}

void deleteAllocEntry(SharedHashTab*, CacheObj* cP)
{
  auto* s = static_cast<AllocSegment*>(cP);
  s->~AllocSegment();
  shFree(s, 0);
}

// Kernel requests never fetch allocation segments.
Errno fetchAllocSegment(SharedHashTab*, CacheObj*, unsigned short, int, int, void*, int)
{
  return E_INVAL;
}

const SharedHashTabOps allocOps = {fetchAllocSegment, sharedHashTabCompactObject, newAllocEntry,
                                   deleteAllocEntry, sharedHashTabNewCompact};

bool assertOnStructureError() { return AssertOnStructureError != 0; }

// When fired, read and write return E_INTR before any I/O is attempted.
TriggerPoint readErrorTP("allocSegmentReadError", "Generate error reading alloc segments");
TriggerPoint writeErrorTP("allocSegmentWriteError", "Generate error writing alloc segments");

}  // namespace

Errno AllocHashTabInit()
{
  // The lock's offset inside the object is measured on a real instance and registered with the
  // object type.
  AllocSegment probe;
  SharedHashTab::registerObjType(ocAlloc, otAlloc, (int)((char*)&probe.lk - (char*)&probe), 0);
  AllocHashTabP = new SharedHashTab(&allocOps, ocAlloc, 1, ALLOC_TAB_BUCKETS, ALLOC_TAB_MAX_FREE, 0);
  // provideData tags its buffers with this same index, which is how a steal request finds its way
  // to recycleDataBuffer.
  BufferStealingFunctionsArray[STEAL_ALLOC_SEGMENT] = StealAllocSegmentBufferCallback;
  return E_OK;
}

void AllocHashTabTerm()
{
  // Makes the call harmless when the table was never created or is already gone.
  if (AllocHashTabP == nullptr)
    return;
  AllocHashTabP->destroy();
  delete AllocHashTabP;
  AllocHashTabP = nullptr;
}

AllocSegment::AllocSegment()
    : CacheObj(mtxAllocCacheObj), lk(this, otAlloc), lockMode(LkObj::nl), amP(nullptr),
      regNo(-1), segNo(-1), recordNo(-1), activeBytes(0), bufSize(0), dataP(nullptr),
      totalSpace(0), totalUnfragSpace(0), diskChangeCount(0),
      allocUpdate(writeCallback, this, cvUpdateLoggerInstanceCondVar), checkerNode(-1),
      checkRtn(nullptr)
{
  setValid(false);
}

AllocSegment::~AllocSegment() { recycle(); }

// Binds the object to one record of the map. Records are numbered region first: with 10 regions,
// region 3 of segment 2 is record 3 + 2 * 10 = 23.
void AllocSegment::init(SGAllocMap* map, int r, int s)
{
  amP = map;
  sgP = map->sgP;
  regNo = r;
  segNo = s;
  recordNo = r + s * map->nRegions();
  calcActiveSegmentLen();
  totalSpace = totalUnfragSpace = 0;
  diskChangeCount = 0;
  cached = 1;
  checkerNode = -1;
}

void AllocSegment::recycle()
{
  deleteData();
  // A segment that was never bound has no stripe group, hence the null test before asking about a
  // panic.
  allocUpdate.cleanup(sgP != nullptr && sgP->isPanicked());
  amP = nullptr;
  regNo = segNo = recordNo = -1;
  setValid(false);
  cached = 0;
}

int64_t AllocSegment::objectVersion() const
{
  // Reads the big-endian field in the buffer, so the contents must be present.
  return (int64_t)getBE64((const unsigned char*)dataP->hdrP + as_off::objectVersion);
}

void AllocSegment::setObjectVersion(int64_t v)
{
  putBE64((unsigned char*)dataP->hdrP + as_off::objectVersion, (uint64_t)v);
}

// Allocates the buffer and lays a suballocator over each disk area belonging to this segment. The
// result is zeroed and marked invalid; read must fill it before it means anything. On failure
// dataP ends up null.
Errno AllocSegment::provideData()
{
  const StripeGroupDesc* descP = &sgP->sgDesc;
  auto* d = new (std::nothrow) AllocSegmentData;
  if (d == nullptr)
    return E_NOMEM;
  d->amP = amP;
  d->nDisks = descP->nDiskDataItems;
  d->modified = false;
  // The trailing parentheses zero the array, so deleteData can run over all slots even when only
  // some were filled. At least one slot is allocated.
  d->subAllocPP = new (std::nothrow) Suballocator*[d->nDisks > 0 ? d->nDisks : 1]();
  d->bufP = newBuffer(bufSize, btAllocSeg, STEAL_ALLOC_SEGMENT, this, 0);
  if (d->subAllocPP == nullptr || d->bufP == nullptr) {
    delete[] d->subAllocPP;
    delete d->bufP;
    delete d;
    return E_NOMEM;
  }
  d->hdrP = d->bufP->getDataAddr();
  std::memset(d->hdrP, 0, bufSize);
  // Lists with the scatter map, the summary tree with the cluster map.
  unsigned type = descP->blockMapType == 0 ? 1 : 0;
  for (int i = 0; i < d->nDisks; i++) {
    const SGDiskData* di = descP->diskDataPP[i];
    // Only disks whose allocation area has this segment number get an entry; the others stay null,
    // and users of the array must test for that.
    if (di == nullptr || di->allocSegNum != segNo || !diskGetsSuballocator(di->status))
      continue;
    ASSERT_TEXT(di->allocSegOffset + AREA_TAG_SIZE +
                        Suballocator::dataSize(di->allocBitsPerRegion /
                                               descP->subblocksPerFullBlock) <=
                    descP->bytesPerAllocSegment,
                "bufOffset + diP->bytesPerAllocRegion <= amP->sgDescP->bytesPerAllocSegment");
    // The suballocator works directly on the record buffer behind the area tag, so there is no
    // separate copy to store back before a write.
    d->subAllocPP[i] = newSuballocator(
        di->allocBitsPerRegion, type,
        reinterpret_cast<SuballocData*>(d->hdrP + di->allocSegOffset + AREA_TAG_SIZE));
    if (d->subAllocPP[i] == nullptr) {
      // Set early so that deleteData can free the partly built contents.
      dataP = d;
      deleteData();
      return E_NOMEM;
    }
  }
  dataP = d;
  setValid(false);
  return E_OK;
}

void AllocSegment::deleteData()
{
  if (dataP == nullptr)
    return;
  // The suballocators point into the buffer, so they go before it.
  for (int i = 0; i < dataP->nDisks; i++)
    delete dataP->subAllocPP[i];
  delete[] dataP->subAllocPP;
  if (dataP->bufP != nullptr)
    delete dataP->bufP;
  delete dataP;
  dataP = nullptr;
}

// Takes the segment in the given mode and, with readData, guarantees valid contents. On any error
// the lock is given back. The lock obtained may be stronger than requested so that an invalid
// segment can be filled.
Errno AllocSegment::access(int mode, unsigned readData, unsigned recentlyUsed, int* readsP,
                           unsigned noMutexCheck)
{
  // An invalid segment is locked lx for its reader; got is the mode held.
  int got = LkObj::nl;
  if (mode != LkObj::nl) {
    // For modes other than xw and lx the caller must hold allocMutex, unless it waives the check.
    if (mode != LkObj::xw && mode != LkObj::lx && !noMutexCheck)
      ASSERT(amP->allocMutex.isLockedBySelf());
    mutex.acquire();
    Errno e = lk.lock_pelor_m(this, mode, &got, 0, 0);
    // A summary kept without contents expires once a disk status has changed since the last read:
    // a saved count of 5 against a current 7 marks it invalid.
    if (e == E_OK && isValid() && dataP == nullptr &&
        sgP->diskStatusChangeCount > diskChangeCount)
      setValid(false);
    mutex.release();
    if (e != E_OK)
      return e;
  }
  Errno e = E_OK;
  if (dataP == nullptr && (recentlyUsed || (readData && !isValid())))
    e = provideData();
  // A valid status without contents (after a buffer steal) keeps serving
  // the summary, but whoever reads wants the contents.
  if (e == E_OK && readData && dataP == nullptr)
    e = provideData();
  // A caller passing readsP limits disk reads: at zero or below it gets E_REGION_BUDGET instead of
  // a read. The counter is not decremented here. Contents just rebuilt after a steal are invalid
  // and therefore read at this point.
  if (e == E_OK && readData && !isValid())
    e = readsP != nullptr && *readsP <= 0 ? E_REGION_BUDGET : read();
  if (e != E_OK) {
    unlock(got);
    return e;
  }
  if (recentlyUsed)
    dataP->bufP->setRecentlyUsed(1);
  // The contents are now settled, so the stronger lock is exchanged for the mode the caller asked
  // for.
  if (got != mode) {
    int now = LkObj::nl;
    e = lk.change_lock_pelor(this, got, mode, &now, 0, 0);
    ASSERT(e == E_OK);
  }
  lockMode = mode;
  return E_OK;
}

void AllocSegment::unlock(int mode)
{
  // Accepting nl lets error paths pass whatever mode they obtained, even none.
  if (mode != LkObj::nl)
    lk.unlock_pelor(this, mode);
}

Errno AllocSegment::read()
{
  if (readErrorTP.fires())
    return E_INTR;
  ASSERT_TEXT(dataP != nullptr, "dataP != __null");
  AllocValidateInfo info{sgP, activeBytes, segNo};
  Errno e = amP->allocFileP->readRecord(recordNo, dataP->bufP, 0, activeBytes, validateAlloc,
                                        &info, &dataP->recda);
  if (e != E_OK) {
    setValid(false);
    amP->nErrors++;
    ASSERT_TEXT(!(e == E_VALIDATE && assertOnStructureError()), "err != E_VALIDATE");
    return e;
  }
  setValid(true);
  dataP->modified = false;
  // Remembered so that access can tell whether a later disk status change has outdated the
  // summary.
  diskChangeCount = sgP->diskStatusChangeCount;
  amP->nReads++;
  return E_OK;
}

// Needs the contents in memory. Fragmented space counts only toward nData: disks with 64
// unfragmented and 10 fragmented, and 32 and 0, give nUnfrag 96 and nData 106.
void AllocSegment::computeSummary(int* nData, int* nUnfrag) const
{
  *nData = *nUnfrag = 0;
  const StripeGroupDesc* descP = &sgP->sgDesc;
  for (int i = 0; i < dataP->nDisks; i++) {
    const Suballocator* sa = dataP->subAllocPP[i];
    const SGDiskData* di = descP->diskDataPP[i];
    if (sa == nullptr || !diskCountsInTotals(di->status) || !di->holdsData)
      continue;
    *nUnfrag += sa->getTotalUnfragmentedSpace();
    *nData += sa->getTotalUnfragmentedSpace() + sa->getTotalFragmentedSpace();
  }
}

Errno AllocSegment::write()
{
  ASSERT_TEXT(dataP != nullptr, "dataP != __null");
  if (writeErrorTP.fires())
    return E_INTR;
  unsigned char* h = (unsigned char*)dataP->hdrP;
  int dataLen = (int)getBE32(h + as_off::dataLen);
  // The header is updated only if it looks sound, as dataLen decides how many bytes the checksum
  // covers and must stay within activeBytes. Otherwise it goes unchanged to the validation below.
  if (getBE32(h + as_off::magic) == ALLOC_SEG_MAGIC &&
      getBE32(h + as_off::format) == ALLOC_SEG_FORMAT && dataLen >= ALLOC_SEG_HEADER_SIZE &&
      dataLen <= activeBytes) {
    int nData, nUnfrag;
    computeSummary(&nData, &nUnfrag);
    putBE32(h + as_off::totalSpace, (uint32_t)nData);
    putBE32(h + as_off::totalUnfragSpace, (uint32_t)nUnfrag);
    // The checksum comes last, since it has to cover the totals just stored.
    putBE32(h + as_off::checksum, CalcChecksum(h, dataLen, as_off::checksum));
  }
  AllocValidateInfo info{sgP, activeBytes, segNo};
  // The record is validated before it reaches the disk. A failure here means the memory image is
  // bad, so the stripe group is panicked rather than the record written.
  Errno e = validateAlloc(dataP->hdrP, &info);
  if (e != E_OK) {
    LogFSError(FSErrValidate, sgP->nameP, "2 d2 r v", 6, DiskAddr48::brokenDiskAddrP, 0,
               &dataP->recda.recDA, dataP->hdrP, activeBytes);
    ASSERT_TEXT(!assertOnStructureError(), "err == E_OK");
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return e;
  }
  e = amP->allocFileP->writeRecord(recordNo, dataP->bufP, activeBytes, &dataP->recda, nullptr,
                                   AllocSegmentBlock, 0);
  if (e != E_OK) {
    amP->nErrors++;
    ASSERT_TEXT(!(e == E_VALIDATE && assertOnStructureError()), "err != E_VALIDATE");
    return e;
  }
  // Cleared only after a successful write, so a failed one leaves the segment marked for the next
  // flush.
  dataP->modified = false;
  amP->nWrites++;
  return E_OK;
}

Errno AllocSegment::writeCallback(void* argP, char*)
{
  return static_cast<AllocSegment*>(argP)->write();
}

// Writes modified contents, bracketed by beginWrite and endWrite when there is a log file,
// directly otherwise. Without valid contents there is nothing to write. lsnP receives the last
// update's LSN even when an error is returned.
Errno AllocSegment::flush(long long* lsnP)
{
  Errno e = E_OK;
  if (isValid() && dataP != nullptr) {
    if (dataP->modified) {
      if (amP->lfP != nullptr) {
        e = allocUpdate.beginWrite(amP->lfP, AllocSegmentBlock, 0, 0, 0, &dataP->recda,
                                   nullptr, 0);
        if (e == E_OK)
          e = allocUpdate.endWrite(write(), 1);
      } else {
        e = write();
      }
    }
    if (e == E_OK && amP->lfP != nullptr)
      e = allocUpdate.doneUpdate(0);
  }
  if (lsnP != nullptr)
    *lsnP = allocUpdate.lastUpdateLsn;
  return e;
}

Errno AllocSegment::flushAndDiscardData()
{
  long long lsn = 0;
  Errno e = flush(&lsn);
  if (e != E_OK)
    return e;
  // The log is forced up to the segment's last update before the contents are dropped; zero means
  // there is nothing to force. On an error the contents stay cached.
  if (amP->lfP != nullptr && lsn != 0) {
    amP->lfP->acquire();
    e = amP->lfP->forceHaveLock(lsn);
    amP->lfP->release();
    if (e != E_OK)
      return e;
  }
  setValid(false);
  deleteData();
  return E_OK;
}

Errno AllocSegment::recycleDataBuffer(Buffer* bufP, int force)
{
  mutex.acquire();
  int got = LkObj::nl;
  // The steal must not wait for a segment in use, so a lock that cannot be had at once fails the
  // request.
  Errno e = lk.lock_pelor_m(this, LkObj::lx, &got, LO_NONBLOCK, 0);
  mutex.release();
  if (e != E_OK)
    return e;
  // The segment may have lost or replaced its buffer before the lock was obtained; a buffer it no
  // longer holds is not its to give up.
  if (dataP == nullptr || dataP->bufP != bufP) {
    unlock(LkObj::lx);
    return E_NOENT;
  }
  (void)force;
  e = flush(nullptr);
  // On a panicked stripe group the changes cannot be written any more, so the buffer is released
  // all the same.
  if (e == E_PANIC)
    e = E_OK;
  if (e == E_OK) {
    if (isValid()) {
      int nData, nUnfrag;
      computeSummary(&nData, &nUnfrag);
      totalSpace = nData;
      totalUnfragSpace = nUnfrag;
    }
    // The summary keeps serving; whoever wants the contents reads them
    // again (access sees contents missing).
    dataP->bufP = nullptr;
    deleteData();
  }
  unlock(LkObj::lx);
  return e;
}

Errno StealAllocSegmentBufferCallback(Buffer* bufP, void* segP, int force, int, unsigned short*)
{
  return static_cast<AllocSegment*>(segP)->recycleDataBuffer(bufP, force);
}

void AllocSegment::dump(int level)
{
  dprintf("\n  AllocSegment: ");
  dprintf("  regNo %d segNo %d recordNo %d dataValid %d\n", regNo, segNo, recordNo,
                  (int)lk.status);
  dprintf("  activeBytes %d bufSize %d", activeBytes, bufSize);
  if (dataP == nullptr)
    dprintf(" dataP is NULL\n");
  else if (!isValid())
    dprintf(" data is invalid\n");
  else
    dprintf("\n");
  if (level >= 1 && dataP != nullptr && isValid()) {
    dprintf("  modified %d updateLsn 0x%X doneLsn 0x%X version %lld\n",
                    (int)dataP->modified, (unsigned)allocUpdate.lastUpdateLsn,
                    (unsigned)allocUpdate.doneLsn, (long long)objectVersion());
    for (int i = 0; i < dataP->nDisks; i++) {
      Suballocator* sa = dataP->subAllocPP[i];
      if (sa == nullptr)
        continue;
      int unfrag = sa->getTotalUnfragmentedSpace();
      int frag = sa->getTotalFragmentedSpace();
      // With 32 subblocks per block, 96 unfragmented and 10 fragmented subblocks print as 3 free
      // blocks, 106 subblocks, 10 fragmented.
      dprintf("\n  Disk %d: %d free blocks, %d subblocks, %d fragmented\n", i,
                      unfrag / sgP->sgDesc.subblocksPerFullBlock, unfrag + frag, frag);
    }
  } else if (dataP == nullptr || !isValid()) {
    dprintf("  No data cached; free space summmary: %d total, %d unfragmented\n\n",
                    totalSpace, totalUnfragSpace);
  }
}
