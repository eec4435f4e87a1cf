// The update logger (UpdateLogger.h).  Lock order: the class mutex is never
// held while the log's mutex is taken; every call into the log drops it and
// re-tests what may have changed.
#include "log/UpdateLogger.h"

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "log/LogConfig.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/TriggerPoint.h"

// Keeps a block's log records and its disk writes in step, so that the log is forced before the
// block is written where that is needed, and a done record follows. beginUpdate puts the object on
// its log's list by the LSN of its first unwritten change, and endUpdate notes the last one.
// beginWrite announces a replicated block if need be and forces the log; endWrite takes the object
// off the list and spools the done record. A wrap walks the same list from its head and writes
// what lies below the new tail. The class mutex guards the state of all objects, while
// updateInProgress and writeInProgress keep an object reserved when that mutex is dropped.
StaticThMutex UpdateLogger::classMutex;
UpdateLogger* UpdateLogger::firstInListP;
UpdateLoggerIterator* UpdateLogger::iteratorHeadP;

namespace {

// stopAt aborts the daemon at the point that fires, which leaves the log as it stands just before
// or after a force, or before a done record.
TriggerPoint flushForLogWrapBeforeforce("flushForLogWrapBeforeforce",
                                        "Kill daemon before force in flushForLogWrap routine");
TriggerPoint flushForLogWrapAfterforce("flushForLogWrapAfterforce",
                                       "Kill daemon after force in flushForLogWrap routine");
TriggerPoint beginWriteBeforeforce("beginWriteBeforeforce",
                                   "Kill daemon before force in beginWrite routine");
TriggerPoint beginWriteAfterforce("beginWriteAfterforce",
                                  "Kill daemon after force in beginWrite routine");
TriggerPoint doneUpdateBeforeSpool("doneUpdateBeforeSpool",
                                   "Kill daemon before spooling done log record");
TriggerPoint doneUpdateOnEWouldWrap("doneUpdateOnEWouldWrap",
                                    "Kill daemon when log wraps while spooling done record");

void stopAt(TriggerPoint& tp)
{
  if (tp.fires())
    tp.abort(__FILE__, __LINE__);
}

// Takes the log's mutex, so callers must not hold the class mutex; flushBlock drops it first.
Errno forceLog(LogFile* lfP, long long lsn)
{
  lfP->acquire();
  Errno rc = lfP->forceHaveLock(lsn);
  lfP->release();
  return rc;
}

void wrapLog(LogFile* lfP)
{
  lfP->acquire();
  lfP->wrapLogInternal(LogFile::wrapNoRoom, 0);
  lfP->release();
}

bool panicked(LogFile* lfP) { return lfP != nullptr && sgLogPanicked(lfP->sgP); }

}  // namespace

void UpdateLoggerClassInit() { UpdateLogger::classInit(); }

Errno UpdateLoggerLogWrapRtn(LogFile* lfP, long long newTailLsn, Buffer* bufP, int helper)
{
  return UpdateLogger::LogWrapRtn(lfP, newTailLsn, bufP, helper);
}

void UpdateLogger::classInit()
{
  classMutex.init(mtxUpdateLoggerClass);
  firstInListP = nullptr;
  iteratorHeadP = nullptr;
}

// The type also names the log space reserved for the record, so reserveLogSpace, beginWrite and
// releaseLogSpace must be given the same block type. Allocation segments have no begin record and
// must not come here.
LogRecordType UpdateLogger::beginRecordType(DiskBlockType what)
{
  switch (what) {
    case InodeBlock:
    case LLInodeBlock:
      return lrtBeginRepInodeWrite;
    case LLIndBlock:
      return lrtBeginRepLLIndblockWrite;
    case BufferBlock:
      return lrtBeginRepDataWrite;
    case IndBlock:
      return lrtBeginRepIndblockWrite;
    default:
      ASSERT_FAIL("UpdateLogger::beginRecordType: unexpected block type");
      return lrtUnused;
  }
}

// --- Construction and teardown ---

UpdateLogger::UpdateLogger(WriteFn fn, void* argP, int condvarName)
    : cond(&classMutex, condvarName), writeFn(fn), writeArgP(argP)
{
  // New objects go in at the head, so an iteration already under way does not meet them.
  classMutex.acquire();
  nextInListP = firstInListP;
  if (firstInListP != nullptr)
    firstInListP->prevInListP = this;
  firstInListP = this;
  classMutex.release();
}

// Called with the class mutex held. Holders such as LogWrapRtn may be in the middle of a write
// with the mutex dropped, so holdCount is waited out before the flags are checked. Any activity
// left after that is a caller's error.
void UpdateLogger::checkIdleForTeardown()
{
  while (holdCount != 0)
    cond.wait(0, "UpdateLogger::cleanup waiting for holdCount to go to zero");
  ASSERT_TEXT(spoolDoneRecordPending == 0, "spoolDoneRecordPending == 0");
  ASSERT_TEXT(!spoolDoneRecordInProgress, "!spoolDoneRecordInProgress");
  ASSERT_TEXT(!updateInProgress, "!updateInProgress");
  ASSERT_TEXT(!writeInProgress, "!writeInProgress");
  ASSERT_TEXT(beginAndDoneRecordsReserved == 0, "!beginAndDoneRecordsReserved");
}

