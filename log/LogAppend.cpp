// The log's writer: append places a typed record in the ring of write
// buffers and gives it its LSN; full buffers are written behind the
// appenders, strictly in ring order, by the write-behind that the
// log-buffer-full exception runs.
#include <cstdarg>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "log/LogConfig.h"
#include "log/LogFields.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "tasking/TriggerPoint.h"

namespace {
TriggerPoint skipLogWrites("skipLogWrites", "Do not spool log records");
TriggerPoint forceAfterAppend("forceAfterAppend", "Force log after every append");
// While this fires, append skips spendSpace altogether, so the free count stays put and neither
// the forced write nor the early wrap is reached.
TriggerPoint disableLogWrap("disableLogWrap", "Disable log-wrap");
TriggerPoint skipEarlyLogWrap("skipEarlyLogWrap", "Skip moving log tail before necessary");
TriggerPoint afterLogBufferWrite("afterLogBufferWrite", "Kill daemon after a log buffer is written");
}  // namespace

// Needs curDescP and curSector set to the new sector first, since the header's place in the buffer
// is worked out from them.
void LogFile::startSector(int64_t lsn)
{
  curSectorHdrP = (unsigned char*)curDescP->bufP->getDataAddr() + curSector * sectorSize;
  LogSectorHeader h;
  h.sectorLsn = (uint64_t)lsn;
  h.encode(curSectorHdrP);
  curOffset = LOG_SECTOR_HEADER_SIZE;
  curP = curSectorHdrP + LOG_SECTOR_HEADER_SIZE;
}

// A buffer never spans two extents: with 16 sectors per buffer, offset 90 in an extent of 100
// sectors gives 10.
int LogFile::sectorsLeftFrom(const LogBufDesc* d, int extentOffset) const
{
  int left = extents[d->extentNum].nSectors - extentOffset;
  return left < sectorsPerBuffer ? left : sectorsPerBuffer;
}

// The right to append or reserve; reservers waiting are all woken, so that
// each re-tests its room, otherwise one appender.
void LogFile::giveRightBack()
{
  appendOrReserveInProgress = 0;
  // Callers take themselves out of nAppendsInProgress first, so the count tested here is of
  // waiting appenders only.
  if (nReservesInProgress > 0)
    writeWaitCond.broadcast(E_OK);
  else if (nAppendsInProgress > 0)
    writeWaitCond.signal();
}

// Runs with the append right held, so no other appender can move the write position while this
// waits for the ring's next buffer to be written out.
Errno LogFile::advanceToNextWriteBuffer()
{
  LogBufDesc* c = curDescP;
  int next = (curBufferIndex + 1) % nBuffers;
  LogBufDesc* n = &bdesc[next];
  bool waited = false;
  while (n->bufState != LogBufDesc::unused && n->bufState != LogBufDesc::error) {
    waited = true;
    bufferStateCondVar.wait(0, "wait for LogFile buffer unused");
  }
  if (c->bufState == LogBufDesc::error)
    return E_PANIC;
  // The old descriptor may have been written and become unused during the wait, but its position
  // fields are still valid, as only the holder of the right refills descriptors here.
  n->lowLsn = c->lowLsn + (int64_t)c->nSectors * sectorSize;
  // Starts at the highest value; appendField lowers it to the LSN of the first record with bytes
  // in the buffer, which may have begun in an earlier buffer.
  n->lowDataLsn = maxLsn;
  n->partialSec = 0;
  // With an extent of 100 sectors and a buffer of 16 at offset 80, 4 are left: the next buffer
  // gets offset 96 and 4 sectors, and the one after it starts the next extent.
  int left = extents[c->extentNum].nSectors - c->extentOffset - c->nSectors;
  ASSERT(left >= 0);
  if (left > 0) {
    n->extentNum = c->extentNum;
    n->extentOffset = c->extentOffset + c->nSectors;
  } else {
    n->extentNum = nextExtentWithData(c->extentNum);
    n->extentOffset = 0;
  }
  n->nSectors = sectorsLeftFrom(n, n->extentOffset);
  curDescP = n;
  curBufferIndex = next;
  curSector = 0;
  n->bufState = LogBufDesc::active;
  bufferStateCondVar.broadcast(E_OK);
  if (waited)
    nAppendIOWaits++;
  return E_OK;
}

