// A node's recovery log as the daemon holds it: the LogFile object, its
// opening for appending, the writer (append, write-behind, force), the free
// space of the ring with reservations, the tail and the wrap, the
// creation of a log file and the moving of its replicas.  The bytes on disk
// are LogFormat.h's.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/GenNum.h"
#include "classes/basic/LogRecordTypes.h"
#include "diskaddr/DiskAddr.h"
#include "fs/ll/BlockValidate.h"
#include "log/LogFormat.h"
#include "tasking/ThMutex.h"

class BaseAllocMap;
class Buffer;
class Inode;
class LLOpenFile;
class StripeGroup;
class LogFile;
class UpdateLogger;
struct FileUID;

constexpr int MAX_LOG_BUFFERS = 3;
// Blocks of a log file: an inode addresses them directly, at most this many.
constexpr int MAX_LOG_BLOCKS = 512;
// Append flags (beside LRF_RES_REQUIRED and LRF_NON_BLOCKING).
constexpr int LRF_DONE_RECORD = 8;
// The stripe-group exceptions the log raises.
constexpr int SG_EXCEPTION_LOG_ALMOST_FULL = 6;
constexpr int SG_EXCEPTION_LOG_BUFFER_FULL = 7;

// What the log asks of its file system and disks, answered by the
// stripe-group object (log/LogSGCalls.cpp); the log's tests answer them
// from memory disks.
// Sector, full-block and inode sizes, and the block addresses an inode
// holds directly.
void sgLogGeometry(StripeGroup* sgP, int* sectorSizeP, int* blockSizeP, int* inodeSizeP,
                   int* directBlocksP);
bool sgLogPanicked(StripeGroup* sgP);
void sgLogPanic(StripeGroup* sgP, Errno rc);
// Raises exception 6 or 7; its handler runs on an exception thread and
// calls LogFile::logAlmostFull or LogFile::writebehind.
void sgLogRaiseException(StripeGroup* sgP, int which);
int sgLogNodeAddr(StripeGroup* sgP);
const char* sgLogName(StripeGroup* sgP);
// A use of the file system held by a thread of that name, and its end.
void sgLogBeginUse(StripeGroup* sgP, int threadName);
void sgLogEndUse(StripeGroup* sgP, int threadName);
// The disk I/O of the log, on its page-pool buffers: one copy from the start
// of the buffer, or every replica from byte ioBufOffset of the buffer.
Errno sgReadDA(StripeGroup* sgP, const DiskAddr48& da, int nSectors, Buffer& buf);
Errno sgWriteDA(StripeGroup* sgP, const DiskAddr48& da, int nSectors, Buffer& buf);
Errno sgWriteRepDA(StripeGroup* sgP, const RepDiskAddr& rda, int nSectors, Buffer& buf,
                   int ioBufOffset);
// Reads a replicated block into the buffer from a usable copy, each copy
// checked by the validation routine (null: none).
Errno sgReadRepDA(StripeGroup* sgP, const RepDiskAddr& rda, int nSectors, Buffer& buf,
                  BlockValidator validateFn, void* validateArgP);
// Ends the log group whose logs were found inconsistent.
Errno sgDissolveLogGroup(StripeGroup* sgP, int logGroupNum, bool recovering);

// What moving a replica of this node's log asks of the file-system
// manager and the descriptor (log/LogMgrCalls.cpp; the log's tests answer
// them from a manager of their own).  Disks are numbered from 1.
enum LogDiskFitness { logDiskFit = 0, logDiskNoMetadata = 1, logDiskUnfit = 2 };
// Whether the disk can hold a log replica; an unfit one has a bad status
// or is unavailable.  *failureGroupP: -1 for none.
LogDiskFitness sgLogDiskFitness(StripeGroup* sgP, int disk, int* failureGroupP);
bool sgLogDiskUnavailable(StripeGroup* sgP, int disk);
int sgLogDefaultReplicas(StripeGroup* sgP);
bool sgLogMgrIsRemote(StripeGroup* sgP);
// The data sectors of the log file whose inode is at da, from its log
// item (the descriptor mutex taken inside); -1 when it has none.
int sgLogItemSectors(StripeGroup* sgP, const DiskAddr48& da);
Errno sgLogDiskFailed(StripeGroup* sgP, int disk, Errno err);
Errno sgLogGetSpare(StripeGroup* sgP, unsigned create, unsigned reason1, unsigned reason2,
                    const DiskAddr48& oldLog, DiskAddr48* spareP);
