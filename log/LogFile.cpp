// The LogFile object: class state, construction, the descriptor copies of
// each replica, the preparation of a log's replicas for I/O and the opening
// of this node's log for appending.
#include "log/LogFile.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bufmgr/Buffer.h"
#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "logger/Assert.h"
#include "log/LogConfig.h"
#include "log/LogWrapHelper.h"
#include "tasking/TriggerPoint.h"

// Takes a log from the addresses of its replicas to a state where it can be appended to or read
// back. Both opens go through prepareForIO, which reads each replica's inode copy into buffer 0
// and works out where its descriptor copies, partial-sector buffers and data lie. Opening for
// appending then writes a new descriptor to every replica before it sets up the first buffer;
// opening for recovery picks the tail and decides whether a replay is needed. Every LogFile is
// linked into one list under LogConfig::classMutex, which the display and statistics walks follow.
int64_t LogFile::maxLsn;

DiskAddr48 plusSectors(const DiskAddr48& da, int n)
{
  return DiskAddr48(da.getDiskNum(), da.getSector() + n);
}

namespace {
TriggerPoint failDiskInLogPrepare("failDiskInLogPrepare",
                                  "Simulate disk failure in LogFile::prepareForIO");
LogFile* allLogsP;   // newest first, under LogConfig::classMutex

// Gives a page-pool buffer of the log back, if it has one.
void deleteBuffer(Buffer*& bufP)
{
  if (bufP != nullptr)
    delete bufP;
  bufP = nullptr;
}

}  // namespace

void LogFileClassInit() { LogFile::classInit(); }

// Must run before the first LogFile is constructed, since it empties the list without the class
// mutex, and before an open for appending, which uses maxLsn.
void LogFile::classInit()
{
  maxLsn = LOG_MAX_LSN;
  allLogsP = nullptr;
  resetGlobalStats();
}

void LogFile::displayAll()
{
  LogConfig::classMutex.acquire();
  for (LogFile* lf = allLogsP; lf != nullptr; lf = lf->nextP)
    lf->display();
  LogConfig::classMutex.release();
  LWH.display();
  displayGlobalStats();
}

void LogFile::resetStatsAll()
{
  LogConfig::classMutex.acquire();
  for (LogFile* lf = allLogsP; lf != nullptr; lf = lf->nextP)
    lf->resetStats();
  LogConfig::classMutex.release();
  // The class mutex is already released here, so it is not held together with the helpers' own
  // mutex.
  if (LWH.running) {
    LWH.mutex.acquire();
    LWH.resetStats();
    LWH.mutex.release();
  }
}

LogFile::LogFile()
    : ThMutex(mtxLogFileInstance),
      writeWaitCond(this, cvLogWrite),
      bufferStateCondVar(this, cvLogFileBufferState),
      noLogIOInProgressCond(this, cvPhysicalLogIOInactive),
      migrateCond(this, cvLogMigrate),
      logNotFullCond(this, cvLogNotFull)
{
  sgP = nullptr;
  state = lfNone;
  appendOrReserveInProgress = nAppendsInProgress = nReservesInProgress = 0;
  sectorSize = 512;
  nExtents = 0;
  extents = nullptr;
  // Zero means state invalid and a null bufP, so deleteBuffer can be called on each descriptor
  // whether or not a buffer was ever allocated.
  std::memset(bdesc, 0, sizeof(bdesc));
  nBuffers = sectorsPerBuffer = 0;
  curBufferIndex = 0;
  curDescP = nullptr;
  curSector = curOffset = 0;
  curSectorHdrP = curP = nullptr;
  whichPartial = whichDesc = 0;
  nReplicas = logGroupInconsistent = 0;
  std::memset(dataSectors, 0, sizeof(dataSectors));
  wrapbufP = lfdBufferP = migBufferP = nullptr;
  migrateAcceptNoMetadata = 0;
  writebehindActive = firstWritebehindBufferIndex = setTailInProgress = 0;
  writebehindLogIOInProgress = migrateInProgress = 0;
  lastRecLsn = afterLastRecLsn = lastSectorRecLsn = lastDoneLsn = highestForceLsn = 0;
  nBytesFree = nBytesReserved = 0;
  logWrapActive = logWrapNeededFlag = backgroundLogWrapStarted = 0;
  logWrapNewTailLsn = wrapDelta = 0;
  nRecordsSpooled = 0;
  spoolBase = 0;
  histogramSize = 0;
  histogram = nullptr;
  nAppendIOWaits = nAppendRightWaits = nAppendWrapWaits = nAppendActiveWaits = 0;
  nForceCalls = nForceWaitIO = nForceStartIO = 0;
  nLogWrapWaiters = nLogWrapNeeded = 0;
  std::memset(nLogWrap, 0, sizeof(nLogWrap));
  recLsn = 0;
  recBytes = 0;
  recErr = E_OK;
  compareDescP = nullptr;
  readEof = 0;
  loggedUpdatesHeadP = loggedUpdatesTailP = nullptr;
  nLoggedUpdates = 0;

  // Linking comes after the members are set, so a walk under this mutex does not meet a half-built
  // object.
  LogConfig::classMutex.acquire();
  prevP = nullptr;
  nextP = allLogsP;
  if (allLogsP != nullptr)
    allLogsP->prevP = this;
  allLogsP = this;
  LogConfig::classMutex.release();
}