Errno LogFile::advanceToNextWriteSector()
{
  // The length must be in place before the buffer is marked full, because write-behind may then
  // write it at any time.
  putBE16(curSectorHdrP + LSH_VALID_LEN, (uint16_t)(sectorSize - LOG_SECTOR_HEADER_SIZE));
  // Read before the buffer changes, while curSectorHdrP still points at the sector being left.
  int64_t nextLsn = (int64_t)getBE64(curSectorHdrP + LSH_SECTOR_LSN) + sectorSize;
  if (curSector >= curDescP->nSectors - 1) {
    curDescP->bufState = LogBufDesc::full;
    startBufferWrite(curBufferIndex, curDescP);
    Errno rc = advanceToNextWriteBuffer();
    if (rc != E_OK)
      return rc;
    ASSERT(curDescP->lowLsn == nextLsn);
  } else {
    curSector++;
  }
  startSector(nextLsn);
  return E_OK;
}

// Places record bytes at the write position, going on after the next
// sector header (and into the next buffer) as often as needed; a sector
// that becomes full is left at once, so the writer never rests at the end
// of a full sector.
void LogFile::appendField(const void* data, int n, int64_t thisLsn)
{
  const char* p = (const char*)data;
  while (n > 0 && recErr == E_OK) {
    ASSERT(curDescP->bufState == LogBufDesc::active);
    // Never 0, because a full sector is left at once. With 512-byte sectors, offset 508 and 10
    // bytes to place, 4 go here and 6 behind the next sector's header.
    int piece = sectorSize - curOffset;
    if (piece > n)
      piece = n;
    std::memcpy(curP, p, piece);
    // Testing sector 0 is enough: LSNs only grow, so a record that first touches a later sector
    // cannot be the lowest.
    if (curSector == 0 && thisLsn < curDescP->lowDataLsn)
      curDescP->lowDataLsn = thisLsn;
    curP += piece;
    curOffset += piece;
    p += piece;
    n -= piece;
    // Counts record bytes without sector headers; spendSpace takes this sum from the free space.
    recBytes += piece;
    if (curOffset == sectorSize)
      recErr = advanceToNextWriteSector();
  }
}

// Callback for putLogFields. It returns nothing, so a failure stays in recErr, which turns later
// fields into no-ops until append reads it.
void LogFile::putToLog(void* sink, const void* data, int n)
{
  LogFile* lf = (LogFile*)sink;
  lf->appendField(data, n, lf->recLsn);
}