Errno sgLogReleaseSpare(StripeGroup* sgP, const DiskAddr48& spare);
Errno sgLogChangeGroup(StripeGroup* sgP, const DiskAddr48& oldLog, const DiskAddr48& newLog);

// Checks the inode copy read from a log replica's first block (valid, a
// log file, direct, one data replica, whole blocks) and gives its block
// addresses: 0, or 22 (fs/ll/LogFileInode.cpp).
Errno logInodeBlocks(StripeGroup* sgP, const char* inodeP, const DiskAddr48& firstBlock,
                     int* nBlocksP, DiskAddr48* blocks, int maxBlocks);

// The reader's start at the tail of a log opened for recovery: the
// partial-sector repair, the first buffer and the first record; *nothingP
// when no record follows the tail (log/LogRead.cpp).
Errno logStartReading(LogFile* logP, bool* nothingP);

// The update loggers' flush pass of a wrap (log/UpdateLogger.cpp): writes
// every logged object whose first update is below newTailLsn; 0, or 115
// for a helper pass that met no error.
Errno UpdateLoggerLogWrapRtn(LogFile* logP, long long newTailLsn, Buffer* bufP, int helper);

// The address n sectors on from da on the same disk.
DiskAddr48 plusSectors(const DiskAddr48& da, int n);

// Prints the copies of a replicated address ("disk:sector ").
void PrintRepDiskAddr(const RepDiskAddr& rda, const char* suffix);

class LogFile : public ThMutex {
 public:
  enum LFState { lfNone = 0, lfInTransition = 1, lfCreating = 2, lfOpenForAppend = 3,
                 lfRecovering = 4 };
  enum RecoveryNeed { needNothing = 0, needMarkAvailable = 1, logDirty = 2 };
  enum WrapWhat { wrapNoRoom = 0, wrapBackground = 1, wrapToLsn = 2, wrapToEnd = 3 };
  // Where an I/O error of an open log was met, and how much a replica
  // change then does.
  enum ErrorDetectedWhere { inPrepareForIO = 1, inReadDescriptor = 2, inWriteDescriptor = 3,
                            inWritebehind = 4, inSetTail = 5 };
  enum UpdateWhat { updateFirstBlock = 1, updateAddresses = 2, updateAndCopy = 3 };

  struct LogBufDesc {
    enum BufState { invalid = 0, unused = 1, active = 2, full = 3, writing = 4,
                    activeRecovery = 5, error = 6 };
    BufState bufState;
    Buffer* bufP;
    int64_t lowLsn;
    int64_t lowDataLsn;
    int extentNum;
    int extentOffset;
    int nSectors;
    int partialSec;
  };
  struct Extent {
    RepDiskAddr addr;   // per replica, the block's first data sector
    int nSectors;
  };

  static int64_t maxLsn;

  LogFile();
  ~LogFile();
  static void classInit();

  // Opens this node's log for appending; 16 when it must be recovered first.
  Errno openForAppend(StripeGroup* sgP, int logGroupNum, const RepDiskAddr& logAddr,
                      int nBuffers, int bufferSize);
  // Opens a log for reading it back: whether it must be replayed, only
  // marked available, or neither.
  Errno openForRecovery(StripeGroup* sgP, int logGroupNum, const RepDiskAddr& logAddr,
                        RecoveryNeed* needP);
  // The reading side of a log opened for recovery.  *eofP is set when the
  // bytes asked for run past the end of the valid log.
  Errno getNextRecordKindAndType(CompoundLogRecordKind* kindP, LogRecordType* typeP,
                                 long long* lsnP, unsigned int* eofP);
  Errno getNextRecord(LogRecordType type, unsigned int* eofP, const char* fmtP, ...);
  Errno getNextBytes(int n, void* dst, unsigned int* eofP);
  // The descriptor says available on every replica; the log is expected to
  // be in state currentState.
  Errno markAvailable(LFState currentState);
  // The reader's start at the tail (logStartReading).
  Errno startReading(bool* foundP);
  Errno readLogFileDescriptor(int r, int copy, LogFileDescriptor* descP);
  Errno writeLogFileDescriptor(LogFileDescriptor* descP, int r, int copy);

  // Appends one record of a registered type with its fields (format fmtP,
  // the registered one); *thisLsnP gets its LSN.  0, 213 or 666.
  Errno append(LogRecordType type, CompoundLogRecordKind compKind, int flags, int varLen,
               long long* thisLsnP, const char* fmtP, ...);
  // Every record up to lsn (or the last one) on disk; the caller holds the
  // log's mutex.
  Errno forceHaveLock(long long lsn);
  // The same with the log's mutex taken and given back here.
  Errno force(long long lsn);
  void writebehind();

