// The reading side of a log: opening a failed node's log for replay, the
// repair of a one-replica log's partial sector, reading the ring buffer by
// buffer from the replicas with the end of the valid log found on the way,
// the bytes, headers and typed fields of its records, and marking the log
// available once it is replayed.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "log/LogConfig.h"
#include "log/LogFields.h"
#include "log/LogFile.h"
#include "logger/Assert.h"

namespace {

LogSectorHeader sectorHeader(const unsigned char* sectorP)
{
  LogSectorHeader h;
  h.decode(sectorP);
  return h;
}

LogSectorHeader sectorHeader(const Buffer* bufP, int sector, int sectorSize)
{
  return sectorHeader((const unsigned char*)bufP->getDataAddr() + sector * sectorSize);
}

// The byte source of r fields.
Errno LogByteReader(void* logP, unsigned* eofP, int n, void* dst)
{
  return static_cast<LogFile*>(logP)->getNextBytes(n, dst, eofP);
}

}  // namespace

// --- Positioning the reader at the tail ---

Errno logStartReading(LogFile* logP, bool* nothingP)
{
  bool found = false;
  Errno rc = logP->startReading(&found);
  *nothingP = !found;
  return rc;
}

DiskAddr48 LogFile::ringSectorAddr(int ringIndex, int r) const
{
  int e = 0;
  while (ringIndex >= extents[e].nSectors) {
    ringIndex -= extents[e].nSectors;
    e++;
  }
  return plusSectors(extents[e].addr.extract(r), ringIndex);
}

// With one replica the newest partial version of a sector may lie only in a
// partial-sector buffer: it is copied home when the home holds an earlier
// pass through the ring.
Errno LogFile::repairPartialSector()
{
  const int64_t S = sectorSize, T = desc.tailLsn;
  Buffer* bufs[LOG_PARTIAL_BUFFERS] = {curDescP->bufP, compareDescP->bufP};
  bool counts[LOG_PARTIAL_BUFFERS];
  LogSectorHeader h[LOG_PARTIAL_BUFFERS];
  for (int i = 0; i < LOG_PARTIAL_BUFFERS; i++) {
    counts[i] = sgReadDA(sgP, partialAddr[i].extract(0), 1, *bufs[i]) == E_OK;
    h[i] = sectorHeader(bufs[i], 0, sectorSize);
    counts[i] = counts[i] && h[i].validLen != 0;
  }
  int c;
  if (counts[0] && counts[1])
    c = h[0].sectorLsn > h[1].sectorLsn ||
                (h[0].sectorLsn == h[1].sectorLsn && h[0].validLen > h[1].validLen)
            ? 0
            : 1;
  else if (counts[0] || counts[1])
    c = counts[0] ? 0 : 1;
  else
    return E_OK;
  if ((int64_t)h[c].sectorLsn / S < T / S)
    return E_OK;
  int ring = logRingIndex((int64_t)h[c].sectorLsn, desc.tailSectorOffset, T, sectorSize,
                          desc.nLogDataSectorsInUse);
  DiskAddr48 home = ringSectorAddr(ring, 0);
  Buffer* other = bufs[1 - c];
  Errno rc = sgReadDA(sgP, home, 1, *other);
  if (rc != E_OK)
    return rc;
  if ((int64_t)sectorHeader(other, 0, sectorSize).sectorLsn < T / S * S)
    return sgWriteDA(sgP, home, 1, *bufs[c]);
  return E_OK;
}

void LogFile::enterReadSector(int sector)
{
  curSector = sector;
  curSectorHdrP = (unsigned char*)curDescP->bufP->getDataAddr() + sector * sectorSize;
  curOffset = LOG_SECTOR_HEADER_SIZE;
  curP = curSectorHdrP + LOG_SECTOR_HEADER_SIZE;
}

