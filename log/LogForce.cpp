// Forcing the log: every record up to an LSN on disk before a block that
// depends on it is written.  The force waits for buffer writes under way
// and cuts the active buffer short when its records are needed, while
// appending goes on in the next buffer.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "tasking/TriggerPoint.h"

namespace {
TriggerPoint noForce("noForce", "Disable log force");
TriggerPoint beforeForce("beforeForce", "Kill daemon just before log force");
}  // namespace

Errno LogFile::waitForBuffer(LogBufDesc* d)
{
  while (d->bufState == LogBufDesc::full || d->bufState == LogBufDesc::writing)
    bufferStateCondVar.wait(0, "force wait for write complete");
  return d->bufState == LogBufDesc::error ? (Errno)E_PANIC : (Errno)E_OK;
}

Errno LogFile::forceActiveBuffer(int64_t lsn)
{
  LogBufDesc* c = curDescP;
  int ni = (curBufferIndex + 1) % nBuffers;
  LogBufDesc* n = &bdesc[ni];
  ASSERT(curOffset > LOG_SECTOR_HEADER_SIZE || curSector > 0);
  ASSERT(n->bufState == LogBufDesc::unused);
  ASSERT(curOffset < sectorSize);

  // Appending goes on in a copy of the current sector, sector 0 of the next
  // buffer, which a later write brings home fuller.
  std::memcpy(n->bufP->getDataAddr(), curSectorHdrP, sectorSize);
  putBE16((unsigned char*)n->bufP->getDataAddr() + LSH_VALID_LEN, 0);
  n->extentNum = c->extentNum;
  n->extentOffset = c->extentOffset + curSector;
  n->nSectors = sectorsLeftFrom(n, n->extentOffset);
  ASSERT(n->nSectors > 0);
  n->lowLsn = (int64_t)getBE64(curSectorHdrP + LSH_SECTOR_LSN);
  n->lowDataLsn = maxLsn;
  n->partialSec = 0;

  putBE16(curSectorHdrP + LSH_VALID_LEN, (uint16_t)(curOffset - LOG_SECTOR_HEADER_SIZE));
  c->partialSec = 0;
  if (curOffset == LOG_SECTOR_HEADER_SIZE) {
    c->nSectors = curSector;
  } else {
    c->nSectors = curSector + 1;
    // With one replica a partial sector never overwrites its home: the
    // complete sector that may be there already would be lost with a torn
    // write.
    if (nReplicas == 1) {
      if (lsn < lastSectorRecLsn && curSector > 0) {
        c->nSectors = curSector;
        n->lowDataLsn = lastSectorRecLsn;
      } else {
        c->partialSec = 1;
      }
    }
  }
  c->bufState = LogBufDesc::full;
  startBufferWrite(curBufferIndex, c);

  curBufferIndex = ni;
  curDescP = n;
  curSector = 0;
  curSectorHdrP = (unsigned char*)n->bufP->getDataAddr();
  curP = curSectorHdrP + curOffset;
  n->bufState = LogBufDesc::active;
  bufferStateCondVar.broadcast(E_OK);
  return waitForBuffer(c);
}

Errno LogFile::force(long long lsn)
{
  acquire();
  Errno e = forceHaveLock(lsn);
  release();
  return e;
}

Errno LogFile::forceHaveLock(long long lsn)
{
  ASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
  nForceCalls++;
  if (noForce.fires() || lsn <= highestForceLsn)
    return E_OK;
  if (beforeForce.fires())
    TRIGGER_ABORT(beforeForce);
  int64_t target = lsn < lastRecLsn ? lsn : lastRecLsn;
  bool started = false, waited = false;
  // Oldest buffer first.  A wait lets the ring move on (the buffer that
  // held the target may have gone from active to full meanwhile), so after
  // one the walk starts again from the then oldest buffer.
  int i = (curBufferIndex + 1) % nBuffers;
  for (int k = 0; k < nBuffers; k++, i = (i + 1) % nBuffers) {
    if (sgLogPanicked(sgP))
      return E_PANIC;
    LogBufDesc* d = &bdesc[i];
    bool done = false;
    switch (d->bufState) {
      case LogBufDesc::unused:
        done = target < d->lowDataLsn;
        break;
      case LogBufDesc::active:
        if (target >= d->lowDataLsn) {
          Errno rc = forceActiveBuffer(target);
          if (rc != E_OK)
            return rc;
          started = true;
        }
        done = true;
        break;
      case LogBufDesc::full:
      case LogBufDesc::writing:
        if (target < d->lowDataLsn) {
          done = true;
          break;
        }
        ASSERT_TEXT(d->bufState != LogBufDesc::full || writebehindActive, "writebehindActive");
        waited = true;
        bufferStateCondVar.wait(0, "force wait for write complete");
        if (d->bufState == LogBufDesc::error)
          return E_PANIC;
        i = curBufferIndex;   // the next visit is the oldest buffer
        k = -1;
        break;
      case LogBufDesc::error:
        return E_PANIC;
      default:
        ASSERT_FAIL("\"nextDescP->bufState\" == \"invalid\"");
    }
    if (done)
      break;
  }
  if (target > highestForceLsn)
    highestForceLsn = target;
  if (started) {
    nForceStartIO++;
    countForceStart();
  }
  else if (waited)
    nForceWaitIO++;
  return E_OK;
}