LogFile::~LogFile()
{
  // Nobody may still wait on this log, wrap it or migrate it; the asserts below check that before
  // the buffers go.
  acquire();
  LogConfig::classMutex.acquire();
  // A null prevP marks the newest log, so the list head has to move instead of a neighbour's link.
  if (prevP != nullptr)
    prevP->nextP = nextP;
  else
    allLogsP = nextP;
  if (nextP != nullptr)
    nextP->prevP = prevP;
  LogConfig::classMutex.release();
  ASSERT(writeWaitCond.waitCount == 0);
  ASSERT(bufferStateCondVar.waitCount == 0);
  ASSERT(noLogIOInProgressCond.waitCount == 0);
  ASSERT(logWrapActive == false);
  ASSERT(migrateInProgress == false);
  delete[] extents;
  for (LogBufDesc& d : bdesc)
    deleteBuffer(d.bufP);
  deleteBuffer(wrapbufP);
  deleteBuffer(lfdBufferP);
  deleteBuffer(migBufferP);
  delete[] histogram;
  release();
}

// --- Descriptor copies: sector lfd0 + copy of replica r ---

Errno LogFile::readLogFileDescriptor(int r, int copy, LogFileDescriptor* descP)
{
  // lfdBufferP is one sector shared by descriptor reads and writes, so two transfers must not
  // overlap. With copy 0 at sector 808, copy 1 is read from 809.
  Errno rc = sgReadDA(sgP, plusSectors(lfd0Addr.extract(r), copy), 1, *lfdBufferP);
  if (rc != E_OK)
    return rc;
  return descP->decode((const unsigned char*)lfdBufferP->getDataAddr(), sectorSize);
}

Errno LogFile::writeLogFileDescriptor(LogFileDescriptor* descP, int r, int copy)
{
  descP->encode((unsigned char*)lfdBufferP->getDataAddr(), sectorSize);
  return sgWriteDA(sgP, plusSectors(lfd0Addr.extract(r), copy), 1, *lfdBufferP);
}

// --- Preparing the replicas for I/O ---

void LogFile::placeSpecialSectors(const LogReplicaLayout& layout, const DiskAddr48* blocks,
                                  DiskAddr48* lfd0P, DiskAddr48* partialP)
{
  *lfd0P = plusSectors(blocks[0], layout.inodeSectors);
  for (int i = 0; i < LOG_PARTIAL_BUFFERS; i++) {
    int b, sec;
    layout.partialBuffer(i, &b, &sec);
    partialP[i] = plusSectors(blocks[b], sec);
  }
}

