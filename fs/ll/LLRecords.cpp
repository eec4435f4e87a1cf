// Records of a low-level metadata file, their cached addresses, read
// references, and this node's share of the cluster record locks: write and
// update locks, installed set and range locks, and block migration marks
// (see LLOpenFile.h).
#include <cstring>
#include <new>

#include "bufmgr/Buffer.h"
#include "classes/basic/WaitReasons.h"
#include "fs/ll/LLDiskIO.h"
#include "fs/ll/FSError.h"
#include "fs/ll/LLOpenFile.h"
#include "stripe/StripeGroupDesc.h"
#include "tasking/Trace.h"
#include "tasking/TriggerPoint.h"
#include "classes/basic/Checksum.h"
#include "lockmgr/LkObj.h"
#include "log/LogFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

// Turns record numbers into disk addresses, reads and writes the records there, and keeps the
// addresses in LLCachedRecAddr entries linked to the open file. rangeLockMutex and rangeLockCond
// tie the locks together: an update waits until N_read is zero, and LocalLock waits until N_write
// is zero. LocalLock, LocalUnlock and prepareMigrate expect the caller to hold that mutex, while
// the read, write and update locks take it themselves. Blocks that moved are reported to cached
// addresses through ticks and the oobu mark. Inode reads in a snapshot fall through holes to newer
// versions of the file.
TriggerPoint triggerFSErrSnapInodeModified("triggerFSErrSnapInodeModified",
                                           "Provoke FSErrSnapInodeModified");

namespace {


}  // namespace

// ---- cached record addresses

LLCachedRecAddr::~LLCachedRecAddr()
{
  setToNULL();
  oobu = 0;
}

// Puts this entry at the head of the file's list, where LocalUnlock finds it to mark it. It takes
// rangeLockMutex itself, so callers hold at most a counted read or write lock, not the mutex. If
// the mutex cannot be had, the entry stays unattached.
Errno LLCachedRecAddr::attach(LLOpenFile* fileP)
{
  // Leaves the former list before the links below are overwritten; otherwise the neighbours there
  // would still point at this entry.
  detach();
  Errno e = fileP->rangeLockMutex.kAcquire();
  if (e != E_OK)
    return e;
  llfP = fileP;
  prevP = nullptr;
  nextP = fileP->cachedRecAddrListP;
  if (nextP != nullptr)
    nextP->prevP = this;
  fileP->cachedRecAddrListP = this;
  fileP->rangeLockMutex.release();
  return E_OK;
}

bool LLCachedRecAddr::isMigrating() const
{
  // An unattached entry has no file to ask, and the second test keeps the division below from
  // dividing by zero.
  if (llfP == nullptr || llfP->recordsPerBlock <= 0)
    return false;
  long long b = recordNum / llfP->recordsPerBlock;
  return llfP->migratingBlockBgn <= b && b < llfP->migratingBlockEnd;
}

void LLCachedRecAddr::waitForMigrate() const
{
  ASSERT_TEXT(llfP != nullptr, "llfP != NULL");
  llfP->waitForMigrate(recordNum / llfP->recordsPerBlock);
}

// Gives a tick that a caller can later hand to setCachedRecAddr, which compares it with
// lastOutOfBandUpdateTick to learn whether the address may have gone stale in between.
uint32_t LLCachedRecAddr::getOutOfBandUpdateCookie() const
{
  if (llfP == nullptr)
    return 0;
  // One less than the last update makes the later comparison come out as stale again. With
  // lastOutOfBandUpdateTick at 7 the cookie is 6, and 7 > 6 sets oobu once more.
  if (oobu)
    return llfP->lastOutOfBandUpdateTick - 1;
  if (llfP->lastMigrateUpdateTick <= llfP->asyncUpdateTick)
    return llfP->asyncUpdateTick;
  HiResTime now = HiResTime::now();
  llfP->rangeLockMutex.acquire();
  // Tested again under the mutex, because another thread may have advanced asyncUpdateTick since
  // the unlocked test above. The migration tick is taken over once the linger time has passed;
  // until then callers get the older tick.
  if (llfP->lastMigrateUpdateTick > llfP->asyncUpdateTick &&
      (double)now > (double)llfP->migrateUpdateLingerTime)
    llfP->asyncUpdateTick = llfP->lastMigrateUpdateTick;
  uint32_t tick = llfP->asyncUpdateTick;
  llfP->rangeLockMutex.release();
  return tick;
}

