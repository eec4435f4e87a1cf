// The ring's free space, reservations, the tail and the wrap: a wrap has
// the logged objects below a new tail written (the update loggers' pass)
// and then writes the tail into the descriptor, which frees the sectors
// behind it.
#include <ctime>

#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/LogTestCalls.h"
#include "log/LogWrapHelper.h"
#include "logger/Assert.h"
#include "tasking/TriggerPoint.h"

namespace {
TriggerPoint beforeLogWrap("beforeLogWrap", "Kill daemon just before log wrap routine is called");
TriggerPoint afterLogSettail("afterLogSettail", "Kill daemon immediately after advancing log tail");
}  // namespace

// The worst-case bytes for n records: the type's maxLen plus varLen, times n, so maxLen 100,
// varLen 20 and n 3 give 360. The product is widened to long long so that reserve can compare it
// with the ring's limit before narrowing it to int.
long long LogFile::reserveAmount(LogRecordType type, int varLen, int n) const
{
  ASSERT(type >= 1 && type <= MAX_LOG_RECORD_TYPE);
  const LogTypeDesc& td = LogConfig::typeDesc[type];
  ASSERT(td.fmtP != nullptr);
  if (!td.hasVarField)
    varLen = 0;
  ASSERT(varLen >= 0 && varLen % 2 == 0);
  return (long long)(td.maxLen + varLen) * n;
}

// An emptied log still holds the part of the head sector in use, so this
// much is all that a reservation can ever be granted.
static int maxReservable(int sectorSize, int nDataSectors)
{
  return (sectorSize - LOG_SECTOR_HEADER_SIZE) * (nDataSectors - 1);
}

Errno LogFile::reserve(LogRecordType type, int varLen, int n)
{
  acquire();
  ASSERT(state == lfOpenForAppend);
  long long wanted = reserveAmount(type, varLen, n);
  if (wanted > maxReservable(sectorSize, desc.nLogDataSectorsInUse)) {
    release();
    return E_NOSPC;
  }
  int amount = (int)wanted;
  bool remembered = false;
  int seenFree = 0, seenReserved = 0;
  Errno rc;
  for (;;) {
    // While this count is above zero, releaseReservation and setTail broadcast writeWaitCond, so
    // it must be raised before the wait.
    nReservesInProgress++;
    for (;;) {
      bool fits = nBytesFree - nBytesReserved >= amount;
      // After a wrap that changed neither count, another try would fail the same way, so the
      // thread sleeps until one of them moves. The first pass never waits for this.
      bool changed = !remembered || seenFree != nBytesFree || seenReserved != nBytesReserved;
      if (!appendOrReserveInProgress && (fits || changed || sgLogPanicked(sgP)))
        break;
      writeWaitCond.wait(0, "wait for other append/reserve threads");
    }
    appendOrReserveInProgress = 1;
    if (sgLogPanicked(sgP)) {
      rc = E_PANIC;
      break;
    }
    // With 1000 bytes free and 700 reserved, a request for 200 is granted and reserved becomes
    // 900; the next 200 finds only 100 and goes on to wrap.
    if (nBytesFree - nBytesReserved >= amount) {
      nBytesReserved += amount;
      rc = E_OK;
      break;
    }
    nReservesInProgress--;
    giveRightBack();
    remembered = true;
    // Noted before the wrap, so that space the wrap frees shows up as a change.
    seenFree = nBytesFree;
    seenReserved = nBytesReserved;
    wrapLogInternal(wrapNoRoom, 0);
  }
  nReservesInProgress--;
  giveRightBack();
  release();
  return rc;
}

// The arguments must match those given to reserve, or the total drifts.
void LogFile::releaseReservation(LogRecordType type, int varLen, int n)
{
  acquire();
  ASSERT(state == lfOpenForAppend);
  nBytesReserved -= (int)reserveAmount(type, varLen, n);
  ASSERT(nBytesReserved >= 0);
  if (nReservesInProgress > 0)
    writeWaitCond.broadcast(E_OK);
  release();
}

Errno LogFile::advanceLogTail(long long lsn)
{
  acquire();
  Errno rc = wrapLogInternal(lsn == 0 ? wrapToEnd : wrapToLsn, lsn);
  release();
  return rc;
}

Errno logForceWrap(LogFile* logP)
{
  logP->acquire();
  Errno rc = logP->wrapLogInternal(LogFile::wrapNoRoom, 0);
  logP->release();
  return rc;
}

void LogFile::logAlmostFull()
{
  acquire();
  ASSERT(backgroundLogWrapStarted);
  wrapLogInternal(wrapBackground, 0);
  backgroundLogWrapStarted = 0;
  release();
}