  Errno reserve(LogRecordType type, int varLen, int n);
  void releaseReservation(LogRecordType type, int varLen, int n);
  long long getTail();
  Errno advanceLogTail(long long lsn);
  Errno wrapLogInternal(WrapWhat what, long long lsn);
  Errno setTail(long long newTailLsn);
  // The handler of the log-almost-full exception: the background wrap.
  void logAlmostFull();
  // Helps a running wrap with a buffer of the wrap helpers, if one is free.
  void helpLogWrap(long long newTailLsn);
  static void wraparoundHelperThreadBody(void* helpId);

  long long getLastLsn();
  long long getLastDoneLsn();
  long long getNextLsn();
  long long getForceLsn();
  // Debug output and statistics.
  void display() const;
  static void displayAll();
  void resetStats();
  static void resetStatsAll();
  static void displayGlobalStats();
  static void resetGlobalStats();
  // Forces that started a log write, by the caller's thread name; the last
  // slot counts every name from 256 up (the message handlers).
  static constexpr int FORCE_COUNT_SLOTS = 257;
  static int ForceCountDetail[FORCE_COUNT_SLOTS];

  long long getLogSize() const { return (long long)sectorSize * desc.nLogDataSectorsInUse; }

  // Creation and layout of log files.
  // A log file on a mounted file system: its id, first block and data
  // sectors.
  static Errno create(StripeGroup* sgP, short disk, int size, FileUID* fileIdP,
                      DiskAddr48* firstBlockP, int* nDataSectorsP);
  static Errno destroy(StripeGroup* sgP, FileUID fileId);
  // The debugger's dump of a log file from disk on the command connection
  // out (log/LogDump.cpp).
  static void dump(int out, StripeGroup* sgP, int inodeNum, Inode* inode, unsigned terse);
  // The sectors of descriptor copy 0 and of the two partial-sector buffers
  // of the replica whose inode copy is given.
  void calcLogFileDiskAddrs(Inode* inode, DiskAddr48* lfd0P, DiskAddr48* partial0P,
                            DiskAddr48* partial1P);
  // Moves replicas of this log (open for appending) off unfit disks, apart
  // from each other, and up to the default number of metadata replicas.
  Errno migrate();
  // An I/O on replica r failed (the log's mutex held): 0 when the replica
  // was replaced or dropped and the caller retries.
  Errno handleIOError(int r, Errno err, ErrorDetectedWhere where);
  static int calcLogHeaderSize(StripeGroup* sgP);
  // 0, or 90 when the header does not fit in a block.
  static Errno layoutLogFile(StripeGroup* sgP, long long size, int* nBlocksP, int* nDataBytesP);
  // Makes a log file at format time as file llfP of the format-time
  // allocator, on one disk, with bufP (one block) as its work buffer: its
  // zeroed blocks, then the inode copy and both copies of a new log's
  // descriptor in record 0.  logOpen: the file system has an open log.
  static Errno llCreate(StripeGroup* sgP, LLOpenFile* llfP, Buffer* bufP, BaseAllocMap* allocP,
                        int inodeNum, short disk, long long size, GenNum* genP,
                        DiskAddr48* firstBlockP, int* nDataSectorsP, bool logOpen);
  // A new log's descriptor (available, never opened) and its copy one
  // sector later, after the inode copy at the start of a log's first block.
  static void putNewLogDescriptors(char* blockP, int inodeSize, int sectorSize);