UpdateLogger::~UpdateLogger()
{
  classMutex.acquire();
  checkIdleForTeardown();
  if (firstUpdateLsn != 0)
    removeFromLoggedList();
  if (prevInListP != nullptr)
    prevInListP->nextInListP = nextInListP;
  else
    firstInListP = nextInListP;
  if (nextInListP != nullptr)
    nextInListP->prevInListP = prevInListP;
  // An iteration whose next object is this one goes on to the successor instead of following a
  // pointer to freed memory.
  for (UpdateLoggerIterator* it = iteratorHeadP; it != nullptr; it = it->nextP)
    it->fix(this, nextInListP);
  classMutex.release();
}

// UnknownBlock marks the fields as unset. The next beginUpdateOrWrite then notes a new block;
// until that happens, each call must name the same block again.
void UpdateLogger::clearBlockFields()
{
  writeWhat = UnknownBlock;
  writeRecAddrP = nullptr;
  writeRepDAP = nullptr;
  writeNSectors = 0;
  doneRepDAP = nullptr;
}

// Detaches the object from its log and block so that it can serve others. Changes that are
// unwritten or lack a done record are accepted only after a panic, and are then dropped.
void UpdateLogger::cleanup(unsigned int isPanicked)
{
  classMutex.acquire();
  checkIdleForTeardown();
  if (firstUpdateLsn != 0) {
    ASSERT_TEXT(isPanicked, "isPanicked");
    removeFromLoggedList();
    firstUpdateLsn = 0;
  }
  ASSERT_TEXT(doneLsn >= lastUpdateLsn || isPanicked, "doneLsn >= lastUpdateLsn || isPanicked");
  forceBeforeFlush = listedByUpdate = false;
  lfP = nullptr;
  doneLsn = lastUpdateLsn = 0;
  clearBlockFields();
  classMutex.release();
}

bool UpdateLogger::isUnused() const
{
  return holdCount == 0 && spoolDoneRecordPending == 0 && !updateInProgress &&
         !writeInProgress && !spoolDoneRecordInProgress && beginAndDoneRecordsReserved == 0 &&
         firstUpdateLsn == 0 && lastUpdateLsn == 0 && doneLsn == 0 && writeWhat == UnknownBlock;
}

// --- The logged-update list, oldest first change at the head ---

void UpdateLogger::insertInLoggedList()
{
  ASSERT_TEXT(firstUpdateLsn != 0, "firstUpdateLsn != 0");
  UpdateLogger* afterP = lfP->loggedUpdatesTailP;
  // Searches back from the tail. With 100 and 300 listed, a new 200 steps over 300 and goes in
  // behind 100; equal LSNs keep their order of arrival. LogWrapRtn relies on this order to stop at
  // the first object at or above its target.
  while (afterP != nullptr && afterP->firstUpdateLsn > firstUpdateLsn)
    afterP = afterP->prevLoggedUpdateP;
  prevLoggedUpdateP = afterP;
  nextLoggedUpdateP = afterP != nullptr ? afterP->nextLoggedUpdateP : lfP->loggedUpdatesHeadP;
  if (nextLoggedUpdateP != nullptr)
    nextLoggedUpdateP->prevLoggedUpdateP = this;
  else
    lfP->loggedUpdatesTailP = this;
  if (afterP != nullptr)
    afterP->nextLoggedUpdateP = this;
  else
    lfP->loggedUpdatesHeadP = this;
  lfP->nLoggedUpdates++;
}

// Leaves firstUpdateLsn as it is. A nonzero value means "listed" everywhere else, so callers zero
// it before they let go of the class mutex; only the destructor need not.
void UpdateLogger::removeFromLoggedList()
{
  if (prevLoggedUpdateP != nullptr) {
    ASSERT_TEXT(prevLoggedUpdateP->nextLoggedUpdateP == this,
                "prevLoggedUpdateP->nextLoggedUpdateP == this");
    prevLoggedUpdateP->nextLoggedUpdateP = nextLoggedUpdateP;
  } else {
    ASSERT_TEXT(lfP->loggedUpdatesHeadP == this, "lfP->loggedUpdatesHeadP == this");
    lfP->loggedUpdatesHeadP = nextLoggedUpdateP;
  }
  if (nextLoggedUpdateP != nullptr) {
    ASSERT_TEXT(nextLoggedUpdateP->prevLoggedUpdateP == this,
                "nextLoggedUpdateP->prevLoggedUpdateP == this");
    nextLoggedUpdateP->prevLoggedUpdateP = prevLoggedUpdateP;
  } else {
    ASSERT_TEXT(lfP->loggedUpdatesTailP == this, "lfP->loggedUpdatesTailP == this");
    lfP->loggedUpdatesTailP = prevLoggedUpdateP;
  }
  nextLoggedUpdateP = prevLoggedUpdateP = nullptr;
  lfP->nLoggedUpdates--;
}

// --- Waiting for the object ---

