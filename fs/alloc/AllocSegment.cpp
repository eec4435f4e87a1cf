// Allocation segments in the cache (see AllocSegment.h): the shared table
// of class 4, binding a segment to its record, taking it in a lock mode
// with its contents, reading, checking and writing the record, flushing,
// and giving the buffer back to the page pool.
#include "fs/alloc/AllocSegment.h"

#include <cstring>
#include <new>

#include "bufmgr/KeyHistory.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/Suballocator.h"
#include "fs/alloc/AllocMgrServer.h"
#include "fs/cache/FsStartCalls.h"
#include "karvd/ConfigSettings.h"
#include "lockmgr/LockModes.h"
#include "tm/ClientToken.h"
#include "fs/ll/FSError.h"
#include "fs/alloc/SGAllocMap.h"
#include "fs/alloc/SegmentTableOps.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FsOpenCalls.h"
#include "lockmgr/SharedHashTab.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "logger/ErrorLogSegment.h"
#include "tasking/DebugOutput.h"
#include "pagemgr/SharedAlloc.h"
#include "stripe/StripeGroup.h"
#include "tasking/TriggerPoint.h"

// Keeps segments of the allocation map as lockable cached objects whose contents live on page-pool
// buffers. A segment is first bound to its record, then access locks it, attaches a buffer with
// suballocators laid over it, and reads the record when the contents are not valid. Validity
// (lk.status) and presence of contents (dataP) are separate states: a segment may be valid with
// only its free-space summary left, or have a buffer whose contents are invalid. Changed contents
// leave through flush, which token revokes, buffer steals and explicit discards all call before
// they let go of anything.
SharedHashTab* AllocHashTabP = nullptr;

namespace {

constexpr int ALLOC_TAB_BUCKETS = 10000;
constexpr int ALLOC_TAB_MAX_FREE = 32;

// When this setting is on, a record that fails validation stops at an assert in read and write;
// when off, the error is returned to the caller, and write also panics the file system.
bool assertOnStructureError() { return AssertOnStructureError != 0; }

// These two fire on either side of the log force in revokeLocked, so a test can kill the daemon
// with the record flushed but the log not yet forced, or with both done.
TriggerPoint revokeBeforeForceTP("token_revokeBeforeforce",
                                 "Kill daemon during alloc token revoke before log force");
TriggerPoint revokeAfterForceTP("token_revokeAfterforce",
                                "Kill daemon during alloc token revoke after log force");
// Either error trigger makes read or write return E_INTR before any I/O, leaving validity, the
// modified flag and the error count as they were.
TriggerPoint readErrorTP("allocSegmentReadError", "Generate error reading alloc segments");
TriggerPoint writeErrorTP("allocSegmentWriteError", "Generate error writing alloc segments");

}  // namespace

Errno AllocHashTabInit()
{
  // This object exists only to measure the byte offset of lk inside a segment, which the
  // registration below passes on.
  AllocSegment probe;
  SharedHashTab::registerObjType(ocAlloc, otAlloc, (int)((char*)&probe.lk - (char*)&probe), 0);
  AllocHashTabP = new SharedHashTab(&SegmentTableOps<AllocSegment>::ops, ocAlloc, 1, ALLOC_TAB_BUCKETS,
                                   ALLOC_TAB_MAX_FREE, 0);
  SharedHashTab::registerCallbacks(otAlloc, nullptr, AllocSegment::token_revoke);
  // provideData tags its buffers with this same index and with the segment's address, which is how
  // a steal of the buffer finds its way back to recycleDataBuffer.
  BufferStealingFunctionsArray[STEAL_ALLOC_SEGMENT] = StealAllocSegmentBufferCallback;
  return E_OK;
}

// Builds the table on the first call and returns the same one afterwards. AllocHashTabTerm resets
// the pointer, so a later call would build a new table.
SharedHashTab* newAllocHashTab()
{
  if (AllocHashTabP == nullptr)
    AllocHashTabInit();
  return AllocHashTabP;
}

void AllocHashTabTerm()
{
  if (AllocHashTabP == nullptr)
    return;
  AllocHashTabP->destroy();
  delete AllocHashTabP;
  AllocHashTabP = nullptr;
}

