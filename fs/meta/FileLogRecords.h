// What the logged changes of a file's block tree share: reservations of
// log space that give back what no record used, and the inode's record
// address as the records name it.  The records' formats are the log's
// registry (LogConfig); their redo is FileMetadataRedo.cpp.
#pragma once

#include "fs/meta/FileMetadata.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/UpdateLogger.h"
#include "logger/Assert.h"

// Space for records of a few types, reserved up front so that an append
// cannot fail for lack of room; every append of a reserved type uses one.
// A file system opened without a log (lfP null) logs nothing.
class FileLogReservation {
 public:
  explicit FileLogReservation(LogFile* lf) : lfP(lf) {}
  ~FileLogReservation() { releaseAll(); }
  FileLogReservation(const FileLogReservation&) = delete;
  FileLogReservation& operator=(const FileLogReservation&) = delete;

  Errno reserve(LogRecordType t, int n);
  // Appends a record of a reserved type (kind k) with its fields in the
  // registered format; *lsnP gets its LSN.
  template <class... Fields>
  Errno append(LogRecordType t, CompoundLogRecordKind k, long long* lsnP, Fields... f)
  {
    *lsnP = 0;
    if (lfP == nullptr)
      return E_OK;
    ASSERT(count[t] > 0);
    Errno e = lfP->append(t, k, 0, 0, lsnP, LogConfig::specifiedFormat(t), f...);
    if (e == E_OK)
      count[t]--;
    return e;
  }
  int left(LogRecordType t) const { return count[t]; }
  void releaseAll();

 private:
  LogFile* lfP;
  int count[MAX_LOG_RECORD_TYPE + 1] = {};
};

// One update bracket of a block's update logger (nothing without a log).
class FileUpdate {
 public:
  FileUpdate(LogFile* lf, UpdateLogger* logger) : lfP(lf), lgP(logger) {}
  ~FileUpdate() { cancel(); }
  FileUpdate(const FileUpdate&) = delete;
  FileUpdate& operator=(const FileUpdate&) = delete;
  Errno beginInode(FileMetadata* m, unsigned noWait);
  Errno beginIndirect(FileMetadata* m, const RepDiskAddr* blockAddrP, unsigned noWait);
  void end(long long firstLsn, long long lastLsn, unsigned force);
  void cancel();
  bool begun() const { return open; }

 private:
  LogFile* lfP;
  UpdateLogger* lgP;
  bool open = false;
};

// The inode's record address and its sectors, as the records carry them.
const RepDiskAddr* inodeRecAddr(FileMetadata* m);
int inodeRecSectors(FileMetadata* m);