Errno LogFile::startReading(bool* foundP)
{
  const int64_t S = sectorSize, T = desc.tailLsn;
  *foundP = false;
  readEof = 0;
  curDescP = &bdesc[0];
  compareDescP = &bdesc[1];
  if (nReplicas == 1) {
    Errno rc = repairPartialSector();
    if (rc != E_OK)
      return rc;
  }
  LogBufDesc* d = curDescP;
  d->bufState = LogBufDesc::activeRecovery;
  compareDescP->bufState = LogBufDesc::activeRecovery;
  d->lowLsn = T / S * S;
  int offset = desc.tailSectorOffset;
  d->extentNum = 0;
  while (offset >= extents[d->extentNum].nSectors) {
    offset -= extents[d->extentNum].nSectors;
    d->extentNum++;
  }
  d->extentOffset = offset;
  d->nSectors = sectorsLeftFrom(d, offset);
  Errno rc = readBuffer();
  if (rc != E_OK || d->nSectors == 0)
    return rc;
  enterReadSector(0);
  if (T % S != 0) {
    curOffset = (int)(T % S);
    curP = curSectorHdrP + curOffset;
    *foundP = true;
    return E_OK;
  }
  // A freshly initialised tail: skip the continuation of a record begun
  // before it.
  for (;;) {
    LogSectorHeader h = sectorHeader(curSectorHdrP);
    if (h.firstRecOffset != 0) {
      if (h.firstRecOffset >= h.validLen + LOG_SECTOR_HEADER_SIZE)
        return E_OK;
      curOffset = h.firstRecOffset;
      curP = curSectorHdrP + curOffset;
      *foundP = true;
      return E_OK;
    }
    unsigned int eof = 0;
    rc = advanceToNextReadSector(&eof);
    if (rc != E_OK || eof)
      return rc;
  }
}

// --- Reading buffers and sectors ---

Errno LogFile::readBuffer()
{
  LogBufDesc* d = curDescP;
  const int64_t S = sectorSize;
  int first = -1;
  Errno rc = E_IO;
  for (int r = 0; r < nReplicas && first < 0; r++) {
    DiskAddr48 da = plusSectors(extents[d->extentNum].addr.extract(r), d->extentOffset);
    rc = sgReadDA(sgP, da, d->nSectors, *d->bufP);
    if (rc == E_PANIC)
      return rc;
    if (rc == E_OK)
      first = r;
  }
  if (first < 0) {
    d->nSectors = 0;
    readEof = 1;
    return E_IO;
  }
  for (int i = 0; i < d->nSectors; i++) {
    LogSectorHeader h = sectorHeader(d->bufP, i, sectorSize);
    if ((int64_t)h.sectorLsn != d->lowLsn + i * S) {
      d->nSectors = i;
      readEof = 1;
      break;
    }
    if (h.validLen != S - LOG_SECTOR_HEADER_SIZE) {
      d->nSectors = i + 1;
      readEof = 1;
      break;
    }
  }
  // The further replicas can only shorten the valid log.  A replica that
  // cannot be read is left out: the sectors already checked stand.
  for (int r = first + 1; r < nReplicas && d->nSectors > 0; r++) {
    DiskAddr48 da = plusSectors(extents[d->extentNum].addr.extract(r), d->extentOffset);
    rc = sgReadDA(sgP, da, d->nSectors, *compareDescP->bufP);
    if (rc == E_PANIC)
      return rc;
    if (rc != E_OK)
      continue;
    for (int i = 0; i < d->nSectors; i++) {
      LogSectorHeader mine = sectorHeader(d->bufP, i, sectorSize);
      LogSectorHeader other = sectorHeader(compareDescP->bufP, i, sectorSize);
      if ((int64_t)other.sectorLsn != d->lowLsn + i * S) {
        d->nSectors = i;
        readEof = 1;
        break;
      }
      if (other.validLen < mine.validLen) {
        mine.validLen = other.validLen;
        mine.encode((unsigned char*)d->bufP->getDataAddr() + i * S);
        d->nSectors = i + 1;
        readEof = 1;
        break;
      }
    }
  }
  return E_OK;
}

Errno LogFile::advanceToNextReadBuffer(unsigned int* eofP)
{
  LogBufDesc* d = curDescP;
  if (readEof) {
    *eofP = 1;
    return E_OK;
  }
  d->lowLsn += (int64_t)d->nSectors * sectorSize;
  int left = extents[d->extentNum].nSectors - d->extentOffset - d->nSectors;
  ASSERT_TEXT(left >= 0, "sectorsLeftInCurExtent >= 0");
  if (left > 0) {
    d->extentOffset += d->nSectors;
  } else {
    d->extentNum = nextExtentWithData(d->extentNum);
    d->extentOffset = 0;
  }
  d->nSectors = sectorsLeftFrom(d, d->extentOffset);
  curSector = 0;
  Errno rc = readBuffer();
  if (rc != E_OK)
    return rc;
  if (d->nSectors == 0) {
    *eofP = 1;
    readEof = 1;
  }
  return E_OK;
}