Errno UpdateLogger::beginUpdateOrWrite(LogFile* logP, DiskBlockType what,
                                       LLCachedRecAddr* llRecAddrP, const RepDiskAddr* repDAP,
                                       int nSectors, unsigned int noWait,
                                       unsigned int mustWaitDone)
{
  // Called with the class mutex held, which may be dropped during the wait. On E_OK no update or
  // write is in progress, and the caller must set its own flag before it releases the mutex.
  if (lfP == nullptr)
    lfP = logP;
  ASSERT_TEXT(lfP == logP, "lfP == logP");
  // Inodes and allocation segments have their disk address in the cached record address, the other
  // kinds in repDAP. doneRepDAP later keeps only the pointer, so the address must stay in place
  // until the done record is spooled.
  const RepDiskAddr* addrP = nullptr;
  switch (what) {
    case InodeBlock:
    case AllocSegmentBlock:
    case InodeAllocSegmentBlock:
      ASSERT(llRecAddrP != nullptr);
      addrP = llRecAddrDiskAddr(llRecAddrP);
      break;
    case LLInodeBlock:
    case LLIndBlock:
    case BufferBlock:
    case IndBlock:
      ASSERT(repDAP != nullptr);
      addrP = repDAP;
      break;
    default:
      ASSERT_FAIL("UpdateLogger::beginUpdateOrWrite: unexpected block type");
  }
  for (;;) {
    // A done record appended after the records of a new change would cover them too, and replay
    // would skip the block. Callers that pass mustWaitDone therefore also wait until no done
    // record of a replicated block is pending.
    while (updateInProgress || writeInProgress ||
           (mustWaitDone && addrP->nValidDiskAddrs >= 2 && spoolDoneRecordPending != 0))
      cond.wait(0, "Waiting for UpdateLogger update/write/done to complete");
    if (!mustWaitDone || llRecAddrP == nullptr || !llRecAddrIsMigrating(llRecAddrP))
      break;
    // noWait refuses only the wait for a migration; the wait above for updates and writes blocks
    // regardless.
    if (noWait)
      return E_RECORD_MIGRATING;
    // Another update or write may begin while the mutex is dropped, so the loop starts over with
    // the first test.
    classMutex.release();
    llRecAddrWaitForMigrate(llRecAddrP);
    classMutex.acquire();
  }
  ASSERT_TEXT(lastUpdateLsn >= firstUpdateLsn, "lastUpdateLsn >= firstUpdateLsn");
  if (writeWhat == UnknownBlock) {
    writeWhat = what;
    writeRecAddrP = llRecAddrP;
    writeRepDAP = repDAP;
    writeNSectors = nSectors;
  } else {
    ASSERT_TEXT(writeWhat == what, "writeWhat == what");
    ASSERT_TEXT(writeRepDAP == repDAP, "writeRepDAP == repDAP");
    ASSERT_TEXT(writeRecAddrP == llRecAddrP, "writeRecAddrP == llRecAddrP");
    ASSERT_TEXT(writeNSectors == nSectors, "writeNSectors == nSectors");
  }
  doneRepDAP = addrP;
  return E_OK;
}

// --- Updates ---

Errno UpdateLogger::beginUpdate(LogFile* logP, DiskBlockType what, LLCachedRecAddr* llRecAddrP,
                                const RepDiskAddr* repDAP, int nSectors, unsigned int noWait)
{
  classMutex.acquire();
  Errno rc = beginUpdateOrWrite(logP, what, llRecAddrP, repDAP, nSectors, noWait, 1);
  if (rc != E_OK) {
    classMutex.release();
    return rc;
  }
  updateInProgress = true;
  // The update has no records yet, so the log's next LSN serves as a lower bound for them. Being
  // listed from here on, the object is found by a wrap that starts before endUpdate.
  if (firstUpdateLsn == 0) {
    // updateInProgress is already set and keeps other updates and writes of this object out while
    // the mutex is dropped for the call into the log.
    classMutex.release();
    long long next = lfP->getNextLsn();
    classMutex.acquire();
    firstUpdateLsn = next;
    insertInLoggedList();
    // Tells endUpdate and cancelUpdate that this update did the listing and may undo it; an entry
    // made for earlier changes must stay.
    listedByUpdate = true;
  }
  classMutex.release();
  return E_OK;
}

// fuLsn and luLsn bound the update's records, and a fuLsn of 0 means that none was written.
// firstUpdateLsn keeps the bound from beginUpdate: listed at 500 with records at 520 and 560, the
// object stays at 500 and lastUpdateLsn becomes 560.
void UpdateLogger::endUpdate(long long fuLsn, long long luLsn, unsigned int force)
{
  ASSERT_TEXT(luLsn >= fuLsn, "luLsn >= fuLsn");
  ASSERT_TEXT(fuLsn == 0 || fuLsn >= lfP->getTail(), "fuLsn == 0 || fuLsn >= lfP->getTail()");
  classMutex.acquire();
  ASSERT_TEXT(updateInProgress && !writeInProgress, "updateInProgress && !writeInProgress");
  ASSERT_TEXT(firstUpdateLsn != 0, "firstUpdateLsn != 0");
  if (listedByUpdate && fuLsn == 0) {
    removeFromLoggedList();
    firstUpdateLsn = 0;
  }
  if (luLsn > lastUpdateLsn)
    lastUpdateLsn = luLsn;
  // A force once asked for stays due until the block is written, even if later updates do not ask
  // for one.
  forceBeforeFlush = forceBeforeFlush || force;
  updateInProgress = listedByUpdate = false;
  cond.broadcast(E_OK);
  classMutex.release();
}