// ---- read references and records

Errno LLOpenFile::readLockAcquire()
{
  Errno e = rangeLockMutex.kAcquire();
  // New readers hold back as soon as an updater announces itself, even while it still waits for
  // earlier reads. Without this a steady stream of reads could keep N_read above zero and starve
  // the update.
  while (e == E_OK && WantUpdate)
    e = rangeLockCond.kWait(wrLlReadWaitingForUpdate, "ll::read waiting for update");
  ASSERT_TEXT(e == E_OK || e == E_DAEMON_DEATH, "err == E_OK || err == E_DAEMON_DEATH");
  if (e != E_OK)
    return e;
  N_read++;
  rangeLockMutex.release();
  return E_OK;
}

Errno LLOpenFile::readLockRelease()
{
  rangeLockMutex.acquire();
  ASSERT_TEXT(N_read > 0, "N_read > 0");
  N_read--;
  // The updater in updateLockAcquire may be waiting for this very decrement to bring N_read to
  // zero.
  rangeLockCond.broadcast(0);
  rangeLockMutex.release();
  return E_OK;
}

// Splits a record number into its block and the sector offset inside it. With 8 records per block
// of 2 sectors each, record 19 lies in block 2 at sector offset 3 * 2 = 6. A block with a single
// record gives offset 0.
void LLOpenFile::recordPosition(int recNo, long long* blockP, int* sectorOffsetP) const
{
  *blockP = recNo / recordsPerBlock;
  *sectorOffsetP = recordsPerBlock > 1 ? (recNo % recordsPerBlock) * recordSectors : 0;
}

// Reads one record while holding the read lock from the address lookup to the end of the disk
// read, so that an update cannot change the block's place in between. A usable cached address
// saves the lookup; a fresh one is stored in recdaP for next time.
Errno LLOpenFile::readRecord(int recNo, Buffer* bufP, int bufOffset, int readLen,
                             Errno (*validate)(const char*, void*), void* arg,
                             LLCachedRecAddr* recdaP)
{
  ASSERT_TEXT(recordSize > 0, "recordSize > 0");
  ASSERT_TEXT(readLen > 0 && readLen <= recordSize, "readLen > 0 && readLen <= recordSize");
  long long b;
  int secOff;
  recordPosition(recNo, &b, &secOff);
  // Rounded up to whole sectors: 600 bytes with 512-byte sectors give (600 + 511) / 512 = 2.
  int nSectors = (readLen + sectorSize() - 1) / sectorSize();
  RepDiskAddr da;
  for (;;) {
    Errno e = readLockAcquire();
    if (e != E_OK)
      return e;
    // An attached entry with a null address falls through to the lookup. readInodeRecord leaves
    // entries in that state when a snapshot has no copy of the inode.
    if (recdaP != nullptr && recdaP->llfP != nullptr && !recdaP->recDA.isNULL()) {
      ASSERT_TEXT(recdaP->llfP == this, "recdaP->llfP == this");
      ASSERT_TEXT(recdaP->recordNum == recNo, "recdaP->recordNum == recordNum");
      recdaP->nSec = (uint16_t)nSectors;
      da = recdaP->recDA;
      break;
    }
    e = getBlockAddr(b, &da, gbaNoWait);
    if (e == E_WOULDBLOCK) {
      // The waiting lookup may read from disk, so the read lock is given up first. Its address is
      // not used: the pointers can change while no lock is held, so the loop takes the lock and
      // looks again.
      readLockRelease();
      e = getBlockAddr(b, &da, gbaWait);   // reads the indirect blocks it needs
      if (e != E_OK)
        return e;
      continue;
    }
    if (e != E_OK) {
      readLockRelease();
      return e;
    }
    if (secOff > 0)
      da.incSectorAddress(secOff);
    if (recdaP != nullptr) {
      recdaP->recordNum = recNo;
      recdaP->recDA = da;
      recdaP->nSec = (uint16_t)nSectors;
      if (recdaP->llfP == nullptr)
        recdaP->attach(this);
    }
    break;
  }
  Errno e = llDiskIO.readRep(sgP, da, nSectors, *bufP, 0, bufOffset, inodeNum, recNo, validate, arg);
  if (recdaP != nullptr)
    recdaP->oobu = 0;
  readLockRelease();
  return e;
}

