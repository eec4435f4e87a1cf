// The update logger that every cached metadata object changed under the
// recovery log embeds: the object's side of the write-ahead protocol with
// the node's log.  It remembers which LSNs the object's unwritten changes
// depend on, keeps the object on the log's logged-update list (which holds
// the log tail back), forces the log before the object's block is written,
// announces writes of replicated blocks by a begin record and confirms them
// by an update-done record, and flushes logged objects for a log wrap.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "logger/Assert.h"
#include "tasking/ThMutex.h"

class LLCachedRecAddr;
class UpdateLoggerIterator;

// The kind of block an update logger writes.
enum DiskBlockType {
  UnknownBlock = 0,
  InodeBlock = 1,            // a file's inode record
  LLInodeBlock = 2,          // a low-level metadata file's inode
  LLIndBlock = 3,            // an indirect block of a low-level metadata file
  BufferBlock = 4,           // a directory, data or extended-attribute block
  AllocSegmentBlock = 5,     // a segment of the block allocation map
  InodeAllocSegmentBlock = 6,
  IndBlock = 7,              // a file's indirect block
};

// What the update logger asks of a cached record address of the low-level
// metadata files (defined in fs/ll/LLLogHooks.cpp).
const RepDiskAddr* llRecAddrDiskAddr(LLCachedRecAddr* recAddrP);
int llRecAddrNSectors(LLCachedRecAddr* recAddrP);
bool llRecAddrIsMigrating(LLCachedRecAddr* recAddrP);
void llRecAddrWaitForMigrate(LLCachedRecAddr* recAddrP);

class UpdateLogger {
 public:
  typedef Errno (*WriteFn)(void* argP, Buffer* bufP);

  UpdateLogger(WriteFn writeFn, void* argP, int condvarName);
  ~UpdateLogger();
  UpdateLogger(const UpdateLogger&) = delete;
  UpdateLogger& operator=(const UpdateLogger&) = delete;

  static void classInit();
  void cleanup(unsigned int isPanicked);
  bool isUnused() const;

  // Updates: beginUpdate, the records' appends, the change, then endUpdate
  // with the first and last records' LSNs (both 0 when none), or
  // cancelUpdate.  116 with noWait while the record's block migrates.
  Errno beginUpdate(LogFile* lfP, DiskBlockType what, LLCachedRecAddr* llRecAddrP,
                    const RepDiskAddr* repDAP, int nSectors, unsigned int noWait);
  void endUpdate(long long fuLsn, long long luLsn, unsigned int forceBeforeFlush);
  void cancelUpdate();

  // Writes: beginWrite, the block's write, endWrite with its result.
  static Errno reserveLogSpace(LogFile* lfP, DiskBlockType what);
  static void releaseLogSpace(LogFile* lfP, DiskBlockType what);
  Errno beginWrite(LogFile* lfP, DiskBlockType what, int inodeNum, unsigned int logBegin,
                   unsigned int reserved, LLCachedRecAddr* llRecAddrP, const RepDiskAddr* repDAP,
                   int nSectors);
  Errno endWrite(Errno err, unsigned int spoolDone);
  // endWrite for a caller that reports the block's write: the write's error
  // wins, else the end's.
  Errno endWriteOf(Errno written, unsigned int spoolDone)
  {
    Errno end = endWrite(written, spoolDone);
    return written != E_OK ? written : end;
  }
  void waitForWrites();
  Errno intendWrite(LogFile* lfP, DiskBlockType what, int inodeNum, LLCachedRecAddr* llRecAddrP,
                    const RepDiskAddr* repDAP, int nSectors);
  Errno doneUpdate(unsigned int clean);
  long long getUpdateLsnSafe();

  // The flush pass of a low-level file migration: every logger whose
  // record's block is being migrated is written and its done record
  // spooled; *maxDoneLsnP gets the highest done LSN.
  static Errno LLMigrateRtn(LogFile* lfP, Buffer* bufP, long long* maxDoneLsnP);
  Errno flushForLLMigrate(Buffer* bufP, long long* maxDoneLsnP);

  // The flush pass of a log wrap.
  static Errno LogWrapRtn(LogFile* lfP, long long newTailLsn, Buffer* bufP, unsigned int isHelper);
  Errno flushForLogWrap(LogFile* lfP, long long newTailLsn, Buffer* bufP);

  void dump(const char* prefix) const;
  static void dumpAll();

  static LogRecordType beginRecordType(DiskBlockType what);
  // Log replay's flush callback for blocks of files (log/ReplicatedUpdates.cpp):
  // a copy that could not be written flags the file's inode.
  static Errno RepBlockFlushCallback(StripeGroup* sgP, LogRecovery* recP,
                                     LogRecovery::FlushCBReason reason, Buffer* bufP,
                                     LogRecovery::Handle h, Errno err, void* argP);

  static StaticThMutex classMutex;
  static UpdateLogger* firstInListP;
  static UpdateLoggerIterator* iteratorHeadP;

  // Members; names as the dump prints them.
  ThCond cond;
  LogFile* lfP = nullptr;
  int holdCount = 0;
  WriteFn writeFn;
  void* writeArgP;
  uint16_t spoolDoneRecordPending = 0;
  bool forceBeforeFlush = false;
  bool updateInProgress = false;
  bool writeInProgress = false;
  bool listedByUpdate = false;
  bool spoolDoneRecordInProgress = false;
  DiskBlockType writeWhat = UnknownBlock;
  LLCachedRecAddr* writeRecAddrP = nullptr;
  const RepDiskAddr* writeRepDAP = nullptr;
  int writeNSectors = 0;
  const RepDiskAddr* doneRepDAP = nullptr;
  int beginAndDoneRecordsReserved = 0;
  long long firstUpdateLsn = 0;
  long long lastUpdateLsn = 0;
  long long doneLsn = 0;
  UpdateLogger* nextInListP = nullptr;
  UpdateLogger* prevInListP = nullptr;
  UpdateLogger* nextLoggedUpdateP = nullptr;
  UpdateLogger* prevLoggedUpdateP = nullptr;

 private:
  Errno beginUpdateOrWrite(LogFile* lfP, DiskBlockType what, LLCachedRecAddr* llRecAddrP,
                           const RepDiskAddr* repDAP, int nSectors, unsigned int noWait,
                           unsigned int mustWaitDone);
  void waitUntilIdle(const char* reason);
  bool needBeginRecord(unsigned int logBegin);
  Errno spoolBeginRecord(DiskBlockType what, int inodeNum, LLCachedRecAddr* llRecAddrP,
                         const RepDiskAddr* repDAP, int nSectors);
  Errno spoolDoneRecord(int reserved);
  void insertInLoggedList();
  void removeFromLoggedList();
  void clearBlockFields();
  void endWriteAttempt();
  void checkIdleForTeardown();
  Errno flushBlock(Buffer* bufP, bool panicTest);
};

// Walks the class list of update loggers under the class mutex while
// loggers are destroyed: a dying logger moves the iterators that stand on
// it to its successor.
class UpdateLoggerIterator {
 public:
  ~UpdateLoggerIterator() { ASSERT_TEXT(listed == false, "listed == false"); }
  // The class mutex is held from getFirst to end.
  UpdateLogger* getFirst();
  UpdateLogger* getNext();
  void end();
  void fix(UpdateLogger* dyingP, UpdateLogger* successorP);

  bool listed = false;
  UpdateLoggerIterator* nextP = nullptr;
  UpdateLogger* currentP = nullptr;
};