// Ends an update that leaves no change behind. The object leaves the list only if this update put
// it there, and the block is forgotten only if no earlier change still lacks its done record.
void UpdateLogger::cancelUpdate()
{
  classMutex.acquire();
  ASSERT_TEXT(updateInProgress && !writeInProgress, "updateInProgress && !writeInProgress");
  if (listedByUpdate) {
    removeFromLoggedList();
    firstUpdateLsn = 0;
    listedByUpdate = false;
    if (lastUpdateLsn <= doneLsn)
      clearBlockFields();
  }
  updateInProgress = false;
  cond.broadcast(E_OK);
  classMutex.release();
}

// --- Writes ---

Errno UpdateLogger::reserveLogSpace(LogFile* logP, DiskBlockType what)
{
  // Reserves room for both records or for neither: if the second reservation fails, the first is
  // given back.
  Errno rc = logP->reserve(beginRecordType(what), -1, 1);
  if (rc != E_OK)
    return rc;
  rc = logP->reserve(lrtUpdateDone, -1, 1);
  if (rc != E_OK)
    logP->releaseReservation(beginRecordType(what), -1, 1);
  return rc;
}

// For a reservation that no beginWrite has taken over. Once passed to beginWrite as reserved, the
// space is used or returned by beginWrite and endWrite.
void UpdateLogger::releaseLogSpace(LogFile* logP, DiskBlockType what)
{
  logP->releaseReservation(beginRecordType(what), -1, 1);
  logP->releaseReservation(lrtUpdateDone, -1, 1);
}

// A replicated block without live update records above its last done
// record is announced before it is written.
bool UpdateLogger::needBeginRecord(unsigned int logBegin)
{
  // Relies on doneRepDAP, which beginUpdateOrWrite has just set. The class mutex is held on entry
  // and on return, but dropped for getTail.
  if (!logBegin || doneRepDAP->nValidDiskAddrs < 2)
    return false;
  if (lastUpdateLsn <= doneLsn)
    return true;
  classMutex.release();
  long long tail = lfP->getTail();
  classMutex.acquire();
  // With lastUpdateLsn at 700 and the tail at 800, the update records have left the log and a
  // begin record is needed. With the tail at 600 they are still there for replay and serve
  // instead.
  return lastUpdateLsn < tail;
}

Errno UpdateLogger::spoolBeginRecord(DiskBlockType what, int inodeNum,
                                     LLCachedRecAddr* llRecAddrP, const RepDiskAddr* repDAP,
                                     int nSectors)
{
  // Called without the class mutex, as append goes into the log; writeInProgress keeps the object
  // reserved meanwhile.
  int flags = beginAndDoneRecordsReserved ? LRF_RES_REQUIRED : 0;
  LogRecordType type = beginRecordType(what);
  long long lsn = 0;
  Errno rc;
  switch (what) {
    case InodeBlock:
      ASSERT(llRecAddrP != nullptr && repDAP == nullptr);
      ASSERT(llRecAddrDiskAddr(llRecAddrP)->isOK() || panicked(lfP));
      // The inode's writers give no count: the record's own is the one
      // replay must read back.
      rc = lfP->append(type, SingleLogRec, flags, 0, &lsn, "r24", llRecAddrDiskAddr(llRecAddrP),
                       nSectors > 0 ? nSectors : llRecAddrNSectors(llRecAddrP), inodeNum);
      break;
    case LLInodeBlock:
      ASSERT(llRecAddrP == nullptr && repDAP != nullptr && repDAP->isOK());
      rc = lfP->append(type, SingleLogRec, flags, 0, &lsn, "r24", repDAP, nSectors, inodeNum);
      break;
    case LLIndBlock:
      ASSERT(llRecAddrP == nullptr && repDAP != nullptr && repDAP->isOK());
      rc = lfP->append(type, SingleLogRec, flags, 0, &lsn, "r2", repDAP, nSectors);
      break;
    case BufferBlock:
    case IndBlock:
      // The formats must match what replay reads. This one also names the inode and its address,
      // because RecoverReplicatedBlockAndInode flags that inode when a replica cannot be written.
      ASSERT(llRecAddrP != nullptr && repDAP != nullptr && repDAP->isOK());
      rc = lfP->append(type, SingleLogRec, flags, 0, &lsn, "r24r2", repDAP, nSectors, inodeNum,
                       llRecAddrDiskAddr(llRecAddrP), llRecAddrNSectors(llRecAddrP));
      break;
    default:
      ASSERT_FAIL("UpdateLogger::spoolBeginRecord: unexpected block type");
      return E_INVAL;
  }
  if (rc != E_OK)
    return rc;
  // The begin record counts as a change: lastUpdateLsn above doneLsn calls for a done record
  // later, and forceBeforeFlush gets the begin record to disk before the block. firstUpdateLsn is
  // untouched, so a begin record alone does not put the object on the wrap list.
  classMutex.acquire();
  lastUpdateLsn = lsn;
  forceBeforeFlush = true;
  classMutex.release();
  return E_OK;
}