// Writes one record under the write lock, which keeps LocalLock from completing until the write is
// done. With a logger and a log file the disk write is bracketed by beginWrite and endWriteOf.
Errno LLOpenFile::writeRecord(int recNo, Buffer* bufP, int writeLen, LLCachedRecAddr* recdaP,
                              UpdateLogger* loggerP, DiskBlockType what, unsigned reserved)
{
  ASSERT_TEXT(recordSize > 0, "recordSize > 0");
  ASSERT_TEXT(writeLen > 0 && writeLen <= recordSize, "writeLen > 0 && writeLen <= recordSize");
  long long b;
  int secOff;
  recordPosition(recNo, &b, &secOff);
  int nSectors = (writeLen + sectorSize() - 1) / sectorSize();
  RepDiskAddr da;
  for (;;) {
    writeLockAcquire(recNo, recNo);
    if (recdaP != nullptr && recdaP->llfP != nullptr) {
      ASSERT_TEXT(recdaP->llfP == this, "recdaP->llfP == this");
      ASSERT_TEXT(recdaP->recordNum == recNo, "recdaP->recordNum == recordNum");
      // The record's block was moved by another party since the address was cached. Writing there
      // could hit space that now belongs to something else, so the caller gets E_BLOCK_MOVED and
      // has to obtain a new address before it retries.
      if (recdaP->oobu) {
        writeLockRelease();
        return E_BLOCK_MOVED;
      }
      da = recdaP->recDA;
      ASSERT_TEXT(!da.isNULL() || sgP->isPanicked(),
                  "blkDA.isNULL() == false || sgP->isPanicked()");
      break;
    }
    Errno e = getBlockAddr(b, &da, gbaNoWait);
    if (e == E_WOULDBLOCK) {
      writeLockRelease();
      e = getBlockAddr(b, &da, gbaWait);
      if (e != E_OK)
        return e;
      ASSERT_TEXT(!da.isNULL(), "blkDA.isNULL() == false");
      continue;
    }
    if (e != E_OK) {
      writeLockRelease();
      return e;
    }
    if (secOff > 0)
      da.incSectorAddress(secOff);
    if (recdaP != nullptr) {
      recdaP->recordNum = recNo;
      recdaP->recDA = da;
      recdaP->oobu = 0;
      recdaP->nSec = (uint16_t)nSectors;
      recdaP->attach(this);
    }
    break;
  }
  // The last sector is filled with zeros past the record; the caller's
  // buffer is not written past its own length, so a short buffer is copied
  // into a scratch sector buffer first.
  Buffer* ioBufP = bufP;
  int span = nSectors * sectorSize();
  if (span > writeLen) {
    if (bufP->getDataLen() >= span) {
      std::memset(bufP->getDataAddr() + writeLen, 0, span - writeLen);
    } else {
      ioBufP = newBuffer(span, btLLData, 0, nullptr, 0);
      std::memcpy(ioBufP->getDataAddr(), bufP->getDataAddr(), writeLen);
      std::memset(ioBufP->getDataAddr() + writeLen, 0, span - writeLen);
    }
  }
  bool logged = loggerP != nullptr && sgP->fsP != nullptr && sgP->lfP != nullptr;
  Errno e = E_OK;
  if (logged) {
    // An inode is logged through its cached address entry, so recdaP is required here; a low-level
    // inode passes the disk address and sector count directly.
    if (what == InodeBlock) {
      ASSERT_TEXT(recdaP != nullptr, "recdaP != NULL");
      e = loggerP->beginWrite(sgP->lfP, InodeBlock, recNo, 1, reserved, recdaP, nullptr, 0);
    } else {
      ASSERT_TEXT(what == LLInodeBlock, "what == LLInodeBlock");
      e = loggerP->beginWrite(sgP->lfP, LLInodeBlock, recNo, 1, reserved, nullptr, &da, nSectors);
    }
  }
  if (e == E_OK) {
    e = llDiskIO.writeRep(sgP, da, nSectors, *ioBufP, 0, 0, inodeNum, recNo);
    // An unavailable disk counts as success, and the change is made before endWriteOf so that the
    // logger is told the same result as the caller.
    if (e == E_DISK_UNAVAIL)
      e = E_OK;
    if (logged)
      e = loggerP->endWriteOf(e, 1);
  }
  if (ioBufP != bufP)
    delete ioBufP;
  writeLockRelease();
  return e;
}