Errno LogFile::append(LogRecordType type, CompoundLogRecordKind compKind, int flags, int varLen,
                      long long* thisLsnP, const char* fmtP, ...)
{
  ASSERT(state == lfOpenForAppend);
  ASSERT(type >= 1 && type <= MAX_LOG_RECORD_TYPE);
  const LogTypeDesc& td = LogConfig::typeDesc[type];
  ASSERT(td.fmtP != nullptr && std::strcmp(td.fmtP, fmtP) == 0);
  ASSERT((compKind != SingleLogRec) == (td.isCompound != 0));
  bool useRes = (flags & LRF_RES_REQUIRED) || td.resRequired;
  bool nonBlocking = (flags & LRF_NON_BLOCKING) || td.nonBlocking;
  int maxLen = td.maxLen + varLen;
  // The unsigned compare checks both ends at once: a length below the header size wraps to a huge
  // value and fails too.
  ASSERT((unsigned)(maxLen - LOG_RECORD_HEADER_SIZE) <= (unsigned)MAX_LOG_RECORD_BYTES);
  bool continues = compKind == ContCompoundRec || compKind == EndCompoundRec;
  bool waitedRight = false, waitedWrap = false, waitedActive = false;
  *thisLsnP = 0;

  acquire();
  Errno rc = E_OK;
  for (;;) {
    if (continues) {
      // The begin part took the right and left it held, so no other record can get between the
      // parts of a compound record.
      ASSERT(appendOrReserveInProgress && nAppendsInProgress > 0);
    } else {
      nAppendsInProgress++;
      while (appendOrReserveInProgress) {
        waitedRight = true;
        writeWaitCond.wait(0, "wait for other append/reserve threads");
      }
      appendOrReserveInProgress = 1;
    }
    if (sgLogPanicked(sgP)) {
      rc = E_PANIC;
      break;
    }
    ASSERT(nBytesFree >= nBytesReserved);
    if (useRes) {
      ASSERT(maxLen <= nBytesReserved);
      break;
    }
    // Unreserved records may not eat into reservations: with 10000 bytes free and 9000 reserved, a
    // maxLen of 1200 does not fit.
    if (maxLen <= nBytesFree - nBytesReserved)
      break;
    // Compound types must be registered as needing reserved space, so their later parts have left
    // the loop above.
    ASSERT(!continues);
    nAppendsInProgress--;
    giveRightBack();
    if (nonBlocking) {
      release();
      return E_LOG_WRAP;
    }
    wrapLogInternal(wrapNoRoom, 0);
    waitedWrap = true;
  }

  while (rc == E_OK && curDescP->bufState != LogBufDesc::active &&
         curDescP->bufState != LogBufDesc::error) {
    waitedActive = true;
    bufferStateCondVar.wait(0, "wait for LogFile buffer active");
  }
  if (rc == E_OK && curDescP->bufState == LogBufDesc::error)
    rc = E_PANIC;

  if (rc == E_OK) {
    ASSERT(curOffset >= LOG_SECTOR_HEADER_SIZE);
    int64_t sectorLsn = (int64_t)getBE64(curSectorHdrP + LSH_SECTOR_LSN);
    // An LSN counts sector headers as well: lowLsn 8192, sector 2 of 512 bytes and offset 100 give
    // 9316.
    recLsn = sectorLsn + curOffset;
    ASSERT(recLsn == curDescP->lowLsn + (int64_t)curSector * sectorSize + curOffset);
    // Zero means that no record starts in this sector yet; a real offset is never below the sector
    // header's size.
    if (getBE16(curSectorHdrP + LSH_FIRST_REC_OFFSET) == 0) {
      putBE16(curSectorHdrP + LSH_FIRST_REC_OFFSET, (uint16_t)curOffset);
      lastSectorRecLsn = lastRecLsn;
    }
    nRecordsSpooled++;
    nAppendRightWaits += waitedRight;
    nAppendWrapWaits += waitedWrap;
    nAppendActiveWaits += waitedActive;
    ASSERT(sectorSize - curOffset >= LOG_RECORD_HEADER_SIZE);

    recBytes = 0;
    recErr = E_OK;
    if (!skipLogWrites.fires()) {
      unsigned char hdr[LOG_RECORD_HEADER_SIZE];
      encodeLogRecordHeader(hdr, compKind, type);
      appendField(hdr, LOG_RECORD_HEADER_SIZE, recLsn);
      va_list ap;
      va_start(ap, fmtP);
      putLogFields(this, putToLog, fmtP, ap);
      va_end(ap);
    }
    ASSERT_TEXT(recErr != E_OK || recBytes % 2 == 0, "odd log field length");
    rc = recErr;
    *thisLsnP = recLsn;
  }

  if (rc == E_OK) {
    lastRecLsn = recLsn;
    // Taken from the current sector, as the record may have crossed into it; a record that exactly
    // filled its sector ends behind the next header.
    afterLastRecLsn = (int64_t)getBE64(curSectorHdrP + LSH_SECTOR_LSN) + curOffset;
    if (flags & LRF_DONE_RECORD)
      lastDoneLsn = lastRecLsn;
    if (useRes) {
      // The reservation falls by the maximum, the free space only by the bytes used: with maxLen
      // 60 and 44 written, 16 bytes become available to others.
      nBytesReserved -= maxLen;
      ASSERT(nBytesReserved >= 0);
    }
    if (!disableLogWrap.fires())
      rc = spendSpace();
  }

  // A failure gives the right back even in the middle of a compound record, otherwise all later
  // appenders would hang.
  if (rc != E_OK || compKind == SingleLogRec || compKind == EndCompoundRec) {
    nAppendsInProgress--;
    giveRightBack();
  }
  release();
  // Panics only after the mutex is released; callers see other errors as E_PANIC.
  if (rc != E_OK && rc != E_PANIC) {
    sgLogPanic(sgP, rc);
    rc = E_PANIC;
  }
  return rc;
}