// Clears the marks of an attempt and wakes the waiters. It gives no log space back, which is left
// to beginWrite, and the LSN of a begin record already spooled stays.
void UpdateLogger::endWriteAttempt()
{
  classMutex.acquire();
  writeInProgress = false;
  beginAndDoneRecordsReserved = 0;
  cond.broadcast(E_OK);
  classMutex.release();
}

// On E_OK writeInProgress stays set and endWrite must follow. On failure the mark is cleared and
// what is left of the reservation returned, so endWrite must not be called.
Errno UpdateLogger::beginWrite(LogFile* logP, DiskBlockType what, int inodeNum,
                               unsigned int logBegin, unsigned int reserved,
                               LLCachedRecAddr* llRecAddrP, const RepDiskAddr* repDAP,
                               int nSectors)
{
  // Follows the begin record's space alone; the done record's space stays reserved for endWrite.
  bool beginReserved = reserved;
  Errno rc;
  for (;;) {
    classMutex.acquire();
    beginUpdateOrWrite(logP, what, llRecAddrP, repDAP, nSectors, 0, logBegin);
    writeInProgress = true;
    ASSERT_TEXT(beginAndDoneRecordsReserved == 0, "!beginAndDoneRecordsReserved");
    beginAndDoneRecordsReserved = reserved;
    bool need = needBeginRecord(logBegin);
    classMutex.release();
    rc = E_OK;
    if (need) {
      rc = spoolBeginRecord(what, inodeNum, llRecAddrP, repDAP, nSectors);
      if (rc == E_LOG_WRAP) {
        ASSERT_TEXT(!reserved, "!beginAndDoneRecordsReserved");
        // The wrap waits for listed objects with a write in progress, so keeping the mark would
        // make this thread wait for itself. The next pass then tests everything afresh, since
        // others may use the object during the wrap.
        endWriteAttempt();
        wrapLog(lfP);
        continue;
      }
      if (rc == E_OK)
        beginReserved = false;   // the append consumed it
    } else if (beginReserved) {
      lfP->releaseReservation(beginRecordType(what), -1, 1);
      beginReserved = false;
    }
    break;
  }
  // The records that describe the block must be on disk before the block itself, or a crash
  // between the two would leave a write that replay knows nothing of.
  if (rc == E_OK && forceBeforeFlush) {
    stopAt(beginWriteBeforeforce);
    if (lastUpdateLsn != 0)
      rc = forceLog(lfP, lastUpdateLsn);
    stopAt(beginWriteAfterforce);
  }
  if (rc == E_OK)
    return E_OK;
  endWriteAttempt();
  if (beginReserved)
    lfP->releaseReservation(beginRecordType(what), -1, 1);
  if (reserved)
    lfP->releaseReservation(lrtUpdateDone, -1, 1);
  return rc;
}

Errno UpdateLogger::endWrite(Errno err, unsigned int spoolDone)
{
  classMutex.acquire();
  ASSERT_TEXT((writeInProgress && !updateInProgress) || panicked(lfP),
              "writeInProgress && !updateInProgress || lfP->sgP->isPanicked()");
  // After a failed write a listed object stays on the list with its force still due, so that a
  // later write or wrap takes it up again.
  if (err == E_OK) {
    forceBeforeFlush = false;
    if (firstUpdateLsn != 0) {
      removeFromLoggedList();
      firstUpdateLsn = 0;
    }
  }
  // Moved to a local before the mutex can be dropped, because the next beginWrite asserts that the
  // field is 0.
  int reserved = beginAndDoneRecordsReserved;
  beginAndDoneRecordsReserved = 0;
  writeInProgress = false;
  cond.broadcast(E_OK);
  Errno rc = E_OK;
  // A done record is spooled only while no unwritten change is listed. spoolDoneRecord then takes
  // over the reservation; on the other path it is given back here.
  if (spoolDone && firstUpdateLsn == 0) {
    rc = spoolDoneRecord(reserved);
  } else if (reserved) {
    classMutex.release();
    lfP->releaseReservation(lrtUpdateDone, -1, 1);
    classMutex.acquire();
  }
  classMutex.release();
  return rc;
}

void UpdateLogger::waitUntilIdle(const char* reason)
{
  while (updateInProgress || writeInProgress)
    cond.wait(0, reason);
}

void UpdateLogger::waitForWrites()
{
  classMutex.acquire();
  while (writeInProgress)
    cond.wait(0, "Waiting for UpdateLogger write to complete");
  classMutex.release();
}