AllocSegment::AllocSegment()
    : CacheObj(mtxAllocCacheObj), lk(this, otAlloc), amP(nullptr),
      regNo(-1), segNo(-1), recordNo(-1), activeBytes(0), bufSize(0), dataP(nullptr),
      totalSpace(0), totalUnfragSpace(0), diskChangeCount(0),
      allocUpdate(writeCallback, this, cvUpdateLoggerInstanceCondVar), checkerNode(-1),
      checkRtn(nullptr)
{
  // Starting as invalid makes the first access that wants data read the record.
  setValid(false);
}

AllocSegment::~AllocSegment() { recycle(); }

// Binds the segment to region r and segment s of the map but reads nothing; validity is left as it
// was, and the contents come with a later access.
void AllocSegment::init(SGAllocMap* map, int r, int s)
{
  amP = map;
  sgP = map->sgP;
  regNo = r;
  segNo = s;
  // Records of one segment number lie together, ordered by region: with 10 regions, region 3 of
  // segment 2 is record 3 + 2 * 10 = 23.
  recordNo = r + s * map->nRegions();
  calcActiveSegmentLen();
  totalSpace = totalUnfragSpace = 0;
  diskChangeCount = 0;
  cached = 1;
  checkerNode = -1;
  alm.init(this);
}

// Undoes init so that the object can be bound again; the destructor runs it too, so it has to cope
// with a segment that has no contents or file system. Nothing is written here: modified contents
// are dropped, so a flush must come earlier if they matter.
void AllocSegment::recycle()
{
  alm.detach();
  deleteData();
  allocUpdate.cleanup(sgP != nullptr && sgP->isPanicked());
  amP = nullptr;
  regNo = segNo = recordNo = -1;
  setValid(false);
  cached = 0;
}

int64_t AllocSegment::objectVersion() const
{
  // Reads straight from the buffer, so the caller must know that dataP is set; the same holds for
  // the setter.
  return (int64_t)getBE64((const unsigned char*)dataP->hdrP + as_off::objectVersion);
}

void AllocSegment::setObjectVersion(int64_t v)
{
  putBE64((unsigned char*)dataP->hdrP + as_off::objectVersion, (uint64_t)v);
}

// Builds everything aside in d and sets dataP once it is complete, so on E_NOMEM the segment has
// no contents. The suballocators point into the buffer itself, so a later read of the record fills
// their bitmaps in place.
Errno AllocSegment::provideData()
{
  const StripeGroupDesc* descP = &sgP->sgDesc;
  auto* d = new (std::nothrow) AllocSegmentData;
  if (d == nullptr)
    return E_NOMEM;
  d->amP = amP;
  d->nDisks = descP->nDiskDataItems;
  d->modified = false;
  // The trailing parentheses null all entries. Disks without a bitmap here keep a null entry,
  // which loops over the disks must test, and cleanup after a partial build can delete the whole
  // array.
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
    // A disk's area sits in the one segment number recorded for that disk, so other segments of
    // the region skip it.
    const SGDiskData* di = descP->diskDataPP[i];
    if (di == nullptr || di->allocSegNum != segNo || !diskGetsSuballocator(di->status))
      continue;
    // The area is its tag followed by the bitmap data, and both must end within the record. An
    // area at offset 48, for example, has its tag in bytes 48 to 51 and its bitmap data from byte
    // 52.
    ASSERT_TEXT(di->allocSegOffset + AREA_TAG_SIZE +
                        Suballocator::dataSize(di->allocBitsPerRegion /
                                               descP->subblocksPerFullBlock) <=
                    descP->bytesPerAllocSegment,
                "bufOffset + diP->bytesPerAllocRegion <= amP->sgDescP->bytesPerAllocSegment");
    d->subAllocPP[i] = newSuballocator(
        di->allocBitsPerRegion, type,
        reinterpret_cast<SuballocData*>(d->hdrP + di->allocSegOffset + AREA_TAG_SIZE));
    if (d->subAllocPP[i] == nullptr) {
      // Hands the half-built contents to deleteData, which frees the suballocators made so far
      // together with the buffer.
      dataP = d;
      deleteData();
      return E_NOMEM;
    }
  }
  dataP = d;
  // The buffer holds zeros, not the record. A segment that was valid through its summary alone
  // must lose that status here, or access would skip the read and serve an empty bitmap.
  setValid(false);
  return E_OK;
}