// The record's bytes leave the ring's free space; a log that is getting full
// starts its wrap in the background, before appenders find no room.
Errno LogFile::spendSpace()
{
  nBytesFree -= recBytes;
  ASSERT(nBytesFree >= 0);
  if (nReservesInProgress > 0)
    writeWaitCond.broadcast(E_OK);
  if (forceAfterAppend.fires()) {
    Errno rc = forceHaveLock(lastRecLsn);
    if (rc != E_OK)
      return rc;
  }
  if (!skipEarlyLogWrap.fires() && (int64_t)nBytesFree < wrapDelta && !logWrapActive &&
      !backgroundLogWrapStarted) {
    backgroundLogWrapStarted = 1;
    sgLogRaiseException(sgP, SG_EXCEPTION_LOG_ALMOST_FULL);
  }
  return E_OK;
}

// --- Writing the buffers ---

void LogFile::startBufferWrite(int bufIndex, LogBufDesc* descP)
{
  ASSERT(descP->bufState == LogBufDesc::full);
  // The running loop reaches this buffer in ring order, as it was marked full under the same
  // mutex.
  if (writebehindActive)
    return;
  firstWritebehindBufferIndex = bufIndex;
  writebehindActive = 1;
  sgLogRaiseException(sgP, SG_EXCEPTION_LOG_BUFFER_FULL);
}

// The buffer's sectors at their home in the ring on every replica; with a
// partial sector the last one goes to the partial-sector buffer instead.
// Runs without the log's mutex.
Errno LogFile::writeBuffer(LogBufDesc* d)
{
  RepDiskAddr target = extents[d->extentNum].addr;
  target.incSectorAddress(d->extentOffset);
  // With 5 sectors and a partial one, 4 go to their home and the fifth is taken from byte 4 *
  // sectorSize of the buffer.
  int whole = d->partialSec ? d->nSectors - 1 : d->nSectors;
  Errno rc = E_OK;
  if (whole > 0)
    rc = sgWriteRepDA(sgP, target, whole, *d->bufP, 0);
  if (rc == E_OK && d->partialSec)
    rc = sgWriteRepDA(sgP, partialAddr[whichPartial], 1, *d->bufP, whole * sectorSize);
  return rc;
}

void LogFile::writebehindInternal()
{
  ASSERT(isLockedBySelfOrEnded());
  ASSERT(writebehindActive);
  int i = firstWritebehindBufferIndex;
  while (bdesc[i].bufState == LogBufDesc::full) {
    LogBufDesc* d = &bdesc[i];
    d->bufState = LogBufDesc::writing;
    while (migrateInProgress)
      migrateCond.wait(0, "wait for migrate in progress before write");
    ASSERT(!writebehindLogIOInProgress);
    ASSERT(d->nSectors > 0);
    writebehindLogIOInProgress = 1;
    if (d->nSectors < histogramSize)
      histogram[d->nSectors]++;
    // Appenders can fill other buffers during the I/O; the writing state keeps this one from being
    // reused.
    release();
    Errno rc = writeBuffer(d);
    if (afterLogBufferWrite.fires())
      TRIGGER_ABORT(afterLogBufferWrite);
    acquire();
    // A failed disk: the replica moves to a spare or goes, and the buffer
    // is written again.
    bool moved = rc == E_DISK_UNAVAIL && migrateLockHeld(inWritebehind) == E_OK;
    writebehindLogIOInProgress = 0;
    noLogIOInProgressCond.broadcast(E_OK);
    if (moved) {
      d->bufState = LogBufDesc::full;
      continue;
    }
    if (rc != E_OK) {
      d->bufState = LogBufDesc::error;
      sgLogPanic(sgP, rc);
      bufferStateCondVar.broadcast(E_OK);
      break;
    }
    d->bufState = LogBufDesc::unused;
    if (d->partialSec) {
      // Flipped only after success, so the next partial sector goes to the other address and
      // leaves the one just written intact.
      whichPartial ^= 1;
      d->partialSec = 0;
    }
    bufferStateCondVar.broadcast(E_OK);
    i = (i + 1) % nBuffers;
  }
  // Cleared in the same hold of the mutex that found no further full buffer, so a buffer filled
  // later starts a new write-behind.
  writebehindActive = 0;
}

void LogFile::writebehind()
{
  acquire();
  writebehindInternal();
  release();
}