// Fills or checks a cached address without reading the record. The tick is a cookie from
// getOutOfBandUpdateCookie: if an out-of-band update came after it, the entry is marked so that
// writeRecord refuses it. A tick of 0 skips that check.
Errno LLOpenFile::setCachedRecAddr(int recNo, int len, unsigned tick, LLCachedRecAddr* recdaP)
{
  long long b;
  int secOff;
  recordPosition(recNo, &b, &secOff);
  Errno e = readLockAcquire();
  if (e != E_OK)
    return e;
  RepDiskAddr da;
  int nSectors = 0;
  e = getBlockAddr(b, &da, gbaWait);
  // In a snapshot a hole is a normal answer, kept as a null address with zero sectors. In the root
  // version E_HOLE goes back to the caller as an error.
  if (e == E_HOLE && snapId != SNAPID_ROOT) {
    e = E_OK;
    da = *RepDiskAddr::nullRepDA;
  } else if (e == E_OK) {
    if (secOff > 0)
      da.incSectorAddress(secOff);
    nSectors = (len + sectorSize() - 1) / sectorSize();
  }
  if (e == E_OK) {
    ASSERT(recdaP != nullptr);
    if (recdaP->llfP != nullptr) {
      ASSERT(recdaP->llfP == this);
      ASSERT_TEXT(recdaP->recDA == da || recdaP->isMigrating(),
                  "recdaP->recDA == blkDA || recdaP->isMigrating()");
      ASSERT(recdaP->recordNum == recNo);
      recdaP->nSec = (uint16_t)nSectors;
    } else {
      recdaP->recDA = da;
      recdaP->nSec = (uint16_t)nSectors;
      recdaP->recordNum = recNo;
      recdaP->attach(this);
    }
    recdaP->oobu = tick != 0 && lastOutOfBandUpdateTick > tick ? 1 : 0;
  }
  DiskAddr48 first = da.nValidDiskAddrs > 0 ? da.extract(0) : DiskAddr48();
  TRACE_X(TRACE_FS, 3, 0x5A1E0002,
          "setCachedRecAddr(%s ino %d sna %d) rec %d len %d recda %s n %d [0] %d:%d oob %d, err %d\n",
          sgP->nameP != nullptr ? sgP->nameP : "*NullSgP*", inodeNum, snapId, recNo, len,
          llAddrClassName(da), da.nValidDiskAddrs, first.getDiskNum(), (int)first.getSector(),
          recdaP != nullptr ? recdaP->oobu : 0, e);
  readLockRelease();
  return e;
}

bool isInLockSet(int recNum, int setSize, const unsigned* set)
{
  for (int i = 0; i < setSize; i++)
    if (set[i] == (unsigned)recNum)
      return true;
  return false;
}

// Both ends are inclusive, unlike the range lock, whose upper end is exclusive.
bool intersectsLockSet(int from, int to, int setSize, const unsigned* set)
{
  for (int i = 0; i < setSize; i++)
    if ((unsigned)from <= set[i] && set[i] <= (unsigned)to)
      return true;
  return false;
}

// ---- this node's record locks