  // Members; names as the log's display prints them.
  LogFile* nextP;
  LogFile* prevP;
  StripeGroup* sgP;
  LFState state;
  int appendOrReserveInProgress, nAppendsInProgress, nReservesInProgress;
  ThCond writeWaitCond;
  ThCond bufferStateCondVar;
  int sectorSize;
  int nExtents;
  Extent* extents;
  LogBufDesc bdesc[MAX_LOG_BUFFERS];
  int nBuffers, sectorsPerBuffer;
  int curBufferIndex;
  LogBufDesc* curDescP;
  int curSector;
  unsigned char* curSectorHdrP;
  int curOffset;
  unsigned char* curP;
  int whichPartial, whichDesc;
  int nReplicas;
  int logGroupInconsistent;
  RepDiskAddr inodeAddr;
  RepDiskAddr lfd0Addr;
  RepDiskAddr partialAddr[LOG_PARTIAL_BUFFERS];
  int dataSectors[MAX_DISKADDR_REPLICAS];
  Buffer* wrapbufP;
  Buffer* lfdBufferP;
  LogFileDescriptor desc;
  int writebehindActive, firstWritebehindBufferIndex, setTailInProgress,
      writebehindLogIOInProgress;
  ThCond noLogIOInProgressCond;
  int migrateInProgress;
  ThCond migrateCond;
  Buffer* migBufferP;
  int migrateAcceptNoMetadata;   // disks without metadata are fit from now on
  int64_t lastRecLsn, afterLastRecLsn, lastSectorRecLsn, lastDoneLsn, highestForceLsn;
  int nBytesFree, nBytesReserved;
  int logWrapActive, logWrapNeededFlag;
  int64_t logWrapNewTailLsn;
  ThCond logNotFullCond;
  int backgroundLogWrapStarted;
  int64_t wrapDelta;
  int nRecordsSpooled;
  int64_t spoolBase;
  int histogramSize;
  int* histogram;
  int nAppendIOWaits, nAppendRightWaits, nAppendWrapWaits, nAppendActiveWaits;
  int nForceCalls, nForceWaitIO, nForceStartIO;
  int nLogWrapWaiters, nLogWrap[3], nLogWrapNeeded;
  LogBufDesc* compareDescP;
  int readEof;
  // The logged-update list, under the update loggers' class mutex.
  UpdateLogger* loggedUpdatesHeadP;
  UpdateLogger* loggedUpdatesTailP;
  int nLoggedUpdates;

 private:
  Errno prepareForIO(StripeGroup* sgP, const RepDiskAddr& logAddr, int nBuffers, int bufferSize,
                     bool dropBad);
  void dropReplica(int r);
  bool readNewestCopy(int r, LogFileDescriptor* bestP, Errno* rcP);
  DiskAddr48 ringSectorAddr(int ringIndex, int r) const;
  Errno repairPartialSector();
  Errno readBuffer();
  Errno advanceToNextReadSector(unsigned int* eofP);
  Errno advanceToNextReadBuffer(unsigned int* eofP);
  void enterReadSector(int sector);
  // The places of one replica whose inode copy is at inodeP.
  struct ReplicaPlace {
    DiskAddr48 lfd0, partial[LOG_PARTIAL_BUFFERS];
    int nDataSectors, nBlocks;
    LogReplicaLayout layout;
    DiskAddr48 blocks[MAX_LOG_BLOCKS];
  };
  Errno placeReplica(const char* inodeP, const DiskAddr48& first, ReplicaPlace* placeP);
  // Descriptor copy 0 and the two partial-sector buffers of the replica
  // whose blocks (the first two at least) are given.
  static void placeSpecialSectors(const LogReplicaLayout& layout, const DiskAddr48* blocks,
                                  DiskAddr48* lfd0P, DiskAddr48* partialP);
  Errno addReplica(int r, const DiskAddr48& first);
  Errno migrateLockHeld(ErrorDetectedWhere where);
  Errno migrateReplica(const DiskAddr48& oldDA, const DiskAddr48& newDA, UpdateWhat what);
  Errno removeReplica(int r, UpdateWhat what);
  Errno copyToReplica(const ReplicaPlace& to, int r);
  Errno copySectors(const RepDiskAddr& from, const DiskAddr48& to, int nSectors);
  void putReplica(int r, const ReplicaPlace& place, int nDataSectors);
  bool unfitReplica(int r);
  int findMigrateWork(bool* unfitP, bool* sameDiskP);
  Errno readDescriptors(int logGroupNum, int* mayTakeOverP, int* minSectorsP,
                        int* maxSectorsP, int64_t* maxTailP);
  Errno writeAllDescriptors();
  void setUpAppending();

  void displaySpooled() const;
  void countForceStart();
  void giveRightBack();
  Errno spendSpace();
  void appendField(const void* data, int n, int64_t thisLsn);
  static void putToLog(void* sink, const void* data, int n);
  Errno advanceToNextWriteSector();
  Errno advanceToNextWriteBuffer();
  void startSector(int64_t lsn);
  void startBufferWrite(int bufIndex, LogBufDesc* descP);
  void writebehindInternal();
  Errno writeBuffer(LogBufDesc* d);
  Errno forceActiveBuffer(int64_t lsn);
  int sectorsLeftFrom(const LogBufDesc* d, int extentOffset) const;
  int nextExtentWithData(int e) const;
  long long reserveAmount(LogRecordType type, int varLen, int n) const;
  Errno waitForBuffer(LogBufDesc* d);

  // Appenders' sink state for one record.
  int64_t recLsn;
  int recBytes;
  Errno recErr;
};