// Spools the begin record ahead of a write that comes later, without forcing it. forceBeforeFlush
// stays set, so beginWrite does the force, and it needs no second begin record while the first is
// within the log.
Errno UpdateLogger::intendWrite(LogFile* logP, DiskBlockType what, int inodeNum,
                                LLCachedRecAddr* llRecAddrP, const RepDiskAddr* repDAP,
                                int nSectors)
{
  for (;;) {
    classMutex.acquire();
    // A change without a done record whose record is at or above the tail already announces the
    // block, so nothing is appended.
    if (lfP != nullptr && lastUpdateLsn > doneLsn) {
      classMutex.release();
      if (lastUpdateLsn >= lfP->getTail())
        return E_OK;
      classMutex.acquire();
    }
    Errno rc = beginUpdateOrWrite(logP, what, llRecAddrP, repDAP, nSectors, 0, 1);
    if (rc != E_OK) {
      classMutex.release();
      return rc;
    }
    // No write takes place here; the mark only keeps updates and writes out while the record is
    // spooled.
    writeInProgress = true;
    bool need = needBeginRecord(1);
    classMutex.release();
    if (need)
      rc = spoolBeginRecord(what, inodeNum, llRecAddrP, repDAP, nSectors);
    endWriteAttempt();
    if (rc != E_LOG_WRAP)
      return rc;
    wrapLog(lfP);
  }
}

// With clean set the caller vouches that the block is on disk, and the object leaves the list.
// Otherwise a block with unwritten changes gets no done record, and E_OK is returned all the same.
Errno UpdateLogger::doneUpdate(unsigned int clean)
{
  classMutex.acquire();
  waitUntilIdle("Waiting for UpdateLogger update/write to complete");
  if (clean) {
    forceBeforeFlush = false;
    if (firstUpdateLsn != 0) {
      removeFromLoggedList();
      firstUpdateLsn = 0;
    }
  }
  Errno rc = firstUpdateLsn == 0 ? spoolDoneRecord(0) : E_OK;
  classMutex.release();
  return rc;
}

long long UpdateLogger::getUpdateLsnSafe()
{
  classMutex.acquire();
  long long v = lastUpdateLsn;
  classMutex.release();
  return v;
}

// --- The done record (class mutex held) ---

Errno UpdateLogger::spoolDoneRecord(int reserved)
{
  // Counts the calls under way, while spoolDoneRecordInProgress marks the one that is appending.
  // The class mutex is held on entry and on return but dropped around calls into the log.
  spoolDoneRecordPending++;
  Errno rc = E_OK;
  bool reservationLeft = reserved != 0;
  // One record serves all callers at once. With lastUpdateLsn 560 and doneLsn 400, an append at
  // 600 sets doneLsn to 600, and calls that waited meanwhile find nothing left to do.
  while (lastUpdateLsn > doneLsn && rc == E_OK) {
    ASSERT_TEXT(writeWhat != UnknownBlock, "writeWhat != UnknownBlock");
    ASSERT_TEXT(doneRepDAP != nullptr, "doneRepDAP != NULL");
    ASSERT_TEXT(!updateInProgress, "!updateInProgress");
    ASSERT_TEXT(firstUpdateLsn == 0, "firstUpdateLsn == 0");
    // Changes the log no longer holds need no record.
    if (lastUpdateLsn < lfP->desc.tailLsn) {
      // The tail read without the log's mutex is only a hint, which getTail confirms. doneLsn
      // moves up to the value seen and no further, so a change made while the mutex was dropped
      // still counts as outstanding.
      long long seen = lastUpdateLsn;
      classMutex.release();
      long long tail = lfP->getTail();
      classMutex.acquire();
      if (seen < tail) {
        if (doneLsn < seen)
          doneLsn = seen;
        continue;
      }
    }
    if (spoolDoneRecordInProgress) {
      cond.wait(0, "Waiting for UpdateLogger spoolDoneRecord to complete");
      continue;
    }
    spoolDoneRecordInProgress = true;
    LogRecordType type = writeWhat == AllocSegmentBlock        ? lrtAllocSegDone
                         : writeWhat == InodeAllocSegmentBlock ? lrtIallocRegionDone
                                                               : lrtUpdateDone;
    // Without a reservation the append may answer E_LOG_WRAP, and the loop wraps the log and tries
    // again; with one, that answer is an error.
    int flags = reservationLeft ? LRF_RES_REQUIRED : LRF_NON_BLOCKING;
    if (writeWhat != InodeBlock && type == lrtUpdateDone)
      flags |= LRF_DONE_RECORD;
    stopAt(doneUpdateBeforeSpool);
    const RepDiskAddr* addrP = doneRepDAP;
    classMutex.release();
    long long lsn = 0;
    rc = lfP->append(type, SingleLogRec, flags, 0, &lsn, "r", addrP);
    classMutex.acquire();
    spoolDoneRecordInProgress = false;
    cond.broadcast(E_OK);
    if (rc == E_OK) {
      reservationLeft = false;
      // The done record's own LSN is kept, as in replay, which passes over begin records of the
      // block at or below it.
      doneLsn = lsn;
    } else if (rc == E_LOG_WRAP) {
      ASSERT_TEXT(!reservationLeft, "doneRecordReserved == false");
      stopAt(doneUpdateOnEWouldWrap);
      classMutex.release();
      wrapLog(lfP);
      classMutex.acquire();
      rc = E_OK;
    }
  }
  if (rc == E_OK && firstUpdateLsn == 0 && lastUpdateLsn <= doneLsn)
    clearBlockFields();
  // The reservation is left over when the append failed or when no record was needed, for instance
  // because another call's record covered the change.
  if (reservationLeft) {
    classMutex.release();
    lfP->releaseReservation(lrtUpdateDone, -1, 1);
    classMutex.acquire();
  }
  ASSERT(spoolDoneRecordPending > 0);
  // The last call to finish wakes those in beginUpdateOrWrite that wait for pending done records.
  if (--spoolDoneRecordPending == 0)
    cond.broadcast(E_OK);
  return rc;
}