bool LLOpenFile::blockHeldByRecordLock(LLRecNum_t recFrom, LLRecNum_t recTo) const
{
  // The locked range is half open while the asked range includes recTo. A lock with lockFrom 10
  // and lockTo 20 collides with a write of record 19 but not with one of record 20.
  if (lockRangeNode != LL_NODE_NONE && lockFrom <= recTo && recFrom < lockTo)
    return true;
  return lockSetNode != LL_NODE_NONE &&
         intersectsLockSet((int)recFrom, (int)recTo, lockSetSize, lockSetP);
}

void LLOpenFile::writeLockAcquire(LLRecNum_t recFrom, LLRecNum_t recTo)
{
  rangeLockMutex.acquire();
  // WantLock stops every new write, even outside the wanted records, so that a waiting LocalLock
  // sees N_write fall to zero. Once it is cleared, only writes that touch locked records wait.
  while (WantLock || blockHeldByRecordLock(recFrom, recTo))
    rangeLockCond.wait(wrWriteWaitingForLockRelease, "write waiting for lock release");
  N_write++;
  rangeLockMutex.release();
}

void LLOpenFile::writeLockRelease()
{
  rangeLockMutex.acquire();
  ASSERT(N_write > 0);
  N_write--;
  rangeLockCond.broadcast(0);
  rangeLockMutex.release();
}

// Works in two stages: first wait for any other updater, then claim WantUpdate and let the running
// reads finish. The flag must be set before the second wait, since it is what keeps new readers
// out.
void LLOpenFile::updateLockAcquire()
{
  rangeLockMutex.acquire();
  while (WantUpdate)
    rangeLockCond.wait(wrLlUpdateWaitingForOtherUpdateToComplete,
                       "ll::update waiting for other update to complete");
  WantUpdate = 1;
  while (N_read > 0)
    rangeLockCond.wait(wrLlUpdateWaitingForReadsToComplete, "ll::update waiting for reads to complete");
  rangeLockMutex.release();
}

void LLOpenFile::updateLockRelease()
{
  rangeLockMutex.acquire();
  ASSERT(WantUpdate);
  WantUpdate = 0;
  rangeLockCond.broadcast(0);
  rangeLockMutex.release();
}

// Records a lock for the node and then drains the writes in progress. A negative setSize means
// that setP holds a range, first record and end; otherwise it lists setSize records. A repeated
// request must match the lock already held. The wait gives up rangeLockMutex, so other state can
// change during the call.
Errno LLOpenFile::LocalLock(uint32_t node, int setSize, const LLRecNum_t* setP, bool migrating)
{
  if (setSize < 0) {
    if (lockRangeNode == LL_NODE_NONE) {
      ASSERT(lockFrom == 0 && lockTo == 0);
      lockFrom = setP[0];
      lockTo = setP[1];
      lockRangeNode = node;
    } else if (migrating) {
      ASSERT(lockRangeNode == node && lockFrom == 0 && lockTo == 0);
      lockFrom = setP[0];
      lockTo = setP[1];
    } else {
      ASSERT(lockRangeNode == node && lockFrom == setP[0] && lockTo == setP[1]);
    }
  } else if (lockSetNode == LL_NODE_NONE) {
    ASSERT(lockSetSize == 0 && lockSetP == nullptr);
    // The size may come from another node: refuse what cannot be had
    // rather than stop the daemon.
    lockSetP = new (std::nothrow) LLRecNum_t[setSize > 0 ? setSize : 1];
    if (lockSetP == nullptr)
      return E_NOMEM;
    std::memcpy(lockSetP, setP, sizeof(LLRecNum_t) * setSize);
    lockSetSize = setSize;
    lockSetNode = node;
  } else {
    ASSERT(lockSetNode == node && lockSetSize == setSize &&
           std::memcmp(lockSetP, setP, sizeof(LLRecNum_t) * setSize) == 0);
  }
  // The lock is recorded before the drain, so writers woken by the broadcast below find their
  // records held and go back to waiting.
  WantLock = 1;
  while (N_write > 0)
    rangeLockCond.wait(wrWaitingForExistingRangeLockToRelease,
                       "Waiting for existing range lock to release");
  WantLock = 0;
  rangeLockCond.broadcast(0);
  return E_OK;
}