// Suballocators go before the buffer they work on. A null bufP means that the buffer now belongs
// to the page pool and must not be deleted here.
void AllocSegment::deleteData()
{
  if (dataP == nullptr)
    return;
  for (int i = 0; i < dataP->nDisks; i++)
    delete dataP->subAllocPP[i];
  delete[] dataP->subAllocPP;
  if (dataP->bufP != nullptr)
    delete dataP->bufP;
  delete dataP;
  dataP = nullptr;
}

// Returns with the segment locked in the asked mode, or with an error and no lock held. With
// readData the contents are present and valid on success; recentlyUsed alone only guarantees a
// buffer, whose contents may be invalid. Mode nl skips locking altogether.
Errno AllocSegment::access(int mode, unsigned readData, unsigned recentlyUsed, int* readsP,
                           unsigned noMutexCheck)
{
  // An invalid segment is locked lx for its reader; got is the mode held.
  int got = LkObj::nl;
  if (mode != LkObj::nl) {
    // Modes other than xw and lx need the map's allocMutex held by the caller, unless the caller
    // waives the check.
    if (mode != LkObj::xw && mode != LkObj::lx && !noMutexCheck)
      ASSERT(amP->allocMutex.isLockedBySelfOrEnded());
    mutex.acquire();
    Errno e = lk.lock_pelor_m(this, mode, &got, 0, 0);
    // Totals depend on which disks count, so a summary without contents is stale once a disk
    // status has changed. If the record was read at count 7 and the count is now 8, the segment
    // becomes invalid and must be read again.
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
  bool justRead = e == E_OK && readData && !isValid();
  // A null readsP means no limit on reads. The budget is only tested here, not decremented, and at
  // zero or below the record is not read.
  if (justRead)
    e = readsP != nullptr && *readsP <= 0 ? E_REGION_BUDGET : read();
  if (e != E_OK) {
    unlock(got);
    return e;
  }
  if (recentlyUsed)
    dataP->bufP->setRecentlyUsed(1);
  // The lock may have been granted in a mode other than the one asked for so that the record could
  // be read; now that this is done, it is changed to the caller's mode.
  if (got != mode) {
    int now = LkObj::nl;
    e = lk.change_lock_pelor(this, got, mode, &now, 0, 0);
    ASSERT(e == E_OK);
  }
  bool owns = TokenPermits[lk.eff_token_mode][LkObj::xw];
  // A segment first read without the owning token, then taken with it,
  // becomes this node's: otherwise its changes would reach the manager
  // as those of a segment nobody owns, and be lost to the free totals.
  if (justRead || (owns && dataP != nullptr && isValid() && alm.csi.state != OWNED))
    alm.initClient(!owns);
  return E_OK;
}

// Mode nl is accepted and does nothing, so error paths can pass whatever mode they got without
// testing it.
void AllocSegment::unlock(int mode)
{
  if (mode != LkObj::nl)
    lk.unlock_pelor(this, mode);
}

// Fills the buffer that provideData attached, with validateAlloc checking the record on the way
// in. After a failure the buffer stays attached but invalid, so the next access with readData
// tries again.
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
  // Remembers which disk statuses the contents were read under; access compares this count later.
  diskChangeCount = sgP->diskStatusChangeCount;
  amP->nReads++;
  return E_OK;
}

// Adds up free subblocks over disks that count in the totals and hold data. nData includes the
// unfragmented part: 320 unfragmented and 5 fragmented subblocks give nUnfrag 320 and nData 325.
// Needs dataP set.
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