Errno LogFile::wrapLogInternal(WrapWhat what, long long lsn)
{
  ASSERT(isLockedBySelfOrEnded());
  int64_t target = afterLastRecLsn;
  switch (what) {
    case wrapNoRoom:
      nLogWrapWaiters++;
      logWrapNeededFlag = 1;
      [[fallthrough]];
    case wrapBackground:
      if (what == wrapBackground)
        nLogWrap[0]++;
      // A caller that only needs room settles for the running wrap's target. One with its own LSN
      // does not: if the running wrap goes to 5000 and it wants 8000, it waits, then starts a
      // second wrap.
      if (logWrapActive)
        target = logWrapNewTailLsn;
      break;
    case wrapToLsn:
      nLogWrap[1]++;
      target = lsn;
      break;
    case wrapToEnd:
      nLogWrap[2]++;
      break;
  }
  // One wrap at a time: a later caller helps the running one and waits for
  // it.
  while (logWrapActive && desc.tailLsn < target) {
    helpLogWrap(logWrapNewTailLsn);
    // Tested again because the wrap may have ended during the help, and its broadcast would then
    // be missed.
    if (logWrapActive && desc.tailLsn < target)
      logNotFullCond.wait(0, "makeFreeLogSpace wait for log wrap");
  }
  if (desc.tailLsn >= target)
    return E_OK;
  ASSERT_TEXT(logWrapActive == false, "logWrapActive == false");
  if (sgLogPanicked(sgP))
    return E_PANIC;

  logWrapNewTailLsn = target;
  logWrapActive = 1;
  LWH.startHelper(this, target);
  if (beforeLogWrap.fires())
    TRIGGER_ABORT(beforeLogWrap);
  // Appends can go on while the objects are written; logWrapActive, set under the lock, keeps a
  // second wrap off wrapbufP.
  release();
  Errno rc = UpdateLoggerLogWrapRtn(this, target, wrapbufP, 0);
  acquire();
  if (rc == E_OK)
    rc = setTail(target);
  // Cleared and broadcast on failure too, or the waiters would sleep forever.
  logWrapActive = 0;
  logNotFullCond.broadcast(E_OK);
  if (rc != E_OK) {
    sgLogPanic(sgP, rc);
    return E_PANIC;
  }
  return E_OK;
}

Errno LogFile::setTail(long long newTailLsn)
{
  ASSERT(isLockedBySelfOrEnded());
  if (newTailLsn <= desc.tailLsn)
    return E_OK;
  ASSERT(state == lfOpenForAppend);
  // The tail never points past what is on disk.
  Errno rc = forceHaveLock(newTailLsn);
  if (rc != E_OK)
    return rc;
  for (;;) {
    if (migrateInProgress)
      migrateCond.wait(0, "wait for migrate in progress before setTail");
    else if (setTailInProgress)
      noLogIOInProgressCond.wait(0, "wait for setTail in progress");
    else
      break;
  }
  setTailInProgress = 1;
  // Another thread may have moved the tail this far during the waits.
  if (desc.tailLsn < newTailLsn) {
    // The changes go into a copy, so desc keeps the old tail unless every replica was written.
    LogFileDescriptor nd = desc;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    nd.lastUpdateSec = (uint32_t)now.tv_sec;
    nd.lastUpdateNsec = (uint32_t)now.tv_nsec;
    // Whole sectors passed: with 512-byte sectors, going from 1000 to 2600 passes 5 - 1 = 4, and
    // offset 8 in a ring of 10 becomes 2. A move within one sector frees nothing.
    int64_t passed = newTailLsn / sectorSize - desc.tailLsn / sectorSize;
    nd.tailLsn = newTailLsn;
    nd.tailSectorOffset = (int)((desc.tailSectorOffset + passed) % desc.nLogDataSectorsInUse);
    for (int r = 0; r < nReplicas && rc == E_OK; r++) {
      Errno wrc = writeLogFileDescriptor(&nd, r, whichDesc);
      if (wrc != E_OK) {
        rc = handleIOError(r, wrc, inSetTail);
        r = -1;   // the replicas changed: write them all again
      }
    }
    if (rc == E_OK) {
      if (afterLogSettail.fires())
        TRIGGER_ABORT(afterLogSettail);
      desc = nd;
      nBytesFree += (int)passed * (sectorSize - LOG_SECTOR_HEADER_SIZE);
      if (nReservesInProgress > 0)
        writeWaitCond.broadcast(E_OK);
      // Flipped only after success, so with one replica successive tail writes alternate between 0
      // and 1.
      if (nReplicas == 1)
        whichDesc ^= 1;
    }
  }
  setTailInProgress = 0;
  noLogIOInProgressCond.broadcast(E_OK);
  // However many callers ran short of room since the last advance, they count once.
  if (rc == E_OK && logWrapNeededFlag) {
    nLogWrapNeeded++;
    logWrapNeededFlag = 0;
  }
  return rc;
}