// Drops the range or the set and wakes all waiters, including those in waitForMigrate, as
// releasing a range also clears the migration marks.
void LLOpenFile::LocalUnlock(uint32_t, int setSize, const LLRecNum_t*, bool outOfBandUpdates)
{
  if (outOfBandUpdates) {
    // The tick moves on first, so cookies handed out earlier compare as older. The marking has to
    // precede the clearing below, because it needs the locked range and set to tell which cached
    // records are affected.
    asyncUpdateTick++;
    lastOutOfBandUpdateTick = asyncUpdateTick;
    for (LLCachedRecAddr* r = cachedRecAddrListP; r != nullptr; r = r->nextP) {
      auto rec = (LLRecNum_t)r->recordNum;
      bool inRange = lockRangeNode != LL_NODE_NONE && lockFrom <= rec && rec < lockTo;
      bool inSet = lockSetNode != LL_NODE_NONE && isInLockSet(r->recordNum, lockSetSize, lockSetP);
      if (inRange || inSet)
        r->oobu = 1;
    }
  }
  if (setSize < 0) {
    lockFrom = lockTo = 0;
    migratingBlockBgn = migratingBlockEnd = 0;
    lockRangeNode = LL_NODE_NONE;
  } else {
    lockSetSize = 0;
    delete[] lockSetP;
    lockSetP = nullptr;
    lockSetNode = LL_NODE_NONE;
  }
  rangeLockCond.broadcast(0);
}

// Marks the blocks as migrating and gets the log on disk before the range is locked by LocalLock.
// Entered and left with rangeLockMutex held, but it is dropped around the buffer allocation and
// the log work. An ordinary range lock by the same node on the same records is turned into the
// migration.
Errno LLOpenFile::prepareMigrate(uint32_t node, LLRecNum_t recFrom, LLRecNum_t recTo)
{
  if (lockRangeNode != LL_NODE_NONE) {
    ASSERT(lockRangeNode == node && lockFrom == recFrom && lockTo == recTo);
    lockRangeNode = LL_NODE_NONE;
    lockFrom = lockTo = 0;
    rangeLockCond.broadcast(0);
  } else {
    ASSERT(lockFrom == 0 && lockTo == 0);
  }
  ASSERT(migratingBlockBgn == 0 && migratingBlockEnd == 0);
  rangeLockMutex.release();
  Buffer* bufP = newBuffer(sgDescP->inodeSize, btLLData, 1, nullptr, 0);
  if (bufP == nullptr) {
    rangeLockMutex.acquire();
    return E_NOMEM;
  }
  rangeLockMutex.acquire();
  lockRangeNode = node;
  migratingBlockBgn = recFrom / (LLRecNum_t)recordsPerBlock;
  // The end is exclusive and rounded up. With 4 records per block, records 8 up to 16 give blocks
  // 2 up to 15 / 4 + 1 = 4, that is blocks 2 and 3.
  migratingBlockEnd = (recTo - 1) / (LLRecNum_t)recordsPerBlock + 1;
  rangeLockMutex.release();
  long long lsn = 0;
  Errno e = sgP->lfP != nullptr ? UpdateLogger::LLMigrateRtn(sgP->lfP, bufP, &lsn) : E_OK;
  if (e == E_OK && lsn != 0 && sgP->lfP != nullptr) {
    sgP->lfP->acquire();
    e = sgP->lfP->forceHaveLock(lsn);
    sgP->lfP->release();
  }
  rangeLockMutex.acquire();
  delete bufP;
  // A failed log call takes the marks back and wakes those waiting for the migration, which would
  // otherwise sleep on.
  if (e != E_OK) {
    migratingBlockBgn = migratingBlockEnd = 0;
    lockRangeNode = LL_NODE_NONE;
    rangeLockCond.broadcast(0);
    return e;
  }
  // The mutex was free during the log work, so the reservation may have been released meanwhile;
  // the caller then learns that it lost the race.
  return lockRangeNode == node ? E_OK : E_MIGRATE_RACED;
}