// Stamps fresh totals and a checksum into the header, validates the result and writes it to the
// record. On any error the modified flag stays set, so a later flush tries again.
Errno AllocSegment::write()
{
  ASSERT_TEXT(dataP != nullptr, "dataP != __null");
  if (writeErrorTP.fires())
    return E_INTR;
  unsigned char* h = (unsigned char*)dataP->hdrP;
  int dataLen = (int)getBE32(h + as_off::dataLen);
  // The header is stamped only if it looks like one; otherwise it is left alone for validateAlloc
  // to judge. The length limits keep the checksum inside the record, and a stored length above
  // 0x7FFFFFFF turns negative in the cast and fails the lower limit.
  if (getBE32(h + as_off::magic) == ALLOC_SEG_MAGIC &&
      getBE32(h + as_off::format) == ALLOC_SEG_FORMAT && dataLen >= ALLOC_SEG_HEADER_SIZE &&
      dataLen <= activeBytes) {
    int nData, nUnfrag;
    computeSummary(&nData, &nUnfrag);
    putBE32(h + as_off::totalSpace, (uint32_t)nData);
    putBE32(h + as_off::totalUnfragSpace, (uint32_t)nUnfrag);
    // Comes after the totals, because they are among the bytes it covers.
    putBE32(h + as_off::checksum, CalcChecksum(h, dataLen, as_off::checksum));
  }
  AllocValidateInfo info{sgP, activeBytes, segNo};
  // Checked in memory before the write, so a record that fails never reaches the disk through this
  // path; the file system is panicked instead.
  Errno e = validateAlloc(dataP->hdrP, &info);
  if (e != E_OK) {
    LogFSError(FSErrValidate, sgP->nameP, "2 d2 r v", 6, DiskAddr48::brokenDiskAddrP, 0,
               &dataP->recda.recDA, dataP->hdrP, activeBytes);
    ASSERT_TEXT(!assertOnStructureError(), "err == E_OK");
    sgP->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return e;
  }
  // Messages queued for a checker on another node are flushed before the changed record is
  // written.
  if (checkerNode >= 0 && checkerNode != myNodeAddr)
    sgFlushAllocMsgs(sgP, checkerNode);
  e = amP->allocFileP->writeRecord(recordNo, dataP->bufP, activeBytes, &dataP->recda, nullptr,
                                   AllocSegmentBlock, 0);
  if (e != E_OK) {
    amP->nErrors++;
    ASSERT_TEXT(!(e == E_VALIDATE && assertOnStructureError()), "err != E_VALIDATE");
    return e;
  }
  dataP->modified = false;
  amP->nWrites++;
  return E_OK;
}

// argP is the segment that the constructor gave to allocUpdate. The buffer argument is not needed,
// since write uses the segment's own.
Errno AllocSegment::writeCallback(void* argP, Buffer*)
{
  return static_cast<AllocSegment*>(argP)->write();
}

// Writes modified contents, between beginWrite and endWriteOf when there is a log. Missing or
// invalid contents are no error, as there is nothing to write. The log is not forced here: lsnP
// receives the last update's position, even after an error, for the caller to pass to forceLog.
Errno AllocSegment::flush(long long* lsnP)
{
  Errno e = E_OK;
  if (isValid() && dataP != nullptr) {
    if (dataP->modified) {
      if (amP->lfP != nullptr) {
        e = allocUpdate.beginWrite(amP->lfP, AllocSegmentBlock, 0, 0, 0, &dataP->recda,
                                   nullptr, 0);
        // A block not written stays on the log's list of changed blocks, so
        // its buffer must stay too: the write's error is the flush's.
        if (e == E_OK)
          e = allocUpdate.endWriteOf(write(), 1);
      } else {
        e = write();
      }
    }
    // Also reached when nothing was modified, but not after a failed write, whose update is still
    // outstanding.
    if (e == E_OK && amP->lfP != nullptr)
      e = allocUpdate.doneUpdate(0);
  }
  if (lsnP != nullptr)
    *lsnP = allocUpdate.lastUpdateLsn;
  return e;
}

// Writes the record, forces the log, and only then drops the contents and the token. If the flush
// or the force fails, the segment keeps its contents, its validity and its token.
Errno AllocSegment::flushAndDiscardData()
{
  long long lsn = 0;
  Errno e = flush(&lsn);
  if (e != E_OK || (e = forceLog(lsn)) != E_OK)
    return e;
  setValid(false);
  deleteData();
  if (multiNode) {
    // Another node will change the record: give the token up.
    mutex.acquire();
    int got = LkObj::nl;
    lk.ctAcquire(this, LkObj::nl, &got, CTM_A_EXACT, nullptr, 0);
    lk.eff_token_mode = LkObj::nl;
    ASSERT_TEXT(!hasTokens(), "!hasTokens()");
    mutex.release();
  }
  return E_OK;
}