// A rejected inode copy, an empty block list and a layout that does not fit all become E_INVAL,
// which prepareForIO keeps apart from I/O errors.
Errno LogFile::placeReplica(const char* inodeP, const DiskAddr48& first, ReplicaPlace* p)
{
  int blockSize, inodeSize, direct;
  sgLogGeometry(sgP, &sectorSize, &blockSize, &inodeSize, &direct);
  p->nBlocks = 0;
  if (logInodeBlocks(sgP, inodeP, first, &p->nBlocks, p->blocks, MAX_LOG_BLOCKS) != E_OK || p->nBlocks < 1)
    return E_INVAL;
  LogReplicaLayout& layout = p->layout;
  if (layout.init(blockSize, sectorSize, inodeSize, p->nBlocks) != E_OK)
    return E_INVAL;
  placeSpecialSectors(layout, p->blocks, &p->lfd0, p->partial);
  p->nDataSectors = layout.nDataSectors();
  return E_OK;
}

Errno LogFile::addReplica(int r, const DiskAddr48& first)
{
  ReplicaPlace* place = new ReplicaPlace;
  // Relies on the caller having just read this replica's inode copy into buffer 0.
  Errno rc = placeReplica(bdesc[0].bufP->getDataAddr(), first, place);
  if (rc == E_OK) {
    // The first replica sizes the array and later ones can only lower nExtents, so each extent in
    // use exists on every replica: 16 blocks followed by 12 leaves 12.
    if (extents == nullptr) {
      extents = new Extent[place->nBlocks]();
      nExtents = place->nBlocks;
    } else if (place->nBlocks < nExtents) {
      nExtents = place->nBlocks;
    }
    putReplica(r, *place, place->nDataSectors);
  }
  delete place;
  return rc;
}

// A replica that cannot be read or is not a log is left out of a log that
// is only read; the log group no longer matches the log's replicas.
void LogFile::dropReplica(int r)
{
  logGroupInconsistent = 1;
  inodeAddr.remove(r);
  nReplicas--;
}

// With dropBad a failing replica is left out and the rest go on. Without it, E_INVAL ends the call
// and other errors go to handleIOError, which may replace or drop the replica. E_OK means at least
// one replica is usable.
Errno LogFile::prepareForIO(StripeGroup* sg, const RepDiskAddr& logAddr, int nBufs, int bufferSize,
                            bool dropBad)
{
  sgP = sg;
  int blockSize, inodeSize, direct;
  sgLogGeometry(sgP, &sectorSize, &blockSize, &inodeSize, &direct);
  // Buffer 0 also receives the inode copy, so it must hold a whole inode. With 4096-byte inodes a
  // request for 2048 becomes 4096; a request above the block size is cut to one block.
  if (bufferSize < inodeSize)
    bufferSize = inodeSize;
  if (bufferSize > blockSize)
    bufferSize = blockSize;
  ASSERT_TEXT(nBufs >= 2 && nBufs <= MAX_LOG_BUFFERS,
              "nBuffers >= 2 && nBuffers <= MAX_LOG_BUFFERS");
  nBuffers = nBufs;
  for (int i = 0; i < nBuffers; i++) {
    deleteBuffer(bdesc[i].bufP);
    bdesc[i].bufP = newBuffer(bufferSize, btLogData, dropBad ? 1 : 0, nullptr, 0);
  }
  sectorsPerBuffer = bufferSize / sectorSize;
  int spb = blockSize / sectorSize;
  int h = inodeSize / sectorSize;
  // The first block must hold the inode copy and the descriptor copies. With 16384-byte blocks,
  // 4096-byte inodes and 512-byte sectors, 32 - 8 leaves 24 sectors for them.
  if (spb - h - LOGFILE_DESC_COPIES < 0)
    return E_INVAL;
  deleteBuffer(lfdBufferP);
  lfdBufferP = newBuffer(sectorSize, btLogDesc, 0, nullptr, 0);

  inodeAddr = logAddr;
  nReplicas = logAddr.nValidDiskAddrs;
  // r advances only after a success, because a drop or replacement puts a different address at the
  // same index.
  for (int r = 0; r < nReplicas;) {
    DiskAddr48 first = inodeAddr.extract(r);
    Errno rc = sgReadDA(sgP, first, h, *bdesc[0].bufP);
    // Overrides even a good read, so the simulated failure takes the same path as a real one.
    if (failDiskInLogPrepare.fires()) {
      TriggerPoint::arm(failDiskInLogPrepare.name, -1);
      rc = E_IO;
    }
    if (rc == E_OK)
      rc = addReplica(r, first);
    if (rc == E_OK) {
      r++;
    } else if (dropBad) {
      dropReplica(r);   // the next replica takes its place
    } else if (rc == E_INVAL || (rc = handleIOError(r, rc, inPrepareForIO)) != E_OK) {
      return rc;
    }   // else replica r was replaced or dropped: read it again
  }
  return nReplicas == 0 ? E_LOG_NO_REPLICA : E_OK;
}