void LLOpenFile::waitForMigrate(long long blockNum)
{
  rangeLockMutex.acquire();
  while (migratingBlockBgn <= blockNum && blockNum < migratingBlockEnd)
    rangeLockCond.wait(wrWaitingForLlBlockMigrate, "Waiting for ll block migrate");
  rangeLockMutex.release();
}

// Equal marks, such as the idle 0 and 0, mean no migration; the outputs are then left untouched.
bool LLOpenFile::getLLMigrateRange(long long* bgn, long long* end)
{
  if (migratingBlockEnd <= migratingBlockBgn)
    return false;
  *bgn = migratingBlockBgn;
  *end = migratingBlockEnd;
  return true;
}

// ---- a block of records, each record from a copy on which it is valid

namespace {

// readAndValidateBlock passes -2 for a disk that has no entry, which ends in the default case.
const char* availabilityName(int a)
{
  switch (a) {
    case DiskOK: return "OK";
    case DiskUnavailable: return "Unavailable";
    case DiskRecovering: return "Recovering";
    case -1: return "Unchanged";
    default: return "??";
  }
}

int validatorKind(BlockValidator v)
{
  if (v == Inode::validateInode || v == validateInode)
    return 1;
  if (v == ValidateIndirectBlock)
    return 2;
  if (v == ValidateDirBlock)
    return 5;
  return 0;
}

}  // namespace

// Disk numbers start at 1 and the items at 0. With latest 0 a disk that is OK qualifies; with
// latest 5 only a recovering disk whose failure version is 5 does.
bool LLOpenFile::copyUsable(const DiskAddr48& copy, uint32_t latest) const
{
  const SGDiskData* item = sgP->diskItem(copy.getDiskNum() - 1);
  if (item == nullptr)
    return false;
  if (item->availability == DiskOK)
    return latest == 0;
  return item->availability == DiskRecovering && (uint32_t)item->failureConfigVersion == latest;
}

// Takes the first usable copy that can be read as the base and replaces its invalid records, in
// memory, with valid ones from other copies. Thus a block can be made whole even when no single
// copy is good throughout. The record size must be a whole number of sectors.
Errno LLOpenFile::readAndValidateBlock(RepDiskAddr rda, Buffer* bufP, void* descP)
{
  const auto* v = static_cast<const LLValidateDesc*>(descP);
  uint32_t latest = sgP->getLatestFailureConfigVersion(rda);
  int nCopies = rda.nValidDiskAddrs;
  int recSectors = v->recordSize / sectorSize();
  Buffer* scratch = nullptr;
  Errno note = E_OK;
  for (int i = 0; i < nCopies; i++) {
    DiskAddr48 copy = rda.extract(i);
    if (!copyUsable(copy, latest)) {
      const SGDiskData* item = sgP->diskItem(copy.getDiskNum() - 1);
      TRACE_X(TRACE_FS, 3, 0x5A1E0001, "readAndValidateBlock: disk %d sector %u %s\n",
              copy.getDiskNum(), copy.getSector(),
              availabilityName(item != nullptr ? item->availability : -2));
      note = E_NO_USABLE_REPLICA;
      continue;
    }
    note = llDiskIO.readOne(sgP, copy, sectorsPerFileBlock, *bufP, 1);
    if (note != E_OK)
      continue;
    int stillBad = 0;
    Errno rc = E_OK;
    for (int k = 0; k < v->nRecords && rc == E_OK; k++) {
      char* rec = bufP->getDataAddr() + (long)k * v->recordSize;
      if (v->validate(rec, v->arg) == E_OK)
        continue;
      LogFSError(FSErrValidate, sgP->nameP, "2 d2 r v", validatorKind(v->validate), &copy,
                 v->recordSize, &rda, rec, v->recordSize);
      RepDiskAddr recDA = rda;
      recDA.incSectorAddress(k * recordSectors);
      if (scratch == nullptr && (scratch = newBuffer(v->recordSize, btLLData, 0, nullptr, 0)) == nullptr)
        rc = E_NOMEM;
      bool repaired = false;
      // Starts after the base copy and wraps round: with 3 copies and base 1, copies 2 and 0 are
      // tried.
      for (int j = (i + 1) % nCopies; rc == E_OK && j != i; j = (j + 1) % nCopies) {
        DiskAddr48 other = recDA.extract(j);
        if (!copyUsable(other, latest) ||
            llDiskIO.readOne(sgP, other, recSectors, *scratch, 1) != E_OK)
          continue;
        if (v->validate(scratch->getDataAddr(), v->arg) == E_OK) {
          std::memcpy(rec, scratch->getDataAddr(), v->recordSize);
          repaired = true;
          break;
        }
        LogFSError(FSErrValidate, sgP->nameP, "2 d2 r v", validatorKind(v->validate), &other,
                   v->recordSize, &recDA, scratch->getDataAddr(), v->recordSize);
      }
      if (!repaired)
        stillBad++;
    }
    delete scratch;
    if (rc != E_OK)
      return rc;
    if (stillBad == 0)
      return E_OK;
    // Partial success is told apart from total failure: with E_VALIDATE the buffer still holds
    // some valid records. A descriptor with zero records has nothing bad and returns E_OK above.
    return stillBad == v->nRecords ? E_NO_USABLE_REPLICA : E_VALIDATE;
  }
  delete scratch;
  return nCopies == 0 ? E_OK : note;
}