// Does nothing when there is no log or when lsn is 0, the value callers start from.
Errno AllocSegment::forceLog(long long lsn)
{
  if (amP->lfP == nullptr || lsn == 0)
    return E_OK;
  amP->lfP->acquire();
  Errno e = amP->lfP->forceHaveLock(lsn);
  amP->lfP->release();
  return e;
}

Errno AllocSegment::token_revoke(CacheObj* cP, LkObj* loP, int needMode, uint32_t, int, void*,
                                 unsigned, int* downgradeModeP, int*)
{
  auto* seg = static_cast<AllocSegment*>(cP);
  int keep = *downgradeModeP;
  // Nothing needs doing if the contents are invalid, or if the mode to keep is already as strong
  // as the one held.
  if (seg->lk.status == LkObj::invalid ||
      lmStrictlyStrongerOrEqual[keep][loP->eff_token_mode])
    return E_OK;
  // The object's mutex is held on entry and must be held again on return, but not across the
  // writes and log force in revokeLocked.
  cP->mutex.release();
  Errno e = seg->revokeLocked(needMode, keep);
  cP->mutex.acquire();
  return e;
}

// Flushes for a weaker token, and for a full loss (keep is nl) also forces the log and marks the
// contents invalid. The buffer stays attached, so the next access reads into it again. An error
// returns before ownership changes.
Errno AllocSegment::revokeLocked(int needMode, int keep)
{
  long long lsn = 0;
  Errno e = flush(&lsn);
  if (e != E_OK)
    return e;
  if (keep == LkObj::nl) {
    if (amP->lfP != nullptr && revokeBeforeForceTP.fires())
      revokeBeforeForceTP.abort(__FILE__, __LINE__);
    if ((e = forceLog(lsn)) != E_OK)
      return e;
    if (amP->lfP != nullptr && revokeAfterForceTP.fires())
      revokeAfterForceTP.abort(__FILE__, __LINE__);
    setValid(false);
  }
  ASSERT_TEXT(amP->almsvP != nullptr, "almsvP != __null");
  AllocMgrServer* sv = amP->almsvP;
  // Counted only when a node wanting write permission takes it from this one.
  if (TokenPermits[needMode][LkObj::xw] && TokenPermits[lk.eff_token_mode][LkObj::xw])
    sv->count(AllocMgrServer::statRevokes);
  alm.updateOwnership(keep, 0, needMode);
  // The server and the map must stop favouring a segment this node is giving up or holding more
  // weakly. curRegion is reset whichever segment of that region was revoked.
  sv->sgP->almServerMutex.acquire();
  if (sv->currentSeg.r == regNo && sv->currentSeg.s == segNo)
    sv->currentSeg = SegCoord{};
  sv->sgP->almServerMutex.release();
  if (amP->curRegion == regNo)
    amP->curRegion = -1;
  return E_OK;
}

// Gives the buffer back to the pool while the segment stays usable through its summary. E_OK means
// the caller now has the buffer; with any other result the segment has not released it.
Errno AllocSegment::recycleDataBuffer(Buffer* bufP, int force, unsigned short* keyP)
{
  mutex.acquire();
  int got = LkObj::nl;
  // The pool is looking for a buffer and must not wait behind a user of this segment, so a busy
  // lock refuses the steal.
  Errno e = lk.lock_pelor_m(this, LkObj::lx, &got, LO_NONBLOCK, 0);
  mutex.release();
  if (e != E_OK)
    return e;
  // The segment may have dropped or replaced its buffer before the lock was obtained.
  if (dataP == nullptr || dataP->bufP != bufP) {
    unlock(LkObj::lx);
    return E_NOENT;
  }
  uint32_t key = ReaccessKey(sgP->mountId, amP->allocFileP->inode().generation(),
                             amP->allocFileP->inodeNum, (unsigned long long)recordNo);
  if (keptAsReaccessed(bufP, key, force, keyP)) {
    unlock(LkObj::lx);
    return E_BUSY;
  }
  e = flush(nullptr);
  // A panic does not hold the buffer back: the contents are dropped even though the flush did not
  // complete.
  if (e == E_PANIC)
    e = E_OK;
  if (e == E_OK) {
    // Taken while the suballocators still exist. Invalid contents have no meaningful totals, so
    // the old summary is left alone.
    if (isValid()) {
      int nData, nUnfrag;
      computeSummary(&nData, &nUnfrag);
      totalSpace = nData;
      totalUnfragSpace = nUnfrag;
    }
    // The summary keeps serving; whoever wants the contents reads them
    // again (access sees contents missing).
    dataP->bufP = nullptr;
    // bufP was cleared just above so that this frees the suballocators and not the buffer, which
    // goes to the pool.
    deleteData();
  }
  unlock(LkObj::lx);
  return e;
}