// --- Opening for appending ---

// Reads every replica's descriptor copies into desc (the newest copy of a
// replica wins within it) and notes what deciding on the takeover needs.
Errno LogFile::readDescriptors(int logGroupNum, int* mayTakeOverP, int* minSectorsP,
                               int* maxSectorsP, int64_t* maxTailP)
{
  bool haveDesc = false;
  for (int r = 0; r < nReplicas; r++) {
    LogFileDescriptor best;
    Errno rc;
    if (!readNewestCopy(r, &best, &rc)) {
      if ((rc = handleIOError(r, rc, inReadDescriptor)) != E_OK)
        return rc;
      // The replicas changed: read them all again.
      haveDesc = false;
      *mayTakeOverP = *maxSectorsP = 0;
      *minSectorsP = 0x7FFFFFFF;
      *maxTailP = 0;
      // The loop's increment brings r back to 0. The totals above are reset first, so nothing from
      // a replaced replica survives.
      r = -1;
      continue;
    }
    if (!haveDesc || best.laterThan(desc))
      desc = best;
    haveDesc = true;
    // One replica that is available, or was last used by another log group, is enough to allow the
    // takeover.
    if (best.status == lfsAvailable || best.lastLogGroupNum != logGroupNum)
      *mayTakeOverP = 1;
    if (best.tailLsn > *maxTailP)
      *maxTailP = best.tailLsn;
    if (dataSectors[r] < *minSectorsP)
      *minSectorsP = dataSectors[r];
    if (dataSectors[r] > *maxSectorsP)
      *maxSectorsP = dataSectors[r];
  }
  return E_OK;
}

// The newest of the replica's descriptor copies that can be read: both
// with one replica, copy 0 with two.
bool LogFile::readNewestCopy(int r, LogFileDescriptor* bestP, Errno* rcP)
{
  int copies = nReplicas == 1 ? LOGFILE_DESC_COPIES : 1;
  bool haveCopy = false;
  *rcP = E_OK;
  for (int c = 0; c < copies; c++) {
    LogFileDescriptor d;
    Errno rc = readLogFileDescriptor(r, c, &d);
    // An error of one copy stays in *rcP even when the other was read, so callers must go by the
    // returned bool.
    if (rc != E_OK)
      *rcP = rc;
    else if (!haveCopy || d.laterThan(*bestP)) {
      *bestP = d;
      haveCopy = true;
    }
  }
  return haveCopy;
}

Errno LogFile::writeAllDescriptors()
{
  for (int r = 0; r < nReplicas; r++)
    for (int c = 0; c < LOGFILE_DESC_COPIES; c++) {
      Errno rc = writeLogFileDescriptor(&desc, r, c);
      if (rc != E_OK) {
        if ((rc = handleIOError(r, rc, inWriteDescriptor)) != E_OK)
          return rc;
        // The increment of c makes the next write copy 0 of replica 0.
        r = 0;   // the replicas changed: write them all again
        c = -1;
      }
    }
  return E_OK;
}