// --- Log wrap ---

// Writes the object's block for a wrap or a migration, the log forced
// first when the block needs it (class mutex held, dropped meanwhile); on
// success the object is clean.
Errno UpdateLogger::flushBlock(Buffer* bufP, bool panicTest)
{
  // Set before the mutex is dropped, so that no update can change the block between the force and
  // the write.
  writeInProgress = true;
  bool force = forceBeforeFlush;
  long long lsn = lastUpdateLsn;
  classMutex.release();
  Errno rc = E_OK;
  if (force) {
    stopAt(flushForLogWrapBeforeforce);
    if (lsn != 0)
      rc = forceLog(lfP, lsn);
    stopAt(flushForLogWrapAfterforce);
  }
  // A wrap asks for the panic test after the force, and a panicked file system gets no further
  // write from it; a migration skips the test.
  if (rc == E_OK)
    rc = panicTest && panicked(lfP) ? E_PANIC : writeFn(writeArgP, bufP);
  classMutex.acquire();
  writeInProgress = false;
  cond.broadcast(E_OK);
  // Success takes the object off the list but leaves doneLsn as it was: a migration spools the
  // done record itself. On failure the object stays listed.
  if (rc == E_OK) {
    forceBeforeFlush = false;
    removeFromLoggedList();
    firstUpdateLsn = 0;
  }
  return rc;
}

Errno UpdateLogger::flushForLogWrap(LogFile* wrapLFP, long long newTailLsn, Buffer* bufP)
{
  ASSERT_TEXT(lfP == wrapLFP, "lfP == wrapLFP");
  ASSERT_TEXT(firstUpdateLsn != 0 && firstUpdateLsn < newTailLsn,
              "firstUpdateLsn != 0 && firstUpdateLsn < newTailLsn");
  ASSERT_TEXT(!updateInProgress && !writeInProgress, "!updateInProgress && !writeInProgress");
  return flushBlock(bufP, true);
}

// Writes the objects whose first change lies below newTailLsn: with 200, 450 and 700 listed and a
// target of 500, it writes two and stops at 700. The wrapping thread waits for busy objects,
// because its E_OK says that none is left below the target. A helper passes them by and reports
// E_LOG_HELPER_DONE, which makes no such claim.
Errno UpdateLogger::LogWrapRtn(LogFile* lfP, long long newTailLsn, Buffer* bufP,
                               unsigned int isHelper)
{
  Errno rc = E_OK;
  classMutex.acquire();
  if (!isHelper) {
    ASSERT_TEXT(bufP == lfP->wrapbufP, "bufP == lfP->wrapbufP");
    UpdateLogger* ulP;
    // The head is fetched anew on each pass, as both the wait and the flush drop the mutex and the
    // list may change meanwhile.
    while (rc == E_OK && (ulP = lfP->loggedUpdatesHeadP) != nullptr &&
           ulP->firstUpdateLsn < newTailLsn) {
      // Keeps the destructor and cleanup waiting while the mutex is dropped; the broadcast after
      // the decrement lets them go on.
      ulP->holdCount++;
      if (ulP->updateInProgress || ulP->writeInProgress)
        ulP->cond.wait(0, "LogWrapRtn waiting for UpdateLogger update/write to complete");
      else
        rc = ulP->flushForLogWrap(lfP, newTailLsn, bufP);
      ulP->holdCount--;
      ulP->cond.broadcast(E_OK);
    }
    // Goes through the list of all objects, not the log's own, so an object missing from the log's
    // list or out of order there is caught too.
    for (UpdateLogger* p = firstInListP; rc == E_OK && p != nullptr; p = p->nextInListP)
      ASSERT_TEXT(p->lfP != lfP || p->firstUpdateLsn == 0 || p->firstUpdateLsn >= newTailLsn,
                  "ulP->firstUpdateLsn >= newTailLsn");
  } else {
    ASSERT_TEXT(bufP != lfP->wrapbufP, "bufP != lfP->wrapbufP");
    UpdateLogger* ulP = lfP->loggedUpdatesHeadP;
    while (rc == E_OK && ulP != nullptr && ulP->firstUpdateLsn < newTailLsn) {
      if (ulP->updateInProgress || ulP->writeInProgress) {
        // The mutex has been held since this object was reached, so its link can be followed.
        // After a flush that no longer holds, and the walk restarts at the head.
        ulP = ulP->nextLoggedUpdateP;
        continue;
      }
      ulP->holdCount++;
      rc = ulP->flushForLogWrap(lfP, newTailLsn, bufP);
      ulP->holdCount--;
      ulP->cond.broadcast(E_OK);
      ulP = lfP->loggedUpdatesHeadP;
    }
    if (rc == E_OK)
      rc = E_LOG_HELPER_DONE;
  }
  classMutex.release();
  return rc;
}