// The pool passes its steal mode, then its pass: the steal history keeps a
// buffer on the first pass only, so a later pass can take it.
Errno StealAllocSegmentBufferCallback(Buffer* bufP, void* segP, int, int pass,
                                      unsigned short* keyP)
{
  return static_cast<AllocSegment*>(segP)->recycleDataBuffer(bufP, pass, keyP);
}

namespace {

void printReplicas(const DumpOut& o, const RepDiskAddr& a)
{
  for (int i = 0; i < a.nValidDiskAddrs; i++)
    o.printf(" %d:%u", a.extract(i).getDiskNum(), a.extract(i).getSector());
}

}  // namespace

// The per-disk lines shared by both dumps: the area's place and tag.
void AllocSegment::dumpArea(const DumpOut& o, int i, bool withFragWord) const
{
  // Callers must have skipped disks without a suballocator. Counts are in subblocks, so with 32 to
  // a full block, 320 unfragmented ones print as 10 free blocks.
  const Suballocator* sa = dataP->subAllocPP[i];
  const SGDiskData* di = sgP->sgDesc.diskDataPP[i];
  int unfrag = sa->getTotalUnfragmentedSpace();
  int frag = sa->getTotalFragmentedSpace();
  // The tag carries the disk index: for disk 3 it should be 0x27000318, so an area belonging to
  // another disk shows up as INVALID.
  uint32_t tag = getBE32((const unsigned char*)dataP->hdrP + di->allocSegOffset);
  o.printf(withFragWord ? "\n  Disk %d: %d free blocks, %d subblocks, %d fragmented\n"
                        : "\n  Disk %d: %d free blocks, %d subblocks, %d frags\n",
           i, unfrag / sgP->sgDesc.subblocksPerFullBlock, unfrag + frag, frag);
  o.printf("    hdrP 0x%lX +off 0x%lX magic 0x%lX=0x%lX (%s)", (unsigned long)dataP->hdrP,
           (unsigned long)di->allocSegOffset, (unsigned long)tag, (unsigned long)areaTag(i),
           tag == areaTag(i) ? "OK" : "INVALID");
  if (withFragWord)
    o.printf(" subAllocP 0x%lX", (unsigned long)sa);
  o.printf(" bits %d\n", di->allocBitsPerRegion);
}

void AllocSegment::dump(int level) { dump(level, DumpOut::debugOutput()); }

void AllocSegment::dump(int level, const DumpOut& o)
{
  o.printf("\n  AllocSegment: ");
  CacheObj::dump("  ", ocAlloc, 1);
  o.printf("  regNo %d segNo %d recordNo %d dataValid %d\n", regNo, segNo, recordNo,
           (int)lk.status);
  o.printf("  activeBytes %d bufSize %d", activeBytes, bufSize);
  if (dataP == nullptr)
    o.printf(" dataP is NULL");
  else if (!isValid())
    o.printf(" data is invalid");
  else
    printReplicas(o, dataP->recda.recDA);
  o.printf("\n");
  allocUpdate.dump("  ");
  // Without valid contents the kept summary is all there is to print. Returning here also keeps
  // objectVersion below from reading through a null dataP.
  if (dataP == nullptr || !isValid()) {
    o.printf("  No data cached; free space summmary: %d total, %d unfragmented\n\n", totalSpace,
             totalUnfragSpace);
    return;
  }
  if (level < 1)
    return;
  o.printf("  modified %d updateLsn 0x%X doneLsn 0x%X version %lld\n", (int)dataP->modified,
           (unsigned)allocUpdate.lastUpdateLsn, (unsigned)allocUpdate.doneLsn,
           (long long)objectVersion());
  for (int i = 0; i < dataP->nDisks; i++) {
    if (dataP->subAllocPP[i] == nullptr)
      continue;
    dumpArea(o, i, true);
    dataP->subAllocPP[i]->display(o);
  }
}