Errno LogFile::advanceToNextReadSector(unsigned int* eofP)
{
  int64_t nextSectorLsn =
      (int64_t)sectorHeader(curSectorHdrP).sectorLsn + sectorSize;
  int next = curSector + 1;
  if (curSector >= curDescP->nSectors - 1) {
    Errno rc = advanceToNextReadBuffer(eofP);
    if (rc != E_OK || *eofP)
      return rc;
    ASSERT_TEXT(curDescP->lowLsn == nextSectorLsn, "curDescP->lowLsn == nextSectorLsn");
    next = 0;
  }
  enterReadSector(next);
  ASSERT_TEXT((int64_t)sectorHeader(curSectorHdrP).sectorLsn ==
                  nextSectorLsn,
              "curSectorHdrP->sectorLsn == nextSectorLsn");
  return E_OK;
}

// --- Bytes, headers and fields ---

Errno LogFile::getNextBytes(int n, void* dst, unsigned int* eofP)
{
  char* out = (char*)dst;
  while (n > 0) {
    int validLen = sectorHeader(curSectorHdrP).validLen;
    int left = validLen - (curOffset - LOG_SECTOR_HEADER_SIZE);
    if (left <= 0) {
      Errno rc = advanceToNextReadSector(eofP);
      if (rc != E_OK || *eofP)
        return rc;
      continue;
    }
    int take = left < n ? left : n;
    std::memcpy(out, curP, take);
    out += take;
    n -= take;
    // Fields are of even length: an odd piece ends a v field's data,
    // whose pad byte follows.
    int skip = take + (take & 1);
    curOffset += skip;
    curP += skip;
  }
  return E_OK;
}

Errno LogFile::getNextRecordKindAndType(CompoundLogRecordKind* kindP, LogRecordType* typeP,
                                        long long* lsnP, unsigned int* eofP)
{
  ASSERT_TEXT(state == lfRecovering, "state == lfRecovering");
  // A record that ended its sector exactly is followed by one that begins
  // behind the next sector's header, not at the next sector's LSN.
  LogSectorHeader h = sectorHeader(curSectorHdrP);
  *lsnP = (long long)h.sectorLsn + curOffset;
  if (curOffset - LOG_SECTOR_HEADER_SIZE >= h.validLen) {
    Errno rc = advanceToNextReadSector(eofP);
    if (rc != E_OK || *eofP)
      return rc;
    *lsnP = (long long)sectorHeader(curSectorHdrP).sectorLsn +
            curOffset;
  }
  unsigned char hdr[LOG_RECORD_HEADER_SIZE];
  Errno rc = getNextBytes(LOG_RECORD_HEADER_SIZE, hdr, eofP);
  if (rc != E_OK || *eofP)
    return rc;
  decodeLogRecordHeader(hdr, kindP, typeP);
  return E_OK;
}

Errno LogFile::getNextRecord(LogRecordType type, unsigned int* eofP, const char* fmtP, ...)
{
  ASSERT_TEXT(type >= 1, "index >= 1");
  ASSERT_TEXT(LogConfig::typeDesc[type].fmtP != nullptr,
              "LogConfig::typeDesc[index].fmtP != NULL");
  ASSERT_TEXT(std::strcmp(fmtP, LogConfig::typeDesc[type].fmtP) == 0,
              "strcmp(fmtP, LogConfig::typeDesc[index].fmtP) == 0");
  va_list ap;
  va_start(ap, fmtP);
  Errno rc = getLogFields(this, eofP, LogByteReader, desc.fieldsNeedSwap(), fmtP, ap);
  va_end(ap);
  return rc;
}

// --- Marking the log available ---

Errno LogFile::markAvailable(LFState currentState)
{
  ASSERT_TEXT(state == currentState, "state == currentState");
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  desc.lastUpdateSec = (uint32_t)now.tv_sec;
  desc.lastUpdateNsec = (uint32_t)now.tv_nsec;
  desc.status = lfsAvailable;
  Errno last = E_OK;
  for (int r = 0; r < nReplicas; r++)
    for (int c = 0; c < LOGFILE_DESC_COPIES; c++) {
      Errno rc = writeLogFileDescriptor(&desc, r, c);
      if (rc == E_PANIC)
        return E_OK;
      if (rc != E_OK) {
        logGroupInconsistent = 1;
        last = rc;
      }
    }
  if (!logGroupInconsistent)
    return E_OK;
  Errno rc = sgDissolveLogGroup(sgP, desc.lastLogGroupNum, state == lfRecovering);
  if (rc == E_OK)
    return E_OK;
  sgLogPanic(sgP, rc != E_OK ? rc : last);
  return E_PANIC;
}