// ---- inode records, with the snapshot rule

Errno LLOpenFile::readInodeRecord(int inode, Buffer* bufP, int bufOffset, unsigned validate,
                                  LLCachedRecAddr* recdaP)
{
  int size = sgDescP->inodeSize;
  // The first miss simply rereads, the second asks through checkInodeAddrAtSGMgr, and a third
  // gives up with E_VALIDATE.
  for (int attempt = 1;; attempt++) {
    Errno e = readRecord(inode, bufP, bufOffset, size, validate ? Inode::validateInode : nullptr,
                         inodeSizeArg(size), recdaP);
    if (e != E_HOLE || snapId == SNAPID_ROOT)
      return e;
    // A hole in a snapshot: the inode lies in a newer version of the file.
    int newer = sgP->getNextSnapshotId(snapId, nullptr);
    if (newer == -1)
      return E_HOLE;
    LLOpenFile* newerP = sgP->getSnapshotFileP(newer);
    if (newerP == nullptr)
      return E_SNAPFILE_UNAVAIL;
    e = newerP->readInodeRecord(inode, bufP, bufOffset, validate, recdaP);
    // The nested call may have attached the entry to the newer file, and its address must not be
    // used for this snapshot.
    if (recdaP != nullptr)
      recdaP->detach();
    if (e != E_OK)
      return e;
    Inode ino(bufP->getDataAddr() + bufOffset);
    if (triggerFSErrSnapInodeModified.fires())
      ino.setFileModifiedSnapId((uint32_t)sgP->getMaxSnapId());
    // An inode last modified before this snapshot is still the right content. In snapshot 5 a
    // value of 4 is accepted, while 5 or more means that the snapshot should have a copy of its
    // own.
    if ((int)ino.fileModifiedSnapId() < snapId) {
      if (recdaP != nullptr) {
        // Attached to this file with a null address, so that a later readRecord looks the record
        // up afresh and notices a copy made since.
        recdaP->setToNULL();
        recdaP->recordNum = inode;
        recdaP->attach(this);
      }
      clearInodeIndirectPtrs(ino.bytes(), 1);
      return E_OK;
    }
    // The snapshot should hold its own copy: a copy may just have finished.
    if (attempt == 2) {
      e = checkInodeAddrAtSGMgr(inode);
      if (e == E_OK)
        continue;
      if (e != E_HOLE)
        return e;
    }
    if (attempt >= 2) {
      LogFSError(FSErrSnapInodeMissing, sgP->nameP, "4 444 v", inode, snapId, newer,
                 (int)ino.fileModifiedSnapId(), ino.bytes(), size);
      return E_VALIDATE;
    }
  }
}