void AllocSegment::dbfs_dump(int out, int level) { dbfs_dump(DumpOut::channel(out), level); }

// Level 0 prints one line with a verdict, level 1 the header and the counts per disk, and higher
// levels the bitmaps as well.
void AllocSegment::dbfs_dump(const DumpOut& o, int level)
{
  bool have = dataP != nullptr && isValid();
  const unsigned char* h = have ? (const unsigned char*)dataP->hdrP : nullptr;
  if (level == 0) {
    o.printf("regNo %d segNo %d:", regNo, segNo);
    if (have) {
      AllocValidateInfo info{sgP, activeBytes, segNo};
      bool magicOK = getBE32(h + as_off::magic) == ALLOC_SEG_MAGIC;
      // The magic is tested separately; any other failure of validateAlloc prints as BadCksm.
      o.printf(!magicOK ? " BadMagic" : validateAlloc(dataP->hdrP, &info) == E_OK ? " OK"
                                                                                 : " BadCksm");
      long long unfrag = 0, frag = 0;
      int n = 0;
      for (int i = 0; i < dataP->nDisks; i++) {
        if (dataP->subAllocPP[i] == nullptr)
          continue;
        n++;
        if (getBE32(h + sgP->sgDesc.diskDataPP[i]->allocSegOffset) != areaTag(i))
          o.printf(" BadMagic(%d)", i);
        unfrag += dataP->subAllocPP[i]->getTotalUnfragmentedSpace();
        frag += dataP->subAllocPP[i]->getTotalFragmentedSpace();
      }
      o.printf("  nDisks %d unfrag %lld frag %lld\n", n, unfrag, frag);
    } else {
      o.printf("\n");
    }
    return;
  }
  o.printf("AllocSegment: regNo %d segNo %d recordNo %d", regNo, segNo, recordNo);
  if (dataP != nullptr)
    printReplicas(o, dataP->recda.recDA);
  o.printf("\n  activeBytes %d, bufSize %d dataValid %d\n", activeBytes, bufSize, (int)lk.status);
  if (!have) {
    o.printf(dataP == nullptr ? "  No data cached\n" : "  No alloc segment header\n");
    return;
  }
  uint32_t magic = getBE32(h + as_off::magic);
  int dataLen = (int)getBE32(h + as_off::dataLen);
  uint32_t sum = getBE32(h + as_off::checksum);
  // The length is tested first, so a bad stored length cannot send the checksum past the record.
  // Below, a stored sum equal to NoChecksum prints as Override whatever the computed one is.
  bool sumOK = dataLen >= ALLOC_SEG_HEADER_SIZE && dataLen <= activeBytes &&
               sum == CalcChecksum(h, dataLen, as_off::checksum);
  o.printf("  magic=0x%X (%s) format=%d dataLen=%d checksum=0x%X (%s)\n", magic,
           magic == ALLOC_SEG_MAGIC ? "OK" : "INVALID", (int)getBE32(h + as_off::format), dataLen,
           sum, sum == NoChecksum ? "Override" : sumOK ? "OK" : "INVALID");
  o.printf("  objectVersion=%lld totalSpace=%d totalUnfragSpace=%d\n", (long long)objectVersion(),
           (int)getBE32(h + as_off::totalSpace), (int)getBE32(h + as_off::totalUnfragSpace));
  long long unfrag = 0, frag = 0;
  int n = 0;
  // Sums every disk that has a suballocator, whereas write leaves out disks that do not count in
  // the totals or hold no data. The Total line can therefore exceed the header's totalSpace
  // without either being damaged.
  for (int i = 0; i < dataP->nDisks; i++) {
    const Suballocator* sa = dataP->subAllocPP[i];
    if (sa == nullptr)
      continue;
    n++;
    unfrag += sa->getTotalUnfragmentedSpace();
    frag += sa->getTotalFragmentedSpace();
    dumpArea(o, i, false);
    if (level > 1)
      sa->display(o);
    else
      o.printf("    totalUnfragmentedSpace %d, totalFragmentedSpace %d\n",
               sa->getTotalUnfragmentedSpace(), sa->getTotalFragmentedSpace());
  }
  if (n == 0)
    o.printf("  No suballocators\n");
  o.printf("\n  Total: %d nDisks, %lld unfrag + %lld frag subblocks\n", n, unfrag, frag);
}