int LogFile::nextExtentWithData(int e) const
{
  // Starts after e and tries e itself last, so a ring with a single data extent returns to it.
  // With 4 extents, 3 is followed by 0, and -1 starts the search at 0.
  for (int i = 0; i < nExtents; i++) {
    e = (e + 1) % nExtents;
    if (extents[e].nSectors > 0)
      return e;
  }
  ASSERT_FAIL("log without data sectors");
  return 0;
}

void LogFile::setUpAppending()
{
  int64_t tail = desc.tailLsn;
  ASSERT_TEXT(tail % sectorSize == 0, "(bdesc[0].lowLsn % sectorSize) == 0");
  for (int i = 0; i < nBuffers; i++) {
    Buffer* b = bdesc[i].bufP;
    // Clears everything but the buffer pointer, which is saved around the memset because the
    // buffer is still owned here.
    std::memset(&bdesc[i], 0, sizeof(bdesc[i]));
    bdesc[i].bufP = b;
    bdesc[i].bufState = LogBufDesc::unused;
    bdesc[i].lowLsn = tail;
  }
  LogBufDesc* d = &bdesc[0];
  d->bufState = LogBufDesc::active;
  // The highest LSN stands here until the buffer has a record, so it cannot be taken for a low
  // record address.
  d->lowDataLsn = maxLsn;
  d->extentNum = nextExtentWithData(-1);
  d->nSectors = sectorsLeftFrom(d, 0);
  curBufferIndex = 0;
  curDescP = d;
  curSector = 0;
  startSector(tail);
  lastRecLsn = lastSectorRecLsn = lastDoneLsn = highestForceLsn = 0;
  // The first record goes right behind the header of the tail sector.
  afterLastRecLsn = spoolBase = tail + LOG_SECTOR_HEADER_SIZE;
  setTailInProgress = writebehindLogIOInProgress = migrateInProgress = 0;
  nBytesReserved = 0;
  // Only the bytes behind each sector's header count as free. The wrap delta is a quarter of that,
  // so 4,000,000 free bytes give 1,000,000.
  nBytesFree = (sectorSize - LOG_SECTOR_HEADER_SIZE) * desc.nLogDataSectorsInUse;
  wrapDelta = nBytesFree / 4;
}

// An object can be opened only once: a failed open leaves lfInTransition, and both opens assert
// lfNone.
Errno LogFile::openForAppend(StripeGroup* sg, int logGroupNum, const RepDiskAddr& logAddr,
                             int nBufs, int bufferSize)
{
  ASSERT_TEXT(state == lfNone, "state == lfNone");
  state = lfInTransition;
  ASSERT(nBufs >= 2);
  Errno rc = prepareForIO(sg, logAddr, nBufs, bufferSize, false);
  if (rc != E_OK)
    return rc;

  int mayTakeOver = 0, minSectors = 0x7FFFFFFF, maxSectors = 0;
  int64_t maxTail = 0;
  rc = readDescriptors(logGroupNum, &mayTakeOver, &minSectors, &maxSectors, &maxTail);
  if (rc != E_OK)
    return rc;
  // Every replica says this group used the log last and did not leave it available, so its records
  // must be recovered before they are overwritten.
  if (!mayTakeOver)
    return E_BUSY;

  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  desc = LogFileDescriptor();
  desc.lastUpdateSec = (uint32_t)now.tv_sec;
  desc.lastUpdateNsec = (uint32_t)now.tv_nsec;
  desc.status = lfsNeedsRecovery;
  desc.lastLogGroupNum = logGroupNum;
  desc.lastLogUser = sgLogNodeAddr(sgP);
  // The smallest replica limits the ring, so each sector in use exists on all of them. Replicas of
  // 1000 and 900 data sectors give 900.
  desc.nLogDataSectorsInUse = minSectors;
  desc.tailSectorOffset = 0;
  desc.tailLsn = logNewTailLsn(maxTail, maxSectors, sectorSize);
  // The needs-recovery status reaches disk before any append is possible, so a crash after the
  // first record finds the log marked.
  rc = writeAllDescriptors();
  if (rc != E_OK)
    return rc;
  setUpAppending();

  int blockSize, inodeSize, direct;
  sgLogGeometry(sgP, &sectorSize, &blockSize, &inodeSize, &direct);
  acquire();
  deleteBuffer(wrapbufP);
  wrapbufP = newBuffer(inodeSize, btLogWrapBuf, 0, nullptr, 0);
  // Rounds up to whole sectors and adds one: 32768 bytes in 512-byte sectors give 65 slots,
  // indexes 0 to 64.
  histogramSize = (bufferSize + sectorSize - 1) / sectorSize + 1;
  histogram = new int[histogramSize]();
  // Set last and under the mutex, since the getters assert this state while holding it.
  state = lfOpenForAppend;
  release();
  return E_OK;
}