// --- Low-level file migration ---

Errno UpdateLogger::flushForLLMigrate(Buffer* bufP, long long* maxDoneLsnP)
{
  // Only an object whose cached record address is migrating is concerned; for others nothing is
  // written and *maxDoneLsnP stays unchanged.
  if (writeRecAddrP == nullptr || !llRecAddrIsMigrating(writeRecAddrP))
    return E_OK;
  Errno rc = E_OK;
  if (updateInProgress || lastUpdateLsn > doneLsn) {
    waitUntilIdle("LLMigrate waiting for UpdateLogger update/write to complete");
    // A listed object has changes not yet on disk, so its block is written before the done record
    // that declares them complete.
    if (firstUpdateLsn != 0)
      rc = flushBlock(bufP, false);
    if (rc == E_OK && lastUpdateLsn > doneLsn)
      rc = spoolDoneRecord(0);
  }
  if (rc != E_OK)
    return rc;
  ASSERT_TEXT(doneLsn >= lastUpdateLsn, "doneLsn >= lastUpdateLsn");
  if (doneLsn > *maxDoneLsnP)
    *maxDoneLsnP = doneLsn;
  return E_OK;
}

Errno UpdateLogger::LLMigrateRtn(LogFile* lfP, Buffer* bufP, long long* maxDoneLsnP)
{
  *maxDoneLsnP = lfP->getLastLsn();
  Errno rc = E_OK;
  // getFirst acquires the class mutex and end releases it, so end must run after a failed flush as
  // well. The flushes drop the mutex in between, which is why the object is held and the iterator
  // registered.
  UpdateLoggerIterator it;
  for (UpdateLogger* p = it.getFirst(); p != nullptr && rc == E_OK; p = it.getNext()) {
    p->holdCount++;
    rc = p->flushForLLMigrate(bufP, maxDoneLsnP);
    p->holdCount--;
    p->cond.broadcast(E_OK);
  }
  it.end();
  return rc;
}

// Returns with the class mutex held, even when there is no object. Registration in the iterator
// list lets the destructor correct currentP while the mutex is dropped.
UpdateLogger* UpdateLoggerIterator::getFirst()
{
  UpdateLogger::classMutex.acquire();
  if (!listed) {
    nextP = UpdateLogger::iteratorHeadP;
    UpdateLogger::iteratorHeadP = this;
    listed = true;
  }
  currentP = UpdateLogger::firstInListP;
  return getNext();
}

// currentP is already one ahead of the object returned. The caller protects the returned one
// through holdCount, and fix looks after the other.
UpdateLogger* UpdateLoggerIterator::getNext()
{
  ASSERT_TEXT(listed, "listed");
  UpdateLogger* p = currentP;
  if (p != nullptr)
    currentP = p->nextInListP;
  return p;
}

void UpdateLoggerIterator::end()
{
  if (listed) {
    UpdateLoggerIterator** pp = &UpdateLogger::iteratorHeadP;
    while (*pp != this)
      pp = &(*pp)->nextP;
    *pp = nextP;
    listed = false;
  }
  UpdateLogger::classMutex.release();
}

// A null successor ends the iteration at the next getNext.
void UpdateLoggerIterator::fix(UpdateLogger* dyingP, UpdateLogger* successorP)
{
  if (currentP == dyingP)
    currentP = successorP;
}

// --- Debugging ---

void UpdateLogger::dump(const char* prefix) const
{
  if (isUnused()) {
    dprintf("%sUpdateLogger 0x%08lX cond 0x%08lX is clean\n", prefix, (unsigned long)this,
            (unsigned long)&cond);
    return;
  }
  dprintf("%sUpdateLogger 0x%08lX cond 0x%08lX holdCount %d\n", prefix, (unsigned long)this,
          (unsigned long)&cond, holdCount);
  dprintf("%s  writeInProgress %d updateInProgress %d spoolDoneRecord %d%s\n", prefix,
          writeInProgress, updateInProgress, spoolDoneRecordPending,
          spoolDoneRecordInProgress ? "P" : "");
  dprintf("%s  firstUpdateLsn 0x%llX lastUpdateLsn 0x%llX doneLsn 0x%llX forceBeforeFlush %d\n",
          prefix, firstUpdateLsn, lastUpdateLsn, doneLsn, forceBeforeFlush);
  dprintf("%s  writeWhat %d writeRecAddrP 0x%08lX writeRepDAP 0x%08lX writeNSectors %d "
          "doneRepDAP 0x%08lX\n",
          prefix, (int)writeWhat, (unsigned long)writeRecAddrP, (unsigned long)writeRepDAP,
          writeNSectors, (unsigned long)doneRepDAP);
}

// dump takes no lock of its own, so the class mutex is held over the whole walk to keep the list
// and the printed fields still.
void UpdateLogger::dumpAll()
{
  dprintf("\nAll active UpdateLogger instances:\n");
  classMutex.acquire();
  for (UpdateLogger* p = firstInListP; p != nullptr; p = p->nextInListP)
    if (!p->isUnused())
      p->dump("  ");
  classMutex.release();
}