// --- Opening for recovery ---

Errno LogFile::openForRecovery(StripeGroup* sg, int logGroupNum, const RepDiskAddr& logAddr,
                               RecoveryNeed* needP)
{
  ASSERT_TEXT(state == lfNone, "state == lfNone");
  state = lfInTransition;
  *needP = logDirty;
  constexpr int RECOVERY_BUFFER_SIZE = 4096;
  Errno rc = prepareForIO(sg, logAddr, 2, RECOVERY_BUFFER_SIZE, true);
  if (rc != E_OK)
    return rc;

  bool haveDesc = false, noReplay = false;
  int nAvailable = 0, minSectors = 0x7FFFFFFF;
  for (int r = 0; r < nReplicas; r++) {
    LogFileDescriptor best;
    Errno readRc;
    // An unreadable replica is passed over here but still counts in nReplicas, so it later
    // prevents needNothing.
    if (!readNewestCopy(r, &best, &readRc))
      continue;
    if (!haveDesc) {
      // The first readable descriptor supplies all fields; later ones only move the tail forward,
      // LSN and sector offset together. Tails of 4096 and 8192 give 8192.
      desc = best;
    } else if (best.tailLsn > desc.tailLsn) {
      desc.tailLsn = best.tailLsn;
      desc.tailSectorOffset = best.tailSectorOffset;
    }
    haveDesc = true;
    if (best.lastLogGroupNum != logGroupNum || best.status == lfsAvailable)
      noReplay = true;
    if (best.status == lfsAvailable)
      nAvailable++;
    if (dataSectors[r] < minSectors)
      minSectors = dataSectors[r];
  }
  // The answer when there is nothing to replay: the log needs marking unless every replica already
  // says available.
  RecoveryNeed quiet = nAvailable < nReplicas ? needMarkAvailable : needNothing;
  if (!haveDesc)
    return E_IO;
  if (noReplay)
    *needP = quiet;
  // A readable replica shorter than the ring in use cannot hold all its sectors, so reading back
  // is refused.
  if (minSectors < desc.nLogDataSectorsInUse)
    return E_FBIG;
  if (!noReplay) {
    bool nothing = false;
    // Needs the descriptor chosen above, as reading starts at its tail. Finding no record there
    // downgrades the need from logDirty to quiet.
    rc = logStartReading(this, &nothing);
    if (rc != E_OK)
      return rc;
    *needP = nothing ? quiet : logDirty;
  }
  state = lfRecovering;
  return E_OK;
}

// --- Getters ---

#define LOG_GETTER(name, member)            \
  long long LogFile::name()                 \
  {                                         \
    acquire();                              \
    ASSERT(state == lfOpenForAppend);       \
    long long v = member;                   \
    release();                              \
    return v;                               \
  }
// Each getter copies its value under the log's mutex and asserts that the log is open for
// appending, so the caller must not already hold that mutex.
LOG_GETTER(getLastLsn, lastRecLsn)
LOG_GETTER(getLastDoneLsn, lastDoneLsn)
LOG_GETTER(getNextLsn, afterLastRecLsn)
LOG_GETTER(getForceLsn, highestForceLsn)
LOG_GETTER(getTail, desc.tailLsn)
